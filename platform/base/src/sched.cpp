/*
 * Runs each machine thread on a host thread of its own and keeps the clock they share, which is
 * either real or virtual. running_ counts the threads and remote processes that are not waiting;
 * in virtual mode, when it reaches 0, the clock jumps to the earliest deadline and wakes whoever
 * is due. Waits go through WaitLocked, which tests its objects, blocks, and tests again after each
 * wake. mu_ guards all of this state, and methods whose names end in Locked expect the caller to
 * hold it.
 */
#include "platform/sched.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace avplat {

// One condition variable per thread, so a wake reaches exactly the thread it is meant for.
struct ThreadWaker {
  std::condition_variable cv;
};

namespace {
thread_local ThreadCtx* t_current = nullptr;

Nanos SteadyNs() {
  return (Nanos)std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sums stop at kForever, so an endless timeout stays endless. The test subtracts because a + b
// could overflow before it was compared.
Nanos AddSat(Nanos a, Nanos b) { return b > kForever - a ? kForever : a + b; }
}  // namespace

// Unregisters an adopted thread when it ends.
struct ThreadExitHook {
  // Threads made by StartThreadLocked clear t_current themselves, so this acts on adopted ones
  // only. When the main thread goes, shutdown_ is set first; otherwise unregistering it could move
  // the clock or report a deadlock during exit.
  ~ThreadExitHook() {
    if (!t_current) return;
    auto& s = Scheduler::Get();
    std::lock_guard<std::mutex> g(s.mu_);
    if (t_current->isProcessMain_) s.shutdown_ = true;
    s.UnregisterLocked(t_current);
    t_current = nullptr;
  }
};
namespace {
thread_local ThreadExitHook t_exitHook;
}

Waitable::~Waitable() = default;

// Waking grants nothing: each waiter tests its objects again in WaitLocked, so when several wake
// for an object that only one can take, the others block again. The waiters stay listed until
// their wait returns.
void Waitable::WakeWaitersLocked() {
  auto& s = Scheduler::Get();
  for (ThreadCtx* t : waiters_) s.WakeLocked(t);
}

// The timer thread's doorbell: rung whenever the timer list changes.
class Scheduler::TimerQueueObject : public Waitable {
 public:
  bool rung = false;
  bool IsSignaledLocked(const ThreadCtx*) const override { return rung; }
  // Taking the bell resets it, so one ring ends one wait.
  void AcquireLocked(ThreadCtx*) override { rung = false; }
  std::string Describe() const override { return "timer queue"; }
};

Scheduler& Scheduler::Get() {
  // Never destroyed: machine threads may still wait on it while the process exits.
  static Scheduler* s = new Scheduler();
  return *s;
}

void Scheduler::Configure(ClockMode mode, Nanos start) {
  std::lock_guard<std::mutex> g(mu_);
  mode_ = mode;
  startAt_ = start;
  virtualNow_ = start;
  realBase_ = SteadyNs();
  shutdown_ = false;
}

// Stops the virtual clock's advance and the deadlock check. Waiting threads are not woken.
void Scheduler::Shutdown() {
  std::lock_guard<std::mutex> g(mu_);
  shutdown_ = true;
}

bool Scheduler::ShuttingDown() const {
  std::lock_guard<std::mutex> g(mu_);
  return shutdown_;
}

// Real time is counted from Configure: with start 100, base 1000 and a steady clock at 1250, the
// result is 350.
Nanos Scheduler::NowLocked() const {
  if (mode_ == ClockMode::Virtual) return virtualNow_;
  return startAt_ + (SteadyNs() - realBase_);
}

Nanos Scheduler::Now() {
  std::lock_guard<std::mutex> g(mu_);
  return NowLocked();
}

// A thread counts as running from its registration, before it has executed anything, so the clock
// cannot jump ahead of its first step.
void Scheduler::RegisterLocked(ThreadCtx* t, std::string name) {
  t->id_ = nextId_;
  nextId_ += 4;
  t->name_ = name.empty() ? "thread " + std::to_string(t->id_) : std::move(name);
  t->waker_ = std::make_unique<ThreadWaker>();
  t->registered_ = true;
  threads_.push_back(t);
  ++running_;
}

void Scheduler::UnregisterLocked(ThreadCtx* t) {
  if (!t->registered_) return;
  t->registered_ = false;
  threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
  // A blocked thread gave up its count in BlockLocked already. The context is retired rather than
  // deleted, so pointers to it held elsewhere stay valid.
  if (!t->blocked_) --running_;
  retired_.push_back(t);
  if (mode_ == ClockMode::Virtual && running_ == 0 && !shutdown_) AdvanceLocked();
}

ThreadCtx* Scheduler::CurrentIfKnown() { return t_current; }

// Adopts the calling host thread on first use. That path takes mu_, so an unknown thread must not
// call this while holding it. On Linux the main thread is the one whose thread id equals the
// process id.
ThreadCtx* Scheduler::Current() {
  if (t_current) return t_current;
  std::lock_guard<std::mutex> g(mu_);
  auto* t = new ThreadCtx();
  RegisterLocked(t, "");
  t->isProcessMain_ = (gettid() == getpid());
  if (t->isProcessMain_) t->name_ = "main";
  t_current = t;
  (void)&t_exitHook;  // make sure the exit hook of this thread exists
  return t;
}

ThreadCtx* Scheduler::StartThread(std::string name, std::function<void()> body,
                                  std::function<void(ThreadCtx*)> onExit) {
  // The creator counts as running from now on too: otherwise the new thread's first wait
  // could move the clock before the creator's own next step.
  Current();
  return StartThreadFromOutside(std::move(name), std::move(body), std::move(onExit));
}

// Does not register the caller. In virtual mode the new thread's first wait may therefore move the
// clock before the caller takes its next step.
ThreadCtx* Scheduler::StartThreadFromOutside(std::string name, std::function<void()> body,
                                             std::function<void(ThreadCtx*)> onExit) {
  std::lock_guard<std::mutex> g(mu_);
  return StartThreadLocked(std::move(name), std::move(body), std::move(onExit));
}

ThreadCtx* Scheduler::StartThreadLocked(std::string name, std::function<void()> body,
                                        std::function<void(ThreadCtx*)> onExit) {
  auto* t = new ThreadCtx();
  RegisterLocked(t, std::move(name));
  std::thread([this, t, body = std::move(body), onExit = std::move(onExit)]() {
    t_current = t;
    body();
    std::lock_guard<std::mutex> g(mu_);
    // Runs under mu_ while the thread still counts as running, so waiters woken here are counted
    // before the thread drops out and the clock cannot jump in between.
    if (onExit) onExit(t);
    UnregisterLocked(t);
    t_current = nullptr;
  }).detach();
  return t;
}

// The waker raises running_, not the woken thread. Otherwise the clock could advance again before
// the host scheduled that thread. Waking an awake thread does nothing, which keeps the count
// right.
void Scheduler::WakeLocked(ThreadCtx* t) {
  if (!t->blocked_) return;
  t->blocked_ = false;
  ++running_;
  t->waker_->cv.notify_one();
}

void Scheduler::BlockLocked(std::unique_lock<std::mutex>& lock, ThreadCtx* t) {
  t->blocked_ = true;
  --running_;
  // The last thread to block moves the clock itself. That may clear its own blocked_ flag, and
  // then the loop below does not wait at all.
  if (mode_ == ClockMode::Virtual && running_ == 0 && !shutdown_) AdvanceLocked();
  while (t->blocked_) {
    // Only real time needs a timed wait; virtual deadlines are met by AdvanceLocked or
    // SetVirtualNowLocked. The loop also absorbs spurious wakes.
    if (mode_ == ClockMode::Real && t->deadline_ != kForever) {
      Nanos now = NowLocked();
      if (now >= t->deadline_) {
        WakeLocked(t);
        break;
      }
      t->waker_->cv.wait_for(lock, std::chrono::nanoseconds(t->deadline_ - now));
    } else {
      t->waker_->cv.wait(lock);
    }
  }
}

// Called when nothing runs. At time 10 with deadlines 15 and 30, the clock goes to 15 and only the
// first waiter wakes; the second stays blocked until everything is idle again.
void Scheduler::AdvanceLocked() {
  Nanos earliest = kForever;
  for (ThreadCtx* th : threads_)
    if (th->blocked_ && th->deadline_ < earliest) earliest = th->deadline_;
  if (upstream_) {
    // The machine in the other process moves the clock, once every process waits.
    upstream_(earliest);
    return;
  }
  for (const Remote& r : remotes_)
    if (!r.busy && r.deadline < earliest) earliest = r.deadline;
  if (earliest == kForever) {
    // With no participants left there is nobody to be deadlocked.
    if (threads_.empty() && remotes_.empty()) return;
    std::string report = "machine deadlock: every thread waits without a deadline\n" + DescribeThreadsLocked();
    if (deadlockHandler_) {
      deadlockHandler_(report);
    } else {
      fprintf(stderr, "%s", report.c_str());
      fflush(stderr);
      std::abort();
    }
    return;
  }
  // A deadline already in the past does not turn the clock back.
  if (earliest > virtualNow_) virtualNow_ = earliest;
  for (ThreadCtx* th : threads_)
    if (th->blocked_ && th->deadline_ <= virtualNow_) WakeLocked(th);
  // Goes by index because a callback may change remotes_, which would invalidate iterators. For
  // the same reason r is updated and its callback copied before the call, and r is not touched
  // afterwards.
  for (size_t i = 0; i < remotes_.size(); ++i) {
    Remote& r = remotes_[i];
    if (r.busy || r.deadline > virtualNow_) continue;
    r.busy = true;
    r.deadline = kForever;
    ++running_;
    auto fn = r.onDeadline;  // may add or remove participants
    if (fn) fn(virtualNow_);
  }
}

// A remote process counts as one running participant, however many threads it has, and starts out
// busy. onDeadline is called with mu_ held, so it must not use methods that lock.
uint64_t Scheduler::AddRemoteLocked(std::string name, std::function<void(Nanos)> onDeadline) {
  Remote r;
  r.id = nextRemoteId_++;
  r.name = std::move(name);
  r.onDeadline = std::move(onDeadline);
  remotes_.push_back(std::move(r));
  ++running_;
  return remotes_.back().id;
}

void Scheduler::RemoteBusyLocked(uint64_t id) {
  for (Remote& r : remotes_)
    if (r.id == id && !r.busy) {
      r.busy = true;
      r.deadline = kForever;
      ++running_;
    }
}

// deadline is the earliest one among the remote's threads, or kForever. Repeated reports are
// ignored so that running_ drops once. The loop ends after the advance, since that may have
// changed remotes_.
void Scheduler::RemoteIdleLocked(uint64_t id, Nanos deadline) {
  for (Remote& r : remotes_)
    if (r.id == id && r.busy) {
      r.busy = false;
      r.deadline = deadline;
      --running_;
      if (mode_ == ClockMode::Virtual && running_ == 0 && !shutdown_) AdvanceLocked();
      return;
    }
}

void Scheduler::RemoveRemoteLocked(uint64_t id) {
  auto it = std::find_if(remotes_.begin(), remotes_.end(), [&](const Remote& r) { return r.id == id; });
  if (it == remotes_.end()) return;
  const bool busy = it->busy;
  remotes_.erase(it);
  if (busy) --running_;
  if (mode_ == ClockMode::Virtual && running_ == 0 && !shutdown_) AdvanceLocked();
}

// Once set, AdvanceLocked only reports the earliest deadline to onIdle, and time comes back
// through SetVirtualNowLocked. A realBase of 0 keeps the present base.
void Scheduler::SetUpstream(std::function<void(Nanos)> onIdle, Nanos realBase) {
  std::lock_guard<std::mutex> g(mu_);
  upstream_ = std::move(onIdle);
  if (realBase) realBase_ = realBase;
}

void Scheduler::SetVirtualNowLocked(Nanos now) {
  if (now > virtualNow_) virtualNow_ = now;
  for (ThreadCtx* th : threads_)
    if (th->blocked_ && th->deadline_ <= virtualNow_) WakeLocked(th);
}

// Gives back one count of running_ that was raised before; without such a count the total would
// fall too low.
void Scheduler::UnholdLocked() {
  --running_;
  if (mode_ == ClockMode::Virtual && running_ == 0 && !shutdown_) AdvanceLocked();
}

std::string Scheduler::DescribeThreadsLocked() const {
  std::ostringstream os;
  for (const ThreadCtx* th : threads_) {
    os << "  thread " << th->id_ << " '" << th->name_ << "': ";
    if (!th->blocked_) {
      os << "running\n";
      continue;
    }
    os << "waits on " << (th->waitWhat_.empty() ? "nothing" : th->waitWhat_);
    if (th->deadline_ != kForever) os << " until " << th->deadline_ / kNsPerMs << " ms";
    if (th->alertableWait_) os << " (alertable)";
    os << "\n";
  }
  for (const Remote& r : remotes_) {
    os << "  process '" << r.name << "': ";
    if (r.busy)
      os << "running\n";
    else if (r.deadline == kForever)
      os << "every thread waits without a deadline\n";
    else
      os << "every thread waits, the earliest until " << r.deadline / kNsPerMs << " ms\n";
  }
  return os.str();
}

// The handler runs with mu_ held, so it must not call methods that lock, such as Now. If it
// returns, the threads go on waiting.
void Scheduler::SetDeadlockHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> g(mu_);
  deadlockHandler_ = std::move(handler);
}

