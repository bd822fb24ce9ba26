// Kernel objects, waits, APCs and critical sections on the virtual clock.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/handles.h"
#include "platform/sched.h"

using namespace avplat;

namespace {

// The clock starts at zero for each test, so GetTickCount gives the machine milliseconds that the
// test itself has spent.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { Scheduler::Get().Configure(ClockMode::Virtual, 0); }
  void TearDown() override { Scheduler::Get().Shutdown(); }
};

// Passes the address of the callable to the new thread without copying it, so the callable and the
// locals it captures must stay alive until the thread ends. Wait on the returned handle before
// leaving the scope, then close it.
template <class F>
HANDLE Spawn(F* f) {
  return CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<F*>(p))(); }, f, 0, nullptr);
}

TEST_F(SyncTest, LongWaitCostsNoRealTime) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(ev, 300000), (DWORD)WAIT_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(GetTickCount(), 300000u);
  CloseHandle(ev);
}

TEST_F(SyncTest, TimeoutWaitsWhileAnotherThreadRuns) {
  // The worker busies itself for real time before it sets the event: a 1000 ms wait must
  // see the event, because machine time cannot pass while the worker runs.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto work = [&]() -> DWORD {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
    SetEvent(ev);
    return 0;
  };
  HANDLE t = Spawn(&work);
  EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);
  // No machine time has passed, although the worker used 300 ms of real time.
  EXPECT_EQ(GetTickCount(), 0u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(ev);
}

// An APC queued to a thread runs only in that thread's alertable wait, which then answers
// WAIT_IO_COMPLETION; a non-alertable wait leaves it queued.
enum class AlertableWait { SleepEx, SingleObjectEx, MultipleObjectsEx };
void PrintTo(AlertableWait w, std::ostream* os) { *os << int(w); }
class ApcTest : public SyncTest, public ::testing::WithParamInterface<AlertableWait> {};

// Written by the thread that runs the APC and read by others, hence atomic. Zero means that no APC
// has run yet.
std::atomic<DWORD> g_apcThread{0};
std::atomic<ULONG_PTR> g_apcData{0};
void WINAPI RecordApc(ULONG_PTR data) {
  g_apcThread = GetCurrentThreadId();
  g_apcData = data;
}

std::string ApcWaitName(const ::testing::TestParamInfo<AlertableWait>& info) {
  // Indexed by the enum's value, so the order must follow the declaration of AlertableWait.
  static const char* const kNames[] = {"SleepEx", "WaitForSingleObjectEx", "WaitForMultipleObjectsEx"};
  return kNames[int(info.param)];
}

