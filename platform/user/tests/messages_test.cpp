// The window manager's message semantics on the virtual clock: sends across threads wait
// for the target to retrieve messages, posted and sent messages in Windows' order, timers,
// WM_QUIT, FindWindowA's order and case, the foreground window, and destruction.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine_test.h"
#include "platform/sched.h"
#include "platform/user.h"
#include "test_thread.h"

namespace {

uint64_t NowMs() { return avplat::Scheduler::Get().Now() / avplat::kNsPerMs; }

using usertest::Thread;

// Messages a test window saw, in order, with the machine time.
struct Seen {
  UINT msg;
  WPARAM wp;
  uint64_t atMs;
};
std::vector<Seen>* g_seen = nullptr;
std::mutex g_seenMutex;  // windows of two threads may record at once

LRESULT CALLBACK RecordingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (g_seen && (msg >= WM_USER || msg == WM_TIMER || msg == WM_CLOSE || msg == WM_DESTROY || msg == WM_NCDESTROY)) {
    uint64_t now = NowMs();
    std::lock_guard<std::mutex> g(g_seenMutex);
    g_seen->push_back({msg, wp, now});
  }
  if (msg == WM_USER + 50) return (LRESULT)wp * 2;
  return DefWindowProcA(h, msg, wp, lp);
}

class Messages : public avplat::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_seen = &seen;
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "AvTestWindow";
    RegisterClassA(&wc);
  }
  void TearDown() override {
    g_seen = nullptr;
    MachineTest::TearDown();
  }
  static HWND MakeWindow(const char* title, HWND owner = nullptr) {
    return CreateWindowExA(0, "AvTestWindow", title, WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, owner, nullptr, nullptr,
                           nullptr);
  }
  // Pumps the calling thread's queue until WM_QUIT.
  static void Pump() {
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0)) DispatchMessageA(&m);
  }
  std::vector<Seen> seen;
};

