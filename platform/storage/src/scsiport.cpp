// The SCSI port driver. A miniport's DriverEntry calls ScsiPortInitialize, which makes the
// port the function driver of the miniport's devices: for each device Plug and Play starts,
// the port forwards the start down, finds the adapter through the miniport's HwFindAdapter
// (PASSIVE_LEVEL), initialises it, scans the bus with INQUIRY and exposes one physical
// device object per logical unit, which the disk class driver then drives with SRBs.
//
// Requests reach the miniport one at a time through HwStartIo, at DISPATCH_LEVEL under the
// port lock; the miniport answers through ScsiPortNotification, whose effects the port
// carries out when the callback returns. Requests whose time-out expires are aborted, and
// when the abort does not end them the bus is reset.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ntddscsi.h>
#include <ntddstor.h>
#include <scsi.h>

#include "ntos/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "footprints.h"
#include "irputil.h"
#include "platform/scsiport.h"

namespace avplat::storage {

namespace {

constexpr ULONG kPortTag = 0x74725053;  // "SPrt"
// These tags open the device extensions, where PortDispatch reads them to tell an adapter's device
// object from a logical unit's.
constexpr uint32_t kAdapterMagic = 0x50435341;
constexpr uint32_t kLuMagic = 0x50554C53;
// Kernel times count units of 100 nanoseconds, so this many make one second.
constexpr LONGLONG kSecond = 10'000'000;

// One per miniport driver object, shared by all its adapters through a raw pointer. The count of
// adapters hands out the ordinals that ReadArgument uses.
struct PortDriver {
  HW_INITIALIZATION_DATA hw{};
  PVOID context = nullptr;
  std::string service;
  int adapters = 0;
};

struct Adapter;

// A request the port owns while it is queued or handed to the miniport.
struct Request {
  // Decides how FinishRequest ends the request: Irp carries a class driver's SRB, PassThrough an
  // ioctl, Internal an INQUIRY from ScanBus with a thread waiting, and Abort a command from
  // TickDpc that nobody waits for.
  enum class Kind { Irp, PassThrough, Internal, Abort };
  Kind kind = Kind::Irp;
  // Points to the class driver's SRB for Irp requests and to ownSrb for the others. Its address is
  // the key by which a completion finds its request.
  PSCSI_REQUEST_BLOCK srb = nullptr;
  PIRP irp = nullptr;
  // PassThrough: the caller's buffer (the IRP's system buffer) and its lengths.
  UCHAR* ptBuffer = nullptr;
  // The caller's output length, which caps the byte count FinishRequest reports.
  ULONG ptOutLength = 0;
  SCSI_REQUEST_BLOCK ownSrb{};
  // Internal: a PASSIVE_LEVEL waiter.
  KEVENT done;
  // Set when SendInternal gives up waiting on a request the miniport still has. From then on
  // completion or DrainAdapter frees the request instead of signalling it.
  bool abandoned = false;
  // While handed to the miniport.
  LONGLONG deadline = 0;
  // Zero until TickDpc finds the request overdue, then the time from which the wait for a bus
  // reset is counted.
  LONGLONG abortedAt = 0;
  // True once a bus reset has covered the request, and from the start for aborts. Such requests no
  // longer keep the one-second tick running.
  bool reset = false;
  // Set under the port lock when ProcessLocked takes the request off the active list, or by
  // DrainAdapter.
  bool completed = false;
  // Pool blocks the request's SRB points to, freed with it.
  std::vector<void*> pool;
  ~Request() {
    for (void* p : pool) ExFreePool(p);
  }
};

// One address on the bus. ScanBus makes one for each address it probes and keeps it only if a
// device answers the INQUIRY.
struct LogicalUnit {
  uint32_t magic = kLuMagic;
  Adapter* adapter = nullptr;
  UCHAR path = 0, target = 0, lun = 0;
  void* hwExt = nullptr;
  INQUIRYDATA inquiry{};
  // True for a unit that answered the scan. AdapterRelations reports such units, and UnitScsi
  // turns away requests for the others.
  bool exposed = false;
  bool busy = false;  // a request of this unit is with the miniport
  PDEVICE_OBJECT pdo = nullptr;
  // Plug and Play has removed the device object, but the unit is still on the bus, so the object
  // was kept. FreeAdapter deletes it later.
  bool pdoRemoved = false;
  std::string deviceId, instanceId;
};

// Lives inside the function device object's extension, built there by PortAddDevice with placement
// new. Its destructor must therefore be called by hand before the device object is deleted.
struct Adapter {
  uint32_t magic = kAdapterMagic;
  PortDriver* driver = nullptr;
  int portNumber = 0;
  int ordinal = 0;  // among the driver's adapters
  PDEVICE_OBJECT fdo = nullptr, lower = nullptr, pdo = nullptr;
  // The miniport's own storage. The miniport passes this address back in each ScsiPort call, and
  // g_byExt maps it to the adapter.
  void* hwExt = nullptr;
  PORT_CONFIGURATION_INFORMATION config{};
  // The configuration's AccessRanges points into this vector, so it must not grow once
  // DefaultConfig has run.
  std::vector<ACCESS_RANGE> ranges;
  std::string argument;
  bool hasArgument = false;
  std::string instancePath;  // the adapter device's "<device id>\\<instance id>"
  // Guards the queue, the active list, the units and the pending notifications. It is a spin lock,
  // so nothing may wait while holding it.
  KSPIN_LOCK lock = 0;
  // True while miniport code runs on the port's behalf. ScsiPort calls then just record what they
  // were told, because the lock is normally held already.
  bool inCallback = false;
  bool started = false;
  bool gone = false;  // surprise-removed or removed: new requests fail
  // The miniport can take another request. Starting one clears it, and a NextRequest notification
  // sets it again by way of nextRequest.
  bool readyForNext = true;
  std::deque<Request*> queue;
  std::vector<Request*> active;
  // Notifications made during the current callback.
  std::vector<PSCSI_REQUEST_BLOCK> completions;
  bool nextRequest = false;
  // Timer calls work in two steps: the miniport's wish goes into timerRoutine and
  // timerMicroseconds, and ProcessLocked then arms the timer and copies the routine to
  // armedRoutine.
  bool timerChange = false;
  PHW_TIMER timerRoutine = nullptr;
  ULONG timerMicroseconds = 0;
  PHW_TIMER armedRoutine = nullptr;
  KTIMER hwTimer;
  KDPC hwTimerDpc;
  KTIMER tick;
  KDPC tickDpc;
  bool tickArmed = false;
  std::vector<LogicalUnit*> units;
  std::vector<std::function<void()>> atRemoval;
};

// Guards the driver and adapter tables, the log and the port counter. It may be taken while a port
// lock is held, so a port lock must not be taken while holding it.
std::mutex g_mu;
std::map<PDRIVER_OBJECT, std::unique_ptr<PortDriver>> g_drivers;
std::map<void*, Adapter*> g_byExt;
std::vector<Adapter*> g_adapters;
std::vector<PortLogEntry> g_log;
PortSettings g_settings;
int g_nextPort = 0;

// Takes and releases g_mu itself, so a caller must not hold that mutex. Unknown extensions give
// null.
Adapter* AdapterOf(PVOID ext) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_byExt.find(ext);
  return it == g_byExt.end() ? nullptr : it->second;
}

LONGLONG Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}

std::string Describe(PSCSI_REQUEST_BLOCK srb) {
  char buf[128];
  snprintf(buf, sizeof buf, "SRB %p (function 0x%02x, opcode 0x%02x, target %u, lun %u)", (void*)srb, srb->Function,
           srb->CdbLength ? srb->Cdb[0] : 0, srb->TargetId, srb->Lun);
  return buf;
}

