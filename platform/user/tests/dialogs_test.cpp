// Dialogs from the templates of a resource script compiled by windres, the dialog keyboard
// interface, the controls' messages and notifications, message boxes from any thread, the
// system menu, and the automation that drives them.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/machine_test.h"
#include "platform/sched.h"
#include "platform/user.h"
#include "test_thread.h"
#include "testdlg.h"

namespace {

using namespace avuser;
namespace ua = avuser::automation;

// Tests dialogs end to end: templates and other resources, keyboard handling, control messages,
// message boxes and the system menu. Most tests set hooks in the fixture's DialogLog and call
// RunModal, which runs the dialog on a UI thread while the test thread drives it through the
// automation calls. TestDlgProc reaches the log through g_log, feeds the hooks and records
// commands, and the test compares these with what it expects after the UI thread has been joined.
// Tests that need no message loop create the dialog modeless on the test thread and destroy it
// themselves.
uint64_t NowMs() { return avplat::Scheduler::Get().Now() / avplat::kNsPerMs; }

using usertest::Thread;

// What the dialog procedure of a test saw.
struct DialogLog {
  // Holds each WM_COMMAND in order of arrival, so focus and edit notifications land here beside
  // the button clicks.
  std::vector<std::pair<int, int>> commands;  // (id, code)
  std::vector<UINT> notifications;
  int initCalls = 0;
  // Runs inside WM_INITDIALOG on the dialog's own thread, so what it sets up is in place before
  // the test drives the dialog.
  std::function<void(HWND)> onInit;
  // Sees each message first. A nonzero result becomes the procedure's answer and skips the logging
  // below; a hook that only watches returns FALSE.
  std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> extra;
};
// A dialog procedure gets no pointer to the fixture, so the log is reached through this global. It
// is null outside a test, and TestDlgProc checks for that.
DialogLog* g_log = nullptr;

INT_PTR CALLBACK TestDlgProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (g_log && g_log->extra) {
    if (INT_PTR r = g_log->extra(h, msg, wp, lp)) return r;
  }
  switch (msg) {
    case WM_INITDIALOG:
      if (g_log) {
        ++g_log->initCalls;
        if (g_log->onInit) g_log->onInit(h);
      }
      return TRUE;
    case WM_COMMAND:
      if (g_log) g_log->commands.push_back({LOWORD(wp), HIWORD(wp)});
      // The button's id becomes the result of DialogBoxParamA, which is how RunModal's callers
      // learn which button ended the dialog. Other commands are recorded and leave it open.
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL || LOWORD(wp) == IDC_START) EndDialog(h, LOWORD(wp));
      return TRUE;
    case WM_NOTIFY:
      if (g_log) g_log->notifications.push_back(((NMHDR*)lp)->code);
      return FALSE;
  }
  return FALSE;
}

class Dialogs : public avplat::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_log = &log;
    ClearMessageBoxLog();
    SetMessageBoxResponder(nullptr);
  }
  void TearDown() override {
    // Cleared before the machine goes down, so a dialog message that arrives during the teardown
    // finds no log.
    g_log = nullptr;
    SetMessageBoxResponder(nullptr);
    MachineTest::TearDown();
  }
  // Runs the dialog modally on a UI thread of its own; `drive` runs on the test thread
  // once the dialog is up and returns when it is done with it.
  INT_PTR RunModal(int id, const char* title, std::function<void(HWND)> drive) {
    // No dialog here ends with -7, so a result that was never assigned cannot pass for a button
    // id.
    INT_PTR result = -7;
    // The lambda writes to locals by reference, so the thread must be joined before this function
    // returns.
    Thread ui([&] { result = DialogBoxParamA(nullptr, MAKEINTRESOURCE(id), nullptr, TestDlgProc, 0); });
    HWND dlg = ua::WaitForWindow(title, 1000);
    EXPECT_TRUE(dlg) << title;
    if (dlg) drive(dlg);
    // A failed check does not stop the function: Join still has to run, and gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(ua::WaitForGone(dlg, 5000)) << title << " still open";
    ui.Join();
    return result;
  }
  DialogLog log;
};

