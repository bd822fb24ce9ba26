// Property sheets of the simulated machine's common controls.
#pragma once
#include "winuser.h"

// Declares the ANSI property-sheet interface: a caller describes pages and a sheet in two records,
// then runs the sheet with one call. Pages reach the sheet either as an array of page records or
// as handles made beforehand by CreatePropertySheetPageA. Flag bits in each record's dwFlags tell
// the reader which union members and optional fields hold valid data. Once the sheet exists, it is
// driven through PSM_ messages sent to its window, and it reports to its pages with PSN_
// notification codes.
typedef struct _PSP* HPROPSHEETPAGE;
struct _PROPSHEETPAGEA;
typedef UINT(CALLBACK* LPFNPSPCALLBACKA)(HWND hwnd, UINT uMsg, struct _PROPSHEETPAGEA* ppsp);
typedef int(CALLBACK* PFNPROPSHEETCALLBACK)(HWND, UINT, LPARAM);

#define PSP_DEFAULT 0x00000000
#define PSP_DLGINDIRECT 0x00000001
#define PSP_USEHICON 0x00000002
#define PSP_USEICONID 0x00000004
#define PSP_USETITLE 0x00000008
#define PSP_RTLREADING 0x00000010
#define PSP_HASHELP 0x00000020
#define PSP_USEREFPARENT 0x00000040
#define PSP_USECALLBACK 0x00000080
#define PSP_PREMATURE 0x00000400

#define PSPCB_RELEASE 1
#define PSPCB_CREATE 2

typedef struct _PROPSHEETPAGEA {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  // PSP_DLGINDIRECT selects pResource, a template already in memory; without it the union is read
  // as pszTemplate, a resource name or id looked up in hInstance.
  union {
    LPCSTR pszTemplate;
    LPCDLGTEMPLATEA pResource;
  };
  // PSP_USEHICON selects hIcon and PSP_USEICONID selects pszIcon; with neither bit set the union
  // is ignored.
  union {
    HICON hIcon;
    LPCSTR pszIcon;
  };
  LPCSTR pszTitle;
  DLGPROC pfnDlgProc;
  LPARAM lParam;
  LPFNPSPCALLBACKA pfnCallback;
  UINT* pcRefParent;
} PROPSHEETPAGEA, *LPPROPSHEETPAGEA;
typedef const PROPSHEETPAGEA* LPCPROPSHEETPAGEA;
// The unsuffixed names map to the ANSI records unconditionally, so defining UNICODE does not
// change them.
typedef PROPSHEETPAGEA PROPSHEETPAGE;
typedef LPPROPSHEETPAGEA LPPROPSHEETPAGE;

#define PSH_DEFAULT 0x00000000
#define PSH_PROPTITLE 0x00000001
#define PSH_USEHICON 0x00000002
#define PSH_USEICONID 0x00000004
#define PSH_PROPSHEETPAGE 0x00000008
#define PSH_WIZARD 0x00000020
#define PSH_USEPSTARTPAGE 0x00000040
#define PSH_NOAPPLYNOW 0x00000080
#define PSH_USECALLBACK 0x00000100
#define PSH_HASHELP 0x00000200
#define PSH_MODELESS 0x00000400

typedef struct _PROPSHEETHEADERA {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  union {
    HICON hIcon;
    LPCSTR pszIcon;
  };
  LPCSTR pszCaption;
  UINT nPages;
  // PSH_USEPSTARTPAGE selects pStartPage, a page name; otherwise nStartPage is a zero-based index.
  union {
    UINT nStartPage;
    LPCSTR pStartPage;
  };
  // PSH_PROPSHEETPAGE selects ppsp, an array of nPages records; otherwise phpage is an array of
  // nPages handles. A wrong flag makes records be read as handles.
  union {
    LPCPROPSHEETPAGEA ppsp;
    HPROPSHEETPAGE* phpage;
  };
  PFNPROPSHEETCALLBACK pfnCallback;
} PROPSHEETHEADERA, *LPPROPSHEETHEADERA;
typedef const PROPSHEETHEADERA* LPCPROPSHEETHEADERA;
typedef PROPSHEETHEADERA PROPSHEETHEADER;

#define PSCB_INITIALIZED 1
#define PSCB_PRECREATE 2

typedef struct _PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;
} PSHNOTIFY, *LPPSHNOTIFY;

