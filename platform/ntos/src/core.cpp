// Execution: findings, IRQL and the single processor, spin locks, dispatcher objects and
// waits, DPCs, timers, the worker thread, time, pool and bug checks.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "internal.h"
#include "platform/machine.h"
#include "platform/wintime.h"

namespace avplat::ntos::detail {

namespace {

// Shared by the finding functions in both namespaces and guarded by mu. The list keeps findings in
// the order they were made, and expected maps a kind to the number of findings a test has
// announced for it.
struct FindingState {
  std::mutex mu;
  std::vector<Finding> all;
  std::map<std::string, int> expected;
  std::function<void(const Finding&)> sink;
};
// Created on first use and never destroyed, so a finding reported while the process is exiting
// still has a live lock and list to go to. The other accessor functions in this file keep their
// state the same way.
FindingState& Fs() {
  static auto* s = new FindingState();
  return *s;
}

}  // namespace

// Formats into a fixed buffer, so a result longer than 1023 characters is cut off there rather
// than overflowing.
std::string Fmt(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string Hex(const void* p) { return Fmt("%p", p); }

// Records first, then prints to the machine's debug output if there is a machine, then calls the
// sink. A finding made before the machine exists is therefore still kept in the list.
void Report(const char* kind, const std::string& text) {
  Finding f{kind, text};
  std::function<void(const Finding&)> sink;
  {
    std::lock_guard<std::mutex> g(Fs().mu);
    Fs().all.push_back(f);
    // The sink is copied under the lock and called after it is released. The mutex is not
    // recursive, so a sink that calls Findings() or CountFindings() would deadlock if it ran
    // inside this block.
    sink = Fs().sink;
  }
  if (auto* m = Machine::Current()) m->DebugPrint("*** driver check: " + f.kind + ": " + f.text + "\n");
  if (sink) sink(f);
}

// Records a violation but does not stop the call. Callers such as KeSetEvent ignore the result and
// carry on; KeDelayExecutionThread uses it to choose how to sleep.
bool CheckIrql(KIRQL maxIrql, const char* kind, const char* what) {
  KIRQL now = KeGetCurrentIrql();
  if (now <= maxIrql) return true;
  Report(kind, Fmt("%s called at IRQL %d (at most %d allowed)", what, now, maxIrql));
  return false;
}

}  // namespace avplat::ntos::detail

namespace avplat::ntos {
using namespace detail;

std::vector<Finding> Findings() {
  std::lock_guard<std::mutex> g(Fs().mu);
  return Fs().all;
}

std::vector<Finding> UnexpectedFindings() {
  std::lock_guard<std::mutex> g(Fs().mu);
  // Works on a copy, so asking twice gives the same answer. Each announced count absorbs the
  // earliest findings of its kind: with 2 expected and 3 recorded, the first two are skipped and
  // the third is returned.
  std::map<std::string, int> left = Fs().expected;
  std::vector<Finding> out;
  for (const Finding& f : Fs().all) {
    auto it = left.find(f.kind);
    if (it != left.end() && it->second > 0) {
      --it->second;
      continue;
    }
    out.push_back(f);
  }
  return out;
}

void ReportFinding(const char* kind, const std::string& text) { detail::Report(kind, text); }

void ExpectFinding(const std::string& kind, int count) {
  std::lock_guard<std::mutex> g(Fs().mu);
  // Announcements add up: two calls with a count of 1 allow two findings of that kind.
  Fs().expected[kind] += count;
}

// Counts every recorded finding of the kind, whether or not it was expected.
size_t CountFindings(const std::string& kind) {
  std::lock_guard<std::mutex> g(Fs().mu);
  return std::count_if(Fs().all.begin(), Fs().all.end(), [&](const Finding& f) { return f.kind == kind; });
}

// Drops the announcements together with the findings, so expectations must be set again
// afterwards. The sink stays installed.
void ClearFindings() {
  std::lock_guard<std::mutex> g(Fs().mu);
  Fs().all.clear();
  Fs().expected.clear();
}

}  // namespace avplat::ntos

namespace avplat::ntos::detail {
bool HasFindingSink() {
  std::lock_guard<std::mutex> g(Fs().mu);
  return (bool)Fs().sink;
}
}  // namespace avplat::ntos::detail

namespace avplat::ntos {

void SetFindingSink(std::function<void(const Finding&)> sink) {
  std::lock_guard<std::mutex> g(Fs().mu);
  Fs().sink = std::move(sink);
}

void ReportFinding(const std::string& kind, const std::string& text) { detail::Report(kind.c_str(), text); }

}  // namespace avplat::ntos

// =========================================================================================
// IRQL. The machine has one processor: a thread that raises to DISPATCH_LEVEL or above
// holds it, so code at DISPATCH_LEVEL never runs concurrently with other such code, as on
// the single-processor systems the drivers were written for. Threads below DISPATCH_LEVEL
// run concurrently.
namespace {
using namespace avplat;
using namespace avplat::ntos::detail;

// The lock that stands for the single processor. It is not recursive, so it must be taken only on
// the step from below DISPATCH_LEVEL to DISPATCH_LEVEL or above, which SetIrql sees to.
std::mutex& Processor() {
  static auto* m = new std::mutex();
  return *m;
}

ThreadCtx* Me() { return Scheduler::Get().Current(); }

// Touches the processor lock only when the change crosses DISPATCH_LEVEL; going from
// DISPATCH_LEVEL to a higher level keeps the lock already held. The lock is taken before the new
// level is stored and released after it, so a thread's recorded level is never at or above
// DISPATCH_LEVEL without the processor on this path.
void SetIrql(KIRQL newIrql) {
  ThreadCtx* t = Me();
  KIRQL old = t->irql;
  if (old < DISPATCH_LEVEL && newIrql >= DISPATCH_LEVEL) Processor().lock();
  t->irql = newIrql;
  if (old >= DISPATCH_LEVEL && newIrql < DISPATCH_LEVEL) Processor().unlock();
}

// A wait that must not keep the processor: the processor is handed back for the wait and
// taken again after it.
struct ProcessorRelease {
  // Remembers the decision made on entry, so the destructor takes back exactly what the
  // constructor gave up. The thread's IRQL value is left unchanged meanwhile, so it still reads as
  // raised although other threads may hold the processor.
  bool held;
  ProcessorRelease() : held(Me()->irql >= DISPATCH_LEVEL) {
    if (held) Processor().unlock();
  }
  ~ProcessorRelease() {
    if (held) Processor().lock();
  }
};
}  // namespace

extern "C" {

KIRQL KeGetCurrentIrql(void) { return Me()->irql; }

// The old level is stored even when the raise is refused, so a caller that later lowers to it ends
// up at the level it started from.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL cur = KeGetCurrentIrql();
  *OldIrql = cur;
  if (NewIrql < cur) {
    Report(avplat::ntos::finding::kIrqlMisuse, Fmt("KeRaiseIrql to %d from the higher IRQL %d", NewIrql, cur));
    return;
  }
  SetIrql(NewIrql);
}

// Lowering to the current level is allowed and changes nothing. An attempt to go up is recorded
// and ignored, because raising has to go through KeRaiseIrql.
VOID KeLowerIrql(KIRQL NewIrql) {
  KIRQL cur = KeGetCurrentIrql();
  if (NewIrql > cur) {
    Report(avplat::ntos::finding::kIrqlMisuse, Fmt("KeLowerIrql to %d from the lower IRQL %d", NewIrql, cur));
    return;
  }
  SetIrql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// Spin locks: the value is the owning thread while held. With one processor, a lock that
// is held when a thread at DISPATCH_LEVEL wants it can only be its own.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

static void TakeSpinLock(PKSPIN_LOCK lock) {
  ULONG_PTR me = (ULONG_PTR)Me();
  ULONG_PTR expected = 0;
  // On failure the exchange writes the lock's current value into expected, which is how the next
  // test learns who the owner is.
  if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  // Spinning here would never end, since the only thread that could release the lock is this one.
  // The call is recorded and returns instead.
  if (expected == me) {
    Report(avplat::ntos::finding::kSpinLockMisuse, Fmt("spin lock %p acquired again by its owner", (void*)lock));
    return;
  }
  // Held by a thread below DISPATCH_LEVEL (a misuse already reported) or in transition.
  for (;;) {
    // Must be reset on each pass, because the failed exchange has overwritten it with the owner's
    // value. Without this the exchange would compare against that owner and could replace a lock
    // that is still held.
    expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    std::this_thread::yield();
  }
}

// A release by a non-owner is recorded and leaves the lock as it is, so the real owner keeps its
// protection. The release store pairs with the acquire in TakeSpinLock, making the writes done
// under the lock visible to the next owner.
static void DropSpinLock(PKSPIN_LOCK lock) {
  ULONG_PTR me = (ULONG_PTR)Me();
  ULONG_PTR cur = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (cur != me) {
    Report(avplat::ntos::finding::kSpinLockMisuse,
           Fmt("spin lock %p released by a thread that does not hold it", (void*)lock));
    return;
  }
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  CheckIrql(DISPATCH_LEVEL, avplat::ntos::finding::kIrqlMisuse, "KeAcquireSpinLock");
  // The processor is taken before the lock. A thread that held the lock while still below
  // DISPATCH_LEVEL could leave another one spinning with the processor in its hands.
  KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
  TakeSpinLock(SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  // Dropped while the processor is still held, the reverse of the acquire order. Lowering first
  // would let another thread reach DISPATCH_LEVEL and find the lock still taken.
  DropSpinLock(SpinLock);
  KeLowerIrql(NewIrql);
}

// Does not change the IRQL, so a caller below DISPATCH_LEVEL gets the lock without the processor.
// That is recorded, and it is one way the loop in TakeSpinLock comes to wait for another thread.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL)
    Report(avplat::ntos::finding::kIrqlMisuse, "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  TakeSpinLock(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { DropSpinLock(SpinLock); }

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  // Read before the insertion, because afterwards Blink would be the new entry. The result is the
  // former last entry, or null if the list was empty, which tells the caller that it has added the
  // first one.
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
  InsertTailList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, old);
  return first;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
  InsertHeadList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, old);
  return first;
}

// Answers null for an empty list. The emptiness test and the removal happen under one hold of the
// lock, so two callers cannot take the same entry.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY e = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
  KeReleaseSpinLock(Lock, old);
  return e;
}

}  // extern "C"