// Maps an SRB's outcome to the status of its IRP. SRB_STATUS strips the flag bits first. An
// overrun counts as success, since it also reports a transfer shorter than asked for.
NTSTATUS StatusOfSrb(PSCSI_REQUEST_BLOCK srb) {
  switch (SRB_STATUS(srb->SrbStatus)) {
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_DATA_OVERRUN: return STATUS_SUCCESS;
    case SRB_STATUS_INVALID_REQUEST:
    case SRB_STATUS_BAD_FUNCTION: return STATUS_INVALID_DEVICE_REQUEST;
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_INVALID_TARGET_ID:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_NO_HBA: return STATUS_NO_SUCH_DEVICE;
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT: return STATUS_IO_TIMEOUT;
    case SRB_STATUS_PENDING: return STATUS_IO_DEVICE_ERROR;
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

// The caller holds the port lock. Null means the address has no unit, which a request can meet
// after its unit was dropped from the scan.
LogicalUnit* FindUnitLocked(Adapter* a, UCHAR path, UCHAR target, UCHAR lun) {
  for (auto* u : a->units)
    if (u->path == path && u->target == target && u->lun == lun) return u;
  return nullptr;
}

// ---- finishing requests ---------------------------------------------------------------

// What is done once the port lock is released.
struct Finished {
  std::vector<Request*> requests;
};

// Runs after the port lock is released, because completing an IRP can bring the next request into
// the port on the same thread, which would then spin on its own lock. It frees the request, except
// an Internal one, which belongs to its waiter.
void FinishRequest(Request* r) {
  PSCSI_REQUEST_BLOCK srb = r->srb;
  switch (r->kind) {
    case Request::Kind::Irp:
      CompleteIrp(r->irp, StatusOfSrb(srb), SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS ||
                                                 SRB_STATUS(srb->SrbStatus) == SRB_STATUS_DATA_OVERRUN
                                             ? srb->DataTransferLength
                                             : 0);
      delete r;
      break;
    case Request::Kind::PassThrough: {
      auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(r->ptBuffer);
      // Only transport failures fail the IRP. Other errors, such as a check condition, leave it
      // successful so that the caller gets the SCSI status and the sense data to judge for itself.
      NTSTATUS st = STATUS_SUCCESS;
      UCHAR s = SRB_STATUS(srb->SrbStatus);
      if (s == SRB_STATUS_NO_DEVICE || s == SRB_STATUS_SELECTION_TIMEOUT || s == SRB_STATUS_INVALID_LUN ||
          s == SRB_STATUS_INVALID_TARGET_ID || s == SRB_STATUS_NO_HBA)
        st = STATUS_NO_SUCH_DEVICE;
      else if (s == SRB_STATUS_INVALID_REQUEST || s == SRB_STATUS_BAD_FUNCTION)
        st = STATUS_INVALID_DEVICE_REQUEST;
      else if (s == SRB_STATUS_TIMEOUT || s == SRB_STATUS_COMMAND_TIMEOUT)
        st = STATUS_IO_TIMEOUT;
      else if (s == SRB_STATUS_BUS_RESET || s == SRB_STATUS_ABORTED || s == SRB_STATUS_REQUEST_FLUSHED)
        st = STATUS_IO_DEVICE_ERROR;
      ULONG_PTR info = 0;
      if (NT_SUCCESS(st)) {
        spt->ScsiStatus = srb->ScsiStatus;
        if (s != SRB_STATUS_SUCCESS && s != SRB_STATUS_DATA_OVERRUN && srb->ScsiStatus == SCSISTAT_GOOD)
          spt->ScsiStatus = SCSISTAT_CHECK_CONDITION;  // failed without a status of its own
        spt->DataTransferLength = (s == SRB_STATUS_SUCCESS || s == SRB_STATUS_DATA_OVERRUN) ? srb->DataTransferLength : 0;
        // The sense buffer counts only if the miniport flagged it as filled.
        spt->SenseInfoLength = (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) ? srb->SenseInfoBufferLength : 0;
        // The returned length must reach the end of the furthest area in use: 36 data bytes at
        // offset 80 and 18 sense bytes at offset 56 give max(116, 74) = 116, then cut to the
        // caller's output length.
        info = sizeof(SCSI_PASS_THROUGH);
        if (spt->DataIn == SCSI_IOCTL_DATA_IN && spt->DataTransferLength)
          info = std::max<ULONG_PTR>(info, (ULONG_PTR)spt->DataBufferOffset + spt->DataTransferLength);
        if (spt->SenseInfoLength) info = std::max<ULONG_PTR>(info, (ULONG_PTR)spt->SenseInfoOffset + spt->SenseInfoLength);
        info = std::min<ULONG_PTR>(info, r->ptOutLength);
      }
      CompleteIrp(r->irp, st, info);
      delete r;
      break;
    }
    case Request::Kind::Internal:
      if (r->abandoned)
        delete r;
      else
        KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
      break;
    case Request::Kind::Abort: delete r; break;
  }
}

bool StartNextLocked(Adapter* a);

// Acts on what the miniport notified during a callback. Port lock held.
void ProcessLocked(Adapter* a, Finished* out) {
  // Each pass applies what the miniport reported, then offers it one request. HwStartIo may
  // complete requests or ask for more before it returns, so the loop goes on until StartNextLocked
  // starts nothing.
  for (;;) {
    // Completions come before the next start, so a unit freed here can be chosen in the same pass.
    // The list is emptied first, leaving it ready for what the next HwStartIo reports.
    auto completions = std::move(a->completions);
    a->completions.clear();
    for (PSCSI_REQUEST_BLOCK srb : completions) {
      auto it = std::find_if(a->active.begin(), a->active.end(), [&](Request* r) { return r->srb == srb; });
      if (it == a->active.end()) continue;  // checked when notified
      Request* r = *it;
      a->active.erase(it);
      if (LogicalUnit* u = FindUnitLocked(a, srb->PathId, srb->TargetId, srb->Lun)) {
        // A miniport that takes several requests per unit may still hold others for this one. The
        // unit stays busy until the last of them is done; aborts do not count.
        bool others = std::any_of(a->active.begin(), a->active.end(), [&](Request* o) {
          return o->kind != Request::Kind::Abort && o->srb->PathId == u->path && o->srb->TargetId == u->target &&
                 o->srb->Lun == u->lun;
        });
        if (!others) u->busy = false;
      }
      r->completed = true;
      out->requests.push_back(r);
    }
    if (a->nextRequest) {
      a->nextRequest = false;
      a->readyForNext = true;
    }
    if (a->timerChange) {
      a->timerChange = false;
      // A new timer call replaces the old one, and a time of zero only cancels.
      KeCancelTimer(&a->hwTimer);
      a->armedRoutine = a->timerRoutine;
      if (a->timerRoutine && a->timerMicroseconds) {
        LARGE_INTEGER due;
        // A negative due time is relative. Microseconds become units of 100 nanoseconds, so 500
        // gives -5000.
        due.QuadPart = -(LONGLONG)a->timerMicroseconds * 10;
        KeSetTimer(&a->hwTimer, due, &a->hwTimerDpc);
      }
    }
    if (!StartNextLocked(a)) break;
  }
  // Time-outs are watched while requests are with the miniport.
  bool watch = std::any_of(a->active.begin(), a->active.end(), [](Request* r) { return !r->reset; });
  // The tick fires once for each arming. TickDpc clears the flag, and releasing its lock comes
  // back through here, which arms it again as long as a request still needs watching.
  if (watch && !a->tickArmed) {
    a->tickArmed = true;
    LARGE_INTEGER due;
    due.QuadPart = -kSecond;
    KeSetTimer(&a->tick, due, &a->tickDpc);
  }
}

// Hands the next request to the miniport if the miniport asked for one.
bool StartNextLocked(Adapter* a) {
  // Nothing starts before HwInitialize has succeeded or after removal has begun; the requests stay
  // queued.
  if (!a->readyForNext || a->gone || !a->started) return false;
  for (auto it = a->queue.begin(); it != a->queue.end(); ++it) {
    Request* r = *it;
    LogicalUnit* u = FindUnitLocked(a, r->srb->PathId, r->srb->TargetId, r->srb->Lun);
    bool abort = r->kind == Request::Kind::Abort;
    // Passes over a unit that already has a request with the miniport, so one slow unit does not
    // hold up the others. An abort goes through regardless, since the request it is meant to end
    // is what keeps the unit busy.
    if (u && u->busy && !abort && !a->driver->hw.MultipleRequestPerLu) continue;
    a->queue.erase(it);
    if (u && !abort) u->busy = true;
    ULONG timeout = r->srb->TimeOutValue ? r->srb->TimeOutValue : g_settings.defaultTimeOutSeconds;
    // A time-out of zero takes the default. With 4 seconds the deadline lies 40,000,000 units
    // ahead. The clock starts at the hand-over, not when the request was queued.
    r->deadline = Now() + (LONGLONG)timeout * kSecond;
    // On the active list before the call, because the miniport may complete the SRB inside
    // HwStartIo and ScsiPortNotification looks for it there.
    a->active.push_back(r);
    if (!a->readyForNext)
      ntos::ReportFinding(finding::kStartIoBeforeNextRequest, Describe(r->srb) + " started before NextRequest");
    a->readyForNext = false;
    a->inCallback = true;
    a->driver->hw.HwStartIo(a->hwExt, r->srb);
    a->inCallback = false;
    // Erasing from the queue made the iterator invalid, so the search ends here and ProcessLocked
    // calls again.
    return true;
  }
  return false;
}

// The port lock, taken from any level; what completed is finished after it is released.
class PortLock {
 public:
  // Raises to DISPATCH_LEVEL first, so the thread cannot be preempted by a DPC that wants the same
  // lock. Code inside the scope must not wait or touch pageable memory.
  explicit PortLock(Adapter* a) : a_(a) {
    KeRaiseIrql(DISPATCH_LEVEL, &old_);
    KeAcquireSpinLockAtDpcLevel(&a_->lock);
  }
  ~PortLock() {
    if (!released_) Release();
  }
  // Releasing is what drives the port: pending notifications are applied and queued requests
  // started under the lock, then it is dropped and the finished requests are completed, still at
  // DISPATCH_LEVEL. Code that must act outside the lock calls this early, and the destructor then
  // does nothing.
  void Release() {
    ProcessLocked(a_, &finished_);
    KeReleaseSpinLockFromDpcLevel(&a_->lock);
    released_ = true;
    for (Request* r : finished_.requests) FinishRequest(r);
    finished_.requests.clear();
    KeLowerIrql(old_);
  }
  // Calls into the miniport as a port callback.
  template <typename F>
  auto Callback(F f) {
    // Marks the span in which the miniport may call ScsiPortNotification without the lock being
    // taken again. The function must return a value, so callers with none return 0.
    a_->inCallback = true;
    auto result = f();
    a_->inCallback = false;
    return result;
  }

 private:
  Adapter* a_;
  KIRQL old_;
  bool released_ = false;
  Finished finished_;
};

void QueueRequest(Adapter* a, Request* r) {
  // The destructor of this lock may hand the request to the miniport and even finish it, so the
  // caller must not assume it is still pending on return.
  PortLock lock(a);
  a->queue.push_back(r);
}

// ---- timers -----------------------------------------------------------------------------

VOID HwTimerDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* a = static_cast<Adapter*>(ctx);
  PortLock lock(a);
  PHW_TIMER routine = a->armedRoutine;
  // Cleared before the call, because the timer fires once. A routine that wants to run again makes
  // a new RequestTimerCall, which takes effect when this lock is released.
  a->armedRoutine = nullptr;
  if (routine && !a->gone) lock.Callback([&] {
      routine(a->hwExt);
      return 0;
    });
}

void LogLocked(Adapter* a, const void* srb, UCHAR path, UCHAR target, UCHAR lun, ULONG code, ULONG unique) {
  // Called with the port lock held; this sets the order port lock first, then g_mu.
  std::lock_guard<std::mutex> g(g_mu);
  g_log.push_back({a->portNumber, srb, path, target, lun, code, unique});
}

// Once a second while requests are with the miniport: a request past its time-out is
// aborted; one the abort did not end gets a bus reset.
VOID TickDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* a = static_cast<Adapter*>(ctx);
  PortLock lock(a);
  // The timer has fired, so the release of this lock has to arm it again.
  a->tickArmed = false;
  if (a->gone) return;
  LONGLONG now = Now();
  std::vector<UCHAR> resetPaths;
  for (Request* r : std::vector<Request*>(a->active)) {
    if (r->kind == Request::Kind::Abort || r->reset) continue;
    // First stage: at the deadline the request is logged and an abort is tried. With a 4-second
    // time-out and an abort wait of n seconds, the bus reset follows no sooner than 4 + n seconds
    // after the start.
    if (!r->abortedAt && now >= r->deadline) {
      r->abortedAt = now;
      LogLocked(a, r->srb, r->srb->PathId, r->srb->TargetId, r->srb->Lun, SP_REQUEST_TIMEOUT, 0);
      // An abort travels as an ordinary request, so it is made only if the miniport can take one
      // now. If not, abortedAt is set all the same and the bus reset follows after the wait.
      if (a->readyForNext) {
        auto* ab = new Request();
        ab->kind = Request::Kind::Abort;
        ab->srb = &ab->ownSrb;
        ab->srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        ab->srb->Function = SRB_FUNCTION_ABORT_COMMAND;
        ab->srb->PathId = r->srb->PathId;
        ab->srb->TargetId = r->srb->TargetId;
        ab->srb->Lun = r->srb->Lun;
        // Names the SRB to be aborted. The address fields above match it, so the miniport can find
        // the unit.
        ab->srb->NextSrb = r->srb;
        ab->srb->TimeOutValue = g_settings.abortWaitSeconds;
        ab->reset = true;  // an abort is not aborted in turn
        // At the front, so that waiting requests do not take the miniport's free slot first.
        a->queue.push_front(ab);
      }
    } else if (r->abortedAt && now >= r->abortedAt + (LONGLONG)g_settings.abortWaitSeconds * kSecond) {
      r->reset = true;
      // Several stuck requests on one path cause a single reset of that path.
      if (std::find(resetPaths.begin(), resetPaths.end(), r->srb->PathId) == resetPaths.end())
        resetPaths.push_back(r->srb->PathId);
    }
  }
  for (UCHAR path : resetPaths) {
    // A reset concerns everything on the path, so requests not yet overdue are marked as well and
    // do not cause a second reset.
    for (Request* r : a->active)
      if (r->srb->PathId == path) r->reset = true;
    lock.Callback([&] { return a->driver->hw.HwResetBus(a->hwExt, path); });
  }
}

