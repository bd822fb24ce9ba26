// The bulk path: every read or write request becomes one bulk transfer on interface 0, the
// host-lock gate holds kernel-mode requesters off, and command packets (writes of at most
// 64 bytes) are kept from overtaking each other.
//
// Ordering. After a command packet has been sent, the next one is sent only once a read or
// a data write (more than 64 bytes) has been sent: that is the exchange of one command.
// Commands that arrive meanwhile wait, in arrival order, in a queue of parked writes; each
// read or data write sent releases the first of them. An exchange also ends when its
// command write fails, times out or is cancelled, and when a read or data write is refused
// before it could be sent (gate, no pipe, no memory), so one requester's failure never
// locks the others out. A parked write can be cancelled, and the parked writes of a handle
// are completed when it closes, and all of them at stop and removal.
//
// One spin lock guards the flag, the queue and every decision, and a released or new
// command is handed to the bus while it is held, so the wire sees the decided order. A
// transfer that the bus completes at once, inside the lock's holder, leaves the end of its
// exchange to the holder (m_deferredEnds) instead of taking the lock again.
#include "usbfn.h"

namespace usbfn {
namespace {

// The IRP's own fields that carry a parked write: its context and its queue link.
TransferContext*& ParkedContext(PIRP irp) {
  return *reinterpret_cast<TransferContext**>(&irp->Tail.Overlay.DriverContext[0]);
}
PLIST_ENTRY ParkLink(PIRP irp) { return &irp->Tail.Overlay.ListEntry; }
PIRP FromLink(PLIST_ENTRY e) { return CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry); }

NTSTATUS TransferCompleteThunk(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* ctx = static_cast<TransferContext*>(context);
  return ctx->device->TransferComplete(irp, ctx);
}

VOID CancelParkedThunk(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* h = static_cast<ExtensionHeader*>(device->DeviceExtension);
  h->object->CancelParked(irp);
}

}  // namespace

void USBFN_DEVICE::LockExchange(KIRQL* old) {
  KeAcquireSpinLock(&m_lock, old);
  __atomic_store_n(&m_lockOwner, KeGetCurrentThread(), __ATOMIC_RELAXED);
}

void USBFN_DEVICE::UnlockExchange(KIRQL old) {
  __atomic_store_n(&m_lockOwner, (PKTHREAD) nullptr, __ATOMIC_RELAXED);
  KeReleaseSpinLock(&m_lock, old);
}

void USBFN_DEVICE::SendLocked(PIRP irp, TransferContext* context) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->MinorFunction = 0;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.DeviceIoControl.InputBufferLength = 0;
  next->Parameters.DeviceIoControl.OutputBufferLength = 0;
  next->Parameters.Others.Argument1 = &context->urb;
  IoSetCompletionRoutine(irp, TransferCompleteThunk, context, TRUE, TRUE, TRUE);
  IoCallDriver(m_lower, irp);
}

// The exchange in progress ends: the first parked write still wanted is sent (and opens
// the next exchange, so the flag stays set), or the flag clears.
void USBFN_DEVICE::EndExchangeLocked() {
  while (!IsListEmpty(&m_parked)) {
    PLIST_ENTRY e = RemoveHeadList(&m_parked);
    PIRP irp = FromLink(e);
    if (!IoSetCancelRoutine(irp, nullptr)) {
      // Its cancel routine is on the way; it finds the link pointing at itself.
      InitializeListHead(e);
      continue;
    }
    TransferContext* ctx = ParkedContext(irp);
    ParkedContext(irp) = nullptr;
    ctx->exchange = ++m_exchange;
    SendLocked(irp, ctx);
    return;
  }
  ++m_exchange;
  InterlockedExchange(&m_shortWritePending, 0);
}

void USBFN_DEVICE::RunDeferredLocked() {
  while (m_deferredEnds) {
    --m_deferredEnds;
    if (m_shortWritePending) EndExchangeLocked();
  }
}

void USBFN_DEVICE::SendParkedWrite() {
  KIRQL old;
  LockExchange(&old);
  if (m_shortWritePending) EndExchangeLocked();
  RunDeferredLocked();
  UnlockExchange(old);
}

void USBFN_DEVICE::CancelParked(PIRP irp) {
  KIRQL old;
  LockExchange(&old);
  RemoveEntryList(ParkLink(irp));  // a no-op when a dequeue already took it out
  InitializeListHead(ParkLink(irp));
  TransferContext* ctx = ParkedContext(irp);
  ParkedContext(irp) = nullptr;
  UnlockExchange(old);
  if (ctx) ExFreePoolWithTag(ctx, kPoolTag);
  CompleteNow(irp, STATUS_CANCELLED);
  LeaveActivity();
}

