// The dialog programs' shared window code.
#include "dialogs/DialogBoilerplate.h"

// Holds the About box, whose version static has an id set by each program, and the minimised-icon
// painter.
CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, (int)g_aboutVersionStaticId, m_version);
}

void PaintIconWhenMinimized(CWnd* wnd, HICON icon) {
  // Default must run before any CPaintDC exists, since constructing one validates the region
  // default painting needs.
  if (!wnd->IsIconic()) {
    wnd->Default();
    return;
  }
  CPaintDC dc(wnd);
  wnd->SendMessage(WM_ICONERASEBKGND, (WPARAM)dc.GetSafeHdc(), 0);
  CRect rect;
  wnd->GetClientRect(&rect);
  int x = (rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
  int y = (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
  dc.DrawIcon(x, y, icon);
}