// ---- the bus scan --------------------------------------------------------------------------

// Sends the SRB of a request the port builds itself and waits for it (PASSIVE_LEVEL).
// Answers false when it did not end within its time-out and the reset after it; the
// request is then left to the miniport and freed when it completes or at removal.
bool SendInternal(Adapter* a, Request* r) {
  // Queues the request and blocks until FinishRequest signals it, so it must not be called under a
  // port lock. After a true result the SRB status tells how the command ended.
  r->kind = Request::Kind::Internal;
  KeInitializeEvent(&r->done, NotificationEvent, FALSE);
  QueueRequest(a, r);
  LARGE_INTEGER limit;
  // Covers the time-out, the abort wait and three more seconds for the reset to act: for the
  // 4-second INQUIRY that is 7 seconds plus the abort wait. Negative means relative to now.
  limit.QuadPart = -(LONGLONG)(r->srb->TimeOutValue + g_settings.abortWaitSeconds + 3) * kSecond;
  if (KeWaitForSingleObject(&r->done, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS) return true;
  PortLock lock(a);
  if (r->completed) return true;
  r->abandoned = true;
  auto it = std::find(a->queue.begin(), a->queue.end(), r);
  if (it != a->queue.end()) {
    a->queue.erase(it);
    r->abandoned = false;  // never reached the miniport: the caller frees it
  }
  return false;
}

// Drops trailing blanks and zero bytes only; blanks inside the text stay. IdentityField goes
// further and replaces characters an id may not hold.
std::string Trim(const UCHAR* b, size_t n) {
  std::string s(reinterpret_cast<const char*>(b), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

const char* DeviceTypeName(UCHAR type) {
  switch (type) {
    case DIRECT_ACCESS_DEVICE: return "Disk";
    case SEQUENTIAL_ACCESS_DEVICE: return "Sequential";
    case READ_ONLY_DIRECT_ACCESS_DEVICE: return "CdRom";
    case OPTICAL_DEVICE: return "Optical";
    default: return "Other";
  }
}

// Forms the ids that UnitPnp reports. On NT, vendor "VEND", product "Disk 1" and revision "1.0"
// give "SCSI\Disk&Ven_VEND&Prod_Disk_1&Rev_1.0". Needs the INQUIRY data and the adapter's
// instancePath to be filled in.
void NameUnit(Adapter* a, LogicalUnit* u) {
  std::string ven = IdentityField(u->inquiry.VendorId, 8), prod = IdentityField(u->inquiry.ProductId, 16),
              rev = IdentityField(u->inquiry.ProductRevisionLevel, 4);
  bool nt = IsNtFamily(Machine::Current()->Settings().os);
  char inst[64];
  if (nt) {
    u->deviceId = std::string("SCSI\\") + DeviceTypeName(u->inquiry.DeviceType) + "&Ven_" + ven + "&Prod_" + prod +
                  "&Rev_" + rev;
    // As Windows names the units of an adapter: a prefix formed from the adapter's own
    // instance (so the same adapter's units keep their names from one arrival to the next),
    // then the bus and address.
    snprintf(inst, sizeof inst, "5&%x&0&%u%u%u", NameHash(a->instancePath), u->path, u->target, u->lun);
  } else {
    // Windows 9x: the identity fields at full width, every blank an underscore.
    std::string raw;
    // Vendor and product keep their full width, so "VEND" in its 8-byte field becomes "VEND____".
    // The revision is trimmed before it comes here and adds no underscores for its padding.
    auto pad = [&](const UCHAR* b, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        char c = (char)b[i];
        raw += (c == ' ' || c == 0 || (unsigned char)c < 0x20 || c == ',' || c == '\\') ? '_' : c;
      }
    };
    pad(u->inquiry.VendorId, 8);
    pad(u->inquiry.ProductId, 16);
    std::string r = Trim(u->inquiry.ProductRevisionLevel, 4);
    pad(reinterpret_cast<const UCHAR*>(r.data()), r.size());
    u->deviceId = "SCSI\\" + raw;
    snprintf(inst, sizeof inst, "%X&BUS%u&TARGET%u&LUN%u", NameHash(a->instancePath), u->path, u->target, u->lun);
  }
  u->instanceId = inst;
}

NTSTATUS CreateUnitPdo(Adapter* a, LogicalUnit* u);

// Probes each address with an INQUIRY and waits for the answer, so it runs at PASSIVE_LEVEL and
// after the adapter is marked started. Limits the miniport left at zero fall back to defaults.
void ScanBus(Adapter* a) {
  UCHAR buses = a->config.NumberOfBuses ? a->config.NumberOfBuses : 1;
  UCHAR targets = a->config.MaximumNumberOfTargets ? a->config.MaximumNumberOfTargets : SCSI_MAXIMUM_TARGETS;
  UCHAR luns = a->config.MaximumNumberOfLogicalUnits ? a->config.MaximumNumberOfLogicalUnits : SCSI_MAXIMUM_LOGICAL_UNITS;
  for (UCHAR path = 0; path < buses && path < SCSI_MAXIMUM_BUSES; ++path)
    for (UCHAR target = 0; target < targets; ++target) {
      // The adapter's own id on this bus; no device can answer there.
      if (target == a->config.InitiatorBusId[path]) continue;
      for (UCHAR lun = 0; lun < luns; ++lun) {
        auto* u = new LogicalUnit();
        u->adapter = a;
        u->path = path;
        u->target = target;
        u->lun = lun;
        // The miniport's storage for this unit, which it gets through ScsiPortGetLogicalUnit. It
        // is zeroed before the first request can reach it.
        if (a->driver->hw.SpecificLuExtensionSize) {
          u->hwExt = ExAllocatePoolWithTag(NonPagedPool, a->driver->hw.SpecificLuExtensionSize, kPortTag);
          if (!u->hwExt) {
            delete u;
            return;
          }
          memset(u->hwExt, 0, a->driver->hw.SpecificLuExtensionSize);
        }
        {
          PortLock lock(a);
          // Listed before the INQUIRY goes out, since the miniport may ask for the unit's
          // extension while handling it and the port tracks busy units by this list.
          a->units.push_back(u);
        }
        auto* r = new Request();
        auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, INQUIRYDATABUFFERSIZE, kPortTag));
        // The request owns both buffers from here on, so they last as long as the SRB that points
        // to them, even if the wait is given up.
        if (data) r->pool.push_back(data);
        auto* sense = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, SENSE_BUFFER_SIZE, kPortTag));
        if (sense) r->pool.push_back(sense);
        bool present = false, keep = false;
        if (data && sense) {
          memset(data, 0, INQUIRYDATABUFFERSIZE);
          memset(sense, 0, SENSE_BUFFER_SIZE);
          PSCSI_REQUEST_BLOCK srb = r->srb = &r->ownSrb;
          srb->Length = sizeof(SCSI_REQUEST_BLOCK);
          srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
          srb->PathId = path;
          srb->TargetId = target;
          srb->Lun = lun;
          srb->CdbLength = 6;
          srb->Cdb[0] = SCSIOP_INQUIRY;
          // Older SCSI devices take the unit number from the top three bits of this byte: lun 2
          // gives 0x40.
          srb->Cdb[1] = (UCHAR)(lun << 5);
          srb->Cdb[4] = INQUIRYDATABUFFERSIZE;
          srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
          srb->DataBuffer = data;
          srb->DataTransferLength = INQUIRYDATABUFFERSIZE;
          srb->SenseInfoBuffer = sense;
          srb->SenseInfoBufferLength = SENSE_BUFFER_SIZE;
          srb->TimeOutValue = 4;
          if (SendInternal(a, r)) {
            UCHAR s = SRB_STATUS(srb->SrbStatus);
            // The first byte holds the qualifier in its top three bits and the device type in the
            // low five. 0x00 is a connected disk; 0x7F is qualifier 3 with type 0x1F, no unit
            // there.
            present = (s == SRB_STATUS_SUCCESS || s == SRB_STATUS_DATA_OVERRUN) &&
                      (data[0] >> 5) == DEVICE_QUALIFIER_ACTIVE && (data[0] & 0x1F) != LOGICAL_UNIT_NOT_PRESENT_DEVICE;
            if (present) memcpy(&u->inquiry, data, INQUIRYDATABUFFERSIZE);
          } else {
            keep = r->abandoned;
          }
        }
        // An abandoned request is still with the miniport, which will write to its SRB; completion
        // or DrainAdapter frees it.
        if (!keep) delete r;
        if (present) {
          u->exposed = true;
          NameUnit(a, u);
        } else {
          // Nothing usable answered, so the unit leaves the list again, under the lock, before its
          // memory goes. A missing unit above 0 does not end the target's scan, because unit
          // numbers may have gaps.
          PortLock lock(a);
          a->units.erase(std::find(a->units.begin(), a->units.end(), u));
          lock.Release();
          if (u->hwExt) ExFreePool(u->hwExt);
          delete u;
          if (lun == 0) break;  // no unit 0: the target is absent
        }
      }
    }
}

