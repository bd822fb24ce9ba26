// Small request helpers the storage drivers share.
#pragma once
#include <wdm.h>

namespace avplat::storage {

inline NTSTATUS CompleteIrp(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// A completion routine that sets the KEVENT it is given and keeps the request.
inline NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the current request down a copy of its stack location and waits for it
// (PASSIVE_LEVEL); the request is the caller's again afterwards.
inline NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalAndKeep, &ev, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

}  // namespace avplat::storage
