// The framework over the window manager: message maps and command routing, dialogs with
// data exchange and their modal loop, reflection of notifications to the controls, calls
// from worker threads, the application object and strings.
#include <gtest/gtest.h>

#include <afxwin.h>
#include <afxdlgs.h>

#include "../../user/tests/test_thread.h"
#include "../../user/tests/testdlg.h"
#include "platform/machine_test.h"
#include "platform/sched.h"
#include "platform/user.h"

#include <mutex>

namespace {

namespace ua = avuser::automation;
using usertest::Thread;

// Exercises the application, dialog, property sheet and string classes as a program would use
// them. The two window tests run DoModal on a second thread, which leaves the test's thread free
// to find the window, click, pick and close through the automation helpers. Handlers append short
// strings to a record, and its full order is compared only after that thread is joined. The
// application object is global, so its counters outlive a single test.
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
  // Needs no lock: the handlers write it on the dialog's thread and the test reads it only after
  // Join. The timer count is read while the dialog still runs, hence the atomic.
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
    // Must come first: the base runs DoDataExchange, which attaches m_drive and m_label to their
    // windows. Before that the calls below have no control to act on.
    CDialog::OnInitDialog();
    events.push_back("init");
    m_drive.AddString("E:");
    m_drive.AddString("F:");
    // Selecting from code sends no CBN_SELCHANGE, so no "drive E:" enters the record.
    m_drive.SetCurSel(0);
    m_label.LimitText(11);
    SetTimer(3000, 100, nullptr);
    return TRUE;
  }
  void OnOK() override { events.push_back("ok"); }  // Start does not close
  void OnCancel() override {
    events.push_back("cancel");
    // The base ends the modal loop with IDCANCEL, which becomes DoModal's result.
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
    // Written in decimal: the test sends 0x3A45, recorded as "select 14917".
    events.push_back("select " + std::to_string(w));
    return 5;
  }
  DECLARE_MESSAGE_MAP()
};

// The afx_msg handlers are reached only through these entries. OnOK and OnCancel are virtual and
// are called from CDialog's own map, where messages not matched here go on.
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
  // A 100 ms timer fires about ten times in the one-second sleep; one tick is allowed to be
  // missing.
  EXPECT_GE(dlg.timers.load(), 9);
  ASSERT_TRUE(ua::CloseBox(d));  // WM_CLOSE: our handler, then the default turns it into IDCANCEL
  EXPECT_TRUE(ua::WaitForGone(d, 1000));
  ui.Join();
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(dlg.m_hWnd, nullptr);
  EXPECT_EQ(dlg.m_drive.m_hWnd, nullptr) << "controls let go of their windows";
  // The two "start" entries are the click and the Return key.
  EXPECT_EQ(dlg.events, (std::vector<std::string>{"init", "select 14917", "drive F:", "start", "start", "close",
                                                   "cancel"}));
}

TEST_F(Mfc, ApplicationStartEndsWhenInitInstanceAnswersFalse) {
  EXPECT_EQ(AfxGetApp(), &theApp);
  // With InitInstance answering FALSE the message loop is skipped and the 7 from ExitInstance is
  // returned.
  EXPECT_EQ(AfxWinMain(nullptr, nullptr, (LPSTR) "E:", SW_SHOW), 7);
  // inits is never reset, so an earlier AfxWinMain call in the same process would break this
  // count.
  EXPECT_EQ(theApp.inits, 1);
  EXPECT_STREQ(theApp.m_lpCmdLine, "E:");
  // The wait cursor counts from any thread.
  Thread t([] { CWaitCursor w; });
  // Joined first, so the thread's own raise and drop of the count are over before 1 is expected
  // below.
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
  // "Format Audio Player" takes 19 characters and a space follows at index 19.
  EXPECT_EQ(s.Find("Version"), 20);
  EXPECT_FALSE(s.LoadString(999));
  // No window is created; the class checks need only the object.
  FormDlg d;
  EXPECT_TRUE(d.IsKindOf(RUNTIME_CLASS(CDialog)));
  EXPECT_TRUE(d.IsKindOf(RUNTIME_CLASS(CWnd)));
  EXPECT_FALSE(d.IsKindOf(RUNTIME_CLASS(CWinApp)));
  EXPECT_STREQ(RUNTIME_CLASS(CTabCtrl)->m_lpszClassName, "CTabCtrl");
}