// =========================================================================================
// Dispatcher objects. Their state is read and changed under the machine lock. A thread
// waiting on one waits on a small Waitable that names the object; signalling an object
// wakes the waits that name it.
namespace {

enum : UCHAR {
  kTypeEventNotification = 0,
  kTypeEventSynchronization = 1,
  kTypeMutex = 2,
  kTypeSemaphore = 5,
  kTypeTimerNotification = 8,
  kTypeTimerSynchronization = 9,
};

class HeaderWait;
// The waits now in progress, whatever object they are on. The list is read and changed under the
// scheduler lock, so a HeaderWait must be created and destroyed with that lock held.
std::vector<HeaderWait*>& HeaderWaits() {
  static auto* v = new std::vector<HeaderWait*>();
  return *v;
}

// A mutex also counts as signalled for the thread that owns it, which is what makes it recursive;
// for other threads it must have a positive state.
bool HeaderSignaledFor(DISPATCHER_HEADER* h, const ThreadCtx* who) {
  if (h->Type == kTypeMutex) {
    auto* m = CONTAINING_RECORD(h, KMUTEX, Header);
    return h->SignalState > 0 || m->OwnerThread == (PKTHREAD)who;
  }
  return h->SignalState > 0;
}

// Applies what a satisfied wait does to the object: a synchronization event or timer resets, so
// one wait uses up the signal, and a semaphore gives up one unit. Notification events and timers
// stay signalled until something clears them.
void AcquireHeader(DISPATCHER_HEADER* h, ThreadCtx* who) {
  switch (h->Type) {
    case kTypeEventSynchronization:
    case kTypeTimerSynchronization:
      h->SignalState = 0;
      break;
    case kTypeSemaphore:
      --h->SignalState;
      break;
    case kTypeMutex: {
      auto* m = CONTAINING_RECORD(h, KMUTEX, Header);
      // The state falls below zero on recursive acquisition: 1 is free, 0 is held once, -1 is held
      // twice. KeReleaseMutex counts the same way back.
      --h->SignalState;
      m->OwnerThread = (PKTHREAD)who;
      break;
    }
    default:
      break;
  }
}

class HeaderWait : public Waitable {
 public:
  explicit HeaderWait(DISPATCHER_HEADER* h) : h_(h) { HeaderWaits().push_back(this); }
  ~HeaderWait() override {
    auto& v = HeaderWaits();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  bool IsSignaledLocked(const ThreadCtx* who) const override { return HeaderSignaledFor(h_, who); }
  void AcquireLocked(ThreadCtx* who) override { AcquireHeader(h_, who); }
  std::string Describe() const override {
    const char* what = h_->Type <= 1 ? "kernel event" : h_->Type == kTypeMutex ? "kernel mutex"
                       : h_->Type == kTypeSemaphore ? "kernel semaphore" : "kernel timer";
    return Fmt("%s %p", what, (void*)h_);
  }
  DISPATCHER_HEADER* h_;
};

// Converts a kernel time-out (negative: relative, positive: absolute system time, in
// 100 ns units) to machine time.
Nanos KernelTimeout(const LARGE_INTEGER* t) {
  // No time-out means waiting without limit, whereas a time-out of zero gives 0 and makes the wait
  // a mere poll.
  if (!t) return kForever;
  // A relative time of -10,000 units becomes 10,000 * 100 = 1,000,000 ns, which is 1 ms.
  if (t->QuadPart <= 0) return (Nanos)(-t->QuadPart) * 100;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // An absolute time that has already passed gives 0 instead of a negative wait.
  return t->QuadPart > now.QuadPart ? (Nanos)(t->QuadPart - now.QuadPart) * 100 : 0;
}

}  // namespace

namespace avplat::ntos::detail {
// The caller holds the scheduler lock and has already set the new SignalState, because a woken
// wait judges the object by that state.
void SignalHeaderLocked(DISPATCHER_HEADER* h) {
  for (HeaderWait* w : HeaderWaits())
    if (w->h_ == h) w->WakeWaitersLocked();
}
}  // namespace avplat::ntos::detail

extern "C" {

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  Event->Header.Type = Type == NotificationEvent ? kTypeEventNotification : kTypeEventSynchronization;
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

// Returns the state before the call. Setting an event that is already set changes nothing, so two
// sets before a wait on a synchronization event release only one wait.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  CheckIrql(DISPATCH_LEVEL, avplat::ntos::finding::kIrqlMisuse, "KeSetEvent");
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  LONG old = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  SignalHeaderLocked(&Event->Header);
  return old;
}

VOID KeClearEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  LONG old = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return old;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  return Event->Header.SignalState;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  Semaphore->Header.Type = kTypeSemaphore;
  Semaphore->Header.SignalState = Count;
  Semaphore->Limit = Limit;
  InitializeListHead(&Semaphore->Header.WaitListHead);
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  LONG old = Semaphore->Header.SignalState;
  // Going over the limit is recorded and the count stays as it was. With a limit of 2 and a count
  // of 2, releasing 1 would make 3, so nothing is added and 2 is returned.
  if (old + Adjustment > Semaphore->Limit) {
    Report(avplat::ntos::finding::kBugCheck, "KeReleaseSemaphore beyond the semaphore's limit");
    return old;
  }
  Semaphore->Header.SignalState = old + Adjustment;
  SignalHeaderLocked(&Semaphore->Header);
  return old;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  Mutex->Header.Type = kTypeMutex;
  // A state of 1 means free, the reverse of an event created unsignalled; AcquireHeader takes it
  // down to 0 for the first owner.
  Mutex->Header.SignalState = 1;
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
  InitializeListHead(&Mutex->Header.WaitListHead);
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  if (Mutex->OwnerThread != (PKTHREAD)Scheduler::CurrentIfKnown()) {
    Report(avplat::ntos::finding::kBugCheck, "KeReleaseMutex by a thread that does not own the mutex");
    return Mutex->Header.SignalState;
  }
  LONG old = Mutex->Header.SignalState;
  // Only the release that matches the first acquisition frees the mutex. Held twice the state is
  // -1: the first release makes it 0 and the owner stays, the second makes it 1, clears the owner
  // and wakes the waits.
  if (++Mutex->Header.SignalState > 0) {
    Mutex->Header.SignalState = 1;
    Mutex->OwnerThread = nullptr;
    SignalHeaderLocked(&Mutex->Header);
  }
  return old;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
  KIRQL irql = KeGetCurrentIrql();
  // At DISPATCH_LEVEL only a poll, meaning a time-out of exactly zero, is allowed; above it no
  // wait is. A violation is recorded and the wait still takes place.
  if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && (!Timeout || Timeout->QuadPart != 0)))
    Report(avplat::ntos::finding::kWaitAtDispatch,
           Fmt("KeWaitForSingleObject at IRQL %d with %s", irql, Timeout ? "a time-out" : "no time-out"));
  Nanos timeout = KernelTimeout(Timeout);
  auto* h = (DISPATCHER_HEADER*)Object;
  // Declared before the scheduler lock, so it is destroyed after it: the thread takes the
  // processor back only once the scheduler lock is free. Keeping the processor during the wait
  // would block any thread that needs DISPATCH_LEVEL to signal the object.
  ProcessorRelease release;
  auto& s = Scheduler::Get();
  s.Current();
  std::unique_lock<std::mutex> lock(s.Lock());
  // Created after the lock and therefore destroyed before it is released, as the shared list of
  // waits requires.
  HeaderWait w(h);
  Waitable* objs[1] = {&w};
  WaitOutcome o = s.WaitLocked(lock, std::span<Waitable* const>(objs, 1), false, timeout, false);
  return o.status == WaitStatus::Satisfied ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
  if (!CheckIrql(APC_LEVEL, avplat::ntos::finding::kWaitAtDispatch, "KeDelayExecutionThread")) {
    // Reached only at a level too high for sleeping. The processor is given up for the sleep so
    // that DPCs and other raised threads can still run.
    ProcessorRelease release;
    Scheduler::Get().Sleep(KernelTimeout(Interval));
    return STATUS_SUCCESS;
  }
  Scheduler::Get().Sleep(KernelTimeout(Interval));
  return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  // A busy wait on the processor: time does not pass for anyone else either.
}