// ---- the logical units' device objects ------------------------------------------------------

PWCHAR MultiSz(const std::vector<std::string>& items) {
  // One for the final zero, then each string with its own: "ab" and "c" take 1 + 3 + 2 = 6
  // characters. A list of one also serves as a plain string, since its reader stops at the first
  // zero. Whoever receives the block frees it.
  size_t n = 1;
  for (auto& s : items) n += s.size() + 1;
  auto* w = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, n * sizeof(WCHAR), kPortTag));
  if (!w) return nullptr;
  size_t i = 0;
  for (auto& s : items) {
    for (char c : s) w[i++] = (WCHAR)(unsigned char)c;
    w[i++] = 0;
  }
  w[i] = 0;
  return w;
}

// Ordered from the most exact id to the most general, the order in which Plug and Play prefers
// driver matches. An empty revision is harmless, as taking its first character then gives an empty
// string.
std::vector<std::string> HardwareIds(LogicalUnit* u) {
  std::string type = DeviceTypeName(u->inquiry.DeviceType);
  std::string ven = IdentityField(u->inquiry.VendorId, 8), prod = IdentityField(u->inquiry.ProductId, 16),
              rev = IdentityField(u->inquiry.ProductRevisionLevel, 4);
  std::string generic = u->inquiry.DeviceType == DIRECT_ACCESS_DEVICE ? "GenDisk" : "GenOther";
  if (IsNtFamily(Machine::Current()->Settings().os)) {
    return {"SCSI\\" + type + ven + prod + rev, "SCSI\\" + type + ven + prod, "SCSI\\" + type + ven,
            "SCSI\\" + ven + prod + rev.substr(0, 1), ven + prod + rev.substr(0, 1), generic};
  }
  // Removes the five characters of "SCSI\" that NameUnit put in front.
  std::string raw = u->deviceId.substr(5);
  return {raw, u->deviceId, generic};
}

NTSTATUS UnitPnp(LogicalUnit* u, PDEVICE_OBJECT dev, PIRP irp) {
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    // The unit has no hardware state of its own to start or stop; the adapter does that work, so
    // these simply succeed.
    case IRP_MN_SURPRISE_REMOVAL: return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
      Adapter* a = u->adapter;
      bool deleteNow;
      {
        PortLock lock(a);
        u->pdoRemoved = true;
        // While the adapter is present and the unit still answers, the device object outlives its
        // removal, so that a later query for bus relations can report it again.
        deleteNow = a->gone || !u->exposed;
        if (deleteNow) u->pdo = nullptr;
      }
      CompleteIrp(irp, STATUS_SUCCESS);
      if (deleteNow) {
        u->magic = 0;
        IoDeleteDevice(dev);
      }
      return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: {
      std::vector<std::string> ids;
      switch (sp->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: ids = {u->deviceId}; break;
        case BusQueryInstanceID: ids = {u->instanceId}; break;
        case BusQueryHardwareIDs: ids = HardwareIds(u); break;
        case BusQueryCompatibleIDs:
          ids = {std::string("SCSI\\") + DeviceTypeName(u->inquiry.DeviceType), "SCSI\\RAW"};
          break;
        // A request that is not handled keeps the status and information it came with, as Plug and
        // Play requires. The other branches that decline do the same.
        default: return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      }
      PWCHAR w = MultiSz(ids);
      if (!w) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
      return CompleteIrp(irp, STATUS_SUCCESS, (ULONG_PTR)w);
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
      if (sp->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription)
        return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      std::string text = Trim(u->inquiry.VendorId, 8) + " " + Trim(u->inquiry.ProductId, 16) + " SCSI Disk Device";
      PWCHAR w = MultiSz({text});
      if (!w) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
      return CompleteIrp(irp, STATUS_SUCCESS, (ULONG_PTR)w);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      auto* caps = sp->Parameters.DeviceCapabilities.Capabilities;
      if (!caps) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
      caps->Removable = u->inquiry.RemovableMedia;
      caps->RawDeviceOK = 1;
      caps->SurpriseRemovalOK = 1;
      // Packs the position on the bus into one number: target 1, lun 2 gives 0x102.
      caps->Address = (ULONG)(u->target << 8 | u->lun);
      caps->UINumber = u->target;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps->DeviceState[s] = PowerDeviceD3;
      return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      if (sp->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPortTag));
      if (!rel) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
      rel->Count = 1;
      rel->Objects[0] = dev;
      // The receiver of the list drops one reference for each object in it, so one is taken here.
      ObReferenceObject(dev);
      return CompleteIrp(irp, STATUS_SUCCESS, (ULONG_PTR)rel);
    }
    default: return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// An SRB from the class driver (IRP_MJ_SCSI).
NTSTATUS UnitScsi(LogicalUnit* u, PIRP irp) {
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(sp->Parameters.Scsi.Srb);
  Adapter* a = u->adapter;
  if (!srb) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  // The unit's own address replaces whatever the class driver wrote, so a request cannot reach a
  // different unit than the one it was sent to.
  srb->PathId = u->path;
  srb->TargetId = u->target;
  srb->Lun = u->lun;
  srb->OriginalRequest = irp;
  srb->SrbStatus = SRB_STATUS_PENDING;
  switch (srb->Function) {
    case SRB_FUNCTION_CLAIM_DEVICE:
    case SRB_FUNCTION_RELEASE_DEVICE:
    case SRB_FUNCTION_ATTACH_DEVICE:
    case SRB_FUNCTION_RELEASE_QUEUE:
    case SRB_FUNCTION_FLUSH_QUEUE:
      // Claiming and queue control need nothing from the miniport, so they succeed at once without
      // being queued.
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      return CompleteIrp(irp, STATUS_SUCCESS);
    default: break;
  }
  auto* r = new Request();
  r->srb = srb;
  r->irp = irp;
  // Marked before queuing, because releasing the port lock may start and complete the request
  // before this function returns. From here on each path must return STATUS_PENDING, the refusal
  // below included.
  IoMarkIrpPending(irp);
  {
    PortLock lock(a);
    // Checked under the same lock as the push. DrainAdapter sets gone and empties the queue under
    // it too, so no request can slip in after the queue was drained.
    if (a->gone || !a->started || !u->exposed) {
      // The IRP must not be completed under the port lock, so the lock is dropped first.
      lock.Release();
      delete r;
      srb->SrbStatus = SRB_STATUS_NO_DEVICE;
      CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
      return STATUS_PENDING;
    }
    a->queue.push_back(r);
  }
  return STATUS_PENDING;
}

