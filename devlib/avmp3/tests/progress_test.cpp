// The progress mailbox and its handshake with a poller thread, on the virtual clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "AvMp3.h"
#include "machine_fixture.h"

namespace {

// Both helpers start from values the tests never expect, so a call that fills nothing shows up as
// a mismatch instead of passing on a leftover.
class ProgressTest : public avmp3test::MachineFixture {
 protected:
  static double Percent() {
    double percent = -1;
    AvMp3GetProgress(&percent, nullptr);
    return percent;
  }
  static ULONG Phase() {
    ULONG phase = 99;
    AvMp3GetProgress(nullptr, &phase);
    return phase;
  }
};

// Values add to the running percent, except that a phase set with 0 restarts it and one set with
// 100 fills it. From 30, phase 4 with 25 gives 55; from 60, progress of 50 would be 110 and is
// held at 100.
TEST_F(ProgressTest, PhaseAndPercentRules) {
  struct Case {
    const char* what;
    double start;
    bool setPhase;  // AvMp3SetPhase(phase, value) or AvMp3SetProgress(value)
    ULONG phase;
    double value;
    ULONG expectedPhase;
    double expectedPercent;
  };
  const Case cases[] = {
      {"zero percent resets", 40.0, true, 3, 0.0, 3, 0.0},
      {"a phase adds its percent", 30.0, true, 4, 25.0, 4, 55.0},
      {"a full phase is full from anywhere", 30.0, true, 5, 100.0, 5, 100.0},
      {"progress is capped", 60.0, false, 5, 50.0, 5, 100.0},
      {"progress leaves the phase", 10.0, false, 5, 15.5, 5, 25.5},
      {"no lower bound", 30.0, false, 5, -10.0, 5, 20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the shared mailbox back to phase 5 at 0, so the start value added next is the exact
    // percent and no case depends on the one before.
    AvMp3SetPhase(5, 0.0, nullptr);
    AvMp3SetProgress(c.start);
    const DWORD before = GetTickCount();
    EXPECT_EQ(1, c.setPhase ? AvMp3SetPhase(c.phase, c.value, nullptr) : AvMp3SetProgress(c.value));
    EXPECT_EQ(before, GetTickCount());  // no event: no wait
    EXPECT_EQ(c.expectedPhase, Phase());
    EXPECT_DOUBLE_EQ(c.expectedPercent, Percent());
  }
}

// Either pointer may be null, and so may both: the call still returns 1.
TEST_F(ProgressTest, GetProgressFillsOnlyWhatIsAsked) {
  AvMp3SetPhase(PHASE_COPYING_FILES, 0.0, nullptr);
  AvMp3SetProgress(42.0);
  ULONG phase = 0;
  EXPECT_EQ(1, AvMp3GetProgress(nullptr, &phase));
  EXPECT_EQ(static_cast<ULONG>(PHASE_COPYING_FILES), phase);
  double percent = 0;
  EXPECT_EQ(1, AvMp3GetProgress(&percent, nullptr));
  EXPECT_DOUBLE_EQ(42.0, percent);
  EXPECT_EQ(1, AvMp3GetProgress(nullptr, nullptr));
}

TEST_F(ProgressTest, WithoutAPollerAPhaseChangeWaitsTwoSeconds) {
  HANDLE tick = CreateEventA(NULL, FALSE, FALSE, NULL);
  // The event is auto-reset and already signalled here. If the call accepted that signal, the wait
  // would end at 0 ms instead of the 2000 ms checked below.
  SetEvent(tick);  // a signal left from an earlier poll does not count as a poll
  const DWORD start = GetTickCount();
  EXPECT_EQ(1, AvMp3SetPhase(PHASE_ERASING_BLOCKS, 0.0, tick));
  // Exact equality works because the ticks come from the virtual clock.
  EXPECT_EQ(2000u, GetTickCount() - start);
  EXPECT_EQ(static_cast<ULONG>(PHASE_ERASING_BLOCKS), Phase());
  CloseHandle(tick);
}

// A poller as the programs run one: every 100 ms it reads the mailbox, records what it
// saw and sets the tick event.
struct Poller {
  HANDLE tick = NULL;
  HANDLE stop = NULL;
  // Guards seen, which the poller thread appends to while the test thread reads it.
  std::mutex mu;
  std::vector<std::pair<ULONG, double>> seen;

  static DWORD WINAPI Run(LPVOID self) {
    Poller* p = static_cast<Poller*>(self);
    // The wait on stop doubles as the polling period: a timeout means another poll, a signal ends
    // the loop.
    while (WaitForSingleObject(p->stop, 100) == WAIT_TIMEOUT) {
      double percent = 0;
      ULONG phase = 0;
      AvMp3GetProgress(&percent, &phase);
      {
        std::lock_guard<std::mutex> lock(p->mu);
        p->seen.emplace_back(phase, percent);
      }
      // Set only after the sample is stored, so whoever the tick wakes finds that sample in
      // Last(). Signalling earlier would let the test read the previous one.
      SetEvent(p->tick);
    }
    return 0;
  }
  std::pair<ULONG, double> Last() {
    std::lock_guard<std::mutex> lock(mu);
    // Phase 99 marks that nothing was polled yet and matches no expected step.
    return seen.empty() ? std::pair<ULONG, double>{99, -1} : seen.back();
  }
};

TEST_F(ProgressTest, EachPhaseChangeReturnsRightAfterAPollThatSawIt) {
  Poller poller;
  poller.tick = CreateEventA(NULL, FALSE, FALSE, NULL);
  // Manual-reset, so stop stays signalled even if it is set while the thread is busy with a poll.
  poller.stop = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE thread = CreateThread(NULL, 0, Poller::Run, &poller, 0, NULL);
  ASSERT_NE(nullptr, thread);

  const std::pair<ULONG, double> steps[] = {
      {PHASE_SCANNING_BLOCKS, 0.0}, {PHASE_SCANNING_BLOCKS, 100.0}, {PHASE_ERASING_BLOCKS, 0.0},
      {PHASE_MARKING_BLOCKS, 0.0},  {PHASE_COPYING_FILES, 0.0},     {PHASE_COPYING_FILES, 100.0},
  };
  // The order matters, as the mailbox carries over between steps: the second fills the phase from
  // 0 to 100, and the third has to bring the percent back to 0 along with the new phase.
  for (const auto& [phase, percent] : steps) {
    const DWORD start = GetTickCount();
    EXPECT_EQ(1, AvMp3SetPhase(phase, percent, poller.tick));
    EXPECT_LE(GetTickCount() - start, 100u);  // one poll period, not the 2 s limit
    const auto last = poller.Last();
    EXPECT_EQ(phase, last.first);
    EXPECT_DOUBLE_EQ(percent, last.second);
  }

  SetEvent(poller.stop);
  // The thread works on the poller object on this stack frame and on its handles, so it must have
  // ended before either goes away.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  CloseHandle(thread);
  CloseHandle(poller.tick);
  CloseHandle(poller.stop);
}

}  // namespace