PKTHREAD KeGetCurrentThread(void) { return (PKTHREAD)Me(); }

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  FastMutex->Count = 1;
  FastMutex->Owner = nullptr;
  FastMutex->Contention = 0;
  // The event starts signalled, which means the mutex is free. Since it is a synchronization
  // event, each successful wait resets it and lets in a single owner.
  KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  CheckIrql(APC_LEVEL, avplat::ntos::finding::kIrqlMisuse, "ExAcquireFastMutex");
  KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
  // Owner and OldIrql are written only after the wait has succeeded, as they belong to whichever
  // thread holds the mutex.
  FastMutex->Owner = KeGetCurrentThread();
  KeRaiseIrql(APC_LEVEL, (PKIRQL)&FastMutex->OldIrql);
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  // Must be read before the event is set: from then on the next owner may store its own level in
  // the same field.
  KIRQL old = (KIRQL)FastMutex->OldIrql;
  FastMutex->Owner = nullptr;
  KeSetEvent(&FastMutex->Event, 0, FALSE);
  KeLowerIrql(old);
}

}  // extern "C"

// =========================================================================================
// DPCs and the worker thread.
namespace {

// Signalled whenever it holds an entry. The DPC thread removes the entry itself, under the same
// hold of the scheduler lock in which its wait ended.
class DpcQueue : public Waitable {
 public:
  std::deque<PKDPC> q;
  bool IsSignaledLocked(const ThreadCtx*) const override { return !q.empty(); }
  std::string Describe() const override { return "the DPC queue"; }
};

class WorkQueue : public Waitable {
 public:
  std::deque<std::function<void()>> q;
  bool IsSignaledLocked(const ThreadCtx*) const override { return !q.empty(); }
  std::string Describe() const override { return "the kernel work queue"; }
};

DpcQueue& Dpcs() {
  static auto* q = new DpcQueue();
  return *q;
}
WorkQueue& Works() {
  static auto* q = new WorkQueue();
  return *q;
}

std::atomic<bool> g_threadsStarted{false};
int g_dpcMarker;  // DpcData of a queued DPC points here

void DpcThreadBody() {
  auto& s = Scheduler::Get();
  for (;;) {
    PKDPC dpc;
    {
      std::unique_lock<std::mutex> lock(s.Lock());
      Waitable* objs[1] = {&Dpcs()};
      s.WaitLocked(lock, std::span<Waitable* const>(objs, 1), false, kForever, false, "the DPC queue");
      dpc = Dpcs().q.front();
      Dpcs().q.pop_front();
      // Cleared before the routine runs, so the routine can queue its own DPC again. It also means
      // that KeRemoveQueueDpc answers FALSE for a DPC that is already running.
      dpc->DpcData = nullptr;
    }
    // Copied to locals so that nothing after the call needs the DPC object, whose memory the
    // routine may have freed.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    routine(dpc, ctx, a1, a2);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
      Report(avplat::ntos::finding::kIrqlMisuse, Fmt("DPC routine %p returned at IRQL %d", (void*)routine,
                                                     KeGetCurrentIrql()));
    // Goes back to PASSIVE_LEVEL after each DPC, which gives up the processor between DPCs. It
    // also brings the level back down if the routine returned at a raised one.
    KeLowerIrql(PASSIVE_LEVEL);
  }
}

// A single thread runs the items one at a time in the order they were queued. An item that waits
// for a later item to finish would therefore wait forever.
void WorkThreadBody() {
  auto& s = Scheduler::Get();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(s.Lock());
      Waitable* objs[1] = {&Works()};
      s.WaitLocked(lock, std::span<Waitable* const>(objs, 1), false, kForever, false, "the kernel work queue");
      fn = std::move(Works().q.front());
      Works().q.pop_front();
    }
    // Runs without the scheduler lock, so an item may wait, signal objects or queue more work.
    fn();
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      Report(avplat::ntos::finding::kIrqlMisuse, "work item returned at raised IRQL");
      KeLowerIrql(PASSIVE_LEVEL);
    }
  }
}