void CopyField(std::vector<UCHAR>& out, ULONG* offset, const std::string& s) {
  *offset = (ULONG)out.size();
  // The offset is taken before the text is added, so it points to the first character. The closing
  // zero makes each field a string of its own.
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

NTSTATUS UnitControl(LogicalUnit* u, PIRP irp) {
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  auto& p = sp->Parameters.DeviceIoControl;
  Adapter* a = u->adapter;
  switch (p.IoControlCode) {
    case IOCTL_SCSI_PASS_THROUGH: {
      auto* buf = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
      auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(buf);
      if (!buf || p.InputBufferLength < sizeof(SCSI_PASS_THROUGH)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
      // The SRB's command block holds 16 bytes, so longer commands are refused before the copy
      // below.
      if (spt->Length != sizeof(SCSI_PASS_THROUGH) || spt->CdbLength == 0 || spt->CdbLength > 16 || spt->DataIn > 2)
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
      ULONG bufLen = std::max(p.InputBufferLength, p.OutputBufferLength);
      // Adds in 64 bits so that the sum cannot wrap: offset 0xFFFFFFF0 with length 0x20 would come
      // to 0x10 in 32 bits and seem to fit.
      auto within = [&](ULONG off, ULONG len, ULONG limit) { return (ULONGLONG)off + len <= limit; };
      if (spt->DataTransferLength) {
        // Data read from the device must fit the output buffer; data sent to it must lie within
        // the input buffer.
        ULONG limit = spt->DataIn == SCSI_IOCTL_DATA_IN ? p.OutputBufferLength : p.InputBufferLength;
        // An offset inside the header would let the transfer overwrite the fields that
        // FinishRequest reads and fills in.
        if (spt->DataBufferOffset < sizeof(SCSI_PASS_THROUGH) || !within(spt->DataBufferOffset, spt->DataTransferLength, limit))
          return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
      }
      if (spt->SenseInfoLength &&
          (spt->SenseInfoOffset < sizeof(SCSI_PASS_THROUGH) || !within(spt->SenseInfoOffset, spt->SenseInfoLength, p.OutputBufferLength)))
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
      // The miniport may leave the limit at zero or uninitialized, and then no limit applies.
      if (a->config.MaximumTransferLength && a->config.MaximumTransferLength != SP_UNINITIALIZED_VALUE &&
          spt->DataTransferLength > a->config.MaximumTransferLength)
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
      (void)bufLen;
      auto* r = new Request();
      r->kind = Request::Kind::PassThrough;
      r->irp = irp;
      // Data and sense go straight into the IRP's system buffer, which stays valid until the IRP
      // completes. Nothing has to be copied back.
      r->ptBuffer = buf;
      r->ptOutLength = p.OutputBufferLength;
      r->srb = &r->ownSrb;
      PSCSI_REQUEST_BLOCK srb = r->srb;
      srb->Length = sizeof(SCSI_REQUEST_BLOCK);
      srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
      srb->PathId = u->path;
      srb->TargetId = u->target;
      srb->Lun = u->lun;
      srb->CdbLength = spt->CdbLength;
      memcpy(srb->Cdb, spt->Cdb, spt->CdbLength);
      srb->SenseInfoBufferLength = spt->SenseInfoLength;
      srb->SenseInfoBuffer = spt->SenseInfoLength ? buf + spt->SenseInfoOffset : nullptr;
      if (spt->SenseInfoLength) memset(srb->SenseInfoBuffer, 0, spt->SenseInfoLength);
      srb->DataTransferLength = spt->DataTransferLength;
      srb->DataBuffer = spt->DataTransferLength ? buf + spt->DataBufferOffset : nullptr;
      srb->SrbFlags = spt->DataTransferLength == 0              ? SRB_FLAGS_NO_DATA_TRANSFER
                      : spt->DataIn == SCSI_IOCTL_DATA_IN       ? SRB_FLAGS_DATA_IN
                      : spt->DataIn == SCSI_IOCTL_DATA_OUT      ? SRB_FLAGS_DATA_OUT
                                                                : SRB_FLAGS_UNSPECIFIED_DIRECTION;
      // Without a sense buffer the miniport has nowhere to put sense data, so it is told not to
      // fetch any.
      if (!spt->SenseInfoLength) srb->SrbFlags |= SRB_FLAGS_DISABLE_AUTOSENSE;
      srb->TimeOutValue = spt->TimeOutValue;
      srb->OriginalRequest = irp;
      // Pending before the request is queued, for the same reason as in UnitScsi.
      IoMarkIrpPending(irp);
      PortLock lock(a);
      if (a->gone || !a->started) {
        lock.Release();
        delete r;
        CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
        return STATUS_PENDING;
      }
      a->queue.push_back(r);
      return STATUS_PENDING;
    }
    case IOCTL_SCSI_GET_ADDRESS: {
      if (p.OutputBufferLength < sizeof(SCSI_ADDRESS)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
      auto* ad = static_cast<PSCSI_ADDRESS>(irp->AssociatedIrp.SystemBuffer);
      ad->Length = sizeof(SCSI_ADDRESS);
      ad->PortNumber = (UCHAR)a->portNumber;
      ad->PathId = u->path;
      ad->TargetId = u->target;
      ad->Lun = u->lun;
      return CompleteIrp(irp, STATUS_SUCCESS, sizeof(SCSI_ADDRESS));
    }
    case IOCTL_STORAGE_QUERY_PROPERTY: {
      if (p.InputBufferLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters))
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
      auto* q = static_cast<PSTORAGE_PROPERTY_QUERY>(irp->AssociatedIrp.SystemBuffer);
      if (q->PropertyId != StorageDeviceProperty) return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
      if (q->QueryType == PropertyExistsQuery) return CompleteIrp(irp, STATUS_SUCCESS);
      if (q->QueryType != PropertyStandardQuery) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
      // Starts as room for the fixed part, and the strings are appended behind it. If that part is
      // n bytes, vendor lies at n, product at n + 9 and revision at n + 26, for n + 31 bytes in
      // all.
      std::vector<UCHAR> out(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), 0);
      STORAGE_DEVICE_DESCRIPTOR d{};
      d.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
      d.DeviceType = u->inquiry.DeviceType;
      d.DeviceTypeModifier = u->inquiry.DeviceTypeModifier;
      d.RemovableMedia = u->inquiry.RemovableMedia;
      d.CommandQueueing = FALSE;
      d.BusType = a->driver->hw.AdapterInterfaceType == Internal && a->driver->service == "USBSTOR" ? BusTypeUsb : BusTypeScsi;
      // The identity strings follow the record, as the unit reported them.
      CopyField(out, &d.VendorIdOffset, std::string(reinterpret_cast<const char*>(u->inquiry.VendorId), 8));
      CopyField(out, &d.ProductIdOffset, std::string(reinterpret_cast<const char*>(u->inquiry.ProductId), 16));
      CopyField(out, &d.ProductRevisionOffset,
                std::string(reinterpret_cast<const char*>(u->inquiry.ProductRevisionLevel), 4));
      d.SerialNumberOffset = 0;
      d.RawPropertiesLength = 0;
      d.Size = (ULONG)out.size();
      // Copied last, because the calls above have only now filled in the offsets, and only up to
      // where the strings begin.
      memcpy(out.data(), &d, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
      // Eight bytes hold the version and the size. A caller can ask with just those, read the full
      // size and ask again with a larger buffer; a short buffer gets a cut copy and still
      // succeeds.
      if (p.OutputBufferLength < 8) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
      ULONG n = std::min<ULONG>(p.OutputBufferLength, (ULONG)out.size());
      memcpy(irp->AssociatedIrp.SystemBuffer, out.data(), n);
      return CompleteIrp(irp, STATUS_SUCCESS, n);
    }
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// ---- the adapter ------------------------------------------------------------------------------

void ReadArgument(Adapter* a) {
  // Tries the key for this adapter before the common one. For the driver's second adapter, ordinal
  // 1, that is "Device1" and then "Device"; the first with a DriverParameter wins.
  auto& reg = Machine::Current()->Registry();
  std::string base = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + a->driver->service + "\\Parameters\\";
  for (const std::string& key : {base + "Device" + std::to_string(a->ordinal), base + "Device"}) {
    if (auto v = reg.GetString(key, "DriverParameter")) {
      a->argument = *v;
      a->hasArgument = true;
      return;
    }
  }
}

void TakeResources(Adapter* a, PCM_RESOURCE_LIST list) {
  if (!list) return;
  // Reads only the first full descriptor, since a device on one bus has one. Ranges keep the order
  // in which they were granted.
  for (ULONG i = 0; i < list->Count && i < 1; ++i) {
    auto& pl = list->List[i].PartialResourceList;
    a->config.SystemIoBusNumber = list->List[i].BusNumber;
    for (ULONG j = 0; j < pl.Count; ++j) {
      auto& d = pl.PartialDescriptors[j];
      if (d.Type == CmResourceTypePort || d.Type == CmResourceTypeMemory) {
        ACCESS_RANGE r{};
        r.RangeStart = d.u.Generic.Start;
        r.RangeLength = d.u.Generic.Length;
        r.RangeInMemory = d.Type == CmResourceTypeMemory;
        a->ranges.push_back(r);
      } else if (d.Type == CmResourceTypeInterrupt) {
        a->config.BusInterruptLevel = d.u.Interrupt.Level;
        a->config.BusInterruptVector = d.u.Interrupt.Vector;
      }
    }
  }
}

// Fills in what the miniport sees before HwFindAdapter, which may change it. Runs after
// TakeResources, whose bus number, interrupt and ranges it leaves in place.
void DefaultConfig(Adapter* a) {
  auto& c = a->config;
  const auto& hw = a->driver->hw;
  c.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
  c.AdapterInterfaceType = hw.AdapterInterfaceType;
  c.InterruptMode = Latched;
  c.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
  c.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
  c.DmaChannel = SP_UNINITIALIZED_VALUE;
  c.DmaPort = SP_UNINITIALIZED_VALUE;
  c.NumberOfAccessRanges = hw.NumberOfAccessRanges;
  // Gives the miniport at least as many entries as it declared: two ranges granted and four
  // declared leave two zeroed ones at the end. The pointer is taken after this, because resizing
  // can move the array.
  a->ranges.resize(std::max<size_t>(a->ranges.size(), hw.NumberOfAccessRanges));
  c.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(a->ranges.empty() ? nullptr : a->ranges.data());
  c.NumberOfBuses = 1;
  for (auto& id : c.InitiatorBusId) id = (UCHAR)SP_UNINITIALIZED_VALUE;
  c.MapBuffers = hw.MapBuffers;
  c.NeedPhysicalAddresses = hw.NeedPhysicalAddresses;
  c.TaggedQueuing = hw.TaggedQueuing;
  c.AutoRequestSense = hw.AutoRequestSense;
  c.MultipleRequestPerLu = hw.MultipleRequestPerLu;
  c.ReceiveEvent = hw.ReceiveEvent;
  c.MaximumNumberOfTargets = SCSI_MAXIMUM_TARGETS;
  c.MaximumNumberOfLogicalUnits = SCSI_MAXIMUM_LOGICAL_UNITS;
  c.DeviceExtensionSize = hw.DeviceExtensionSize;
  c.SpecificLuExtensionSize = hw.SpecificLuExtensionSize;
  c.SrbExtensionSize = hw.SrbExtensionSize;
}

NTSTATUS StartAdapter(Adapter* a, PIRP irp) {
  // The drivers below must have started the device before the miniport may use it, so the request
  // goes down first and the rest happens on its way back.
  NTSTATUS st = ForwardAndWait(a->lower, irp);
  if (!NT_SUCCESS(st)) return st;
  if (a->started) return STATUS_SUCCESS;  // a restart after a stop: the adapter kept its state
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  a->ranges.clear();
  TakeResources(a, sp->Parameters.StartDevice.AllocatedResourcesTranslated ? sp->Parameters.StartDevice.AllocatedResourcesTranslated
                                                                         : sp->Parameters.StartDevice.AllocatedResources);
  DefaultConfig(a);
  ReadArgument(a);
  // Forms the hash in the units' instance ids, so it must be set before ScanBus names them.
  a->instancePath = QueryDeviceId(a->pdo, BusQueryDeviceID) + "\\" + QueryDeviceId(a->pdo, BusQueryInstanceID);
  const auto& hw = a->driver->hw;
  // Kept if an earlier start failed after this point. At least one byte is allocated, so a
  // miniport that asks for none still has an address to be known by.
  if (!a->hwExt) {
    size_t size = std::max<ULONG>(hw.DeviceExtensionSize, 1);
    a->hwExt = ExAllocatePoolWithTag(NonPagedPool, size, kPortTag);
    if (!a->hwExt) return STATUS_INSUFFICIENT_RESOURCES;
    memset(a->hwExt, 0, size);
    std::lock_guard<std::mutex> g(g_mu);
    // Registered before the first miniport call, because the miniport identifies itself by this
    // address as soon as it calls back.
    g_byExt[a->hwExt] = a;
  }
  // A writable, terminated copy that lasts until this function returns.
  std::vector<char> arg(a->argument.begin(), a->argument.end());
  arg.push_back(0);
  BOOLEAN again = FALSE;
  a->inCallback = true;  // the miniport may log errors from its adapter search
  ULONG found = hw.HwFindAdapter(a->hwExt, a->driver->context, a->lower, a->hasArgument ? arg.data() : nullptr,
                                 &a->config, &again);
  a->inCallback = false;
  if (found != SP_RETURN_FOUND) return found == SP_RETURN_NOT_FOUND ? STATUS_NO_SUCH_DEVICE : STATUS_UNSUCCESSFUL;
  // 7 is the customary id of a SCSI host adapter, used when the miniport named none.
  if (a->config.InitiatorBusId[0] == (UCHAR)SP_UNINITIALIZED_VALUE) a->config.InitiatorBusId[0] = 7;
  {
    PortLock lock(a);
    BOOLEAN ok = lock.Callback([&] { return hw.HwInitialize(a->hwExt); });
    if (!ok) {
      // Leaving the scope still applies pending notifications, so a timer requested by the failed
      // initialisation is withdrawn first.
      a->timerChange = false;
      a->timerRoutine = nullptr;
      return STATUS_ADAPTER_HARDWARE_ERROR;
    }
    // Opens the gate in StartNextLocked, without which the scan's requests would stay queued.
    a->started = true;
  }
  // Outside the lock, because the scan waits for its requests.
  ScanBus(a);
  for (auto* u : a->units)
    if (u->exposed && !u->pdo) CreateUnitPdo(a, u);
  // Makes Plug and Play ask for the bus relations, which AdapterRelations answers with the device
  // objects just created.
  IoInvalidateDeviceRelations(a->pdo, BusRelations);
  return STATUS_SUCCESS;
}

// Ends every request the port still holds: queued ones fail quietly; one the miniport was
// given and never completed is a fault of the miniport.
void DrainAdapter(Adapter* a) {
  std::vector<Request*> queued, owned;
  {
    PortLock lock(a);
    // Set under the lock in which both lists are emptied, so nothing new is queued or started
    // afterwards.
    a->gone = true;
    queued.assign(a->queue.begin(), a->queue.end());
    a->queue.clear();
    owned = std::move(a->active);
    a->active.clear();
    a->timerRoutine = nullptr;
    a->armedRoutine = nullptr;
  }
  KeCancelTimer(&a->hwTimer);
  KeCancelTimer(&a->tick);
  // A cancelled timer's DPC may already be queued or running on another processor. Waiting for it
  // here keeps it from touching the adapter after it is freed.
  KeFlushQueuedDpcs();
  for (Request* r : owned)
    if (r->kind != Request::Kind::Abort)
      ntos::ReportFinding(finding::kSrbNeverCompleted, Describe(r->srb) + " was never completed by the miniport");
  for (auto* list : {&queued, &owned})
    for (Request* r : *list) {
      // A thread in SendInternal still waits for this one. It is woken with a failure status and
      // its caller frees the request.
      if (r->kind == Request::Kind::Internal && !r->abandoned) {
        r->srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        r->completed = true;
        KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
        continue;
      }
      if (r->kind == Request::Kind::Internal || r->kind == Request::Kind::Abort) {
        delete r;
        continue;
      }
      // Written before the IRP is completed, because the class driver owns this SRB and may free
      // it on completion.
      r->srb->SrbStatus = SRB_STATUS_NO_DEVICE;
      CompleteIrp(r->irp, STATUS_NO_SUCH_DEVICE);
      delete r;
    }
}

void FreeAdapter(Adapter* a) {
  for (auto* u : a->units) {
    // Plug and Play is finished with this object and it was kept only because the unit was still
    // present; now it goes with the adapter.
    if (u->pdo && u->pdoRemoved) {
      u->magic = 0;
      IoDeleteDevice(u->pdo);
    } else if (u->pdo) {
      // Plug and Play still holds the unit's device: it goes with its own removal.
      u->exposed = false;
      continue;
    }
    if (u->hwExt) ExFreePool(u->hwExt);
    delete u;
  }
  a->units.clear();
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Both tables forget the adapter before its memory is freed, so a lookup by extension finds
    // nothing rather than a dead record.
    g_byExt.erase(a->hwExt);
    g_adapters.erase(std::remove(g_adapters.begin(), g_adapters.end(), a), g_adapters.end());
  }
  if (a->hwExt) ExFreePool(a->hwExt);
  a->hwExt = nullptr;
}

NTSTATUS AdapterRelations(Adapter* a, PIRP irp) {
  std::vector<PDEVICE_OBJECT> kids;
  {
    PortLock lock(a);
    // A departing adapter reports an empty list, which tells Plug and Play that its units have
    // left.
    if (!a->gone)
      for (auto* u : a->units)
        if (u->exposed && u->pdo) kids.push_back(u->pdo);
  }
  // The structure already has room for one object, so three units need space for two more and none
  // needs no extra.
  size_t size = sizeof(DEVICE_RELATIONS) + (kids.empty() ? 0 : kids.size() - 1) * sizeof(PDEVICE_OBJECT);
  auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kPortTag));
  if (!rel) return STATUS_INSUFFICIENT_RESOURCES;
  rel->Count = (ULONG)kids.size();
  for (size_t i = 0; i < kids.size(); ++i) {
    ObReferenceObject(kids[i]);
    rel->Objects[i] = kids[i];
  }
  // The new list takes the place of any earlier one, whose references are dropped before its block
  // is freed.
  if (auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information)) {
    for (ULONG i = 0; i < old->Count; ++i) ObDereferenceObject(old->Objects[i]);
    ExFreePool(old);
  }
  irp->IoStatus.Information = (ULONG_PTR)rel;
  return STATUS_SUCCESS;
}

