// Events, mutexes, semaphores, threads, named objects, waits, APCs and critical sections.
#include <vector>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "internal.h"
#include "platform/kobjects.h"
#include "platform/link.h"
#include "platform/machine.h"
#include "winbase.h"

namespace avplat {

using detail::SetErr;

namespace {

// These two values are not entries in the handle table, so functions that accept them compare for
// them before calling LookupHandle.
constexpr uintptr_t kCurrentProcess = (uintptr_t)-1;
constexpr uintptr_t kCurrentThread = (uintptr_t)-2;

// One lock guards the signal state, owners, counts and waiter lists of the objects here. The
// methods whose names end in Locked expect the caller to hold it, and it is a plain std::mutex, so
// taking it twice on one thread must not happen.
std::mutex& SchedLock() { return Scheduler::Get().Lock(); }

// ---- named objects ---------------------------------------------------------------------

struct Names {
  // Guards map. ForgetName takes it too, so a handle reference is released only after this lock
  // has been dropped.
  std::mutex mu;
  // Weak references: a name alone does not keep its object alive, and an entry whose object is
  // gone counts as free.
  std::map<std::string, std::weak_ptr<HandleObject>> map;
};
Names& N() {
  // Allocated once and not destroyed, so threads that still run during process exit can go on
  // using it.
  static Names* n = new Names();
  return *n;
}

// Windows 2000 and XP know the "Global\" and "Local\" prefixes; one session means one space.
std::string NormalName(const char* name) {
  // On the two systems tested below, "Global\Foo" and "Foo" both become "Foo" and name one object;
  // on others the prefix stays part of the name. The comparison is case-sensitive, and a single
  // prefix is removed.
  std::string s = name;
  Machine* m = Machine::Current();
  if (m && (m->Os() == OsIdentity::Win2000 || m->Os() == OsIdentity::WinXP)) {
    for (const char* p : {"Global\\", "Local\\"})
      if (s.compare(0, strlen(p), p) == 0) return s.substr(strlen(p));
  }
  return s;
}

// Erases the entry only if it is dead or still refers to obj. The name may already belong to a
// newer object, which must stay findable.
void ForgetName(const std::string& name, HandleObject* obj) {
  if (name.empty()) return;
  auto& n = N();
  std::lock_guard<std::mutex> g(n.mu);
  auto it = n.map.find(name);
  if (it != n.map.end()) {
    auto sp = it->second.lock();
    if (!sp || sp.get() == obj) n.map.erase(it);
  }
}

// Creates or opens a named object of type T. `make` builds a new one.
template <class T, class Make>
HANDLE CreateNamed(const char* name, Make make) {
  // A null or empty name gives a fresh object that is not entered in the map, so it cannot be
  // opened by name.
  if (!name || !*name) {
    HANDLE h = InsertHandle(make());
    SetErr(ERROR_SUCCESS);
    return h;
  }
  std::string key = NormalName(name);
  std::shared_ptr<HandleObject> obj;
  bool existed = false;
  {
    auto& n = N();
    // Held from the search to the insertion, so two threads creating the same name at once end up
    // with one object.
    std::lock_guard<std::mutex> g(n.mu);
    auto it = n.map.find(key);
    if (it != n.map.end()) obj = it->second.lock();
    if (obj) {
      // Events, mutexes and semaphores share one name space. A name already taken by another type
      // fails here instead of hiding the older object.
      if (!std::dynamic_pointer_cast<T>(obj)) {
        SetErr(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      existed = true;
      obj->AddHandleRef();  // held until InsertHandle takes its own, so the name stays
    } else {
      auto t = make();
      t->name = key;
      obj = t;
      // Also replaces an entry whose object has expired.
      n.map[key] = obj;
      obj->AddHandleRef();
    }
  }
  HANDLE h = InsertHandle(obj);
  // The temporary reference can go now that the new handle holds the object. This happens outside
  // the names lock because losing the last reference leads to ForgetName, which locks it.
  obj->ReleaseHandleRef();
  // Set last so that nothing in between overwrites it. A valid handle together with
  // ERROR_ALREADY_EXISTS is how a Win32 caller learns that it opened an object instead of creating
  // one.
  SetErr(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Looks a name up without ever creating an object. An unknown name gives ERROR_FILE_NOT_FOUND, a
// name of another type ERROR_INVALID_HANDLE.
template <class T>
HANDLE OpenNamed(const char* name) {
  if (!name) {
    SetErr(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<HandleObject> obj;
  {
    auto& n = N();
    std::lock_guard<std::mutex> g(n.mu);
    auto it = n.map.find(NormalName(name));
    if (it != n.map.end()) obj = it->second.lock();
    // The reference is taken under the lock so that the object keeps its name until InsertHandle.
    // With the wrong type none is taken, which is why the error return below has nothing to
    // release.
    if (obj && std::dynamic_pointer_cast<T>(obj)) obj->AddHandleRef();
  }
  if (!obj) {
    SetErr(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!std::dynamic_pointer_cast<T>(obj)) {
    SetErr(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE h = InsertHandle(obj);
  obj->ReleaseHandleRef();
  return h;
}

// Casting a null pointer gives null again, so an unknown handle and a handle of another type end
// the same way: null and ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> Lookup(HANDLE h) {
  auto obj = LookupHandle(h);
  auto t = std::dynamic_pointer_cast<T>(obj);
  if (!t) SetErr(ERROR_INVALID_HANDLE);
  return t;
}

// ---- threads -----------------------------------------------------------------------------

struct ThreadExitRequest {
  // Thrown by ExitThread and caught by the thread body in CreateThread, where it becomes the exit
  // code.
  DWORD code;
};

struct Threads {
  std::mutex mu;
  // Weak, so the table does not prolong the life of a thread object; ThreadObjectOf fills an
  // expired entry anew.
  std::unordered_map<ThreadCtx*, std::weak_ptr<ThreadObject>> byCtx;
};
Threads& TH() {
  static Threads* t = new Threads();
  return *t;
}

// The thread object of `ctx`: the one CreateThread made, or a new one for an adopted thread.
std::shared_ptr<ThreadObject> ThreadObjectOf(ThreadCtx* ctx) {
  auto& t = TH();
  std::lock_guard<std::mutex> g(t.mu);
  // For a context not seen before, operator[] inserts an empty weak pointer; its lock() fails, and
  // the new object is stored in the same slot.
  auto& w = t.byCtx[ctx];
  auto sp = w.lock();
  if (!sp) {
    sp = std::make_shared<ThreadObject>();
    sp->ctx = ctx;
    w = sp;
  }
  return sp;
}

// Lets a thread wait for its own resumption through the ordinary scheduler wait. The gate is open
// while the suspend count is zero. It holds a raw pointer, which is valid because ThreadStart owns
// both the thread object and the gate.
class ResumeGate : public Waitable {
 public:
  explicit ResumeGate(ThreadObject* t) : t_(t) {}
  bool IsSignaledLocked(const ThreadCtx*) const override { return t_->suspendCount_ == 0; }
  std::string Describe() const override { return "its own resumption (created suspended)"; }

 private:
  ThreadObject* t_;
};

// Shared by the thread body and the exit callback in CreateThread, so it outlives the call that
// made it. The body writes rc and the callback publishes it.
struct ThreadStart {
  std::shared_ptr<ThreadObject> obj;
  std::shared_ptr<ResumeGate> gate;
  LPTHREAD_START_ROUTINE start;
  LPVOID param;
  DWORD rc = 0;
};

// ---- critical sections -------------------------------------------------------------------

class CritSec : public Waitable {
 public:
  // DebugInfo of a critical section points to a CritSec; this mark tells a live one from one that
  // was deleted.
  static constexpr uint32_t kMagic = 0x43534543;  // "CSEC"
  uint32_t magic = kMagic;
  // Guarded by the scheduler lock, as is recursion. The owner is null exactly when recursion is 0.
  ThreadCtx* owner = nullptr;
  LONG recursion = 0;
  // The owner itself always passes, which is what makes nested entry possible.
  bool IsSignaledLocked(const ThreadCtx* who) const override { return !owner || owner == who; }
  // Counts nested entries: after entering twice recursion is 2, and only the second leave frees
  // the section.
  void AcquireLocked(ThreadCtx* who) override {
    owner = who;
    ++recursion;
  }
  std::string Describe() const override {
    return "a critical section held by thread " + (owner ? std::to_string(owner->Id()) : std::string("none"));
  }
};

// Returns the CritSec behind cs or ends the process. A null pointer, a cleared DebugInfo and a
// wrong mark are treated alike, since the callers have no way to report an error.
CritSec* CsOf(LPCRITICAL_SECTION cs, const char* what) {
  auto* c = cs ? static_cast<CritSec*>(cs->DebugInfo) : nullptr;
  if (!c || c->magic != CritSec::kMagic) {
    fprintf(stderr, "%s on a critical section that is not initialised (or already deleted)\n", what);
    fflush(stderr);
    std::abort();
  }
  return c;
}

// Copies the state into the public Win32 structure for programs that look at its fields; the
// CritSec stays the authority. If thread 7 has entered twice, RecursionCount is 2, OwningThread is
// 7 and LockCount is 0. Waiting threads do not show in LockCount, which is either 0 or -1.
void MirrorCs(LPCRITICAL_SECTION cs, CritSec* c) {
  cs->RecursionCount = c->recursion;
  cs->OwningThread = c->owner ? (HANDLE)(uintptr_t)c->owner->Id() : nullptr;
  cs->LockCount = c->owner ? 0 : -1;
}

}  // namespace

// ---- object classes ------------------------------------------------------------------------

bool EventObject::IsSignaledLocked(const ThreadCtx* who) const {
  // A thread passes if the event is set or if a pulse granted it passage by name. A thread that
  // starts waiting after the pulse has no grant and keeps waiting.
  return signaled_ || std::find(pulseGrants_.begin(), pulseGrants_.end(), who) != pulseGrants_.end();
}

void EventObject::AcquireLocked(ThreadCtx* who) {
  // A grant is used up first and leaves signaled_ alone, so a SetEvent that came after the pulse
  // still counts for another waiter.
  auto it = std::find(pulseGrants_.begin(), pulseGrants_.end(), who);
  if (it != pulseGrants_.end()) {
    pulseGrants_.erase(it);
    return;
  }
  // An auto-reset event lets one waiter through: the first to acquire it clears the signal for the
  // rest.
  if (!manual_) signaled_ = false;
}

std::string EventObject::Describe() const {
  std::string s = manual_ ? "manual-reset event" : "auto-reset event";
  if (!name.empty()) s += " '" + name + "'";
  return s;
}

// Frees the name with the last handle, even if a wait still keeps the object itself alive. A later
// create then makes a new object.
void EventObject::OnLastHandleClosed() { ForgetName(name, this); }

void EventObject::SetLocked() {
  // The state has to change before the wake, since a waiter gets through only if IsSignaledLocked
  // holds for it.
  signaled_ = true;
  WakeWaitersLocked();
}

void EventObject::ResetLocked() { signaled_ = false; }

void EventObject::PulseLocked() {
  // Releases the threads waiting right now (every one, or one for an auto-reset event)
  // and leaves the event reset.
  const auto& w = WaitersLocked();
  // Grants left over from an earlier pulse must not let a thread through now. With three waiters,
  // a manual-reset event then hands out three grants and an auto-reset event one, to the front of
  // the list.
  pulseGrants_.clear();
  if (manual_)
    pulseGrants_.assign(w.begin(), w.end());
  else if (!w.empty())
    pulseGrants_.push_back(w.front());
  // Cleared before the wake, so only threads with a grant pass.
  signaled_ = false;
  WakeWaitersLocked();
}

std::string MutexObject::Describe() const {
  std::string s = "mutex";
  if (!name.empty()) s += " '" + name + "'";
  if (owner_) s += " owned by thread " + std::to_string(owner_->Id());
  return s;
}

void MutexObject::OnLastHandleClosed() { ForgetName(name, this); }

// Frees the mutex on behalf of an owner that ends, however often it was acquired, and marks it
// abandoned. It does nothing if who is not the owner. The null test matters because a free mutex
// has a null owner too.
void MutexObject::AbandonLocked(ThreadCtx* who) {
  if (owner_ != who || !who) return;
  owner_ = nullptr;
  count_ = 0;
  abandoned_ = true;
  WakeWaitersLocked();
}

// Tells, once, whether who received this mutex abandoned; the mark is cleared so that later waits
// report a normal result. A null who would otherwise match the cleared mark.
bool MutexObject::TakeAbandonedLocked(ThreadCtx* who) {
  if (abandonedTo_ != who || !who) return false;
  abandonedTo_ = nullptr;
  return true;
}

// Only the owner can release, and a mutex taken three times needs three releases. Waiters are
// woken at the last one, when the owner is cleared.
bool MutexObject::ReleaseLocked(ThreadCtx* who) {
  if (owner_ != who || count_ == 0) return false;
  if (--count_ == 0) {
    owner_ = nullptr;
    WakeWaitersLocked();
  }
  return true;
}

std::string SemaphoreObject::Describe() const {
  std::string s = "semaphore";
  if (!name.empty()) s += " '" + name + "'";
  return s;
}

void SemaphoreObject::OnLastHandleClosed() { ForgetName(name, this); }

bool SemaphoreObject::ReleaseLocked(LONG n, LONG* previous) {
  // Comparing with the room left avoids an overflow that count_ + n could have. With a maximum of
  // 5 and a count of 3, releasing 3 fails because only 2 fit, and the count stays 3: a release is
  // done in full or not at all.
  if (n <= 0 || LONG(max_ - count_) < n) return false;
  // The count before the addition, written only on success.
  if (previous) *previous = count_;
  count_ += n;
  WakeWaitersLocked();
  return true;
}

std::string ThreadObject::Describe() const {
  // ctx is null until CreateThread has stored it, hence the "?".
  return "the end of thread " + (ctx ? std::to_string(ctx->Id()) + " '" + ctx->Name() + "'" : std::string("?"));
}

// Gives null for an unknown handle, for a handle of another type and for a thread object that has
// no context yet.
ThreadCtx* ThreadFromHandle(HANDLE h) {
  if ((uintptr_t)h == kCurrentThread) return Scheduler::Get().Current();
  auto t = std::dynamic_pointer_cast<ThreadObject>(LookupHandle(h));
  return t ? t->ctx : nullptr;
}

// For callers that already hold the scheduler lock; SetEvent would lock it a second time. Failure
// is reported by the return value alone, without a last error.
bool SetEventByHandleLocked(HANDLE h) {
  auto e = std::dynamic_pointer_cast<EventObject>(LookupHandle(h));
  if (!e) return false;
  e->SetLocked();
  return true;
}

// INFINITE is the largest DWORD and has to be singled out: multiplied like the others it would end
// after about 49.7 days.
Nanos TimeoutFromMs(DWORD ms) { return ms == INFINITE ? kForever : Nanos(ms) * kNsPerMs; }

}  // namespace avplat

using namespace avplat;

// ---- Win32: handles ------------------------------------------------------------------------

extern "C" {

HANDLE WINAPI GetCurrentProcess(void) { return (HANDLE)kCurrentProcess; }
HANDLE WINAPI GetCurrentThread(void) { return (HANDLE)kCurrentThread; }
DWORD WINAPI GetCurrentProcessId(void) { return detail::CurrentProcessId(); }
DWORD WINAPI GetCurrentThreadId(void) { return Scheduler::Get().Current()->Id(); }

BOOL WINAPI CloseHandle(HANDLE h) {
  uintptr_t v = (uintptr_t)h;
  // The pseudo handles have no table entry, so closing them succeeds and does nothing.
  if (v == kCurrentProcess || v == kCurrentThread) return TRUE;
  return RemoveHandle(h);
}

BOOL WINAPI DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, LPHANDLE dst, DWORD, BOOL,
                            DWORD options) {
  if ((uintptr_t)srcProcess != kCurrentProcess || (uintptr_t)dstProcess != kCurrentProcess || !dst) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<HandleObject> obj;
  // Turns the pseudo handle, which means whichever thread uses it, into a real handle to the
  // calling thread that other threads can use.
  if ((uintptr_t)src == kCurrentThread)
    obj = ThreadObjectOf(Scheduler::Get().Current());
  else if ((uintptr_t)src == kCurrentProcess) {
    SetErr(ERROR_NOT_SUPPORTED);
    return FALSE;
  } else
    obj = LookupHandle(src);
  if (!obj) {
    SetErr(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *dst = InsertHandle(obj);
  // Closed only after the new handle exists. In the other order the object could lose its last
  // handle, and with it its name.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(src);
  return TRUE;
}

// ---- Win32: threads ------------------------------------------------------------------------

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                           LPDWORD tid) {
  if (!start) {
    SetErr(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto st = std::make_shared<ThreadStart>();
  st->obj = std::make_shared<ThreadObject>();
  st->gate = std::make_shared<ResumeGate>(st->obj.get());
  st->start = start;
  st->param = param;
  // Set before StartThread, because the new thread tests it as soon as it runs.
  st->obj->suspendCount_ = (flags & CREATE_SUSPENDED) ? 1 : 0;
  HANDLE h = InsertHandle(st->obj);
  ThreadCtx* ctx = Scheduler::Get().StartThread(
      "", [st] {
        // A thread created suspended waits here for ResumeThread; others pass at once.
        Waitable* w = st->gate.get();
        Scheduler::Get().Wait(std::span<Waitable* const>(&w, 1), false, kForever, false);
        // Both ways to end, returning and ExitThread, leave their code in rc. Other exceptions are
        // not caught here.
        try {
          st->rc = st->start(st->param);
        } catch (const ThreadExitRequest& e) {
          st->rc = e.code;
        }
      },
      [st](ThreadCtx*) {
        // The code is stored before exited_ and the wake, so whoever sees the thread ended also
        // finds its code. The callback uses WakeWaitersLocked and so relies on being run under the
        // scheduler lock.
        st->obj->exitCode_ = st->rc;
        st->obj->exited_ = true;
        st->obj->WakeWaitersLocked();
      });
  {
    // The thread may already be running at this point. ResumeThread and QueueUserAPC read ctx
    // under this lock.
    std::lock_guard<std::mutex> g(SchedLock());
    st->obj->ctx = ctx;
  }
  {
    // Registers the object so that ThreadObjectOf gives this one for the new thread instead of
    // making another. The two locks are taken one after the other, not nested.
    auto& t = TH();
    std::lock_guard<std::mutex> g(t.mu);
    t.byCtx[ctx] = st->obj;
  }
  if (tid) *tid = ctx->Id();
  return h;
}

// The exception unwinds the stack, so destructors of C++ frames run on the way out. A catch-all
// handler in between that does not rethrow would keep the thread alive.
VOID WINAPI ExitThread(DWORD code) { throw ThreadExitRequest{code}; }

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD code) {
  std::shared_ptr<ThreadObject> t;
  if ((uintptr_t)h == kCurrentThread)
    t = ThreadObjectOf(Scheduler::Get().Current());
  else
    t = Lookup<ThreadObject>(h);
  if (!t || !code) {
    // If the lookup failed, Lookup has already set ERROR_INVALID_HANDLE, which must not be
    // replaced.
    if (t) SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Keeps exited_ and exitCode_ consistent with each other. A thread that really returns
  // STILL_ACTIVE looks as if it were still running.
  std::lock_guard<std::mutex> g(SchedLock());
  *code = t->exited_ ? t->exitCode_ : DWORD(STILL_ACTIVE);
  return TRUE;
}

// Returns the suspend count from before the call, or -1 for a bad handle. For a thread created
// suspended the first call returns 1 and opens its gate; a second returns 0 and changes nothing.
DWORD WINAPI ResumeThread(HANDLE h) {
  auto t = Lookup<ThreadObject>(h);
  if (!t) return DWORD(-1);
  std::lock_guard<std::mutex> g(SchedLock());
  DWORD prev = DWORD(t->suspendCount_);
  if (t->suspendCount_ > 0 && --t->suspendCount_ == 0) {
    // The start routine's gate is the only waiter a suspended thread can have.
    if (t->ctx) Scheduler::Get().WakeLocked(t->ctx);
  }
  return prev;
}

// Priorities are accepted and ignored: the handle is not checked, and GetThreadPriority reports
// normal whatever was set.
BOOL WINAPI SetThreadPriority(HANDLE, int) { return TRUE; }
int WINAPI GetThreadPriority(HANDLE) { return THREAD_PRIORITY_NORMAL; }

// ---- Win32: events, mutexes, semaphores ----------------------------------------------------

// A named object of a machine in another process lives there, so that every program of
// the machine shares it; unnamed objects stay in the process.
static bool NamedOnMachine(LPCSTR name) { return Link() && name && *name; }

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCSTR name) {
  if (NamedOnMachine(name))
    return link::WrapRemote(link::RemoteCall(Op::CreateEventA, uint64_t(manual), uint64_t(initial), link::Str{name}).value,
                            "Event");
  // The factory runs only if the name is new. An existing event keeps its own reset mode and
  // state, whatever this caller asked for.
  return CreateNamed<EventObject>(name, [&] { return std::make_shared<EventObject>(manual != 0, initial != 0); });
}

// With a link, opening always goes to the machine, whereas creating does so only for named
// objects: an open needs a name, and named objects live there.
static HANDLE OpenOnMachine(Op op, DWORD access, BOOL inherit, LPCSTR name, const char* type) {
  return link::WrapRemote(link::RemoteCall(op, uint64_t(access), uint64_t(inherit), link::Str{name}).value, type);
}

HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
  if (Link()) return OpenOnMachine(Op::OpenEventA, access, inherit, name, "Event");
  return OpenNamed<EventObject>(name);
}

// The member pointer selects both the local action and the remote operation. Anything other than
// SetLocked and ResetLocked is sent as PulseEvent, so a fourth operation would need its own case.
static BOOL EventOp(HANDLE h, void (EventObject::*op)()) {
  if (AsRemote(h)) {
    Op o = op == &EventObject::SetLocked ? Op::SetEvent : op == &EventObject::ResetLocked ? Op::ResetEvent : Op::PulseEvent;
    return BOOL(link::RemoteCall(o, link::Hnd{h}).value);
  }
  auto e = Lookup<EventObject>(h);
  if (!e) return FALSE;
  std::lock_guard<std::mutex> g(SchedLock());
  ((*e).*op)();
  return TRUE;
}

BOOL WINAPI SetEvent(HANDLE h) { return EventOp(h, &EventObject::SetLocked); }
BOOL WINAPI ResetEvent(HANDLE h) { return EventOp(h, &EventObject::ResetLocked); }
BOOL WINAPI PulseEvent(HANDLE h) { return EventOp(h, &EventObject::PulseLocked); }

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  if (NamedOnMachine(name))
    return link::WrapRemote(link::RemoteCall(Op::CreateMutexA, uint64_t(initialOwner), link::Str{name}).value, "Mutex");
  ThreadCtx* me = Scheduler::Get().Current();
  // Set by the factory, so it tells a new mutex from one that was already there. initialOwner
  // counts only for a new one; a caller that opened an existing mutex has to wait for it.
  bool created = false;
  HANDLE h = CreateNamed<MutexObject>(name, [&] {
    created = true;
    return std::make_shared<MutexObject>();
  });
  if (h && created && initialOwner) {
    auto m = std::dynamic_pointer_cast<MutexObject>(LookupHandle(h));
    std::lock_guard<std::mutex> g(SchedLock());
    m->AcquireLocked(me);
  }
  return h;
}

HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
  if (Link()) return OpenOnMachine(Op::OpenMutexA, access, inherit, name, "Mutex");
  return OpenNamed<MutexObject>(name);
}

BOOL WINAPI ReleaseMutex(HANDLE h) {
  if (AsRemote(h)) return BOOL(link::RemoteCall(Op::ReleaseMutex, link::Hnd{h}).value);
  auto m = Lookup<MutexObject>(h);
  if (!m) return FALSE;
  ThreadCtx* me = Scheduler::Get().Current();
  std::lock_guard<std::mutex> g(SchedLock());
  // Fails for a mutex held by another thread as well as for one that is free.
  if (!m->ReleaseLocked(me)) {
    me->lastError = ERROR_NOT_OWNER;
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCSTR name) {
  // Checked before the call may go to the machine, so both paths refuse the same values.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetErr(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (NamedOnMachine(name))
    return link::WrapRemote(
        link::RemoteCall(Op::CreateSemaphoreA, uint64_t(initial), uint64_t(maximum), link::Str{name}).value, "Semaphore");
  return CreateNamed<SemaphoreObject>(name, [&] { return std::make_shared<SemaphoreObject>(initial, maximum); });
}

HANDLE WINAPI OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name) {
  if (Link()) return OpenOnMachine(Op::OpenSemaphoreA, access, inherit, name, "Semaphore");
  return OpenNamed<SemaphoreObject>(name);
}

BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG n, LPLONG previous) {
  if (AsRemote(h)) {
    DWORD prev = 0;
    // The cast through uint32_t prevents sign extension: -1 travels as 0x00000000FFFFFFFF. The old
    // count arrives in a local variable and reaches the caller only on success and if it was asked
    // for.
    auto r = link::RemoteCall(Op::ReleaseSemaphore, link::Hnd{h}, uint64_t(uint32_t(n)), link::Io{&prev});
    if (r.value && previous) *previous = LONG(prev);
    return BOOL(r.value);
  }
  auto s = Lookup<SemaphoreObject>(h);
  if (!s) return FALSE;
  // Tested here because ReleaseLocked returns false both for a bad n and for a full semaphore, and
  // the two have different error codes.
  if (n <= 0) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Scheduler::Get().Current();
  std::lock_guard<std::mutex> g(SchedLock());
  if (!s->ReleaseLocked(n, previous)) {
    SetErr(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

// ---- Win32: waits --------------------------------------------------------------------------

DWORD WINAPI WaitForMultipleObjectsEx(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms, BOOL alertable) {
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetErr(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (Link()) {
    // Objects of the machine are waited for on the machine, by this thread's agent there.
    size_t remote = 0;
    std::vector<uint64_t> values;
    // Counts the machine's objects first: with none the wait is local, with all n it is forwarded
    // whole, and any mixture is refused.
    for (DWORD i = 0; i < n; ++i)
      if (AsRemote(handles[i])) ++remote;
    if (remote) {
      if (remote != n) {
        SetErr(ERROR_NOT_SUPPORTED);  // a wait on local and machine objects at once
        return WAIT_FAILED;
      }
      for (DWORD i = 0; i < n; ++i) values.push_back(link::HandleValue(handles[i]));
      return DWORD(link::RemoteCall(Op::WaitForMultipleObjects, link::In{values.data(), values.size() * 8},
                                    uint64_t(waitAll), uint64_t(ms))
                       .value);
    }
  }
  // Holds the objects for the whole wait, so another thread closing a handle cannot free one. Its
  // indexes match those of objects, which the result loop below relies on.
  std::vector<std::shared_ptr<HandleObject>> keep;
  std::vector<Waitable*> objects;
  for (DWORD i = 0; i < n; ++i) {
    std::shared_ptr<HandleObject> obj;
    if ((uintptr_t)handles[i] == kCurrentThread)
      obj = ThreadObjectOf(Scheduler::Get().Current());
    else
      obj = LookupHandle(handles[i]);
    Waitable* w = obj ? obj->AsWaitable() : nullptr;
    if (!w) {
      SetErr(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Compares objects, not handles, so two handles to one event are duplicates as well. In a wait
    // for any object a duplicate is allowed.
    if (waitAll && std::find(objects.begin(), objects.end(), w) != objects.end()) {
      SetErr(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    keep.push_back(std::move(obj));
    objects.push_back(w);
  }
  WaitOutcome r = Scheduler::Get().Wait(objects, waitAll != 0, TimeoutFromMs(ms), alertable != 0);
  switch (r.status) {
    case WaitStatus::Satisfied: {
      // A mutex whose owner ended without releasing it is taken abandoned.
      ThreadCtx* me = Scheduler::Get().Current();
      std::lock_guard<std::mutex> g(SchedLock());
      for (size_t i = 0; i < keep.size(); ++i) {
        // A wait for any acquired only the object at r.index, so the others are not asked.
        if (!waitAll && i != r.index) continue;
        auto* m = dynamic_cast<MutexObject*>(keep[i].get());
        // If a wait for any got an abandoned mutex at index 2, the result is WAIT_ABANDONED_0 + 2.
        // A wait for all reports plain WAIT_ABANDONED_0.
        if (m && m->TakeAbandonedLocked(me)) return WAIT_ABANDONED_0 + DWORD(waitAll ? 0 : r.index);
      }
      return WAIT_OBJECT_0 + DWORD(r.index);
    }
    case WaitStatus::Timeout:
      return WAIT_TIMEOUT;
    case WaitStatus::Apc:
      return WAIT_IO_COMPLETION;
  }
  return WAIT_FAILED;
}

DWORD WINAPI WaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  return WaitForMultipleObjectsEx(n, handles, waitAll, ms, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable) {
  return WaitForMultipleObjectsEx(1, &h, FALSE, ms, alertable);
}

// A wait for any of one object: the index is 0, so success is exactly WAIT_OBJECT_0.
DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjectsEx(1, &h, FALSE, ms, FALSE); }

DWORD WINAPI SleepEx(DWORD ms, BOOL alertable) {
  // With no objects only the timeout or, if alertable, an APC can end the wait. SleepEx(INFINITE,
  // TRUE) therefore sleeps until an APC arrives.
  WaitOutcome r = Scheduler::Get().Wait({}, false, TimeoutFromMs(ms), alertable != 0);
  return r.status == WaitStatus::Apc ? WAIT_IO_COMPLETION : 0;
}

VOID WINAPI Sleep(DWORD ms) { SleepEx(ms, FALSE); }

DWORD WINAPI QueueUserAPC(PAPCFUNC fn, HANDLE h, ULONG_PTR data) {
  if (!fn) {
    SetErr(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<ThreadObject> t;
  ThreadCtx* ctx = nullptr;
  if ((uintptr_t)h == kCurrentThread) {
    ctx = Scheduler::Get().Current();
  } else {
    t = Lookup<ThreadObject>(h);
    if (!t) return 0;
    std::lock_guard<std::mutex> g(SchedLock());
    // A thread that has ended will not run another APC, so the call fails instead of queuing one.
    if (t->exited_) {
      SetErr(ERROR_GEN_FAILURE);
      return 0;
    }
    ctx = t->ctx;
  }
  // Called after the scheduler lock taken above has been released. fn runs later, on the target
  // thread.
  Scheduler::Get().QueueApc(ctx, [fn, data] { fn(data); });
  return 1;
}

// ---- Win32: critical sections --------------------------------------------------------------

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  // Whatever the memory held before is overwritten, so calling this on a section in use would lose
  // its state.
  memset(cs, 0, sizeof(*cs));
  cs->DebugInfo = new CritSec();
  cs->LockCount = -1;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
  InitializeCriticalSection(cs);
  // Recorded only; entering does not spin.
  cs->SpinCount = spin;
  return TRUE;
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  CritSec* c = CsOf(cs, "EnterCriticalSection");
  ThreadCtx* me = Scheduler::Get().Current();
  std::unique_lock<std::mutex> lock(SchedLock());
  Waitable* w = c;
  // Ownership is taken by the wait itself through CritSec::AcquireLocked, so there is no separate
  // acquire here. The wait is not alertable, so no APC runs in the middle of it.
  Scheduler::Get().WaitLocked(lock, std::span<Waitable* const>(&w, 1), false, kForever, false);
  (void)me;
  MirrorCs(cs, c);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  CritSec* c = CsOf(cs, "TryEnterCriticalSection");
  ThreadCtx* me = Scheduler::Get().Current();
  std::lock_guard<std::mutex> g(SchedLock());
  // Test and acquisition happen under one hold of the lock, so no other thread can slip in
  // between. The owner succeeds again and only deepens the recursion.
  if (!c->IsSignaledLocked(me)) return FALSE;
  c->AcquireLocked(me);
  MirrorCs(cs, c);
  return TRUE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  CritSec* c = CsOf(cs, "LeaveCriticalSection");
  ThreadCtx* me = Scheduler::Get().Current();
  std::lock_guard<std::mutex> g(SchedLock());
  // Also true for a section that nobody holds, since its owner is null.
  if (c->owner != me) {
    fprintf(stderr, "LeaveCriticalSection by thread %u, which does not own it\n", me->Id());
    fflush(stderr);
    std::abort();
  }
  if (--c->recursion == 0) {
    c->owner = nullptr;
    c->WakeWaitersLocked();
  }
  MirrorCs(cs, c);
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  CritSec* c = CsOf(cs, "DeleteCriticalSection");
  {
    std::lock_guard<std::mutex> g(SchedLock());
    // The CritSec stays allocated, so CsOf can still read the cleared mark if a stale pointer
    // leads to it.
    c->magic = 0;
  }
  // Kept allocated (and reachable): a thread that still (wrongly) waits on it must not
  // touch freed memory. It costs a few bytes per deleted critical section.
  {
    static std::vector<CritSec*>* retired = new std::vector<CritSec*>();
    std::lock_guard<std::mutex> g(SchedLock());
    retired->push_back(c);
  }
  // From here on CsOf stops any use of this structure until it is initialised again.
  cs->DebugInfo = nullptr;
  cs->OwningThread = nullptr;
  cs->RecursionCount = 0;
}

}  // extern "C"