void StartThreadsOnce() {
  bool expected = false;
  // The exchange succeeds for one caller only, so callers that race here cannot start a second
  // pair of threads. The flag is not reset in this file.
  if (!g_threadsStarted.compare_exchange_strong(expected, true)) return;
  Scheduler::Get().StartThread("kernel DPCs", DpcThreadBody);
  Scheduler::Get().StartThread("kernel worker", WorkThreadBody);
}

}  // namespace

namespace avplat::ntos::detail {

void QueueWork(std::function<void()> fn) {
  StartThreadsOnce();
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  Works().q.push_back(std::move(fn));
  Works().WakeWaitersLocked();
}

void StartKernelThreads() { StartThreadsOnce(); }

}  // namespace avplat::ntos::detail

extern "C" {

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  memset(Dpc, 0, sizeof(*Dpc));
  Dpc->Type = 0x13;
  Dpc->Importance = MediumImportance;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  StartThreadsOnce();
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  // A DPC can be queued once at a time. A second insertion answers FALSE and the arguments of the
  // first one stay in force.
  if (Dpc->DpcData) return FALSE;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  Dpc->DpcData = &g_dpcMarker;
  // High importance goes ahead of everything already waiting; other values go to the end in order
  // of arrival.
  if (Dpc->Importance == HighImportance)
    Dpcs().q.push_front(Dpc);
  else
    Dpcs().q.push_back(Dpc);
  Dpcs().WakeWaitersLocked();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  if (!Dpc->DpcData) return FALSE;
  auto& q = Dpcs().q;
  q.erase(std::remove(q.begin(), q.end(), Dpc), q.end());
  Dpc->DpcData = nullptr;
  return TRUE;
}

