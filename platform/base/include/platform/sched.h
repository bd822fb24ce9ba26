// The machine's scheduler and clock.
//
// Every wait, sleep, time-out and timer of the simulated machine -- user mode, the kernel
// stand-in, the USB bus and the player -- blocks through this one mechanism. On the
// virtual clock, time moves only when every thread of the machine is blocked: the clock
// then jumps to the earliest deadline and wakes the threads whose deadline it reached. A
// time-out therefore fires only when nothing else can happen first, and a 300 s wait
// costs no real time. When every thread waits without a deadline, the watchdog reports
// what each one waits on and fails the run. On the real clock, deadlines are real time.
//
// All waitable state is guarded by one machine lock (Scheduler::Lock()). Code that
// changes a waitable object's state holds that lock and calls WakeWaitersLocked().
//
// A thread joins the machine the first time it calls into the scheduler; threads started
// with StartThread() are counted from the moment they are created, so no time can pass
// between a creation and the new thread's first step.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace avplat {

using Nanos = uint64_t;
constexpr Nanos kForever = UINT64_MAX;
constexpr Nanos kNsPerMs = 1000000ull;

enum class ClockMode { Virtual, Real };

class ThreadCtx;

// Something a thread can wait on. State is read and changed under the machine lock.
class Waitable {
 public:
  virtual ~Waitable();
  // Whether a wait by `who` would be satisfied now.
  virtual bool IsSignaledLocked(const ThreadCtx* who) const = 0;
  // Called once the wait of `who` is satisfied by this object: consume an auto-reset
  // event's signal, take a mutex, take a semaphore count. Default: nothing.
  virtual void AcquireLocked(ThreadCtx* who) {}
  // What a watchdog report says about this object.
  virtual std::string Describe() const { return "object"; }
  // Wake every thread waiting on this object so that it re-checks its wait.
  void WakeWaitersLocked();

 protected:
  // The threads whose current wait includes this object, oldest first.
  const std::vector<ThreadCtx*>& WaitersLocked() const { return waiters_; }

 private:
  friend class Scheduler;
  std::vector<ThreadCtx*> waiters_;
};

enum class WaitStatus {
  Satisfied,  // `index` tells which object (or 0 for a wait-all)
  Timeout,
  Apc,        // the wait was alertable and user APCs ran in it
};

struct WaitOutcome {
  WaitStatus status;
  size_t index;
};

// A thread of the simulated machine. Created by StartThread() or adopted on first use.
class ThreadCtx {
 public:
  const std::string& Name() const { return name_; }
  uint32_t Id() const { return id_; }
  // Per-thread slots for the layers above (last error, IRQL, ...).
  uint32_t lastError = 0;
  uint8_t irql = 0;
  void* userSlot = nullptr;

 private:
  friend class Scheduler;
  friend struct ThreadExitHook;
  std::string name_;
  uint32_t id_ = 0;
  bool blocked_ = false;
  bool alertableWait_ = false;
  Nanos deadline_ = kForever;
  std::string waitWhat_;
  std::deque<std::function<void()>> apcs_;
  std::unique_ptr<struct ThreadWaker> waker_;
  bool registered_ = false;
  bool isProcessMain_ = false;
};

class Scheduler {
 public:
  // The process's scheduler: one simulated machine per process.
  static Scheduler& Get();

  // Called when a machine boots: chooses the clock and restarts it at `start`.
  void Configure(ClockMode mode, Nanos start = 0);
  ClockMode Mode() const { return mode_; }
  // Stops the watchdog and stops time from advancing: threads still waiting at the end of
  // a run wait quietly until the process ends.
  void Shutdown();
  bool ShuttingDown() const;

  Nanos Now();
  Nanos NowLocked() const;
  std::mutex& Lock() { return mu_; }

  // The calling thread's context (adopting the thread if it is new to the machine).
  ThreadCtx* Current();
  // The calling thread's context if it is already a machine thread, else null; never
  // takes the machine lock, so it is safe with the lock held.
  static ThreadCtx* CurrentIfKnown();

  // Starts a machine thread. `onExit` runs under the machine lock once `body` has
  // returned, before the thread stops counting as running (a thread object signals there).
  ThreadCtx* StartThread(std::string name, std::function<void()> body,
                         std::function<void(ThreadCtx*)> onExit = {});
  // The same from a thread that is not (and must not become) a machine thread, such as a
  // socket reader: the new thread counts as running from its creation.
  ThreadCtx* StartThreadFromOutside(std::string name, std::function<void()> body,
                                    std::function<void(ThreadCtx*)> onExit = {});
  // The same with the machine lock held by the caller.
  ThreadCtx* StartThreadLocked(std::string name, std::function<void()> body,
                               std::function<void(ThreadCtx*)> onExit = {});