// Compares the controls with the table by position, so the rows must keep the order of the
// template. Each dialog is created modeless, which runs WM_INITDIALOG before the create call
// returns.
TEST_F(Dialogs, TemplatesCompiledByWindresLoadWithTheirControlsIdsStylesAndTexts) {
  struct Expect {
    int id;
    const char* kind;
    const char* text;
    RECT dlu;
    DWORD styleBits;
  };
  struct Case {
    int dialog;
    const char* caption;
    std::vector<Expect> controls;
  };
  std::vector<Case> cases = {
      {IDD_PROGRESS,
       "Format Audio Player",
       {{IDC_STATUS, "static", "", {23, 10, 330, 63}, 0},
        {IDC_PROGRESS, "progress", "DccProgress", {23, 74, 330, 84}, PBS_SMOOTH},
        {IDCANCEL, "default", "Cancel", {149, 92, 199, 106}, WS_TABSTOP}}},
      {IDD_ABOUT,
       "About Format Audio Player",
       {{-1, "icon", "#128", {11, 17, 11, 17}, SS_ICON},  // an icon takes its own size
        {IDC_VERSION, "static", "Format Audio Player Version ", {40, 10, 213, 18}, SS_NOPREFIX},
        {-1, "static", "A test line", {40, 25, 267, 33}, 0},
        {IDOK, "default", "OK", {217, 7, 267, 21}, WS_GROUP}}},
      {IDD_FORM,
       "Form",
       {{-1, "group", "Options", {5, 5, 195, 65}, 0},
        {IDC_DRIVE, "combo", "", {10, 15, 70, 95}, CBS_DROPDOWNLIST},
        {IDC_QUICK, "check", "&Quick format", {10, 35, 90, 45}, WS_TABSTOP},
        {IDC_LABEL, "edit", "", {100, 15, 180, 27}, ES_AUTOHSCROLL},
        {IDC_INFO, "edit", "", {100, 35, 180, 47}, ES_READONLY},
        {IDC_START, "default", "&Start", {10, 100, 60, 114}, 0},
        {IDCANCEL, "push", "Close", {140, 100, 190, 114}, 0}}},
  };
  for (const Case& c : cases) {
    HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCE(c.dialog), nullptr, TestDlgProc, 0);
    ASSERT_TRUE(dlg) << c.dialog;
    WindowInfo wi;
    ASSERT_TRUE(DescribeWindow(dlg, &wi));
    EXPECT_EQ(wi.title, c.caption);
    EXPECT_EQ(wi.className, "#32770");
    EXPECT_TRUE(GetWindowLongA(dlg, GWL_STYLE) & WS_SYSMENU);
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(wi.controls.size(), c.controls.size()) << c.dialog;
    for (size_t i = 0; i < c.controls.size(); ++i) {
      const Expect& e = c.controls[i];
      const ControlInfo& got = wi.controls[i];
      // The id passes through a WORD, so the -1 of a label reads back as 65535.
      EXPECT_EQ(got.id, (int)(WORD)e.id) << c.dialog << " control " << i;
      EXPECT_EQ(got.kind, e.kind) << c.dialog << " control " << i;
      EXPECT_EQ(got.text, e.text) << c.dialog << " control " << i;
      EXPECT_TRUE(EqualRect(&got.rect, &e.dlu)) << c.dialog << " control " << i << ": " << got.rect.left << ","
                                                 << got.rect.top << "," << got.rect.right << "," << got.rect.bottom;
      // Checks only that the listed bits are present; a row with 0 asks for none, and extra bits
      // are accepted.
      EXPECT_EQ(got.style & e.styleBits, e.styleBits) << c.dialog << " control " << i;
      EXPECT_TRUE(got.style & WS_CHILD);
    }
    EXPECT_TRUE(DestroyWindow(dlg));
  }
  // The disabled edit stays disabled; the template's WS_DISABLED is honoured.
  HWND form = CreateDialogParamA(nullptr, MAKEINTRESOURCE(IDD_FORM), nullptr, TestDlgProc, 0);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(form, IDC_INFO)));
  // Three dialogs from the loop and the form just created. The failing create below comes after
  // this count.
  EXPECT_EQ(log.initCalls, 4);
  DestroyWindow(form);
  EXPECT_FALSE(CreateDialogParamA(nullptr, MAKEINTRESOURCE(999), nullptr, TestDlgProc, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(Dialogs, StringTablesAndIconsComeFromTheEmbeddedResources) {
  char buf[256];
  struct Case {
    UINT id;
    const char* text;
  };
  // String tables are stored in blocks of 16, so the last slot of a block is tried as well as an
  // ordinary one. The rows with a null text are ids without a string, for which the call returns
  // 0.
  for (Case c : {Case{IDS_ABOUT, "About Format Audio Player"},
                 Case{IDS_WAIT, "Please place your MP3 device into recovery mode to continue."},
                 Case{IDS_LAST_OF_BLOCK, "Sixteenth"}, Case{IDS_ABOUT + 1, nullptr}, Case{5000, nullptr}}) {
    int n = LoadStringA(nullptr, c.id, buf, sizeof buf);
    if (c.text) {
      EXPECT_STREQ(buf, c.text) << c.id;
      EXPECT_EQ(n, (int)strlen(c.text));
    } else {
      EXPECT_EQ(n, 0) << c.id;
    }
  }
  ASSERT_GT(LoadStringA(nullptr, IDS_LOADING, buf, sizeof buf), 0);
  // The double space and the line breaks must survive from the resource script unchanged.
  EXPECT_NE(std::string(buf).find("mode.  Portions"), std::string::npos);
  EXPECT_NE(std::string(buf).find("device.\n\nPlease wait..."), std::string::npos);
  // A short buffer takes what fits, terminated.
  EXPECT_EQ(LoadStringA(nullptr, IDS_ABOUT, buf, 6), 5);
  EXPECT_STREQ(buf, "About");
  HICON icon = LoadIconA(ProgramModule(), MAKEINTRESOURCE(IDR_MAINFRAME));
  EXPECT_TRUE(icon);
  // LoadIconA shares its icons: a second load of the same resource gives the same handle.
  EXPECT_EQ(icon, LoadIconA(ProgramModule(), MAKEINTRESOURCE(IDR_MAINFRAME)));
  EXPECT_FALSE(LoadIconA(ProgramModule(), MAKEINTRESOURCE(129)));
  HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCE(IDD_PROGRESS), RT_DIALOG);
  ASSERT_TRUE(r);
  // The two dialogs cover both template formats: the progress dialog starts with the extended
  // header, while the about box below uses the older DLGTEMPLATE.
  auto* t = (const WORD*)LockResource(LoadResource(nullptr, r));
  EXPECT_EQ(t[0], 1);       // DLGTEMPLATEEX version
  EXPECT_EQ(t[1], 0xFFFF);  // and signature
  r = FindResourceA(nullptr, MAKEINTRESOURCE(IDD_ABOUT), RT_DIALOG);
  ASSERT_TRUE(r);
  auto* old = (const DLGTEMPLATE*)LockResource(LoadResource(nullptr, r));
  // The same four controls that the template test lists for this dialog.
  EXPECT_EQ(old->cdit, 4);
  EXPECT_EQ(old->cx, 274);
}

TEST_F(Dialogs, EscapeEnterAndTheCloseBoxFollowTheCancelAndDefaultButtons) {
  // Each row: the dialog's state before the key, the key, the command the dialog hears.
  struct Case {
    const char* name;
    std::function<void(HWND)> arrange;
    std::function<bool(HWND)> act;
    std::vector<std::pair<int, int>> commands;
    INT_PTR result;
  };
  // Captures vk by value, since the returned function outlives this call.
  auto key = [](int vk) { return [vk](HWND d) { return ua::PressKey(d, vk); }; };
  auto none = [](HWND) {};
  std::vector<Case> cases = {
      {"escape", none, key(VK_ESCAPE), {{IDCANCEL, BN_CLICKED}}, IDCANCEL},
      {"enter takes the default button", none, key(VK_RETURN), {{IDC_START, BN_CLICKED}}, IDC_START},
      {"close box", none, [](HWND d) { return ua::CloseBox(d); }, {{IDCANCEL, BN_CLICKED}}, IDCANCEL},
      {"enter on a focused push button", none,
       [](HWND d) {
         // With TRUE in lParam, wParam is the handle of the control to focus. Enter then presses
         // the focused Cancel instead of the default Start.
         PostMessageA(d, WM_NEXTDLGCTL, (WPARAM)GetDlgItem(d, IDCANCEL), TRUE);
         return ua::PressKey(d, VK_RETURN);
       },
       {{IDCANCEL, BN_CLICKED}}, IDCANCEL},
      {"enter after DM_SETDEFID", [](HWND d) { SendMessageA(d, DM_SETDEFID, IDCANCEL, 0); }, key(VK_RETURN),
       {{IDCANCEL, BN_CLICKED}}, IDCANCEL},
  };
  for (auto& c : cases) {
    log.commands.clear();
    log.onInit = c.arrange;
    INT_PTR r = RunModal(IDD_FORM, "Form", [&](HWND d) { EXPECT_TRUE(c.act(d)) << c.name; });
    EXPECT_EQ(r, c.result) << c.name;
    // Keeps only the three buttons that end the dialog; focus changes of the combo box and the
    // edits also arrive as WM_COMMAND. The comparison then also catches a click that is reported
    // twice.
    std::vector<std::pair<int, int>> buttons;
    for (auto& cmd : log.commands)
      if (cmd.first == IDOK || cmd.first == IDCANCEL || cmd.first == IDC_START) buttons.push_back(cmd);
    EXPECT_EQ(buttons, c.commands) << c.name;
  }
  // A disabled Cancel button stops Escape and the close box; a disabled default button
  // stops Enter. The dialog stays up until a button that works ends it.
  struct Blocked {
    const char* name;
    int disable;
    std::function<bool(HWND)> act;
  };
  for (Blocked b : {Blocked{"escape, cancel disabled", IDCANCEL, key(VK_ESCAPE)},
                    Blocked{"close box, cancel disabled", IDCANCEL, [](HWND d) { return ua::CloseBox(d); }},
                    Blocked{"enter, default disabled", IDC_START, key(VK_RETURN)}}) {
    log.commands.clear();
    // Capturing b by reference works because RunModal joins the UI thread before the loop moves on
    // to the next row.
    log.onInit = [&](HWND d) { EnableWindow(GetDlgItem(d, b.disable), FALSE); };
    INT_PTR r = RunModal(IDD_FORM, "Form", [&](HWND d) {
      // The automation call still succeeds here: the key or the close box is delivered, and it is
      // the dialog that does nothing with it.
      EXPECT_TRUE(b.act(d)) << b.name;
      // Leaves the dialog time to handle the input; without the wait, the visibility check could
      // pass before the key was even processed.
      Sleep(500);
      EXPECT_TRUE(IsWindowVisible(d)) << b.name;
      EXPECT_FALSE(ua::Click(GetDlgItem(d, b.disable))) << "a disabled button cannot be clicked";
      // Ends the dialog with the button that still works, so RunModal can return: Start when
      // Cancel is disabled, otherwise Cancel.
      EXPECT_TRUE(ua::Click(GetDlgItem(d, b.disable == IDCANCEL ? IDC_START : IDCANCEL)));
    });
    EXPECT_EQ(r, b.disable == IDCANCEL ? IDC_START : IDCANCEL) << b.name;
  }
}

TEST_F(Dialogs, TabMovesTheFocusThroughTabStopsAndControlsReportTheirNotifications) {
  log.onInit = [](HWND d) {
    HWND combo = GetDlgItem(d, IDC_DRIVE);
    for (const char* s : {"E:", "F:", "G:"}) SendMessageA(combo, CB_ADDSTRING, 0, (LPARAM)s);
    // A selection made by the program sends no notification, so this adds nothing to the commands
    // compared at the end.
    SendMessageA(combo, CB_SETCURSEL, 0, 0);
    SendMessageA(GetDlgItem(d, IDC_LABEL), EM_LIMITTEXT, 4, 0);
  };
  INT_PTR r = RunModal(IDD_FORM, "Form", [&](HWND d) {
    HWND combo = ua::Control(d, IDC_DRIVE);
    // The combo box is the form's first tab stop and so starts with the focus; one Tab leads to
    // the check box.
    EXPECT_TRUE(ua::Info(combo).focused);
    ua::PressKey(d, VK_TAB);
    // Input is handled on the dialog's thread, so each effect is waited for instead of being read
    // at once.
    EXPECT_TRUE(ua::WaitUntil([&] { return ua::Info(ua::Control(d, IDC_QUICK)).focused; }, 100));
    ua::PressKey(d, VK_SPACE);
    EXPECT_TRUE(ua::WaitUntil([&] { return ua::Info(ua::Control(d, IDC_QUICK)).check == 1; }, 100));
    // The entry is matched without regard to case: "g:" picks "G:". The "H:" below matches nothing
    // and must leave no notification behind.
    EXPECT_TRUE(ua::PickComboEntry(combo, "g:"));
    EXPECT_TRUE(ua::WaitUntil([&] { return ua::Text(combo) == "G:"; }, 100));
    EXPECT_FALSE(ua::PickComboEntry(combo, "H:"));
    HWND label = ua::Control(d, IDC_LABEL);
    EXPECT_TRUE(ua::Type(label, "VOLUME"));
    // EM_LIMITTEXT was set to 4, so typing "VOLUME" stops after "VOLU".
    EXPECT_TRUE(ua::WaitUntil([&] { return ua::Text(label) == "VOLU"; }, 100)) << ua::Text(label);
    EXPECT_FALSE(ua::Type(ua::Control(d, IDC_INFO), "x")) << "a disabled edit takes no typing";
    EXPECT_TRUE(ua::Click(ua::Control(d, IDC_START)));
  });
  EXPECT_EQ(r, IDC_START);
  std::vector<std::pair<int, int>> want = {
      {IDC_QUICK, BN_CLICKED}, {IDC_DRIVE, CBN_SELCHANGE}, {IDC_DRIVE, CBN_SELENDOK}, {IDC_START, BN_CLICKED}};
  // The edit's notifications and the combo box's focus changes are left out; what remains must
  // match in number and order.
  std::vector<std::pair<int, int>> got;
  for (auto& c : log.commands)
    if (c.first != IDC_LABEL && !(c.first == IDC_DRIVE && (c.second == CBN_SETFOCUS || c.second == CBN_KILLFOCUS)))
      got.push_back(c);
  EXPECT_EQ(got, want);
}

TEST_F(Dialogs, ComboBoxAndProgressBarAnswerTheirMessagesAsWindowsDoes) {
  HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCE(IDD_FORM), nullptr, TestDlgProc, 0);
  HWND combo = GetDlgItem(d, IDC_DRIVE);
  for (const char* s : {"Flash E:", "Card F:", "flash G:"}) SendMessageA(combo, CB_ADDSTRING, 0, (LPARAM)s);
  struct Case {
    UINT msg;
    WPARAM wp;
    const char* lp;
    LRESULT result;
    int selAfter;
  };
  // The rows build on each other, as each starts from the selection the last one left.
  // CB_SELECTSTRING searches from the entry after wParam and wraps: after 0 it finds "flash G:" at
  // 2, after 2 it comes round to 0. A failed search keeps the selection, CB_FINDSTRINGEXACT never
  // changes it, and CB_SETCURSEL with an index out of range clears it to -1.
  for (Case c : {Case{CB_GETCOUNT, 0, nullptr, 3, -1}, Case{CB_GETCURSEL, 0, nullptr, CB_ERR, -1},
                 Case{CB_SELECTSTRING, (WPARAM)-1, "flash", 0, 0}, Case{CB_SELECTSTRING, 0, "FLASH", 2, 2},
                 Case{CB_SELECTSTRING, 2, "flash", 0, 0}, Case{CB_SELECTSTRING, 0, "Disk", CB_ERR, 0},
                 Case{CB_FINDSTRINGEXACT, (WPARAM)-1, "card f:", 1, 0}, Case{CB_SETCURSEL, 5, nullptr, CB_ERR, -1},
                 Case{CB_SETCURSEL, 1, nullptr, 1, 1}}) {
    log.commands.clear();
    EXPECT_EQ(SendMessageA(combo, c.msg, c.wp, (LPARAM)c.lp), c.result) << std::hex << c.msg << " " << (c.lp ? c.lp : "");
    EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), c.selAfter) << std::hex << c.msg;
    EXPECT_TRUE(log.commands.empty()) << "a selection by the program sends no CBN_SELCHANGE";
  }
  char buf[32];
  GetWindowTextA(combo, buf, sizeof buf);
  EXPECT_STREQ(buf, "Card F:");
  HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD, 0, 0, 10, 10, d, (HMENU)77, nullptr, nullptr);
  // PBM_SETRANGE returns the previous range, which for a new bar is 0 to 100.
  EXPECT_EQ(SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100)), MAKELRESULT(0, 100));
  // PBM_SETPOS returns the old position and clamps the new one to the range: 150 is stored as 100,
  // which the next row then gets back as its previous value, and -3 is stored as 0.
  for (auto [set, prev, after] : {std::tuple{50, 0, 50}, std::tuple{150, 50, 100}, std::tuple{-3, 100, 0}}) {
    EXPECT_EQ(SendMessageA(bar, PBM_SETPOS, set, 0), prev);
    EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), after);
  }
  DestroyWindow(d);
}