VOID KeFlushQueuedDpcs(void) {
  CheckIrql(PASSIVE_LEVEL, avplat::ntos::finding::kPassiveOnly, "KeFlushQueuedDpcs");
  for (;;) {
    {
      std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
      if (Dpcs().q.empty()) break;
    }
    Scheduler::Get().Sleep(0);
    std::this_thread::yield();
  }
}

}  // extern "C"

// =========================================================================================
// Timers run on the machine scheduler's timer thread; an expiry signals the timer and
// queues its DPC.
namespace {

// One record per armed timer, keyed by the KTIMER's address and guarded by TimerMu. A one-shot
// timer loses its record when it expires, so having a record means being armed.
struct TimerRec {
  uint64_t schedId = 0;
  uint64_t generation = 0;
  LONG periodMs = 0;
  PKDPC dpc = nullptr;
  Nanos due = 0;
};

std::mutex& TimerMu() {
  static auto* m = new std::mutex();
  return *m;
}
std::unordered_map<PKTIMER, TimerRec>& Timers() {
  static auto* m = new std::unordered_map<PKTIMER, TimerRec>();
  return *m;
}
uint64_t g_timerGeneration = 0;

void ArmLocked(PKTIMER timer, TimerRec& rec);

void FireTimer(PKTIMER timer, uint64_t generation) {
  PKDPC dpc = nullptr;
  {
    std::lock_guard<std::mutex> g(TimerMu());
    auto it = Timers().find(timer);
    // A callback may already be on its way when its timer is cancelled or set again. If the timer
    // was armed as generation 5 and then set again as 6, the late callback carrying 5 stops here
    // and does not signal early.
    if (it == Timers().end() || it->second.generation != generation) return;
    dpc = it->second.dpc;
    if (it->second.periodMs > 0) {
      // Counts from the previous due time and not from now, so late callbacks do not add up to
      // drift: due at 1,000 ms with a period of 10 ms, the next expiries are 1,010 and 1,020.
      it->second.due += (Nanos)it->second.periodMs * kNsPerMs;
      ArmLocked(timer, it->second);
    } else {
      Timers().erase(it);
      timer->Header.Inserted = FALSE;
    }
    // The scheduler lock is taken inside TimerMu here and in KeSetTimerEx. Code that needs both
    // must keep this order, or two threads could deadlock.
    std::lock_guard<std::mutex> g2(Scheduler::Get().Lock());
    timer->Header.SignalState = 1;
    SignalHeaderLocked(&timer->Header);
  }
  if (dpc) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // Called after both locks are released, because KeInsertQueueDpc takes the scheduler lock
    // itself. The two arguments carry the low and high halves of the system time. If the DPC from
    // an earlier expiry is still queued, this one is merged into it.
    KeInsertQueueDpc(dpc, (PVOID)(ULONG_PTR)now.LowPart, (PVOID)(ULONG_PTR)(ULONG)now.HighPart);
  }
}