void USBFN_DEVICE::FlushParked(PFILE_OBJECT onlyFor, NTSTATUS status) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL old;
  LockExchange(&old);
  for (PLIST_ENTRY e = m_parked.Flink; e != &m_parked;) {
    PLIST_ENTRY nextEntry = e->Flink;
    PIRP irp = FromLink(e);
    if (!onlyFor || IoGetCurrentIrpStackLocation(irp)->FileObject == onlyFor) {
      RemoveEntryList(e);
      if (IoSetCancelRoutine(irp, nullptr))
        InsertTailList(&done, e);
      else
        InitializeListHead(e);  // being cancelled: its cancel routine completes it
    }
    e = nextEntry;
  }
  UnlockExchange(old);
  while (!IsListEmpty(&done)) {
    PIRP irp = FromLink(RemoveHeadList(&done));
    TransferContext* ctx = ParkedContext(irp);
    ParkedContext(irp) = nullptr;
    if (ctx) ExFreePoolWithTag(ctx, kPoolTag);
    CompleteNow(irp, status);
    LeaveActivity();
  }
}

NTSTATUS USBFN_DEVICE::Read(PIRP irp) { return Transfer(irp, false); }
NTSTATUS USBFN_DEVICE::Write(PIRP irp) { return Transfer(irp, true); }

NTSTATUS USBFN_DEVICE::Transfer(PIRP irp, bool write) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG length = write ? sp->Parameters.Write.Length : sp->Parameters.Read.Length;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  __atomic_store_n(&m_lastIoTime, now.QuadPart, __ATOMIC_RELAXED);

  const bool command = write && length <= kCommandPacketMax;
  // A read or data write refused before it is sent still ends the exchange it follows.
  auto refuse = [&](NTSTATUS status) {
    if (!command) SendParkedWrite();
    return CompleteNow(irp, status);
  };

  if (kVariant.kernelGate && irp->RequestorMode == KernelMode) {
    if (HostLock) return refuse(STATUS_DEVICE_BUSY);
    if (FormatStatus) {
      FormatStatus = 0;
      return refuse((NTSTATUS)0xC00000E6L);
    }
  }
  if (length == 0) return CompleteNow(irp, STATUS_SUCCESS);

  Pipe& pipe = write ? m_firstPipe[0] : m_secondPipe[0];
  if (!pipe.handle) return refuse(STATUS_INVALID_DEVICE_STATE);
  if (!irp->MdlAddress) return refuse(STATUS_INVALID_PARAMETER);
  ULONG size = length < pipe.maxTransfer ? length : pipe.maxTransfer;

  auto* ctx = static_cast<TransferContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferContext), kPoolTag));
  if (!ctx) return refuse(STATUS_INSUFFICIENT_RESOURCES);
  ctx->device = this;
  ctx->irp = irp;
  ctx->command = command;
  ctx->exchange = 0;
  UsbBuildInterruptOrBulkTransferRequest(&ctx->urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                         pipe.handle, nullptr, irp->MdlAddress, size,
                                         write ? USBD_TRANSFER_DIRECTION_OUT : USBD_TRANSFER_DIRECTION_IN, nullptr);

  EnterActivity();  // until the transfer completes or the parked write is taken back
  KIRQL old;
  LockExchange(&old);
  if (command && m_shortWritePending) {
    // Park it behind the exchange in progress.
    ParkedContext(irp) = ctx;
    IoSetCancelRoutine(irp, CancelParkedThunk);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
      UnlockExchange(old);
      ParkedContext(irp) = nullptr;
      ExFreePoolWithTag(ctx, kPoolTag);
      CompleteNow(irp, STATUS_CANCELLED);
      LeaveActivity();
      return STATUS_CANCELLED;
    }
    InsertTailList(&m_parked, ParkLink(irp));
    IoMarkIrpPending(irp);
    UnlockExchange(old);
    return STATUS_PENDING;
  }
  if (command) {
    InterlockedExchange(&m_shortWritePending, 1);
    ctx->exchange = ++m_exchange;
  }
  IoMarkIrpPending(irp);
  SendLocked(irp, ctx);
  if (!command && m_shortWritePending) EndExchangeLocked();
  RunDeferredLocked();
  UnlockExchange(old);
  return STATUS_PENDING;
}

NTSTATUS USBFN_DEVICE::TransferComplete(PIRP irp, TransferContext* ctx) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  irp->IoStatus.Information = NT_SUCCESS(irp->IoStatus.Status) ? ctx->urb.UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
  if (ctx->command && !NT_SUCCESS(irp->IoStatus.Status)) {
    // A failed, timed-out or cancelled command ends its own exchange: no reply follows it.
    if (__atomic_load_n(&m_lockOwner, __ATOMIC_RELAXED) == KeGetCurrentThread()) {
      if (ctx->exchange == m_exchange && m_shortWritePending) ++m_deferredEnds;
    } else {
      KIRQL old;
      LockExchange(&old);
      if (ctx->exchange == m_exchange && m_shortWritePending) EndExchangeLocked();
      RunDeferredLocked();
      UnlockExchange(old);
    }
  }
  ExFreePoolWithTag(ctx, kPoolTag);
  LeaveActivity();
  return STATUS_SUCCESS;
}

}  // namespace usbfn