// A page that records what the sheet tells it (the test's thread reads the record).
std::mutex g_logMu;
size_t LogSize(const std::vector<std::string>& log) {
  std::lock_guard<std::mutex> g(g_logMu);
  return log.size();
}

// The sheet's thread writes the log while the test's thread polls its size, so both go through
// g_logMu. The log and the name are borrowed and must outlive the page.
class Page : public CPropertyPage {
 public:
  Page(UINT id, std::vector<std::string>* log, const char* name) : CPropertyPage(id), log_(log), name_(name) {}
  BOOL OnInitDialog() override {
    Add(std::string(name_) + " init");
    return CPropertyPage::OnInitDialog();
  }
  BOOL OnSetActive() override {
    Add(std::string(name_) + " active");
    return TRUE;
  }
  BOOL OnKillActive() override {
    Add(std::string(name_) + " kill");
    // FALSE refuses to leave the page. The "kill" entry is recorded either way, so a refused
    // switch still adds one line.
    return keep ? FALSE : TRUE;
  }
  BOOL OnQueryCancel() override {
    Add(std::string(name_) + " query cancel");
    return TRUE;
  }
  void OnReset() override { Add(std::string(name_) + " reset"); }
  std::atomic<bool> keep{false};

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(g_logMu);
    log_->push_back(std::move(s));
  }
  std::vector<std::string>* log_;
  const char* name_;
};

TEST_F(Mfc, PropertySheetCreatesPagesOnFirstActivationAndAsksTheActivePageBeforeClosing) {
  std::vector<std::string> log;
  // Declared before the sheet, which keeps pointers to the pages, so they are destroyed after it.
  Page format(IDD_PAGE1, &log, "format"), recovery(IDD_PAGE2, &log, "recovery");
  CPropertySheet sheet("Format Audio Player");
  sheet.AddPage(&format);
  sheet.AddPage(&recovery);
  // Set before DoModal, because the flags are read when the sheet is created.
  sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
  INT_PTR result = 0;
  Thread ui([&] { result = sheet.DoModal(); });
  HWND s = ua::WaitForWindow("Format Audio Player", 1000);
  ASSERT_TRUE(s);
  HWND tab = (HWND)SendMessageA(s, PSM_GETTABCONTROL, 0, 0);
  EXPECT_EQ(GetDlgCtrlID(tab), 0x3020);
  EXPECT_EQ(ua::Info(tab).items, (std::vector<std::string>{"Media Format", "Media Recovery"}));
  EXPECT_EQ(LogSize(log), 2u) << "only the start page exists";
  EXPECT_FALSE(ua::Info(ua::Control(s, ID_APPLY_NOW)).visible);
  // A page that answers FALSE to the kill-active question keeps the selection.
  format.keep = true;
  ASSERT_TRUE(ua::PickComboIndex(tab, 1));
  ASSERT_TRUE(ua::WaitUntil([&] { return LogSize(log) == 3; }, 500));
  EXPECT_EQ(ua::Info(tab).selected, 0);
  format.keep = false;
  ASSERT_TRUE(ua::PickComboIndex(tab, 1));
  // Three entries join the earlier three: "format kill", "recovery init" and "recovery active".
  ASSERT_TRUE(ua::WaitUntil([&] { return ua::Info(tab).selected == 1 && LogSize(log) == 6; }, 500));
  ASSERT_TRUE(ua::PickComboIndex(tab, 0));  // the first page exists: no second init
  ASSERT_TRUE(ua::WaitUntil([&] { return ua::Info(tab).selected == 0; }, 500));
  ASSERT_TRUE(ua::CloseBox(s));
  EXPECT_TRUE(ua::WaitForGone(s, 1000));
  ui.Join();
  EXPECT_EQ(result, IDCANCEL);
  // Only the active page is asked about cancelling, but both created pages are reset.
  EXPECT_EQ(log, (std::vector<std::string>{"format init", "format active", "format kill", "format kill",
                                           "recovery init", "recovery active", "recovery kill", "format active",
                                           "format query cancel", "format reset", "recovery reset"}));
}

}  // namespace