// The worker is held on an event until the APC is queued. It then makes a plain wait, which must
// time out with the APC still pending, and after that the alertable wait under test, which must
// run the APC and end early.
TEST_P(ApcTest, RunsOnlyInTheTargetsAlertableWait) {
  g_apcThread = 0;
  g_apcData = 0;
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD plainWait = 0, alertWait = 0, myId = 0;
  // Starts as true so that the check below passes only if the worker really got past its plain
  // wait.
  bool ranDuringPlainWait = true;
  auto body = [&]() -> DWORD {
    myId = GetCurrentThreadId();
    WaitForSingleObject(ready, INFINITE);
    plainWait = WaitForSingleObject(never, 100);
    // Sampled between the two waits, the only moment that separates an APC run too early from one
    // run in the alertable wait.
    ranDuringPlainWait = g_apcThread != 0;
    switch (GetParam()) {
      case AlertableWait::SleepEx:
        alertWait = SleepEx(5000, TRUE);
        break;
      case AlertableWait::SingleObjectEx:
        alertWait = WaitForSingleObjectEx(never, 5000, TRUE);
        break;
      case AlertableWait::MultipleObjectsEx:
        alertWait = WaitForMultipleObjectsEx(1, &never, FALSE, 5000, TRUE);
        break;
    }
    return 0;
  };
  HANDLE t = Spawn(&body);
  ASSERT_TRUE(QueueUserAPC(RecordApc, t, 42));
  // Set only after the APC is queued, so that the APC is pending during the whole plain wait.
  SetEvent(ready);
  // The main thread's own alertable wait does not run the worker's APC.
  EXPECT_EQ(SleepEx(50, TRUE), 0u);
  // At 50 ms the worker is still in its plain wait, which lasts until 100 ms, so the APC must not
  // have run anywhere.
  EXPECT_EQ(g_apcThread, 0u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(plainWait, (DWORD)WAIT_TIMEOUT);
  EXPECT_FALSE(ranDuringPlainWait);
  EXPECT_EQ(alertWait, (DWORD)WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcThread, myId);
  EXPECT_EQ(g_apcData, 42u);
  EXPECT_LT(GetTickCount(), 5000u);  // the APC ended the wait, not its time-out
  CloseHandle(t);
  CloseHandle(never);
  CloseHandle(ready);
}

INSTANTIATE_TEST_SUITE_P(Waits, ApcTest,
                         ::testing::Values(AlertableWait::SleepEx, AlertableWait::SingleObjectEx,
                                           AlertableWait::MultipleObjectsEx),
                         ApcWaitName);

// How many of two waiters one signal releases.
struct ReleaseCase {
  const char* name;
  BOOL manualReset;
  bool pulse;
  int released;
  // Whether a later wait still finds the event signaled: true only for a manual-reset event that
  // was set and not pulsed.
  bool signaledAfter;
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }
class ReleaseTest : public SyncTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, SignalReleasesWaiters) {
  const ReleaseCase& c = GetParam();
  HANDLE ev = CreateEventA(nullptr, c.manualReset, FALSE, nullptr);
  std::atomic<int> released{0};
  auto waiter = [&]() -> DWORD {
    // The time-out lets a waiter that was not released finish too, so the wait for both threads
    // below can end.
    if (WaitForSingleObject(ev, 1000) == WAIT_OBJECT_0) ++released;
    return 0;
  };
  HANDLE t[2] = {Spawn(&waiter), Spawn(&waiter)};
  Sleep(10);  // time passes only once both waiters wait
  if (c.pulse)
    PulseEvent(ev);
  else
    SetEvent(ev);
  // Waits for both threads first, so that the count is final and the captured locals are no longer
  // in use.
  EXPECT_EQ(WaitForMultipleObjects(2, t, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(released, c.released);
  // A zero time-out polls the state without blocking.
  EXPECT_EQ(WaitForSingleObject(ev, 0), c.signaledAfter ? WAIT_OBJECT_0 : (DWORD)WAIT_TIMEOUT);
  for (HANDLE h : t) CloseHandle(h);
  CloseHandle(ev);
}

INSTANTIATE_TEST_SUITE_P(Events, ReleaseTest,
                         ::testing::Values(ReleaseCase{"AutoSet", FALSE, false, 1, false},
                                           ReleaseCase{"ManualSet", TRUE, false, 2, true},
                                           ReleaseCase{"AutoPulse", FALSE, true, 1, false},
                                           ReleaseCase{"ManualPulse", TRUE, true, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncTest, NamedMutexIsOneObjectMachineWide) {
  HANDLE a = CreateMutexA(nullptr, TRUE, "AvTestMutex");
  ASSERT_NE(a, nullptr);
  // A non-null handle alone does not say whether the mutex was created or merely opened; the last
  // error does.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  HANDLE b = CreateMutexA(nullptr, FALSE, "AvTestMutex");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_NE(a, b);

  // Owned by this thread through `a`: another thread cannot take it through `b`.
  DWORD other = 0;
  // The probe needs its own thread, because this one owns the mutex and would be granted it again.
  auto probe = [&]() -> DWORD {
    other = WaitForSingleObject(b, 0);
    return 0;
  };
  HANDLE t = Spawn(&probe);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(other, (DWORD)WAIT_TIMEOUT);

  // Events and mutexes share one set of names, so asking for an event under a mutex's name fails
  // instead of making a second object.
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "AvTestMutex"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  HANDLE c = OpenMutexA(SYNCHRONIZE, FALSE, "AvTestMutex");
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "NoSuchMutex"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

  // The mutex is still owned at this point; ownership does not keep the name in use once the
  // handles are closed.
  for (HANDLE h : {a, b, c}) CloseHandle(h);
  // With its last handle closed the name is free again.
  HANDLE d = CreateMutexA(nullptr, FALSE, "AvTestMutex");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  CloseHandle(d);
}

TEST_F(SyncTest, MutexIsRecursiveAndOwned) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // The owner gets the mutex again at once, and the second wait has to be matched by a second
  // release.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  BOOL otherRelease = TRUE;
  DWORD otherError = 0, otherWait = 0;
  auto other = [&]() -> DWORD {
    // Releasing a mutex owned by another thread must fail and leave the owner's count as it was.
    otherRelease = ReleaseMutex(m);
    otherError = GetLastError();
    otherWait = WaitForSingleObject(m, 5000);  // granted once the owner released it twice
    ReleaseMutex(m);
    return 0;
  };
  HANDLE t = Spawn(&other);
  Sleep(100);
  // The first release, at 100 ms, leaves one level held, so the other thread keeps waiting. The
  // second, at 200 ms, frees the mutex, which is why the clock ends at exactly 200.
  EXPECT_TRUE(ReleaseMutex(m));
  Sleep(100);
  EXPECT_TRUE(ReleaseMutex(m));
  WaitForSingleObject(t, INFINITE);
  EXPECT_FALSE(otherRelease);
  EXPECT_EQ(otherError, (DWORD)ERROR_NOT_OWNER);
  EXPECT_EQ(otherWait, WAIT_OBJECT_0);
  EXPECT_EQ(GetTickCount(), 200u);
  CloseHandle(t);
  CloseHandle(m);
}

TEST_F(SyncTest, WaitAllTakesNothingUntilEverythingIsSignaled) {
  HANDLE ev[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  SetEvent(ev[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, ev, TRUE, 100), (DWORD)WAIT_TIMEOUT);
  // The auto-reset event that was set is still set: a wait-all that failed consumed nothing.
  EXPECT_EQ(WaitForMultipleObjects(2, ev, FALSE, 0), WAIT_OBJECT_0 + 1);
  // The check above consumed this event, so both have to be set again for the wait-all to succeed.
  SetEvent(ev[1]);
  SetEvent(ev[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, ev, TRUE, 100), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, ev, FALSE, 0), (DWORD)WAIT_TIMEOUT);  // both consumed
  // The same handle listed twice in a wait-all is rejected as a bad parameter, not treated as one
  // object.
  HANDLE twice[2] = {ev[0], ev[0]};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  for (HANDLE h : ev) CloseHandle(h);
}

TEST_F(SyncTest, ContendedCriticalSectionLetsTimePass) {
  // A thread that sleeps while holding the section, and one that waits to enter it: the
  // waiter counts as blocked, so the sleeper's second passes and both finish.
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  DWORD enteredAt = 0;
  HANDLE holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto holder = [&]() -> DWORD {
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // recursive
    // Signaled only once the section is held, so the contender's attempt is sure to meet an owned
    // section.
    SetEvent(holding);
    Sleep(1000);
    // Two entries need two leaves; the section becomes free at the second.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    return 0;
  };
  BOOL tried = TRUE;
  auto contender = [&]() -> DWORD {
    WaitForSingleObject(holding, INFINITE);
    // Must fail at once without blocking; the call after it does the actual waiting.
    tried = TryEnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    enteredAt = GetTickCount();
    LeaveCriticalSection(&cs);
    return 0;
  };
  auto t0 = std::chrono::steady_clock::now();
  HANDLE t[2] = {Spawn(&holder), Spawn(&contender)};
  EXPECT_EQ(WaitForMultipleObjects(2, t, TRUE, 60000), WAIT_OBJECT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_FALSE(tried);
  // The contender gets in when the holder's sleep ends, at 1000 ms, and no machine time is lost in
  // the handover.
  EXPECT_EQ(enteredAt, 1000u);
  for (HANDLE h : t) CloseHandle(h);
  CloseHandle(holding);
  DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, StaleHandleNeverReachesANewObject) {
  HANDLE stale = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(stale));
  // Enough churn that the freed slot is taken again.
  std::vector<HANDLE> fresh;
  for (int i = 0; i < 200; ++i) fresh.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  // None of the 200 new events may receive the old handle's value, or the calls below would act on
  // a live object.
  for (HANDLE h : fresh) ASSERT_NE(h, stale);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(stale));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(stale, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(stale));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  for (HANDLE h : fresh) EXPECT_EQ(WaitForSingleObject(h, 0), (DWORD)WAIT_TIMEOUT);  // none was set
  for (HANDLE h : fresh) CloseHandle(h);
}

TEST_F(SyncTest, ThreadHandleReportsItsEnd) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto body = [&]() -> DWORD {
    WaitForSingleObject(go, INFINITE);
    // ExitThread does not return, so 7 becomes the exit code and the lambda needs no return
    // statement.
    ExitThread(7);
  };
  DWORD tid = 0;
  // Called directly instead of through Spawn because the test needs a suspended start and the
  // thread id.
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<decltype(body)*>(p))(); }, &body,
      CREATE_SUSPENDED, &tid);
  EXPECT_NE(tid, 0u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // A suspended thread has not ended, so its code reads as still active.
  EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
  // Returns the suspend count before the call: 1, so the thread now runs.
  EXPECT_EQ(ResumeThread(t), 1u);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
  CloseHandle(go);
}

