/*
 * Checks a scheduler whose virtual clock moves only when its threads are all waiting, so that long
 * waits finish at once in real time. The fixture starts the clock at zero and shuts the scheduler
 * down afterwards. Flag is a small waitable object that a worker thread or a timer callback sets;
 * the main thread waits on it, and Now() is then compared with the exact time expected.
 */
#include "platform/sched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace avplat;

namespace {

// Its state is guarded by the scheduler's lock, not one of its own. The methods ending in Locked
// take no lock and rely on the caller to hold it.
class Flag : public Waitable {
 public:
  bool set = false;
  bool autoReset = false;
  bool IsSignaledLocked(const ThreadCtx*) const override { return set; }
  void AcquireLocked(ThreadCtx*) override {
    if (autoReset) set = false;
  }
  // Takes the scheduler's lock, a std::mutex that cannot be locked twice by one thread, so call it
  // without the lock. The state changes before the wake-up, so that waiters find it set when they
  // look again.
  void Set() {
    std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
    set = true;
    WakeWaitersLocked();
  }
};

class SchedTest : public ::testing::Test {
 protected:
  void SetUp() override { Scheduler::Get().Configure(ClockMode::Virtual, 0); }
  void TearDown() override { Scheduler::Get().Shutdown(); }
};

TEST_F(SchedTest, LongSleepCostsNoRealTime) {
  auto& s = Scheduler::Get();
  auto t0 = std::chrono::steady_clock::now();
  s.Sleep(300000 * kNsPerMs);
  EXPECT_EQ(s.Now(), 300000 * kNsPerMs);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(SchedTest, TimeoutWaitsForEveryOtherThread) {
  // A 1000 ms wait does not time out while another thread still runs: the worker spins
  // (in real time) before it sets the flag, and the wait must see the flag, not a time-out.
  auto& s = Scheduler::Get();
  Flag flag;
  std::atomic<bool> go{false};
  s.StartThread("worker", [&] {
    while (!go) {
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
    flag.Set();
  });
  go = true;
  Waitable* w = &flag;
  auto r = s.Wait(std::span<Waitable* const>(&w, 1), false, 1000 * kNsPerMs, false);
  EXPECT_EQ(r.status, WaitStatus::Satisfied);
  // Still zero: the flag ended the wait before any machine time could pass.
  EXPECT_EQ(s.Now(), 0u);
}

TEST_F(SchedTest, TimeoutFiresOnceEverythingWaits) {
  auto& s = Scheduler::Get();
  Flag never;
  Waitable* w = &never;
  auto r = s.Wait(std::span<Waitable* const>(&w, 1), false, 1000 * kNsPerMs, false);
  EXPECT_EQ(r.status, WaitStatus::Timeout);
  EXPECT_EQ(s.Now(), 1000 * kNsPerMs);
}

TEST_F(SchedTest, TimersRunInDeadlineOrder) {
  auto& s = Scheduler::Get();
  std::vector<int> order;
  Flag done;
  // Scheduled first but due last. It sets the flag that ends the wait, so both the order and the
  // final time of 30 ms can be checked.
  s.ScheduleAfter(30 * kNsPerMs, [&] {
    order.push_back(30);
    done.Set();
  });
  s.ScheduleAfter(10 * kNsPerMs, [&] { order.push_back(10); });
  uint64_t cancelled = s.ScheduleAfter(20 * kNsPerMs, [&] { order.push_back(20); });
  // Cancelled before the clock moves, so 20 must not appear in the order.
  EXPECT_TRUE(s.CancelTimer(cancelled));
  Waitable* w = &done;
  s.Wait(std::span<Waitable* const>(&w, 1), false, kForever, false);
  EXPECT_EQ(order, (std::vector<int>{10, 30}));
  EXPECT_EQ(s.Now(), 30 * kNsPerMs);
}

TEST_F(SchedTest, DeadlockIsReportedWithWhatEachThreadWaitsOn) {
  // The statement runs in a child process that is expected to die, so the scheduler is configured
  // again inside it. The pattern uses (.|\n)* because the thread's line may come several lines
  // after the heading.
  EXPECT_DEATH(
      {
        Scheduler::Get().Configure(ClockMode::Virtual, 0);
        Flag never;
        Waitable* w = &never;
        Scheduler::Get().Wait(std::span<Waitable* const>(&w, 1), false, kForever, false,
                              "the never flag");
      },
      "machine deadlock(.|\n)*'main': waits on the never flag");
}

}  // namespace