void ArmLocked(PKTIMER timer, TimerRec& rec) {
  // The counter is shared by all timers and only goes up, so a timer that is cancelled and armed
  // again at the same address never gets a number that an old callback still carries.
  rec.generation = ++g_timerGeneration;
  uint64_t gen = rec.generation;
  rec.schedId = Scheduler::Get().ScheduleAt(rec.due, [timer, gen] { FireTimer(timer, gen); });
}

// Answers whether the timer was armed, which KeSetTimerEx and KeCancelTimer pass on to the driver.
// An expired one-shot timer gives false; a periodic one stays armed between expiries and gives
// true. The caller holds TimerMu.
bool CancelLocked(PKTIMER timer) {
  auto it = Timers().find(timer);
  if (it == Timers().end()) return false;
  Scheduler::Get().CancelTimer(it->second.schedId);
  Timers().erase(it);
  timer->Header.Inserted = FALSE;
  return true;
}

}  // namespace

extern "C" {

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  {
    std::lock_guard<std::mutex> g(TimerMu());
    // The memory may have held an armed timer before. Its record has to go before the object is
    // cleared, or the old expiry would signal the new timer.
    CancelLocked(Timer);
  }
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  memset(Timer, 0, sizeof(*Timer));
  Timer->Header.Type = Type == NotificationTimer ? kTypeTimerNotification : kTypeTimerSynchronization;
  InitializeListHead(&Timer->Header.WaitListHead);
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  CheckIrql(DISPATCH_LEVEL, avplat::ntos::finding::kIrqlMisuse, "KeSetTimerEx");
  Nanos delay = KernelTimeout(&DueTime);
  std::lock_guard<std::mutex> g(TimerMu());
  bool was = CancelLocked(Timer);
  {
    std::lock_guard<std::mutex> g2(Scheduler::Get().Lock());
    // Removes the signal of an earlier expiry, so a wait that starts after this call lasts until
    // the new due time.
    Timer->Header.SignalState = 0;
  }
  Timer->Header.Inserted = TRUE;
  Timer->Dpc = Dpc;
  Timer->Period = Period;
  TimerRec& rec = Timers()[Timer];
  rec.periodMs = Period;
  rec.dpc = Dpc;
  rec.due = Scheduler::Get().Now() + delay;
  ArmLocked(Timer, rec);
  return was;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  std::lock_guard<std::mutex> g(TimerMu());
  return CancelLocked(Timer);
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  return Timer->Header.SignalState != 0;
}

// System time is the machine's wall clock (FILETIME units); the tick follows the
// family's clock interrupt.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = avplat::NowAsFileTime(); }

ULONG KeQueryTimeIncrement(void) {
  auto* m = Machine::Current();
  // In units of 100 ns: 10 ms per tick on the 9x family and 15.625 ms on NT, which is also the
  // answer when there is no machine.
  return (m && !IsNtFamily(m->Os())) ? 100000u : 156250u;
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
  // Dividing by 100 turns nanoseconds into 100 ns units. One second is 10,000,000 units, which
  // gives 64 ticks on NT and 100 on 9x.
  TickCount->QuadPart = (LONGLONG)(Scheduler::Get().Now() / 100 / KeQueryTimeIncrement());
}