TEST_F(SyncTest, SemaphoreCountsToItsMaximum) {
  // Starts at 1 with a maximum of 2, which leaves room for a single release.
  HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(prev, 1);
  // Would take the count to 3, so it fails and changes nothing: after it exactly two waits succeed
  // and the third times out.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), (DWORD)WAIT_TIMEOUT);
  CloseHandle(s);
}

TEST_F(SyncTest, ClockFollowsMachineTime) {
  LARGE_INTEGER f, c0, c1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c0);
  Sleep(1500);
  QueryPerformanceCounter(&c1);
  EXPECT_EQ(GetTickCount(), 1500u);
  // Multiplying before dividing keeps the milliseconds, which dividing the ticks by the frequency
  // first would cut off.
  EXPECT_EQ((c1.QuadPart - c0.QuadPart) * 1000 / f.QuadPart, 1500);
  SYSTEMTIME st;
  GetSystemTime(&st);
  // No machine is booted: the default boot time, 2 June 2003 12:00:00 UTC, a Monday.
  EXPECT_EQ(st.wYear, 2003);
  EXPECT_EQ(st.wMonth, 6);
  EXPECT_EQ(st.wDay, 2);
  EXPECT_EQ(st.wDayOfWeek, 1);
  EXPECT_EQ(st.wHour, 12);
  // The 1500 ms slept show up in the date as one second and 500 milliseconds past noon.
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_EQ(st.wMilliseconds, 500);
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  // The whole structure is compared, so the conversion back must also work out the day of the
  // week.
  EXPECT_EQ(memcmp(&st, &back, sizeof(st)), 0);
}

}  // namespace