WaitOutcome Scheduler::Wait(std::span<Waitable* const> objects, bool waitAll, Nanos timeout,
                            bool alertable, const char* what) {
  Current();
  std::unique_lock<std::mutex> lock(mu_);
  return WaitLocked(lock, objects, waitAll, timeout, alertable, what);
}

WaitOutcome Scheduler::WaitLocked(std::unique_lock<std::mutex>& lock,
                                  std::span<Waitable* const> objects, bool waitAll, Nanos timeout,
                                  bool alertable, const char* what) {
  ThreadCtx* t = t_current;
  if (!t) {
    // Current takes mu_ to register a new thread, and the mutex is not recursive, so it has to be
    // released around the call.
    lock.unlock();
    t = Current();
    lock.lock();
  }
  // The timeout becomes an absolute time once, so wakes that find nothing signaled do not lengthen
  // the wait.
  const Nanos deadline = AddSat(NowLocked(), timeout);
  for (Waitable* o : objects) o->waiters_.push_back(t);
  // Removes one entry per listed object, so an object passed twice is fully unhooked. Each return
  // below must call it first, or the object would keep waking a thread that no longer waits.
  auto unhook = [&] {
    for (Waitable* o : objects) {
      auto& w = o->waiters_;
      auto it = std::find(w.begin(), w.end(), t);
      if (it != w.end()) w.erase(it);
    }
  };
  std::string desc;
  if (what) {
    desc = what;
  } else {
    for (size_t i = 0; i < objects.size(); ++i) {
      if (i) desc += waitAll ? " and " : " or ";
      desc += objects[i]->Describe();
    }
    if (objects.empty()) desc = "a sleep";
  }
  for (;;) {
    if (!objects.empty()) {
      // Nothing is acquired until all objects are signaled at the same moment, so a thread never
      // holds some of them while it waits for the rest.
      if (waitAll) {
        bool all = std::all_of(objects.begin(), objects.end(),
                               [&](Waitable* o) { return o->IsSignaledLocked(t); });
        if (all) {
          for (Waitable* o : objects) o->AcquireLocked(t);
          unhook();
          return {WaitStatus::Satisfied, 0};
        }
      } else {
        // If several are signaled, the lowest index wins and only that object is acquired.
        for (size_t i = 0; i < objects.size(); ++i) {
          if (objects[i]->IsSignaledLocked(t)) {
            objects[i]->AcquireLocked(t);
            unhook();
            return {WaitStatus::Satisfied, i};
          }
        }
      }
    }
    if (alertable && !t->apcs_.empty()) {
      unhook();
      std::deque<std::function<void()>> apcs;
      // The queue is swapped out and run without the lock, so a call may queue another one; that
      // one stays for the next alertable wait.
      apcs.swap(t->apcs_);
      lock.unlock();
      for (auto& fn : apcs) fn();
      lock.lock();
      return {WaitStatus::Apc, 0};
    }
    // Tested after the objects, so a zero timeout still polls them once and an object signaled
    // right at the deadline counts as success.
    if (NowLocked() >= deadline) {
      unhook();
      return {WaitStatus::Timeout, 0};
    }
    // Set before blocking because AdvanceLocked, QueueApc and the deadlock report read them from
    // other threads.
    t->deadline_ = deadline;
    t->alertableWait_ = alertable;
    t->waitWhat_ = desc;
    BlockLocked(lock, t);
    t->deadline_ = kForever;
    t->alertableWait_ = false;
    t->waitWhat_.clear();
  }
}