ULONGLONG KeQueryInterruptTime(void) { return Scheduler::Get().Now() / 100; }

}  // extern "C"

namespace avplat::ntos::detail {

// Called for a block about to be freed. It disarms timers and removes queued DPCs whose objects
// start inside the block, so the timer and DPC threads do not later use the memory. The end
// address itself lies outside the range.
void CheckFreedRange(const void* p, size_t size) {
  auto inside = [&](const void* o) { return (const char*)o >= (const char*)p && (const char*)o < (const char*)p + size; };
  std::vector<PKTIMER> timers;
  {
    std::lock_guard<std::mutex> g(TimerMu());
    // Matches are gathered first and cancelled afterwards, because CancelLocked erases from the
    // map this loop is walking. Reporting waits until the lock is released.
    for (auto& [t, rec] : Timers())
      if (inside(t)) timers.push_back(t);
    for (PKTIMER t : timers) CancelLocked(t);
  }
  for (PKTIMER t : timers)
    Report(avplat::ntos::finding::kFreedWhileQueued, Fmt("freed memory holds the armed timer %p", (void*)t));
  std::vector<PKDPC> dpcs;
  {
    std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
    auto& q = Dpcs().q;
    for (PKDPC d : q)
      if (inside(d)) dpcs.push_back(d);
    for (PKDPC d : dpcs) q.erase(std::remove(q.begin(), q.end(), d), q.end());
  }
  for (PKDPC d : dpcs)
    Report(avplat::ntos::finding::kFreedWhileQueued, Fmt("freed memory holds the queued DPC %p", (void*)d));
}

}  // namespace avplat::ntos::detail

// =========================================================================================
// Pool. Each block carries a header with its tag; freed blocks are kept poisoned for a
// while so that a second free of the same block is recognised.
namespace {

constexpr uint64_t kPoolMagic = 0x4c4f4f50534f544eull;  // "NTOSPOOL"
constexpr uint64_t kFreedMagic = 0x4445455246534f4eull;

// The caller's memory starts right after this header. The 16-byte alignment makes the header's
// size a multiple of 16, so the body is as well aligned as the malloc block in front of it.
struct alignas(16) PoolHeader {
  uint64_t magic;
  uint64_t serial;
  size_t size;
  ULONG tag;
  POOL_TYPE type;
};

// live maps the address given to the driver to its header. quarantine holds freed blocks, oldest
// first. counted is the number of allocations matching the failure policy since it was set.
struct PoolState {
  std::mutex mu;
  std::unordered_map<void*, PoolHeader*> live;
  std::deque<PoolHeader*> quarantine;
  uint64_t serial = 0;
  bool failing = false;
  avplat::ntos::PoolFailure policy;
  uint64_t counted = 0;
};
PoolState& Pool() {
  static auto* p = new PoolState();
  return *p;
}

std::string TagText(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte is the first character: 0x20656e6f gives 'o', 'n', 'e' and a space.
    // Unprintable bytes appear as dots.
    char c = (char)((tag >> (8 * i)) & 0xff);
    s += (c >= 32 && c < 127) ? c : '.';
  }
  return s;
}

bool PagedType(POOL_TYPE t) { return t == PagedPool || t == PagedPoolCacheAligned; }

}  // namespace

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  KIRQL irql = KeGetCurrentIrql();
  if (PagedType(PoolType) && irql >= DISPATCH_LEVEL)
    Report(avplat::ntos::finding::kPagedPoolAtDispatch,
           Fmt("paged pool ('%s', %zu bytes) allocated at IRQL %d", TagText(Tag).c_str(), (size_t)NumberOfBytes, irql));
  else if (irql > DISPATCH_LEVEL)
    Report(avplat::ntos::finding::kIrqlMisuse, Fmt("pool allocated at IRQL %d", irql));
  auto& p = Pool();
  std::lock_guard<std::mutex> g(p.mu);
  if (p.failing && (p.policy.tag == 0 || p.policy.tag == Tag)) {
    ++p.counted;
    // With failCall 3, two matching allocations succeed and the third returns null. A policy
    // without keepFailing then switches itself off; with it, every later match fails too.
    if (p.counted == p.policy.failCall || (p.policy.keepFailing && p.counted > p.policy.failCall)) {
      if (!p.policy.keepFailing) p.failing = false;
      return nullptr;
    }
  }
  // A request for zero bytes still gets a byte of its own, so it has a distinct address and is
  // tracked and freed like any other block.
  auto* h = (PoolHeader*)malloc(sizeof(PoolHeader) + (NumberOfBytes ? NumberOfBytes : 1));
  if (!h) return nullptr;
  h->magic = kPoolMagic;
  h->serial = ++p.serial;
  h->size = NumberOfBytes;
  h->tag = Tag;
  h->type = PoolType;
  void* body = h + 1;
  memset(body, 0xCD, NumberOfBytes);  // pool is not zeroed: drivers must not rely on it
  p.live[body] = h;
  return body;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0x20656e6f /* "one " */);
}