NTSTATUS AdapterPnp(Adapter* a, PDEVICE_OBJECT dev, PIRP irp) {
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // StartAdapter has already sent the request down and waited for it, so it is completed here
      // and not passed on again.
      NTSTATUS st = StartAdapter(a, irp);
      return CompleteIrp(irp, st, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      // The list goes into the request, which then continues down the stack like the other
      // successful ones.
      if (sp->Parameters.QueryDeviceRelations.Type == BusRelations) {
        NTSTATUS st = AdapterRelations(a, irp);
        if (!NT_SUCCESS(st)) return CompleteIrp(irp, st);
        irp->IoStatus.Status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_SURPRISE_REMOVAL: {
      // The lock belongs to this block, so leaving the block releases it before the request is
      // passed down.
      PortLock lock(a);
      a->gone = true;
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_REMOVE_DEVICE: {
      {
        PortLock lock(a);
        // Refuses new requests before the removal functions run, so they meet no fresh traffic.
        a->gone = true;
      }
      // Runs while the miniport's extension and the lower device are still valid, before its
      // unfinished requests are taken away.
      for (auto& fn : a->atRemoval) fn();
      a->atRemoval.clear();
      DrainAdapter(a);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      // The request is passed down while still attached. Afterwards the order matters: units and
      // extension go first, then the attachment, then the adapter record, and last the device
      // object whose extension holds that record.
      NTSTATUS st = IoCallDriver(a->lower, irp);
      FreeAdapter(a);
      IoDetachDevice(a->lower);
      a->magic = 0;
      a->~Adapter();
      IoDeleteDevice(dev);
      return st;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; break;
    default: break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(a->lower, irp);
}

// ---- dispatch --------------------------------------------------------------------------------

NTSTATUS PortDispatch(PDEVICE_OBJECT dev, PIRP irp) {
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  // The tag is the first word of the extension and the record's address follows at offset 8, as
  // ExtHeader lays them out.
  uint32_t magic = *static_cast<uint32_t*>(dev->DeviceExtension);
  if (magic == kLuMagic) {
    auto* u = *reinterpret_cast<LogicalUnit**>(static_cast<char*>(dev->DeviceExtension) + sizeof(uint64_t));
    switch (sp->MajorFunction) {
      case IRP_MJ_PNP: return UnitPnp(u, dev, irp);
      case IRP_MJ_POWER: {
        if (sp->MinorFunction == IRP_MN_SET_POWER && sp->Parameters.Power.Type == DevicePowerState)
          PoSetPowerState(dev, DevicePowerState, sp->Parameters.Power.State);
        NTSTATUS st = (sp->MinorFunction == IRP_MN_SET_POWER || sp->MinorFunction == IRP_MN_QUERY_POWER)
                          ? STATUS_SUCCESS
                          : irp->IoStatus.Status;
        // Must be called before the power request is completed or passed on, so that the power
        // manager can send the next one.
        PoStartNextPowerIrp(irp);
        return CompleteIrp(irp, st, irp->IoStatus.Information);
      }
      case IRP_MJ_SCSI: return UnitScsi(u, irp);
      case IRP_MJ_DEVICE_CONTROL: return UnitControl(u, irp);
      case IRP_MJ_CREATE:
      case IRP_MJ_CLOSE:
      case IRP_MJ_CLEANUP: return CompleteIrp(irp, STATUS_SUCCESS);
      default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
  }
  auto* a = *reinterpret_cast<Adapter**>(static_cast<char*>(dev->DeviceExtension) + sizeof(uint64_t));
  switch (sp->MajorFunction) {
    case IRP_MJ_PNP: return AdapterPnp(a, dev, irp);
    case IRP_MJ_POWER:
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      // Power requests go down with PoCallDriver rather than IoCallDriver, as this driver model
      // requires.
      return PoCallDriver(a->lower, irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP: return CompleteIrp(irp, STATUS_SUCCESS);
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// The device extensions hold a tag word and then the record's address.
struct ExtHeader {
  uint32_t magic;
  // Keeps the address at offset 8 on 32-bit and 64-bit builds alike, where PortDispatch reads it.
  uint32_t pad;
  void* record;
};

// Makes the object through which the class driver reaches one unit. The header is filled in before
// the initialising flag is cleared, since requests may arrive from then on.
NTSTATUS CreateUnitPdo(Adapter* a, LogicalUnit* u) {
  PDEVICE_OBJECT pdo;
  NTSTATUS st = IoCreateDevice(a->fdo->DriverObject, sizeof(ExtHeader), nullptr, FILE_DEVICE_MASS_STORAGE,
                               FILE_DEVICE_SECURE_OPEN | (u->inquiry.RemovableMedia ? FILE_REMOVABLE_MEDIA : 0), FALSE, &pdo);
  if (!NT_SUCCESS(st)) return st;
  auto* h = static_cast<ExtHeader*>(pdo->DeviceExtension);
  h->magic = kLuMagic;
  h->record = u;
  pdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  // The unit's object is the bottom of its own stack; requests end here and are not passed to the
  // adapter's stack.
  pdo->StackSize = 1;
  u->pdo = pdo;
  return STATUS_SUCCESS;
}

NTSTATUS PortAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PortDriver* pd;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_drivers.find(driver);
    if (it == g_drivers.end()) return STATUS_NO_SUCH_DEVICE;
    pd = it->second.get();
  }
  int number;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Counts across all miniports and is not reused, so each adapter's device name is distinct.
    number = g_nextPort++;
  }
  char name[48];
  snprintf(name, sizeof name, "\\Device\\ScsiPort%d", number);
  // Widens the name for the Unicode string, which only points to it, so this must live until the
  // device is created.
  std::u16string wname(name, name + strlen(name));
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, (PCWSTR)wname.c_str());
  PDEVICE_OBJECT fdo;
  NTSTATUS st = IoCreateDevice(driver, sizeof(ExtHeader) + sizeof(Adapter), &us, FILE_DEVICE_CONTROLLER,
                               FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  auto* h = static_cast<ExtHeader*>(fdo->DeviceExtension);
  // The extension is raw memory, so the record is constructed in place, behind the header. Its
  // size was included in the request above.
  auto* a = new (reinterpret_cast<char*>(h) + sizeof(ExtHeader)) Adapter();
  h->magic = kAdapterMagic;
  h->record = a;
  a->driver = pd;
  a->portNumber = number;
  // Numbers the adapters of one driver in order of arrival, apart from the port number, which
  // covers all drivers.
  a->ordinal = pd->adapters++;
  a->fdo = fdo;
  a->pdo = pdo;
  KeInitializeSpinLock(&a->lock);
  KeInitializeTimer(&a->hwTimer);
  KeInitializeDpc(&a->hwTimerDpc, HwTimerDpc, a);
  KeInitializeTimer(&a->tick);
  KeInitializeDpc(&a->tickDpc, TickDpc, a);
  a->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!a->lower) {
    // Undoes the placement construction before the memory goes with the device object.
    a->~Adapter();
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_adapters.push_back(a);
  }
  return STATUS_SUCCESS;
}

// Frees the record the driver's adapters point to, so the last of them must have been removed by
// then.
void PortUnload(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_drivers.find(driver);
  if (it == g_drivers.end()) return;
  g_drivers.erase(it);
}

// Checks a call that only a port callback may make.
bool InCallback(Adapter* a, const char* what) {
  if (a->inCallback) return true;
  ntos::ReportFinding(finding::kCallOutsideCallback, std::string(what) + " outside a port callback");
  return false;
}

}  // namespace

// Makes an INQUIRY field fit for a Plug and Play id: padding is cut from the end, then blanks,
// commas, slashes and unprintable bytes become underscores. "Disk 1" followed by blanks gives
// "Disk_1".
std::string IdentityField(const UCHAR* bytes, size_t length) {
  std::string s(reinterpret_cast<const char*>(bytes), length);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  for (char& c : s)
    if (c == ' ' || (unsigned char)c < 0x20 || (unsigned char)c > 0x7E || c == ',' || c == '\\' || c == '/') c = '_';
  return s;
}

std::vector<PortLogEntry> PortErrorLog() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_log;
}

void ClearPortErrorLog() {
  std::lock_guard<std::mutex> g(g_mu);
  g_log.clear();
}

void SetPortSettings(const PortSettings& s) { g_settings = s; }

std::vector<LogicalUnitInfo> LogicalUnits() {
  std::vector<Adapter*> adapters;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Works on a copy so that g_mu is free before the port locks are taken, in keeping with the
    // lock order.
    adapters = g_adapters;
  }
  std::vector<LogicalUnitInfo> out;
  for (Adapter* a : adapters) {
    PortLock lock(a);
    for (auto* u : a->units)
      if (u->exposed) {
        LogicalUnitInfo info{a->portNumber, u->path, u->target, u->lun, {}, u->pdo};
        memcpy(info.inquiry, &u->inquiry, sizeof info.inquiry);
        out.push_back(info);
      }
  }
  return out;
}

// Lets code outside the miniport's routines act as one, for example to complete an SRB. The
// function runs at DISPATCH_LEVEL under the port lock, so it must not wait or call this again for
// the same adapter. What it reports takes effect before this returns.
bool RunAsPortCallback(PVOID hwExtension, const std::function<void()>& fn) {
  Adapter* a = AdapterOf(hwExtension);
  if (!a) return false;
  PortLock lock(a);
  lock.Callback([&] {
    fn();
    return 0;
  });
  return true;
}

// Functions run in the order they were added, from the adapter's removal. An unknown extension
// adds nothing.
void AtAdapterRemoval(PVOID hwExtension, std::function<void()> fn) {
  if (Adapter* a = AdapterOf(hwExtension)) a->atRemoval.push_back(std::move(fn));
}

PDEVICE_OBJECT AdapterLowerDevice(PVOID hwExtension) {
  Adapter* a = AdapterOf(hwExtension);
  return a ? a->lower : nullptr;
}

}  // namespace avplat::storage