TEST_F(Messages, CrossThreadSendWaitsWhileTheTargetWaitsWithoutPumpingAndIsHandledWhenItPumps) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HWND win = nullptr;
  HANDLE created = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Thread ui([&] {
    win = MakeWindow("Target");
    SetEvent(created);
    // Blocked in a kernel wait: messages sent to its window wait.
    WaitForSingleObject(go, 5000);
    Pump();
    DestroyWindow(win);
  });
  WaitForSingleObject(created, INFINITE);
  uint64_t start = NowMs();
  // The target is in WaitForSingleObject for 5 s: the send returns only once it pumps.
  LRESULT r = SendMessageA(win, WM_USER + 50, 21, 0);
  EXPECT_EQ(r, 42);
  EXPECT_GE(NowMs() - start, 5000u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GE(seen[0].atMs - start, 5000u);
  // Now the target pumps: a second send is handled at once.
  start = NowMs();
  EXPECT_EQ(SendMessageA(win, WM_USER + 50, 5, 0), 10);
  EXPECT_EQ(NowMs() - start, 0u);
  PostThreadMessageA(ui.Id(), WM_QUIT, 0, 0);
  ui.Join();
  EXPECT_FALSE(IsWindow(win));
  EXPECT_EQ(SendMessageA(win, WM_USER + 50, 5, 0), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
  CloseHandle(go);
  CloseHandle(created);
}

TEST_F(Messages, SendTimeoutGivesUpWhileTheTargetIsBusy) {
  HANDLE created = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HWND win = nullptr;
  Thread ui([&] {
    win = MakeWindow("Busy");
    SetEvent(created);
    Sleep(3000);
    Pump();
  });
  WaitForSingleObject(created, INFINITE);
  DWORD_PTR result = 99;
  uint64_t start = NowMs();
  EXPECT_FALSE(SendMessageTimeoutA(win, WM_USER + 50, 1, 0, SMTO_NORMAL, 1000, &result));
  EXPECT_EQ(NowMs() - start, 1000u);
  EXPECT_EQ(SendMessageTimeoutA(win, WM_USER + 50, 4, 0, SMTO_NORMAL, 5000, &result), 1);
  EXPECT_EQ(result, 8u);
  PostThreadMessageA(ui.Id(), WM_QUIT, 0, 0);
}

TEST_F(Messages, SentMessagesGoBeforePostedOnesTimersAndQuitComeLast) {
  // Each row: what another thread does to the window before the owner pumps, and the
  // order the owner's window procedure sees.
  struct Case {
    const char* name;
    std::function<void(HWND)> arrange;
    std::vector<UINT> expect;
  };
  std::vector<Case> cases = {
      {"posted then sent",
       [](HWND w) {
         PostMessageA(w, WM_USER + 1, 0, 0);
         SendMessageA(w, WM_USER + 2, 0, 0);
       },
       {WM_USER + 2, WM_USER + 1}},
      {"posted in order",
       [](HWND w) {
         PostMessageA(w, WM_USER + 1, 0, 0);
         PostMessageA(w, WM_USER + 3, 0, 0);
         PostMessageA(w, WM_USER + 4, 0, 0);
       },
       {WM_USER + 1, WM_USER + 3, WM_USER + 4}},
      {"quit after posted",
       [](HWND w) {
         PostMessageA(w, WM_USER + 5, 0, 0);
         DWORD tid = GetWindowThreadProcessId(w, nullptr);
         PostThreadMessageA(tid, WM_USER + 6, 0, 0);  // a thread message reaches no window
         PostMessageA(w, WM_USER + 7, 0, 0);
       },
       {WM_USER + 5, WM_USER + 7}},
  };
  for (auto& c : cases) {
    seen.clear();
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE arranged = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HWND win = nullptr;
    Thread ui([&] {
      win = MakeWindow(c.name);
      SetEvent(ready);
      WaitForSingleObject(arranged, INFINITE);
      PostQuitMessage(3);
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0)) DispatchMessageA(&m);
      EXPECT_EQ(m.wParam, 3u) << c.name;
      DestroyWindow(win);
    });
    WaitForSingleObject(ready, INFINITE);
    // The send in a row blocks until the owner pumps, so arrange on a thread of its own.
    Thread arranger([&] { c.arrange(win); });
    Sleep(10);
    SetEvent(arranged);
    arranger.Join();
    ui.Join();
    std::vector<UINT> got;
    for (auto& s : seen)
      if (s.msg >= WM_USER) got.push_back(s.msg);
    EXPECT_EQ(got, c.expect) << c.name;
    CloseHandle(ready);
    CloseHandle(arranged);
  }
}

TEST_F(Messages, TimersFireOnTheMachineClockAndStopWhenKilled) {
  HWND win = MakeWindow("Timers");
  ASSERT_EQ(SetTimer(win, 3000, 100, nullptr), 3000u);
  uint64_t start = NowMs();
  MSG m;
  int ticks = 0;
  while (ticks < 10 && GetMessageA(&m, nullptr, 0, 0)) {
    DispatchMessageA(&m);
    if (m.message == WM_TIMER) ++ticks;
  }
  EXPECT_EQ(NowMs() - start, 1000u);
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(seen[i].wp, 3000u);
    EXPECT_EQ(seen[i].atMs - start, 100u * (i + 1));
  }
  // A posted message goes before a due timer.
  seen.clear();
  Sleep(250);
  PostMessageA(win, WM_USER + 9, 0, 0);
  ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, (UINT)WM_USER + 9);
  ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, (UINT)WM_TIMER);  // one WM_TIMER for the periods missed
  // Killed: no WM_TIMER any more; a PeekMessage later finds nothing.
  EXPECT_TRUE(KillTimer(win, 3000));
  EXPECT_FALSE(KillTimer(win, 3000));
  Sleep(500);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  // A timer of a destroyed window goes with it.
  SetTimer(win, 7, 50, nullptr);
  DestroyWindow(win);
  Sleep(200);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, FindWindowComparesTitlesWithoutCaseAndAnswersTheMostRecentlyActivatedFirst) {
  HWND first = MakeWindow("Format Audio Player");
  HWND second = MakeWindow("FORMAT audio PLAYER");
  HWND other = MakeWindow("Upgrade Firmware");
  HWND child = CreateWindowExA(0, "AvTestWindow", "Child Title", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, other, nullptr,
                               nullptr, nullptr);
  ASSERT_TRUE(child);
  struct Case {
    const char* cls;
    const char* title;
    HWND expect;
  };
  for (Case c : {Case{nullptr, "format audio player", second}, Case{nullptr, "Upgrade Firmware", other},
                 Case{nullptr, "Child Title", nullptr}, Case{"avtestwindow", "upgrade firmware", other},
                 Case{"Static", "Upgrade Firmware", nullptr}, Case{nullptr, "Format Audio", nullptr}}) {
    EXPECT_EQ(FindWindowA(c.cls, c.title), c.expect) << (c.title ? c.title : "");
  }
  // Activation moves a window to the top of the order.
  SetForegroundWindow(first);
  EXPECT_EQ(GetForegroundWindow(), first);
  EXPECT_EQ(FindWindowA(nullptr, "Format Audio Player"), first);
  // An owned popup becomes the owner's last active popup; destroyed, the owner answers.
  HWND popup = MakeWindow("Only one formatter or upgrader can be running at one time.", first);
  EXPECT_EQ(GetLastActivePopup(first), popup);
  EXPECT_EQ(GetLastActivePopup(second), second);
  DestroyWindow(first);
  EXPECT_FALSE(IsWindow(popup)) << "owned windows go with their owner";
  EXPECT_EQ(FindWindowA(nullptr, "Format Audio Player"), second);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
}

