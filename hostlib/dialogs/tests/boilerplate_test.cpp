// The dialog programs' shared window code: the system-menu handler opens the About dialog
// for the About items only; the icon is painted centred while the dialog is minimised.
#include <gtest/gtest.h>

#include "dialogs/DialogBoilerplate.h"
#include "platform/machine_test.h"
#include "platform/user.h"

const UINT g_aboutVersionStaticId = 1015;

namespace {

namespace ua = avuser::automation;

class MainDlg : public CDialog {
 public:
  MainDlg() : CDialog(220) {}
  HICON m_hIcon = nullptr;
  std::vector<UINT> defaults;

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    m_hIcon = AfxGetApp()->LoadIcon(128);
    CMenu* sys = GetSystemMenu(FALSE);
    sys->AppendMenu(MF_SEPARATOR);
    sys->AppendMenu(MF_STRING, IDM_ABOUTBOX, "About Format Audio Player");
    return TRUE;
  }
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0) != IDM_ABOUTBOX) defaults.push_back(nID);
    ShowAboutOnSysCommand(this, nID, lParam);
  }
  afx_msg void OnPaint() { PaintIconWhenMinimized(this, m_hIcon); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MainDlg, CDialog)
  ON_WM_SYSCOMMAND()
  ON_WM_PAINT()
END_MESSAGE_MAP()

class Boilerplate : public avplat::testing::MachineTest {};

TEST_F(Boilerplate, AboutItemsOpenTheAboutDialogOtherCommandsGetTheDefault) {
  MainDlg dlg;
  AfxGetApp()->m_pMainWnd = &dlg;  // as a dialog program's InitInstance makes it
  HANDLE h = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD { return (DWORD)static_cast<MainDlg*>(p)->DoModal(); },
                          &dlg, 0, nullptr);
  HWND d = ua::WaitForWindow("Format Audio Player", 1000);
  ASSERT_TRUE(d);
  struct Case {
    UINT id;
    bool about;
  };
  for (Case c : {Case{0x10, true}, Case{0x1F, true}, Case{0x20, false}, Case{SC_MINIMIZE, false}}) {
    PostMessageA(d, WM_SYSCOMMAND, c.id, 0);
    // The About dialog has the program's caption too; it is the topmost of the two.
    bool opened = ua::WaitUntil(
        [&] {
          HWND top = FindWindowA(nullptr, "Format Audio Player");
          return top && top != d && IsWindowVisible(top);
        },
        200);
    EXPECT_EQ(opened, c.about) << std::hex << c.id;
    if (opened) {
      HWND about = FindWindowA(nullptr, "Format Audio Player");
      EXPECT_EQ(ua::Text(ua::Control(about, 1015)), "Format Audio Player Version ");
      EXPECT_EQ(GetWindow(about, GW_OWNER), d);
      ASSERT_TRUE(ua::Click(ua::Control(about, IDOK)));
      EXPECT_TRUE(ua::WaitForGone(about, 1000));
    }
  }
  EXPECT_TRUE(IsIconic(d)) << "SC_MINIMIZE got the default processing";
  // Minimised, the dialog paints its icon centred: client width - 32 + 1, halved.
  avuser::ClearPaintLog();
  InvalidateRect(d, nullptr, TRUE);
  ASSERT_TRUE(ua::WaitUntil([] {
    for (auto& c : avuser::PaintLog())
      if (c.call == "DrawIcon") return true;
    return false;
  }, 1000));
  RECT r;
  GetClientRect(d, &r);
  for (auto& c : avuser::PaintLog())
    if (c.call == "DrawIcon") {
      EXPECT_EQ(c.x, (r.right - 32 + 1) / 2);
      EXPECT_EQ(c.y, (r.bottom - 32 + 1) / 2);
      EXPECT_EQ(c.text, "#128");
    }
  ShowWindow(d, SW_RESTORE);
  ua::PressKey(d, VK_ESCAPE);
  EXPECT_EQ(WaitForSingleObject(h, 2000), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_EQ(dlg.defaults, (std::vector<UINT>{0x20, SC_MINIMIZE}));
  AfxGetApp()->m_pMainWnd = nullptr;
}

}  // namespace