using namespace avplat;
using namespace avplat::storage;

extern "C" {

ULONG ScsiPortInitialize(PVOID Argument1, PVOID Argument2, struct _HW_INITIALIZATION_DATA* hw, PVOID HwContext) {
  auto* driver = static_cast<PDRIVER_OBJECT>(Argument1);
  auto* path = static_cast<PUNICODE_STRING>(Argument2);
  if (!driver || !hw) return (ULONG)STATUS_INVALID_PARAMETER;
  // Miniports of the earlier layout end before HwAdapterControl; anything shorter, or
  // longer than the record, is from a port interface this port does not speak.
  if (hw->HwInitializationDataSize < offsetof(HW_INITIALIZATION_DATA, HwAdapterControl) ||
      hw->HwInitializationDataSize > sizeof(HW_INITIALIZATION_DATA)) {
    ntos::ReportFinding(finding::kBadHwInitData, "HwInitializationDataSize " + std::to_string(hw->HwInitializationDataSize));
    return (ULONG)STATUS_REVISION_MISMATCH;
  }
  if (!hw->HwInitialize || !hw->HwStartIo || !hw->HwFindAdapter || !hw->HwResetBus) {
    ntos::ReportFinding(finding::kBadHwInitData, "a required miniport routine is missing");
    return (ULONG)STATUS_REVISION_MISMATCH;
  }
  std::lock_guard<std::mutex> g(g_mu);
  if (g_drivers.count(driver)) return (ULONG)STATUS_SUCCESS;  // one more interface type: the first one serves
  auto owned = std::make_unique<PortDriver>();
  PortDriver* pd = owned.get();
  // A shorter record of the earlier layout leaves the rest of the copy zero, so HwAdapterControl
  // reads as absent.
  memcpy(&pd->hw, hw, hw->HwInitializationDataSize);
  pd->context = HwContext;
  if (path && path->Buffer) {
    std::string p;
    // Length counts bytes, so half of it is the number of characters.
    for (USHORT i = 0; i < path->Length / 2; ++i) p += (char)path->Buffer[i];
    size_t slash = p.find_last_of('\\');
    // The last part of the registry path is the service name: a path ending in "\Services\mini"
    // gives "mini". ReadArgument looks under that name.
    pd->service = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  g_drivers[driver] = std::move(owned);
  for (int m = 0; m <= IRP_MJ_MAXIMUM_FUNCTION; ++m) driver->MajorFunction[m] = PortDispatch;
  driver->DriverExtension->AddDevice = PortAddDevice;
  // A miniport that set its own unload routine keeps it.
  if (!driver->DriverUnload) driver->DriverUnload = PortUnload;
  return (ULONG)STATUS_SUCCESS;
}

// Only records what the miniport reports; ProcessLocked acts on it when the port lock is released.
// That way a completion made inside HwStartIo cannot start another request within the one still
// running.
VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID ext, ...) {
  Adapter* a = AdapterOf(ext);
  if (!a) {
    ntos::ReportFinding(finding::kCallOutsideCallback, "ScsiPortNotification with an unknown device extension");
    return;
  }
  va_list ap;
  va_start(ap, ext);
  bool inside = InCallback(a, "ScsiPortNotification");
  // The arguments must be read here, while the variable list is open, but the effect may have to
  // wait for the lock. Each case therefore packs its work into a function.
  std::function<void()> act;
  switch (type) {
    case RequestComplete: {
      auto* srb = va_arg(ap, PSCSI_REQUEST_BLOCK);
      act = [a, srb] {
        if (std::find(a->completions.begin(), a->completions.end(), srb) != a->completions.end()) {
          ntos::ReportFinding(finding::kSrbCompletedTwice, Describe(srb) + " completed twice");
          return;
        }
        // An SRB that is not on the active list was never handed over or has already finished. It
        // is reported and ignored, so no request is ended twice.
        bool owned = std::any_of(a->active.begin(), a->active.end(), [&](Request* r) { return r->srb == srb; });
        if (!owned) {
          ntos::ReportFinding(finding::kSrbCompletedTwice,
                              Describe(srb) + " completed but not with the miniport (completed twice or never started)");
          return;
        }
        a->completions.push_back(srb);
      };
      break;
    }
    case NextRequest: act = [a] { a->nextRequest = true; }; break;
    case NextLuRequest: {
      // The arguments arrive as int, since small types are widened in a variable list. The address
      // is not needed: StartNextLocked already picks by unit, so this serves as a plain request
      // for more.
      UCHAR path = (UCHAR)va_arg(ap, int), target = (UCHAR)va_arg(ap, int), lun = (UCHAR)va_arg(ap, int);
      (void)path, (void)target, (void)lun;
      act = [a] { a->nextRequest = true; };
      break;
    }
    case ResetDetected: act = [] {}; break;
    case RequestTimerCall: {
      auto routine = va_arg(ap, PHW_TIMER);
      ULONG us = va_arg(ap, ULONG);
      act = [a, routine, us] {
        a->timerChange = true;
        a->timerRoutine = routine;
        // Zero cancels the timer without setting another.
        a->timerMicroseconds = us;
      };
      break;
    }
    case BusChangeDetected: act = [] {}; break;
    default: act = [] {}; break;
  }
  va_end(ap);
  // In a callback the port lock is normally held by this thread, and taking it again would hang.
  // Otherwise it is taken below, and its release carries out what was recorded.
  if (inside) {
    act();
    return;
  }
  PortLock lock(a);
  act();
}

VOID ScsiPortCompleteRequest(PVOID ext, UCHAR PathId, UCHAR TargetId, UCHAR Lun, UCHAR SrbStatus) {
  Adapter* a = AdapterOf(ext);
  if (!a) return;
  auto act = [&] {
    for (Request* r : a->active) {
      PSCSI_REQUEST_BLOCK srb = r->srb;
      // 0xFF stands for any value: path 0 with 0xFF for target and lun ends every active request
      // on bus 0, as a miniport does after a bus reset.
      if ((PathId != 0xFF && srb->PathId != PathId) || (TargetId != 0xFF && srb->TargetId != TargetId) ||
          (Lun != 0xFF && srb->Lun != Lun))
        continue;
      // Already reported in this callback, so it keeps the status it was given and is not listed
      // twice.
      if (std::find(a->completions.begin(), a->completions.end(), srb) != a->completions.end()) continue;
      srb->SrbStatus = SrbStatus;
      a->completions.push_back(srb);
    }
  };
  if (InCallback(a, "ScsiPortCompleteRequest")) {
    act();
    return;
  }
  PortLock lock(a);
  act();
}

VOID ScsiPortLogError(PVOID ext, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId, UCHAR TargetId, UCHAR Lun, ULONG ErrorCode,
                      ULONG UniqueId) {
  // Looked up before the lock below, because AdapterOf takes the same mutex, which cannot be taken
  // twice. An unknown adapter is logged as port -1.
  Adapter* a = AdapterOf(ext);
  std::lock_guard<std::mutex> g(g_mu);
  g_log.push_back({a ? a->portNumber : -1, Srb, PathId, TargetId, Lun, ErrorCode, UniqueId});
}

PVOID ScsiPortGetLogicalUnit(PVOID ext, UCHAR PathId, UCHAR TargetId, UCHAR Lun) {
  Adapter* a = AdapterOf(ext);
  if (!a) return nullptr;
  // Takes no lock, so it relies on being called from a port callback. The result is null if the
  // address has no unit or the miniport asked for no unit extension.
  for (auto* u : a->units)
    if (u->path == PathId && u->target == TargetId && u->lun == Lun) return u->hwExt;
  return nullptr;
}

PSCSI_REQUEST_BLOCK ScsiPortGetSrb(PVOID ext, UCHAR PathId, UCHAR TargetId, UCHAR Lun, LONG) {
  Adapter* a = AdapterOf(ext);
  if (!a) return nullptr;
  // With several requests active for the unit, the one handed over first is returned; the tag
  // argument is not looked at.
  for (Request* r : a->active)
    if (r->srb->PathId == PathId && r->srb->TargetId == TargetId && r->srb->Lun == Lun) return r->srb;
  return nullptr;
}

VOID ScsiPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length) { memmove(WriteBuffer, ReadBuffer, Length); }