void Scheduler::Sleep(Nanos d, bool alertable) { Wait({}, false, d, alertable); }

// A thread in a wait that is not alertable is left asleep; the call stays queued until its next
// alertable wait.
void Scheduler::QueueApc(ThreadCtx* thread, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  thread->apcs_.push_back(std::move(fn));
  if (thread->blocked_ && thread->alertableWait_) WakeLocked(thread);
}

size_t Scheduler::PendingApcs(ThreadCtx* thread) {
  std::lock_guard<std::mutex> g(mu_);
  return thread->apcs_.size();
}

uint64_t Scheduler::ScheduleAt(Nanos when, std::function<void()> fn) {
  Current();  // the caller counts as running, so the timer cannot fire before its next wait
  bool start = false;
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(mu_);
    id = nextTimerId_++;
    timers_.push_back({id, when, std::move(fn)});
    if (!timerObj_) {
      timerObj_ = new TimerQueueObject();
      start = true;
    }
    // The bell stays rung until it is taken. If the timer thread is busy in a callback now, its
    // next wait returns at once and it sees the new timer.
    timerObj_->rung = true;
    timerObj_->WakeWaitersLocked();
  }
  // Started after the lock is released, since StartThread takes it. Only the call that created
  // timerObj_ gets here, so there is one timer thread.
  if (start) timerThread_ = StartThread("machine timers", [this] { TimerThreadBody(); });
  return id;
}

// Returns false once the timer was taken for firing, even if its callback is still running; it
// does not wait for that callback.
bool Scheduler::CancelTimer(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.id == id; });
  if (it == timers_.end()) return false;
  timers_.erase(it);
  return true;
}

void Scheduler::TimerThreadBody() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto due = std::min_element(timers_.begin(), timers_.end(),
                                [](const Timer& a, const Timer& b) {
                                  // Timers due at the same time fire in the order they were
                                  // scheduled.
                                  return a.when < b.when || (a.when == b.when && a.id < b.id);
                                });
    Nanos now = NowLocked();
    if (due != timers_.end() && due->when <= now) {
      // The entry leaves the list before the lock is released, because the callback may add or
      // cancel timers and so invalidate the iterator.
      auto fn = std::move(due->fn);
      timers_.erase(due);
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    Nanos wait = due == timers_.end() ? kForever : due->when - now;
    Waitable* obj = timerObj_;
    // With nothing scheduled the timer thread counts as idle; a machine whose only other
    // threads also wait forever is still a deadlock.
    WaitLocked(lock, std::span<Waitable* const>(&obj, 1), false, wait, false, "the timer queue");
  }
}

}  // namespace avplat
