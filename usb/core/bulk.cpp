// The bulk path: every read or write request becomes one bulk transfer on interface 0, the
// host-lock gate holds kernel-mode requesters off, and command packets (writes of at most
// 64 bytes) are kept from overtaking each other.
//
// Ordering. After a command packet has been sent, the next one is sent only once a read or
// a data write (more than 64 bytes) has been sent: that is the exchange of one command.
// Commands that arrive meanwhile wait, in arrival order, in a queue of parked writes; each
// read or data write sent releases the first of them.
//
// The exchange belongs to the requester (file object) whose command opened it. Besides a
// read or data write, it ends when its command write fails, times out or is cancelled,
// when its owner refuses its own reply (a read or data write of that owner refused before
// it could be sent: gate, no pipe, no memory), when the owner sends its next command (it
// abandoned the reply), when the owner's handle is cleaned up, and at a reconfigure. A
// refusal of anyone else's read ends nothing, so replies never cross between requesters.
//
// Sending. Every decision is taken under the spin lock and appends the transfer to the
// send queue; the queue is handed to the bus outside the lock, in decision order, by one
// sender at a time (whoever finds no sender at work becomes it), so the wire sees the
// decided order and a completion routine that sends its next request never meets the lock
// held. A transfer's URB is built when it is sent, with the pipe handle of that moment.
//
// Every decided transfer stays on the device's transfer list until its completion has run:
// cleanup cancels the closing file's transfers and waits for them, and stop and removal
// abort the pipes and wait for all of them.
#include "usbfn.h"

namespace usbfn {
namespace {

// The IRP's own fields that carry a parked write: its context and its queue link.
TransferContext*& ParkedContext(PIRP irp) {
  return *reinterpret_cast<TransferContext**>(&irp->Tail.Overlay.DriverContext[0]);
}
PLIST_ENTRY ParkLink(PIRP irp) { return &irp->Tail.Overlay.ListEntry; }
PIRP FromLink(PLIST_ENTRY e) { return CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry); }
TransferContext* FromTransferLink(PLIST_ENTRY e) { return CONTAINING_RECORD(e, TransferContext, link); }
TransferContext* FromSendLink(PLIST_ENTRY e) { return CONTAINING_RECORD(e, TransferContext, sendLink); }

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

void USBFN_DEVICE::InitializeBulkPath() {
  KeInitializeSpinLock(&m_lock);
  InitializeListHead(&m_parked);
  InitializeListHead(&m_transfers);
  InitializeListHead(&m_sendQueue);
  KeInitializeEvent(&m_senderIdle, NotificationEvent, TRUE);
  KeInitializeEvent(&m_noTransfers, NotificationEvent, TRUE);
}

// ---- decisions (m_lock held) ---------------------------------------------------------------

// `ctx` is decided: it joins the device's transfers and the send queue.
void USBFN_DEVICE::QueueSendLocked(TransferContext* ctx) {
  InsertTailList(&m_transfers, &ctx->link);
  InsertTailList(&m_sendQueue, &ctx->sendLink);
  KeClearEvent(&m_noTransfers);
}

void USBFN_DEVICE::StartExchangeLocked(TransferContext* ctx) {
  InterlockedExchange(&m_shortWritePending, 1);
  ctx->exchange = ++m_exchange;
  m_exchangeOwner = ctx->file;
  QueueSendLocked(ctx);
}

// The exchange in progress ends: the first parked write still wanted opens the next one
// (so the flag stays set), or the flag clears.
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
    StartExchangeLocked(ctx);
    return;
  }
  ++m_exchange;
  m_exchangeOwner = nullptr;
  InterlockedExchange(&m_shortWritePending, 0);
}

void USBFN_DEVICE::EndExchangeOfLocked(PFILE_OBJECT owner) {
  if (m_shortWritePending && m_exchangeOwner == owner) EndExchangeLocked();
}

// ---- sending ---------------------------------------------------------------------------------

