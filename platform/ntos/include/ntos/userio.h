// The user-to-kernel device path, kept to a few calls so that a machine-server binding can
// carry the same calls across processes: open a device by its "\\.\" name, start one
// request, cancel a thread's requests, close. The in-process binding (the device-open hook
// of CreateFileA and the device file behind the handle) is installed by ntos::Start().
#pragma once
#include <functional>
#include <memory>
#include <string>

#include <wdm.h>

#include "platform/sched.h"

namespace avplat::ntos::userio {

struct Opened;  // a user-mode open of a device (the kernel file object behind it)

// Opens "\??\<name>" for user mode: IRP_MJ_CREATE with UserMode. STATUS_OBJECT_NAME_NOT_FOUND
// when no link or device has the name.
NTSTATUS Open(const std::string& name, ACCESS_MASK access, ULONG share, std::shared_ptr<Opened>* out);

struct Request {
  UCHAR major = IRP_MJ_READ;  // IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL or IRP_MJ_FILE_SYSTEM_CONTROL
  ULONG code = 0;             // control code
  const void* in = nullptr;
  ULONG inLength = 0;
  void* out = nullptr;  // the read buffer, or the control code's output
  ULONG outLength = 0;
  LONGLONG offset = 0;
};

struct Result {
  NTSTATUS status;
  ULONG_PTR information;
};

// Starts one request issued by `thread`. A request that fails at once (not pending, with an
// error status) answers that status and `done` never runs. Otherwise it answers
// STATUS_PENDING or the final status, and `done` runs once when the request completes (on
// the completing thread, possibly before Start returns).
NTSTATUS Start(const std::shared_ptr<Opened>& file, const Request& request, ThreadCtx* thread,
               std::function<void(const Result&)> done);
// Cancels the requests `thread` started on `file` that are still pending.
void CancelThreadRequests(const std::shared_ptr<Opened>& file, ThreadCtx* thread);
// The last handle is gone: pending requests are cancelled and IRP_MJ_CLEANUP is sent;
// IRP_MJ_CLOSE follows once the last request has completed.
void Close(const std::shared_ptr<Opened>& file);

}  // namespace avplat::ntos::userio