// Unsigned wraparound is intended: the codes count down from 0xFFFFFF38, so PSN_APPLY is
// 0xFFFFFF36. Compare them as UINT.
#define PSN_FIRST (0U - 200U)
#define PSN_SETACTIVE (PSN_FIRST - 0)
#define PSN_KILLACTIVE (PSN_FIRST - 1)
#define PSN_APPLY (PSN_FIRST - 2)
#define PSN_RESET (PSN_FIRST - 3)
#define PSN_HELP (PSN_FIRST - 5)
#define PSN_WIZBACK (PSN_FIRST - 6)
#define PSN_WIZNEXT (PSN_FIRST - 7)
#define PSN_WIZFINISH (PSN_FIRST - 8)
#define PSN_QUERYCANCEL (PSN_FIRST - 9)

#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_REMOVEPAGE (WM_USER + 102)
#define PSM_ADDPAGE (WM_USER + 103)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_RESTARTWINDOWS (WM_USER + 105)
#define PSM_REBOOTSYSTEM (WM_USER + 106)
#define PSM_CANCELTOCLOSE (WM_USER + 107)
#define PSM_QUERYSIBLINGS (WM_USER + 108)
#define PSM_UNCHANGED (WM_USER + 109)
#define PSM_APPLY (WM_USER + 110)
#define PSM_SETTITLEA (WM_USER + 111)
#define PSM_SETWIZBUTTONS (WM_USER + 112)
#define PSM_PRESSBUTTON (WM_USER + 113)
#define PSM_SETCURSELID (WM_USER + 114)
#define PSM_SETFINISHTEXTA (WM_USER + 115)
#define PSM_GETTABCONTROL (WM_USER + 116)
#define PSM_ISDIALOGMESSAGE (WM_USER + 117)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)
#define PSM_HWNDTOINDEX (WM_USER + 129)
#define PSM_INDEXTOHWND (WM_USER + 130)
#define PSM_PAGETOINDEX (WM_USER + 131)
#define PSM_INDEXTOPAGE (WM_USER + 132)
#define PSM_GETRESULT (WM_USER + 135)

#define PSBTN_BACK 0
#define PSBTN_NEXT 1
#define PSBTN_FINISH 2
#define PSBTN_OK 3
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL 5
#define PSBTN_HELP 6

#define ID_PSRESTARTWINDOWS 0x2
// Contains the restart bit, 0x2 | 0x1 = 3, so a bit test for ID_PSRESTARTWINDOWS matches a reboot
// result too; compare for equality to tell them apart.
#define ID_PSREBOOTSYSTEM (ID_PSRESTARTWINDOWS | 0x1)

// The sheet's own buttons.
#define ID_APPLY_NOW 0x3021
#define ID_WIZBACK 0x3023
#define ID_WIZNEXT 0x3024
#define ID_WIZFINISH 0x3025
// The sheet's tab control.
#define AFX_IDC_TAB_CONTROL 0x3020

extern "C" {
INT_PTR WINAPI PropertySheetA(LPCPROPSHEETHEADERA lppsph);
HPROPSHEETPAGE WINAPI CreatePropertySheetPageA(LPCPROPSHEETPAGEA constPropSheetPagePointer);
BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE hPSPage);
}

#define PropertySheet PropertySheetA
#define CreatePropertySheetPage CreatePropertySheetPageA
// The index travels in wParam and the page handle in lParam, the reverse of the macro's argument
// order.
#define PropSheet_SetCurSel(d, h, i) SendMessageA(d, PSM_SETCURSEL, (WPARAM)(i), (LPARAM)(h))
#define PropSheet_GetTabControl(d) ((HWND)SendMessageA(d, PSM_GETTABCONTROL, 0, 0))
#define PropSheet_GetCurrentPageHwnd(d) ((HWND)SendMessageA(d, PSM_GETCURRENTPAGEHWND, 0, 0))
// Posted, not sent: the macro returns before the button press is handled, so its result says only
// whether the message was queued.
#define PropSheet_PressButton(d, i) PostMessageA(d, PSM_PRESSBUTTON, (WPARAM)(i), 0)
#define PropSheet_Changed(d, p) SendMessageA(d, PSM_CHANGED, (WPARAM)(p), 0)
#define PropSheet_UnChanged(d, p) SendMessageA(d, PSM_UNCHANGED, (WPARAM)(p), 0)
#define PropSheet_CancelToClose(d) PostMessageA(d, PSM_CANCELTOCLOSE, 0, 0)
