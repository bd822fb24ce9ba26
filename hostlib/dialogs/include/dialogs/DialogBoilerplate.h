// The window code every dialog program shares: the About dialog, the system-menu handler
// that opens it, and the painting of the program's icon while a dialog is minimised.
#pragma once
#include <afxwin.h>

// The program's id of the About dialog's version static (1015 formatters, 1016 updaters).
extern const UINT g_aboutVersionStaticId;

constexpr UINT IDD_ABOUTBOX = 100;
constexpr UINT IDM_ABOUTBOX = 0x0010;  // the About item of the main dialogs' system menu

class CAboutDlg : public CDialog {
 public:
  CAboutDlg();
  ~CAboutDlg() override;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  CStatic m_version;
};

// The body of a main dialog's WM_SYSCOMMAND handler: the About items (ids 16 to 31) run
// the About dialog `AboutDlg` (the family's) modally; other commands get default handling.
template <class AboutDlg = CAboutDlg>
void ShowAboutOnSysCommand(CWnd* wnd, UINT nID, LPARAM lParam) {
  if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
    AboutDlg about;
    about.DoModal();
  } else {
    wnd->Default();
  }
}

// The body of WM_PAINT: while the window is minimised, its icon centred in the client area.
void PaintIconWhenMinimized(CWnd* wnd, HICON icon);