void USBFN_DEVICE::SendQueued() {
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  if (m_sending) {
    // The sender at work takes what was queued, in order.
    KeReleaseSpinLock(&m_lock, old);
    return;
  }
  m_sending = TRUE;
  KeClearEvent(&m_senderIdle);
  while (!IsListEmpty(&m_sendQueue)) {
    TransferContext* ctx = FromSendLink(RemoveHeadList(&m_sendQueue));
    ctx->sent = TRUE;
    USBD_PIPE_HANDLE pipe = nullptr;
    if (m_pipesOpen && !ctx->cancelled) pipe = ctx->write ? m_firstPipe[0].handle : m_secondPipe[0].handle;
    const bool cancelled = ctx->cancelled;
    KeReleaseSpinLock(&m_lock, old);

    PIRP irp = ctx->irp;
    if (!pipe) {
      // The handle closed or the configuration went before the transfer could go out.
      irp->IoStatus.Status = cancelled ? STATUS_CANCELLED : STATUS_INVALID_DEVICE_STATE;
      irp->IoStatus.Information = 0;
      if (TransferComplete(irp, ctx) != STATUS_MORE_PROCESSING_REQUIRED) IoCompleteRequest(irp, IO_NO_INCREMENT);
    } else {
      UsbBuildInterruptOrBulkTransferRequest(&ctx->urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                             nullptr, irp->MdlAddress, ctx->length,
                                             ctx->write ? USBD_TRANSFER_DIRECTION_OUT : USBD_TRANSFER_DIRECTION_IN,
                                             nullptr);
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
      next->MinorFunction = 0;
      next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
      next->Parameters.DeviceIoControl.InputBufferLength = 0;
      next->Parameters.DeviceIoControl.OutputBufferLength = 0;
      next->Parameters.Others.Argument1 = &ctx->urb;
      IoSetCompletionRoutine(irp, TransferCompleteThunk, ctx, TRUE, TRUE, TRUE);
      IoCallDriver(m_lower, irp);
    }
    KeAcquireSpinLock(&m_lock, &old);
  }
  m_sending = FALSE;
  KeSetEvent(&m_senderIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&m_lock, old);
}

// Ends whatever exchange is open (a reconfigure drops its reply) and sends what that
// released.
void USBFN_DEVICE::SendParkedWrite() {
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  if (m_shortWritePending) EndExchangeLocked();
  KeReleaseSpinLock(&m_lock, old);
  SendQueued();
}

// ---- parked writes ---------------------------------------------------------------------------

void USBFN_DEVICE::CancelParked(PIRP irp) {
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  RemoveEntryList(ParkLink(irp));  // a no-op when a dequeue already took it out
  InitializeListHead(ParkLink(irp));
  TransferContext* ctx = ParkedContext(irp);
  ParkedContext(irp) = nullptr;
  KeReleaseSpinLock(&m_lock, old);
  if (ctx) ExFreePoolWithTag(ctx, kPoolTag);
  CompleteNow(irp, STATUS_CANCELLED);
  LeaveActivity();
}

void USBFN_DEVICE::FlushParked(PFILE_OBJECT onlyFor, NTSTATUS status) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  for (PLIST_ENTRY e = m_parked.Flink; e != &m_parked;) {
    PLIST_ENTRY nextEntry = e->Flink;
    PIRP irp = FromLink(e);
    if (!onlyFor || ParkedContext(irp)->file == onlyFor) {
      RemoveEntryList(e);
      if (IoSetCancelRoutine(irp, nullptr))
        InsertTailList(&done, e);
      else
        InitializeListHead(e);  // being cancelled: its cancel routine completes it
    }
    e = nextEntry;
  }
  KeReleaseSpinLock(&m_lock, old);
  while (!IsListEmpty(&done)) {
    PIRP irp = FromLink(RemoveHeadList(&done));
    TransferContext* ctx = ParkedContext(irp);
    ParkedContext(irp) = nullptr;
    if (ctx) ExFreePoolWithTag(ctx, kPoolTag);
    CompleteNow(irp, status);
    LeaveActivity();
  }
}

// ---- requests --------------------------------------------------------------------------------

NTSTATUS USBFN_DEVICE::Read(PIRP irp) { return Transfer(irp, false); }
NTSTATUS USBFN_DEVICE::Write(PIRP irp) { return Transfer(irp, true); }

