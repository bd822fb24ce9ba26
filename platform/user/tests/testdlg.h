// Ids of the window manager tests' resources.
#define IDR_MAINFRAME 128
#define IDD_ABOUT 100
#define IDD_PROGRESS 220
#define IDD_FORM 300
#define IDC_STATUS 1027
#define IDC_PROGRESS 1028
#define IDC_VERSION 1015
#define IDC_DRIVE 1001
#define IDC_QUICK 1002
#define IDC_LABEL 1003
#define IDC_INFO 1004
#define IDC_START 1005
#define IDS_ABOUT 101
#define IDS_LOADING 200
#define IDS_WAIT 206
// String resources are stored in blocks of 16 ids: 207 = 12 x 16 + 15, the final slot of 192 to
// 207.
#define IDS_LAST_OF_BLOCK 207
