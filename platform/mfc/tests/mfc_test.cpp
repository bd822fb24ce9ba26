// The framework over the window manager: message maps and command routing, dialogs with
// data exchange and their modal loop, reflection of notifications to the controls, calls
// from worker threads, the application object and strings.
#include <gtest/gtest.h>

#include <afxwin.h>

#include "../../user/tests/test_thread.h"
#include "../../user/tests/testdlg.h"
#include "platform/machine_test.h"
#include "platform/sched.h"
#include "platform/user.h"

namespace {

namespace ua = avuser::automation;
using usertest::Thread;

class TestApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    ++inits;
    return answer;
  }
  int ExitInstance() override { return 7; }
  int inits = 0;
  BOOL answer = FALSE;
};
TestApp theApp;

class FormDlg : public CDialog {
 public:
  FormDlg() : CDialog(IDD_FORM) {}
  CComboBox m_drive;
  CButton m_quick;
  CEdit m_label;
  std::vector<std::string> events;
  std::atomic<int> timers{0};

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_DRIVE, m_drive);
    DDX_Control(pDX, IDC_QUICK, m_quick);
    DDX_Control(pDX, IDC_LABEL, m_label);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    events.push_back("init");
    m_drive.AddString("E:");
    m_drive.AddString("F:");
    m_drive.SetCurSel(0);
    m_label.LimitText(11);
    SetTimer(3000, 100, nullptr);
    return TRUE;
  }
  void OnOK() override { events.push_back("ok"); }  // Start does not close
  void OnCancel() override {
    events.push_back("cancel");
    CDialog::OnCancel();
  }
  afx_msg void OnTimer(UINT_PTR id) {
    if (id == 3000) ++timers;
    CDialog::OnTimer(id);
  }
  afx_msg void OnClose() {
    events.push_back("close");
    CDialog::OnClose();
  }
  afx_msg void OnStart() { events.push_back("start"); }
  afx_msg void OnDriveChange() {
    CString s;
    m_drive.GetLBText(m_drive.GetCurSel(), s);
    events.push_back("drive " + s.Std());
  }
  afx_msg LRESULT OnSelectDrive(WPARAM w, LPARAM) {
    events.push_back("select " + std::to_string(w));
    return 5;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(FormDlg, CDialog)
  ON_WM_TIMER()
  ON_WM_CLOSE()
  ON_BN_CLICKED(IDC_START, OnStart)
  ON_CBN_SELCHANGE(IDC_DRIVE, OnDriveChange)
  ON_MESSAGE(WM_APP, OnSelectDrive)
END_MESSAGE_MAP()

class Mfc : public avplat::testing::MachineTest {};

TEST_F(Mfc, DialogRoutesMessagesThroughItsMapAndBindsItsControls) {
  FormDlg dlg;
  INT_PTR result = 0;
  Thread ui([&] { result = dlg.DoModal(); });
  HWND d = ua::WaitForWindow("Form", 1000);
  ASSERT_TRUE(d);
  EXPECT_EQ(dlg.m_hWnd, d);
  EXPECT_EQ(dlg.m_drive.m_hWnd, GetDlgItem(d, IDC_DRIVE));
  // Calls from this thread on the dialog's objects are sends to the dialog's thread.
  EXPECT_EQ(dlg.SendMessage(WM_APP, 0x3A45, 0), 5);
  EXPECT_EQ(dlg.m_drive.GetCount(), 2);
  dlg.m_quick.SetCheck(BST_CHECKED);
  EXPECT_EQ(ua::Info(ua::Control(d, IDC_QUICK)).check, 1);
  ASSERT_TRUE(ua::PickComboEntry(ua::Control(d, IDC_DRIVE), "F:"));
  ASSERT_TRUE(ua::Click(ua::Control(d, IDC_START)));
  ua::PressKey(d, VK_RETURN);  // the default button is Start: OnOK is not called
  Sleep(1000);
  EXPECT_GE(dlg.timers.load(), 9);
  ASSERT_TRUE(ua::CloseBox(d));  // WM_CLOSE: our handler, then the default turns it into IDCANCEL
  EXPECT_TRUE(ua::WaitForGone(d, 1000));
  ui.Join();
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(dlg.m_hWnd, nullptr);
  EXPECT_EQ(dlg.m_drive.m_hWnd, nullptr) << "controls let go of their windows";
  EXPECT_EQ(dlg.events, (std::vector<std::string>{"init", "select 14917", "drive F:", "start", "start", "close",
                                                   "cancel"}));
}

TEST_F(Mfc, ApplicationStartEndsWhenInitInstanceAnswersFalse) {
  EXPECT_EQ(AfxGetApp(), &theApp);
  EXPECT_EQ(AfxWinMain(nullptr, nullptr, (LPSTR) "E:", SW_SHOW), 7);
  EXPECT_EQ(theApp.inits, 1);
  EXPECT_STREQ(theApp.m_lpCmdLine, "E:");
  // The wait cursor counts from any thread.
  Thread t([] { CWaitCursor w; });
  t.Join();
  { CWaitCursor w; EXPECT_EQ(theApp.m_nWaitCursorCount.load(), 1); }
  EXPECT_EQ(theApp.m_nWaitCursorCount.load(), 0);
}

TEST_F(Mfc, StringsFormatLoadAndRunTimeClassesKnowTheirNames) {
  CString s;
  EXPECT_TRUE(s.LoadString(IDS_ABOUT));
  EXPECT_EQ(s, "About Format Audio Player");
  s.Format("%s Version %d.%02d", "Format Audio Player", 1, 7);
  EXPECT_EQ(s, "Format Audio Player Version 1.07");
  EXPECT_EQ(s.Left(6), "Format");
  EXPECT_EQ(s.Mid(7, 5), "Audio");
  EXPECT_EQ(s.Find("Version"), 20);
  EXPECT_FALSE(s.LoadString(999));
  FormDlg d;
  EXPECT_TRUE(d.IsKindOf(RUNTIME_CLASS(CDialog)));
  EXPECT_TRUE(d.IsKindOf(RUNTIME_CLASS(CWnd)));
  EXPECT_FALSE(d.IsKindOf(RUNTIME_CLASS(CWinApp)));
  EXPECT_STREQ(RUNTIME_CLASS(CTabCtrl)->m_lpszClassName, "CTabCtrl");
}

}  // namespace