// Moves a block from live to quarantine, running the checks in between without the pool lock. Once
// its entry is erased from live, the block belongs to this call alone.
static void FreePool(PVOID P, bool checkTag, ULONG Tag) {
  if (!P) {
    Report(avplat::ntos::finding::kPoolBadFree, "ExFreePool of a null pointer");
    return;
  }
  CheckIrql(DISPATCH_LEVEL, avplat::ntos::finding::kIrqlMisuse, "ExFreePool");
  auto& p = Pool();
  PoolHeader* h;
  {
    std::lock_guard<std::mutex> g(p.mu);
    auto it = p.live.find(P);
    if (it == p.live.end()) {
      // A quarantined block has not gone back to malloc, so its address cannot have been given out
      // again and a match here really is a second free.
      bool freed = std::find_if(p.quarantine.begin(), p.quarantine.end(),
                                [&](PoolHeader* q) { return (void*)(q + 1) == P; }) != p.quarantine.end();
      if (freed)
        Report(avplat::ntos::finding::kPoolDoubleFree, Fmt("pool block %p freed twice", P));
      else
        Report(avplat::ntos::finding::kPoolBadFree, Fmt("ExFreePool of %p, which the pool never gave out", P));
      return;
    }
    h = it->second;
    p.live.erase(it);
  }
  // The top bit is left out of the comparison, so a tag allocated with it set matches the same tag
  // without it. A mismatch is recorded and the block is still freed.
  if (checkTag && (Tag & 0x7fffffff) != (h->tag & 0x7fffffff))
    Report(avplat::ntos::finding::kPoolTagMismatch,
           Fmt("block of tag '%s' freed with tag '%s'", TagText(h->tag).c_str(), TagText(Tag).c_str()));
  // Must come before the fill, since cancelling a timer still writes to the timer object in this
  // memory.
  CheckFreedRange(P, h->size);
  memset(P, 0xDD, h->size);
  std::lock_guard<std::mutex> g(p.mu);
  h->magic = kFreedMagic;
  p.quarantine.push_back(h);
  // Keeps the 4,096 most recently freed blocks; one more really frees the oldest. A second free of
  // a block that has left the queue is no longer recognised as one.
  if (p.quarantine.size() > 4096) {
    free(p.quarantine.front());
    p.quarantine.pop_front();
  }
}

VOID ExFreePool(PVOID P) { FreePool(P, false, 0); }
VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { FreePool(P, true, Tag); }

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
  std::string text = Fmt("KeBugCheckEx(0x%08X, %p, %p, %p, %p)", BugCheckCode, (void*)P1, (void*)P2, (void*)P3,
                         (void*)P4);
  // Recorded before the process ends, so that an installed sink gets to see it. Announcing the
  // kind with ExpectFinding does not prevent the abort.
  Report(avplat::ntos::finding::kBugCheck, text);
  // The machine is dead: stop this thread where it is, as the real system would.
  fprintf(stderr, "*** STOP: %s\n", text.c_str());
  fflush(stderr);
  std::abort();
}

VOID KeBugCheck(ULONG BugCheckCode) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0); }

}  // extern "C"

namespace avplat::ntos {

void SetPoolFailure(const PoolFailure& policy) {
  std::lock_guard<std::mutex> g(Pool().mu);
  Pool().failing = true;
  Pool().policy = policy;
  // Counting starts afresh with every call, even if an earlier policy was still active.
  Pool().counted = 0;
}

void ClearPoolFailure() {
  std::lock_guard<std::mutex> g(Pool().mu);
  Pool().failing = false;
}

// Quarantined blocks do not count. Unlike the check on freeing, the tag must match in every bit.
size_t PoolAllocationsInUse(ULONG tag) {
  std::lock_guard<std::mutex> g(Pool().mu);
  if (!tag) return Pool().live.size();
  return std::count_if(Pool().live.begin(), Pool().live.end(), [&](auto& kv) { return kv.second->tag == tag; });
}

}  // namespace avplat::ntos

namespace avplat::ntos::detail {

// Reports every live pool block as a leak (at the end of a run).
void ReportPoolLeaks() {
  std::vector<PoolHeader> leaks;
  {
    std::lock_guard<std::mutex> g(Pool().mu);
    // Headers are copied so that reporting can happen without the pool lock. The blocks themselves
    // stay allocated.
    for (auto& [body, h] : Pool().live) leaks.push_back(*h);
  }
  // The map has no useful order; sorting by serial lists the leaks in the order they were
  // allocated.
  std::sort(leaks.begin(), leaks.end(), [](auto& a, auto& b) { return a.serial < b.serial; });
  for (auto& h : leaks)
    Report(avplat::ntos::finding::kPoolLeak, Fmt("%zu bytes of %s pool, tag '%s' (allocation #%llu), never freed",
                                                 h.size, PagedType(h.type) ? "paged" : "nonpaged",
                                                 TagText(h.tag).c_str(), (unsigned long long)h.serial));
}

}  // namespace avplat::ntos::detail