  // Waits for any one (or all, with waitAll) of `objects`, for at most `timeout` of
  // machine time (kForever: no deadline). With `alertable`, queued user APCs end the wait
  // (they run in this thread, outside the lock) and the outcome is Apc. An empty
  // `objects` with a timeout is a sleep.
  WaitOutcome Wait(std::span<Waitable* const> objects, bool waitAll, Nanos timeout,
                   bool alertable, const char* what = nullptr);
  // The same, with the machine lock already held by the caller through `lock`.
  WaitOutcome WaitLocked(std::unique_lock<std::mutex>& lock, std::span<Waitable* const> objects,
                         bool waitAll, Nanos timeout, bool alertable, const char* what = nullptr);
  void Sleep(Nanos d, bool alertable = false);

  // Queues a user APC to `thread`; it runs the next time that thread waits alertably.
  void QueueApc(ThreadCtx* thread, std::function<void()> fn);
  size_t PendingApcs(ThreadCtx* thread);

  // Runs `fn` on the scheduler's timer thread at machine time `when`. Returns an id for
  // CancelTimer, which answers whether the callback was still pending.
  uint64_t ScheduleAt(Nanos when, std::function<void()> fn);
  uint64_t ScheduleAfter(Nanos delay, std::function<void()> fn) { return ScheduleAt(Now() + delay, std::move(fn)); }
  bool CancelTimer(uint64_t id);

  // The watchdog's report sink; by default it prints to stderr and aborts the process.
  void SetDeadlockHandler(std::function<void(const std::string&)> handler);
  // A snapshot of every machine thread and what it waits on.
  std::string DescribeThreadsLocked() const;

  // Wakes `t` if it is blocked (used by Waitable::WakeWaitersLocked).
  void WakeLocked(ThreadCtx* t);

  // ---- programs in processes of their own (see platform/machine's server) ----
  // The machine's side: each program process is one participant of the clock. It counts
  // as running while busy; once it reports that every thread of it waits, it counts as
  // blocked until its earliest deadline, when `onDeadline(now)` runs (under the lock) and
  // it counts as busy again. Anything sent to the process must mark it busy first.
  uint64_t AddRemoteLocked(std::string name, std::function<void(Nanos now)> onDeadline);
  void RemoteBusyLocked(uint64_t id);
  void RemoteIdleLocked(uint64_t id, Nanos deadline);
  void RemoveRemoteLocked(uint64_t id);
  // The program's side: the clock belongs to the machine in another process. Once every
  // thread here waits, `onIdle(earliest deadline)` runs under the lock instead of the clock
  // moving; the machine later answers with the new time (SetVirtualNowLocked). Hold and
  // Unhold count a thread that is not a machine thread (the link's reader) as running.
  void SetUpstream(std::function<void(Nanos earliest)> onIdle, Nanos realBase);
  bool HasUpstream() const { return bool(upstream_); }
  void SetVirtualNowLocked(Nanos now);
  void HoldLocked() { ++running_; }
  void UnholdLocked();
  // The steady-clock reading the real clock counts from (shared with program processes).
  Nanos RealBase() const { return realBase_; }

 private:
  Scheduler() = default;
  void RegisterLocked(ThreadCtx* t, std::string name);
  void UnregisterLocked(ThreadCtx* t);
  void BlockLocked(std::unique_lock<std::mutex>& lock, ThreadCtx* t);
  void AdvanceLocked();
  void TimerThreadBody();
  friend struct ThreadExitHook;

  mutable std::mutex mu_;
  ClockMode mode_ = ClockMode::Virtual;
  Nanos virtualNow_ = 0;
  Nanos realBase_ = 0;   // steady-clock reading at Configure, for the real clock
  Nanos startAt_ = 0;
  bool shutdown_ = false;
  int running_ = 0;
  uint32_t nextId_ = 1;
  std::vector<ThreadCtx*> threads_;
  // Contexts of threads that have ended: kept, since handles and APC queues may still
  // name them.
  std::vector<ThreadCtx*> retired_;
  std::function<void(const std::string&)> deadlockHandler_;

  struct Timer {
    uint64_t id;
    Nanos when;
    std::function<void()> fn;
  };
  std::vector<Timer> timers_;
  uint64_t nextTimerId_ = 1;
  class TimerQueueObject;
  TimerQueueObject* timerObj_ = nullptr;
  ThreadCtx* timerThread_ = nullptr;

  struct Remote {
    uint64_t id;
    std::string name;
    bool busy = true;
    Nanos deadline = kForever;
    std::function<void(Nanos)> onDeadline;
  };
  std::vector<Remote> remotes_;
  uint64_t nextRemoteId_ = 1;
  std::function<void(Nanos)> upstream_;
};

}  // namespace avplat
