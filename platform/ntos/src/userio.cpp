// The user-mode device path: "\\.\NAME" opens, and the device file behind the handle that
// turns ReadFile, WriteFile, ReadFileEx, WriteFileEx, DeviceIoControl and CancelIo into
// user-mode requests.
#include <algorithm>

#include "internal.h"
#include "ntos/userio.h"
#include "platform/handles.h"
#include "platform/kobjects.h"
#include "winerror.h"

using namespace avplat;
using namespace avplat::ntos;
using namespace avplat::ntos::detail;

namespace avplat::ntos::detail {
PDEVICE_OBJECT ResolveName(const std::u16string& name, std::u16string* remainder);
void PinIrp(PIRP irp);
void UnpinIrp(PIRP irp);
}  // namespace avplat::ntos::detail

namespace avplat::ntos::userio {

// One open of a device as the user side holds it. Start lists a request in `pending`, the
// request's finisher takes it out again, and CancelThreadRequests walks the list. `mu` guards
// `pending` and `closed`. It is not recursive, so it must not be held across a call into a driver,
// which may complete a request there and run the finisher.
struct Opened {
  PFILE_OBJECT file = nullptr;
  std::mutex mu;
  struct Pending {
    PIRP irp;
    // The issuing thread, kept so that CancelIo can pick out the caller's own requests.
    ThreadCtx* thread;
  };
  std::vector<Pending> pending;
  bool closed = false;
};

NTSTATUS Open(const std::string& name, ACCESS_MASK access, ULONG share, std::shared_ptr<Opened>* out) {
  std::u16string rest;
  PDEVICE_OBJECT dev = ResolveName(u"\\??\\" + ToU16(name), &rest);
  if (!dev) return STATUS_OBJECT_NAME_NOT_FOUND;
  PFILE_OBJECT file = CreateFileObject(dev, rest);
  NTSTATUS st = SendCreate(file, UserMode, access, share);
  if (!NT_SUCCESS(st)) {
    ObDereferenceObject(file);
    return st;
  }
  auto o = std::make_shared<Opened>();
  o->file = file;
  *out = o;
  return STATUS_SUCCESS;
}

namespace {

// Settles whether Start or the finisher reports a result, since a request can complete inside
// IoCallDriver, after it, or on another thread while it returns. Under `mu` the finisher sets
// `completed` and reads `async`, and Start reads `completed` when it sets `async`. Whichever comes
// second sees the other, so `done` runs at most once.
struct Op {
  std::mutex mu;
  bool completed = false;
  bool returned = false;
  bool async = false;
  Result result{};
  std::function<void(const Result&)> done;
};

}  // namespace

// A request left pending reports through `done`, possibly before Start returns. A synchronous
// success or warning also runs `done` before the return, while a synchronous error is told by the
// return value alone. The caller's buffers must stay valid until completion, because the driver or
// the finisher may still write to them.
NTSTATUS Start(const std::shared_ptr<Opened>& o, const Request& r, ThreadCtx* thread,
               std::function<void(const Result&)> done) {
  PFILE_OBJECT file = o->file;
  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
  PIRP irp = NewIrp(top->StackSize, IrpKind::User);
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->Tail.Overlay.Thread = (PETHREAD)thread;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = r.major;
  sp->FileObject = file;
  void* copyBack = nullptr;
  ULONG copyMax = 0;
  // Undoes a request that was not sent. The finisher is not attached yet at this stage, so the
  // system buffer and the MDLs have to be released here.
  auto fail = [&](NTSTATUS st) {
    free(irp->AssociatedIrp.SystemBuffer);
    for (PMDL m = irp->MdlAddress; m;) {
      PMDL next = m->Next;
      IoFreeMdl(m);
      m = next;
    }
    irp->MdlAddress = nullptr;
    FreeIrpFinal(irp);
    return st;
  };
  auto directMdl = [&](void* buf, ULONG len, LOCK_OPERATION op) {
    // A zero-length transfer goes out with no MDL and still counts as success. Otherwise
    // IoAllocateMdl, given the IRP and no secondary buffer, hangs the MDL on irp->MdlAddress,
    // where both `fail` and the finisher look for it.
    if (!len) return true;
    PMDL mdl = IoAllocateMdl(buf, len, FALSE, FALSE, irp);
    if (!mdl) return false;
    MmProbeAndLockPages(mdl, UserMode, op);
    return true;
  };
  if (r.major == IRP_MJ_READ || r.major == IRP_MJ_WRITE) {
    bool read = r.major == IRP_MJ_READ;
    ULONG len = read ? r.outLength : r.inLength;
    void* buf = read ? r.out : (void*)r.in;
    // The Read and Write parameters have the same layout, so filling Read serves both directions.
    sp->Parameters.Read.Length = len;
    sp->Parameters.Read.ByteOffset.QuadPart = r.offset;
    if (top->Flags & DO_BUFFERED_IO) {
      if (len) {
        irp->AssociatedIrp.SystemBuffer = malloc(len);
        if (!read) memcpy(irp->AssociatedIrp.SystemBuffer, buf, len);
      }
      // The flags are set even for length 0, when SystemBuffer is null; the finisher therefore
      // tests the pointer before it copies.
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (read ? IRP_INPUT_OPERATION : 0);
      if (read) copyBack = buf, copyMax = len;
    } else if (top->Flags & DO_DIRECT_IO) {
      // The access is named from the device's side: a read makes the device write into the
      // caller's memory, so its pages are locked for writing.
      if (!directMdl(buf, len, read ? IoWriteAccess : IoReadAccess)) return fail(STATUS_INSUFFICIENT_RESOURCES);
    } else {
      irp->UserBuffer = buf;
    }
    irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
  } else {
    sp->Parameters.DeviceIoControl.IoControlCode = r.code;
    sp->Parameters.DeviceIoControl.InputBufferLength = r.inLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = r.outLength;
    switch (r.code & 3) {
      case METHOD_BUFFERED: {
        // Input and output share one buffer sized for the larger. With 4 bytes in and 16 out it is
        // 16 bytes long: the input fills the first 4 and calloc leaves the other 12 zero, so the
        // driver does not see stale heap contents.
        ULONG len = std::max(r.inLength, r.outLength);
        if (len) {
          irp->AssociatedIrp.SystemBuffer = calloc(1, len);
          if (r.in && r.inLength) memcpy(irp->AssociatedIrp.SystemBuffer, r.in, r.inLength);
          irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
          if (r.out && r.outLength) {
            irp->Flags |= IRP_INPUT_OPERATION;
            copyBack = r.out, copyMax = r.outLength;
          }
        }
        break;
      }
      case METHOD_IN_DIRECT:
      case METHOD_OUT_DIRECT:
        // Both direct methods copy the input through a system buffer and describe the output
        // buffer with an MDL. For METHOD_IN_DIRECT the driver reads that second buffer, hence the
        // read access below.
        if (r.in && r.inLength) {
          irp->AssociatedIrp.SystemBuffer = malloc(r.inLength);
          memcpy(irp->AssociatedIrp.SystemBuffer, r.in, r.inLength);
          irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (!directMdl(r.out, r.out ? r.outLength : 0,
                       (r.code & 3) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess))
          return fail(STATUS_INSUFFICIENT_RESOURCES);
        break;
      default:
        // METHOD_NEITHER: the driver gets the caller's raw pointers, with no copy and no locked
        // pages.
        sp->Parameters.DeviceIoControl.Type3InputBuffer = (PVOID)r.in;
        irp->UserBuffer = r.out;
        break;
    }
  }

  auto op = std::make_shared<Op>();
  op->done = std::move(done);
  ObReferenceObject(file);  // each request keeps the file open until it completes
  {
    // Listed before IoCallDriver, because the request may complete inside that call. Adding it
    // afterwards would leave an entry for an IRP whose finisher has already run.
    std::lock_guard<std::mutex> g(o->mu);
    o->pending.push_back({irp, thread});
  }
  // Held weakly so that a pending request does not keep the Opened alive. Once that is gone, the
  // finisher has no list to update.
  std::weak_ptr<Opened> weak = o;
  SetIrpFinisher(irp, [op, weak, copyBack, copyMax, file](PIRP done) {
    // Warnings still copy data back; only errors suppress it. The count is capped by the caller's
    // buffer: if the driver reports 100 bytes for a 16-byte buffer, 16 are copied. This must come
    // before the system buffer is freed below.
    if ((done->Flags & IRP_BUFFERED_IO) && (done->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(done->IoStatus.Status) &&
        copyBack && done->AssociatedIrp.SystemBuffer)
      memcpy(copyBack, done->AssociatedIrp.SystemBuffer, std::min<ULONG_PTR>(done->IoStatus.Information, copyMax));
    if (done->Flags & IRP_DEALLOCATE_BUFFER) free(done->AssociatedIrp.SystemBuffer);
    done->AssociatedIrp.SystemBuffer = nullptr;
    for (PMDL m = done->MdlAddress; m;) {
      PMDL next = m->Next;
      if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
      IoFreeMdl(m);
      m = next;
    }
    done->MdlAddress = nullptr;
    if (auto o2 = weak.lock()) {
      std::lock_guard<std::mutex> g(o2->mu);
      auto& p = o2->pending;
      p.erase(std::remove_if(p.begin(), p.end(), [&](auto& e) { return e.irp == done; }), p.end());
    }
    // Taken by value, so the delivery below does not depend on the IRP.
    Result res{done->IoStatus.Status, done->IoStatus.Information};
    bool deliver;
    {
      std::lock_guard<std::mutex> g(op->mu);
      op->completed = true;
      op->result = res;
      deliver = op->async;
    }
    // The request's hold on the file goes before the result is delivered, so the requester
    // that then closes its handle sees the file's last reference go with it.
    ObDereferenceObject(file);
    // Delivery is handed back as a function instead of being run here, so `done` is called with
    // neither `o2->mu` nor `op->mu` held.
    return std::function<void()>([op, deliver, res] {
      if (deliver && op->done) op->done(res);
    });
  });
  NTSTATUS st = IoCallDriver(top, irp);
  bool deliverNow = false;
  Result res{};
  {
    std::lock_guard<std::mutex> g(op->mu);
    op->returned = true;
    if (st == STATUS_PENDING || !op->completed) {
      // Pending (or, from a faulty driver, neither pending nor completed): the outcome
      // arrives through `done` when the request completes.
      op->async = true;
      // The request completed before `async` was set, so the finisher declined to deliver and
      // Start must do it. The call itself waits until `op->mu` is released.
      if (op->completed) deliverNow = true, res = op->result;
      st = STATUS_PENDING;
    } else {
      res = op->result;
      st = res.status;
    }
  }
  if (deliverNow && op->done) op->done(res);
  if (st != STATUS_PENDING) {
    if (NT_ERROR(st)) return st;  // a synchronous failure: nothing is queued
    if (op->done) op->done(res);
  }
  return st;
}

// A null `thread` selects the requests of every thread.
void CancelThreadRequests(const std::shared_ptr<Opened>& o, ThreadCtx* thread) {
  std::vector<PIRP> irps;
  {
    std::lock_guard<std::mutex> g(o->mu);
    for (auto& p : o->pending)
      if (!thread || p.thread == thread) {
        // Pinned while still listed, so that the IRP outlives the lock even if it completes before
        // the loop below reaches it.
        PinIrp(p.irp);
        irps.push_back(p.irp);
      }
  }
  for (PIRP irp : irps) {
    // Called without `o->mu`: a cancel routine may complete the IRP at once, and its finisher
    // takes that mutex.
    IoCancelIrp(irp);
    UnpinIrp(irp);
  }
}

void Close(const std::shared_ptr<Opened>& o) {
  {
    // The flag makes a second call harmless, which DeviceFile relies on. The lock covers just the
    // flag, as the cleanup that follows may complete requests whose finishers need the mutex.
    std::lock_guard<std::mutex> g(o->mu);
    if (o->closed) return;
    o->closed = true;
  }
  // As on Windows, closing the handle cancels nothing: requests still pending stay with
  // the driver, which sees IRP_MJ_CLEANUP and must end them itself; IRP_MJ_CLOSE follows
  // once the last of them has completed.
  CleanupFile(o->file);
  ObDereferenceObject(o->file);
}

}  // namespace avplat::ntos::userio

// =========================================================================================
// The in-process binding: a handle object over an open device.
namespace {

void SetError(DWORD e) { Scheduler::Get().Current()->lastError = e; }

// Warnings count as failures here although Start treats them as completed. STATUS_BUFFER_OVERFLOW,
// for one, delivers its data and its byte count, yet the caller gets FALSE and an error code.
DWORD Win32Error(NTSTATUS st) { return NT_SUCCESS(st) && !NT_WARNING(st) ? 0 : NtStatusToWin32Error(st); }

class Completion : public Waitable {
 public:
  // Guarded by the scheduler lock and not reset after a wait, so a waiter that arrives after
  // completion passes straight through.
  bool done = false;
  bool IsSignaledLocked(const ThreadCtx*) const override { return done; }
  std::string Describe() const override { return "a device request"; }
};

class DeviceFile : public HandleObject {
 public:
  DeviceFile(std::shared_ptr<userio::Opened> o, DWORD flags) : opened_(std::move(o)), flags_(flags) {}
  // Covers a DeviceFile destroyed without its last handle being closed; after OnLastHandleClosed
  // it does nothing.
  ~DeviceFile() override { userio::Close(opened_); }
  const char* TypeName() const override { return "Device"; }
  void OnLastHandleClosed() override { userio::Close(opened_); }
  DWORD ErrorFromStatus(ULONG_PTR status) override { return NtStatusToWin32Error((NTSTATUS)status); }

  BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override {
    userio::Request r;
    r.major = IRP_MJ_READ;
    r.out = buffer;
    r.outLength = length;
    return Plain(r, transferred, ov);
  }
  BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override {
    userio::Request r;
    r.major = IRP_MJ_WRITE;
    r.in = buffer;
    r.inLength = length;
    return Plain(r, transferred, ov);
  }
  BOOL IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                 OVERLAPPED* ov) override {
    userio::Request r;
    // File system control codes travel as IRP_MJ_FILE_SYSTEM_CONTROL (a user request),
    // every other code as IRP_MJ_DEVICE_CONTROL.
    r.major = DEVICE_TYPE_FROM_CTL_CODE(code) == FILE_DEVICE_FILE_SYSTEM ? IRP_MJ_FILE_SYSTEM_CONTROL : IRP_MJ_DEVICE_CONTROL;
    r.code = code;
    r.in = in;
    r.inLength = inLength;
    r.out = out;
    r.outLength = outLength;
    return Plain(r, returned, ov);
  }
  BOOL ReadEx(void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    userio::Request r;
    r.major = IRP_MJ_READ;
    r.out = buffer;
    r.outLength = length;
    return Ex(r, ov, routine);
  }
  BOOL WriteEx(const void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    userio::Request r;
    r.major = IRP_MJ_WRITE;
    r.in = buffer;
    r.inLength = length;
    return Ex(r, ov, routine);
  }
  BOOL CancelIo() override {
    // Cancels the calling thread's requests only, and answers TRUE even if there were none.
    userio::CancelThreadRequests(opened_, Scheduler::Get().Current());
    return TRUE;
  }

 private:
  bool Overlapped() const { return (flags_ & 0x40000000) != 0; }  // FILE_FLAG_OVERLAPPED

  // ReadFileEx/WriteFileEx: the completion routine is queued to the issuing thread as a
  // user APC; OVERLAPPED.hEvent is never touched.
  BOOL Ex(userio::Request r, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!Overlapped() || !ov) {
      SetError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The halves join into one 64-bit offset: OffsetHigh 1 and Offset 0x10 give 0x100000010.
    r.offset = ((LONGLONG)ov->OffsetHigh << 32) | ov->Offset;
    ThreadCtx* me = Scheduler::Get().Current();
    ov->Internal = (ULONG_PTR)STATUS_PENDING;
    ov->InternalHigh = 0;
    // Start may run this callback inline or later from the completing thread. Either way the
    // routine goes through the APC queue of `me`, so it is not called from inside ReadEx or
    // WriteEx. The OVERLAPPED must live until then.
    NTSTATUS st = userio::Start(opened_, r, me, [me, ov, routine](const userio::Result& res) {
      // Going through ULONG keeps the status from being sign-extended: 0xC0000001 stays that value
      // in a 64-bit field.
      ov->Internal = (ULONG_PTR)(ULONG)res.status;
      ov->InternalHigh = res.information;
      DWORD err = Win32Error(res.status);
      DWORD bytes = (DWORD)res.information;
      Scheduler::Get().QueueApc(me, [routine, err, bytes, ov] { routine(err, bytes, ov); });
    });
    // On a synchronous error Start has not run the callback, so no APC is queued and the status
    // must be stored here.
    if (st != STATUS_PENDING && NT_ERROR(st)) {
      ov->Internal = (ULONG_PTR)(ULONG)st;
      SetError(Win32Error(st));
      return FALSE;
    }
    SetError(0);
    return TRUE;
  }

  // ReadFile, WriteFile and DeviceIoControl: with an OVERLAPPED on an overlapped handle a
  // pending request answers ERROR_IO_PENDING and sets hEvent when done; otherwise the call
  // waits for the request.
  BOOL Plain(userio::Request r, DWORD* transferred, OVERLAPPED* ov) {
    ThreadCtx* me = Scheduler::Get().Current();
    bool async = Overlapped() && ov;
    if (ov) r.offset = ((LONGLONG)ov->OffsetHigh << 32) | ov->Offset;
    // Shared with the callback because an overlapped call returns while the request is still
    // running.
    auto state = std::make_shared<std::pair<Completion, userio::Result>>();
    if (ov) {
      ov->Internal = (ULONG_PTR)STATUS_PENDING;
      ov->InternalHigh = 0;
    }
    NTSTATUS st = userio::Start(opened_, r, me, [state, ov](const userio::Result& res) {
      // The result is stored and the waiters woken under the same lock that the wait below takes,
      // so a completion cannot slip in between its check and its sleep.
      std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
      state->second = res;
      state->first.done = true;
      if (ov) {
        ov->Internal = (ULONG_PTR)(ULONG)res.status;
        ov->InternalHigh = res.information;
        if (ov->hEvent) SetEventByHandleLocked(ov->hEvent);
      }
      state->first.WakeWaitersLocked();
    });
    if (st != STATUS_PENDING && NT_ERROR(st)) {
      if (transferred) *transferred = 0;
      if (ov) ov->Internal = (ULONG_PTR)(ULONG)st;
      SetError(Win32Error(st));
      return FALSE;
    }
    // `transferred` is left alone here; the count arrives later in InternalHigh.
    if (st == STATUS_PENDING && async) {
      SetError(ERROR_IO_PENDING);
      return FALSE;
    }
    {
      auto& s = Scheduler::Get();
      std::unique_lock<std::mutex> lock(s.Lock());
      Waitable* objs[1] = {&state->first};
      // Also reached after a synchronous completion. Start has then already run the callback,
      // `done` is true and the wait ends at once.
      s.WaitLocked(lock, std::span<Waitable* const>(objs, 1), false, kForever, false, "a device request");
    }
    userio::Result res = state->second;
    if (transferred) *transferred = (DWORD)res.information;
    DWORD err = Win32Error(res.status);
    SetError(err);
    return err == 0;
  }

  std::shared_ptr<userio::Opened> opened_;
  DWORD flags_;
};

}  // namespace

namespace avplat::ntos::detail {

void UserIoStart() {
  // Failure is answered with INVALID_HANDLE_VALUE (-1), not null, as CreateFile does, and the
  // reason goes into the thread's last error.
  SetDeviceOpenHook([](const char* name, DWORD access, DWORD share, DWORD flags) -> HANDLE {
    std::shared_ptr<userio::Opened> o;
    NTSTATUS st = userio::Open(name, access, share, &o);
    if (!NT_SUCCESS(st)) {
      SetError(NtStatusToWin32Error(st));
      return (HANDLE)(LONG_PTR)-1;
    }
    HANDLE h = InsertHandle(std::make_shared<DeviceFile>(o, flags));
    SetError(0);
    return h;
  });
}

}  // namespace avplat::ntos::detail