TEST_F(Messages, DestroyWindowSendsDestroyThenNcDestroyParentFirstAndChildrenGoToo) {
  HWND top = MakeWindow("Top");
  HWND child = CreateWindowExA(0, "AvTestWindow", "", WS_CHILD, 0, 0, 10, 10, top, (HMENU)5, nullptr, nullptr);
  EXPECT_EQ(GetDlgItem(top, 5), child);
  EXPECT_EQ(GetParent(child), top);
  seen.clear();
  ASSERT_TRUE(DestroyWindow(top));
  std::vector<UINT> got;
  for (auto& s : seen) got.push_back(s.msg);
  EXPECT_EQ(got, (std::vector<UINT>{WM_DESTROY, WM_DESTROY, WM_NCDESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(DestroyWindow(top));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Messages, AnotherThreadsWindowCannotBeDestroyedAndItsStateChangesWaitForItsThread) {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HWND win = nullptr;
  Thread ui([&] {
    win = MakeWindow("Owner thread");
    SetEvent(ready);
    WaitForSingleObject(go, 2000);
    Pump();
    DestroyWindow(win);
  });
  WaitForSingleObject(ready, INFINITE);
  EXPECT_FALSE(DestroyWindow(win));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  uint64_t start = NowMs();
  EXPECT_TRUE(SetWindowTextA(win, "Renamed"));  // WM_SETTEXT waits for the owner's pump
  EXPECT_EQ(NowMs() - start, 2000u);
  char buf[32];
  EXPECT_EQ(GetWindowTextA(win, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "Renamed");
  EnableWindow(win, FALSE);
  EXPECT_FALSE(IsWindowEnabled(win));
  ShowWindow(win, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(win));
  ShowWindow(win, SW_RESTORE);
  EXPECT_FALSE(IsIconic(win));
  PostThreadMessageA(ui.Id(), WM_QUIT, 0, 0);
}

TEST_F(Messages, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HWND mine = MakeWindow("Mine");
  HWND theirs = nullptr;
  LRESULT got = 0;
  Thread ui([&] {
    theirs = MakeWindow("Theirs");
    SetEvent(ready);
    // While its own send waits, this thread still answers the send aimed at it.
    got = SendMessageA(mine, WM_USER + 50, 100, 0);
    Pump();
    DestroyWindow(theirs);
  });
  WaitForSingleObject(ready, INFINITE);
  EXPECT_EQ(SendMessageA(theirs, WM_USER + 50, 7, 0), 14);
  PostThreadMessageA(ui.Id(), WM_QUIT, 0, 0);
  ui.Join();
  EXPECT_EQ(got, 200);
}

}  // namespace
