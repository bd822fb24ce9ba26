// The machine's user-mode kernel objects behind handles: events, mutexes, semaphores and
// threads, and the machine-wide namespace of named objects.
//
// Every state change happens under the machine lock (Scheduler::Lock()); the *Locked
// members are for callers that already hold it, such as the kernel stand-in completing an
// I/O request whose OVERLAPPED.hEvent must be set.
#pragma once
#include <memory>
#include <string>

#include "platform/handles.h"
#include "platform/sched.h"

namespace avplat {

class EventObject : public HandleObject, public Waitable {
 public:
  EventObject(bool manualReset, bool initial) : manual_(manualReset), signaled_(initial) {}
  const char* TypeName() const override { return "Event"; }
  Waitable* AsWaitable() override { return this; }
  bool IsSignaledLocked(const ThreadCtx* who) const override;
  void AcquireLocked(ThreadCtx* who) override;
  std::string Describe() const override;
  void OnLastHandleClosed() override;

  void SetLocked();
  void ResetLocked();
  void PulseLocked();
  bool SignaledLocked() const { return signaled_; }
  bool ManualReset() const { return manual_; }
  std::string name;

 private:
  bool manual_;
  bool signaled_;
  std::vector<const ThreadCtx*> pulseGrants_;  // waiters a PulseEvent released
};

class MutexObject : public HandleObject, public Waitable {
 public:
  const char* TypeName() const override { return "Mutex"; }
  Waitable* AsWaitable() override { return this; }
  bool IsSignaledLocked(const ThreadCtx* who) const override { return !owner_ || owner_ == who; }
  void AcquireLocked(ThreadCtx* who) override {
    owner_ = who;
    ++count_;
  }
  std::string Describe() const override;
  void OnLastHandleClosed() override;
  // FALSE (ERROR_NOT_OWNER) when `who` does not own it.
  bool ReleaseLocked(ThreadCtx* who);
  ThreadCtx* OwnerLocked() const { return owner_; }
  std::string name;

 private:
  ThreadCtx* owner_ = nullptr;
  int count_ = 0;
};

class SemaphoreObject : public HandleObject, public Waitable {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}
  const char* TypeName() const override { return "Semaphore"; }
  Waitable* AsWaitable() override { return this; }
  bool IsSignaledLocked(const ThreadCtx*) const override { return count_ > 0; }
  void AcquireLocked(ThreadCtx*) override { --count_; }
  std::string Describe() const override;
  void OnLastHandleClosed() override;
  // FALSE (ERROR_TOO_MANY_POSTS) when the count would pass the maximum.
  bool ReleaseLocked(LONG n, LONG* previous);
  std::string name;

 private:
  LONG count_;
  LONG max_;
};

// A thread of the machine as a handle sees it: signaled once the thread has ended.
class ThreadObject : public HandleObject, public Waitable {
 public:
  const char* TypeName() const override { return "Thread"; }
  Waitable* AsWaitable() override { return this; }
  bool IsSignaledLocked(const ThreadCtx*) const override { return exited_; }
  std::string Describe() const override;
  ThreadCtx* ctx = nullptr;
  bool exited_ = false;
  DWORD exitCode_ = STILL_ACTIVE_CODE;
  int suspendCount_ = 0;
  static constexpr DWORD STILL_ACTIVE_CODE = 259;
};

// The thread behind a thread handle or GetCurrentThread()'s pseudo handle, or null.
ThreadCtx* ThreadFromHandle(HANDLE h);

// Sets the event behind `h` with the machine lock held; FALSE if `h` is no event.
bool SetEventByHandleLocked(HANDLE h);

// Converts a Win32 time-out in milliseconds (INFINITE included) to machine time.
Nanos TimeoutFromMs(DWORD ms);

}  // namespace avplat