NTSTATUS USBFN_DEVICE::Transfer(PIRP irp, bool write) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG length = write ? sp->Parameters.Write.Length : sp->Parameters.Read.Length;
  PFILE_OBJECT file = sp->FileObject;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  __atomic_store_n(&m_lastIoTime, now.QuadPart, __ATOMIC_RELAXED);

  const bool command = write && length <= kCommandPacketMax;
  // A read or data write refused before it is sent ends its requester's own exchange: the
  // reply it stood for will not be read.
  auto refuse = [&](NTSTATUS status) {
    if (!command) {
      KIRQL old;
      KeAcquireSpinLock(&m_lock, &old);
      EndExchangeOfLocked(file);
      KeReleaseSpinLock(&m_lock, old);
      SendQueued();
    }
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
  if (!irp->MdlAddress) return refuse(STATUS_INVALID_PARAMETER);
  const Pipe& pipe = write ? m_firstPipe[0] : m_secondPipe[0];
  if (!pipe.bound) return refuse(STATUS_INVALID_DEVICE_STATE);
  const ULONG size = length < pipe.maxTransfer ? length : pipe.maxTransfer;

  auto* ctx = static_cast<TransferContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferContext), kPoolTag));
  if (!ctx) return refuse(STATUS_INSUFFICIENT_RESOURCES);
  RtlZeroMemory(ctx, sizeof(*ctx));
  ctx->device = this;
  ctx->irp = irp;
  ctx->file = file;
  ctx->command = command;
  ctx->write = write;
  ctx->length = size;
  ctx->refs = 1;

  EnterActivity();  // until the transfer completes or the parked write is taken back
  IoMarkIrpPending(irp);
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  if (!m_pipesOpen) {
    // Stopping, removing or reconfiguring: nothing more goes out.
    KeReleaseSpinLock(&m_lock, old);
    ExFreePoolWithTag(ctx, kPoolTag);
    if (!command) {
      KeAcquireSpinLock(&m_lock, &old);
      EndExchangeOfLocked(file);
      KeReleaseSpinLock(&m_lock, old);
    }
    CompleteNow(irp, STATUS_INVALID_DEVICE_STATE);
    LeaveActivity();
    return STATUS_PENDING;
  }
  if (command) {
    // A new command from the owner of the open exchange abandons the reply it did not read.
    EndExchangeOfLocked(file);
    if (m_shortWritePending) {
      // Park it behind the exchange in progress.
      ParkedContext(irp) = ctx;
      IoSetCancelRoutine(irp, CancelParkedThunk);
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        ParkedContext(irp) = nullptr;
        KeReleaseSpinLock(&m_lock, old);
        SendQueued();  // what the ending of an abandoned exchange released
        ExFreePoolWithTag(ctx, kPoolTag);
        CompleteNow(irp, STATUS_CANCELLED);
        LeaveActivity();
        return STATUS_PENDING;
      }
      InsertTailList(&m_parked, ParkLink(irp));
    } else {
      StartExchangeLocked(ctx);
    }
  } else {
    QueueSendLocked(ctx);
    if (m_shortWritePending) EndExchangeLocked();
  }
  KeReleaseSpinLock(&m_lock, old);
  SendQueued();
  return STATUS_PENDING;
}

// ---- completion ------------------------------------------------------------------------------

NTSTATUS USBFN_DEVICE::TransferComplete(PIRP irp, TransferContext* ctx) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  const NTSTATUS status = irp->IoStatus.Status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? ctx->urb.UrbBulkOrInterruptTransfer.TransferBufferLength : 0;

  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  RemoveEntryList(&ctx->link);
  if (IsListEmpty(&m_transfers)) KeSetEvent(&m_noTransfers, IO_NO_INCREMENT, FALSE);
  // A failed, timed-out or cancelled command ends its own exchange: no reply follows it.
  // A cleanup that cancels its file's transfers ends that file's exchange itself, once all
  // of them are back.
  if (ctx->command && !NT_SUCCESS(status) && !ctx->cancelAsked && ctx->exchange == m_exchange && m_shortWritePending)
    EndExchangeLocked();
  PKEVENT waiter = ctx->waiter;
  if (waiter) KeSetEvent(waiter, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&m_lock, old);
  SendQueued();

  if (InterlockedDecrement(&ctx->refs) != 0) return STATUS_MORE_PROCESSING_REQUIRED;  // its canceller completes it
  ExFreePoolWithTag(ctx, kPoolTag);
  LeaveActivity();
  return STATUS_SUCCESS;
}