TEST_F(Dialogs, MessageBoxFromAWorkerIsOwnedByTheDialogBlocksOnlyTheWorkerAndIsRecorded) {
  DWORD workerId = 0;
  int answer = 0;
  // Manual reset, so it stays signalled once the worker has its answer.
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Set during WM_INITDIALOG so that the timer belongs to the dialog's thread, whose loop must
  // keep delivering it while the box is up.
  log.onInit = [&](HWND d) { SetTimer(d, 1, 100, nullptr); };
  int ticks = 0;
  log.extra = [&](HWND, UINT msg, WPARAM, LPARAM) -> INT_PTR {
    if (msg == WM_TIMER) ++ticks;
    return FALSE;
  };
  RunModal(IDD_FORM, "Form", [&](HWND d) {
    // A worker of the program shows a box owned by the dialog.
    Thread worker([&] {
      workerId = GetCurrentThreadId();
      answer = MessageBoxA(d, "Wait for the operation to complete.", "Format Audio Player", MB_ICONWARNING | MB_YESNO);
      SetEvent(done);
    });
    // The dialog's thread keeps running its timer while the worker's box is up.
    EXPECT_TRUE(ua::WaitUntil([&] { return MessageBoxLog().size() == 1 && MessageBoxLog()[0].box; }, 1000));
    Sleep(1000);
    // A 100 ms timer gives about ten ticks in 1000 ms; nine leaves room for where the wait begins.
    EXPECT_GE(ticks, 9);
    EXPECT_FALSE(IsWindowEnabled(d)) << "a box disables its owner, also from another thread";
    HWND box = FindWindowA(nullptr, "Format Audio Player");
    ASSERT_TRUE(box);
    EXPECT_EQ(GetWindow(box, GW_OWNER), d);
    EXPECT_EQ(GetLastActivePopup(d), box);
    // The refused answer must leave the box open, since the next line still has to find it.
    EXPECT_FALSE(ua::AnswerMessageBox("Wait for", IDOK, 0)) << "a Yes/No box has no OK";
    EXPECT_TRUE(ua::AnswerMessageBox("Wait for", IDNO, 100));
    // The worker sets the event after MessageBoxA has returned, so from here on the answer is
    // stored and the owner must be enabled again.
    EXPECT_EQ(WaitForSingleObject(done, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(IsWindowEnabled(d));
    // Ends the dialog, which RunModal waits for. It has to come after the box is gone, while the
    // owner accepts input again.
    ua::PressKey(d, VK_ESCAPE);
  });
  auto boxes = MessageBoxLog();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Wait for the operation to complete.");
  EXPECT_EQ(boxes[0].caption, "Format Audio Player");
  EXPECT_EQ(boxes[0].flags, (UINT)(MB_ICONWARNING | MB_YESNO));
  EXPECT_EQ(boxes[0].threadId, workerId);
  EXPECT_EQ(boxes[0].answer, IDNO);
  EXPECT_EQ(answer, IDNO);
  CloseHandle(done);
}

TEST_F(Dialogs, AResponderAnswersBoxesAsTheyAppearAndOkBoxesTakeEscape) {
  // Returning 0 leaves the box open for someone else to answer, so only the text "auto" is
  // answered at once.
  SetMessageBoxResponder([](const MessageBoxRecord& r) { return r.text == "auto" ? IDOK : 0; });
  // Can run on the test thread, because the responder answers and nothing has to press a button.
  EXPECT_EQ(MessageBoxA(nullptr, "auto", "T", MB_OK), IDOK);
  int answer = 0;
  // This box waits for a key, so it needs a thread of its own while the test thread finds it and
  // presses Escape.
  Thread t([&] { answer = MessageBoxA(nullptr, "Only one formatter or upgrader can be running at one time.",
                                      "Upgrade Firmware", MB_ICONWARNING); });
  HWND box = ua::WaitForWindow("upgrade firmware", 1000);
  ASSERT_TRUE(box);
  EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
  // A box with only an OK button has no Cancel to report, so Escape answers IDOK.
  ua::PressKey(box, VK_ESCAPE);
  t.Join();
  EXPECT_EQ(answer, IDOK);
  auto boxes = MessageBoxLog();
  // The box answered by the responder is recorded as well and comes first.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].owner, nullptr);
  EXPECT_EQ(boxes[1].answer, IDOK);
}

TEST_F(Dialogs, SystemMenuItemsReachTheWindowAsSysCommands) {
  std::vector<WPARAM> sys;
  log.onInit = [](HWND d) {
    // With FALSE, GetSystemMenu returns the window's own copy, which may be changed; the same call
    // in the test body below sees the items added here.
    HMENU m = GetSystemMenu(d, FALSE);
    AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
    // Windows keeps the low four bits of a WM_SYSCOMMAND wParam for itself, so an added id must
    // have them clear: 16 is 0x10.
    AppendMenuA(m, MF_STRING, 16, "About Format Audio Player");
  };
  log.extra = [&](HWND, UINT msg, WPARAM wp, LPARAM) -> INT_PTR {
    if (msg == WM_SYSCOMMAND) sys.push_back(wp);
    // FALSE lets the default handling go on; without it SC_CLOSE would never turn into the cancel
    // that ends the dialog.
    return FALSE;
  };
  RunModal(IDD_FORM, "Form", [&](HWND d) {
    HMENU m = GetSystemMenu(d, FALSE);
    int n = GetMenuItemCount(m);
    EXPECT_EQ(GetMenuItemID(m, n - 1), 16u);
    // The separator, added with id 0, sits just before the new item.
    EXPECT_EQ(GetMenuItemID(m, n - 2), 0u);
    char text[64];
    GetMenuStringA(m, 16, text, sizeof text, MF_BYCOMMAND);
    EXPECT_STREQ(text, "About Format Audio Player");
    EXPECT_TRUE(ua::SystemCommand(d, 16));
    EXPECT_FALSE(ua::SystemCommand(d, 17)) << "not in the menu";
    EXPECT_TRUE(ua::CloseBox(d));
  });
  // The refused 17 must not appear, and the close box must arrive as SC_CLOSE after the menu item.
  EXPECT_EQ(sys, (std::vector<WPARAM>{16, SC_CLOSE}));
}

}  // namespace