VOID ScsiPortStallExecution(ULONG Delay) { KeStallExecutionProcessor(Delay); }

SCSI_PHYSICAL_ADDRESS ScsiPortConvertUlongToPhysicalAddress(ULONG_PTR UlongAddress) {
  SCSI_PHYSICAL_ADDRESS p;
  p.QuadPart = (LONGLONG)UlongAddress;
  return p;
}

// Keeps the low 32 bits, so 0x100001000 becomes 0x1000.
ULONG ScsiPortConvertPhysicalAddressToUlong(SCSI_PHYSICAL_ADDRESS Address) { return (ULONG)Address.QuadPart; }

PVOID ScsiPortGetDeviceBase(PVOID, INTERFACE_TYPE, ULONG, SCSI_PHYSICAL_ADDRESS IoAddress, ULONG, BOOLEAN) {
  // No hardware is behind the ranges: the address is handed back as a token.
  return reinterpret_cast<PVOID>((ULONG_PTR)IoAddress.QuadPart);
}

// ScsiPortGetDeviceBase maps nothing, so there is nothing to undo.
VOID ScsiPortFreeDeviceBase(PVOID, PVOID) {}

BOOLEAN ScsiPortValidateRange(PVOID, INTERFACE_TYPE, ULONG, SCSI_PHYSICAL_ADDRESS, ULONG, BOOLEAN) { return TRUE; }

VOID ScsiDebugPrint(ULONG, PCCHAR fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 511 characters and the closing zero.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (auto* m = Machine::Current()) m->DebugPrint(buf);
}

}  // extern "C"