// ---- cleanup, stop and removal ---------------------------------------------------------------

void USBFN_DEVICE::CancelTransfersOf(PFILE_OBJECT file) {
  for (;;) {
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    TransferContext* found = nullptr;
    for (PLIST_ENTRY e = m_transfers.Flink; e != &m_transfers; e = e->Flink) {
      TransferContext* ctx = FromTransferLink(e);
      if ((!file || ctx->file == file) && !ctx->cancelAsked) {
        found = ctx;
        break;
      }
    }
    if (!found) {
      KeReleaseSpinLock(&m_lock, old);
      return;
    }
    found->cancelAsked = TRUE;
    if (!found->sent) {
      // Not at the bus yet: the sender completes it instead of sending it.
      found->cancelled = TRUE;
      KeReleaseSpinLock(&m_lock, old);
      continue;
    }
    // Held, so that the IRP stays ours while it is cancelled even if it completes meanwhile.
    InterlockedIncrement(&found->refs);
    KeReleaseSpinLock(&m_lock, old);
    IoCancelIrp(found->irp);
    if (InterlockedDecrement(&found->refs) == 0) {
      // Its completion ran meanwhile and left the IRP to us.
      PIRP irp = found->irp;
      ExFreePoolWithTag(found, kPoolTag);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      LeaveActivity();
    }
  }
}

void USBFN_DEVICE::WaitForTransfersOf(PFILE_OBJECT file) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  for (;;) {
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    KeClearEvent(&done);
    bool any = false;
    for (PLIST_ENTRY e = m_transfers.Flink; e != &m_transfers; e = e->Flink) {
      TransferContext* ctx = FromTransferLink(e);
      if (!file || ctx->file == file) {
        ctx->waiter = &done;
        any = true;
      }
    }
    KeReleaseSpinLock(&m_lock, old);
    if (!any) return;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
}

void USBFN_DEVICE::CleanupBulk(PFILE_OBJECT file) {
  // The closing file's parked commands go, its transfers at the bus are cancelled and
  // waited for (so none of them takes the next requester's reply), then its exchange ends.
  FlushParked(file, STATUS_CANCELLED);
  CancelTransfersOf(file);
  WaitForTransfersOf(file);
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  EndExchangeOfLocked(file);
  KeReleaseSpinLock(&m_lock, old);
  SendQueued();
}

void USBFN_DEVICE::ClosePipes() {
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  m_pipesOpen = FALSE;
  KeReleaseSpinLock(&m_lock, old);
  // A sender at work finishes the transfer it holds before the configuration changes.
  KeWaitForSingleObject(&m_senderIdle, Executive, KernelMode, FALSE, nullptr);
}

void USBFN_DEVICE::OpenPipes() {
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  m_pipesOpen = TRUE;
  KeReleaseSpinLock(&m_lock, old);
}

void USBFN_DEVICE::AbortTransfers() {
  ClosePipes();
  USBD_PIPE_HANDLE handles[2];
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  handles[0] = m_firstPipe[0].handle;
  handles[1] = m_secondPipe[0].handle;
  KeReleaseSpinLock(&m_lock, old);
  for (USBD_PIPE_HANDLE h : handles) {
    if (!h) continue;
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    urb.UrbPipeRequest.PipeHandle = h;
    SubmitUrbSync(&urb);
  }
  // Whatever the bus did not hold (a transfer decided but not sent) is failed by the
  // sender; everything still listed is on its way back.
  CancelTransfersOf(nullptr);
  KeWaitForSingleObject(&m_noTransfers, Executive, KernelMode, FALSE, nullptr);
  KeAcquireSpinLock(&m_lock, &old);
  if (m_shortWritePending) {
    ++m_exchange;
    m_exchangeOwner = nullptr;
    InterlockedExchange(&m_shortWritePending, 0);
  }
  KeReleaseSpinLock(&m_lock, old);
}

}  // namespace usbfn
