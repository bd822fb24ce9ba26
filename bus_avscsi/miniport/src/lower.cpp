// The link to PlayUsb's main device.
//
// Every request the link sends has a record (LowerRequest) that owns its IRP. The completion
// routine never frees an IRP someone else may still touch: it drops its reference, and a
// waiter or a canceller holds one of its own until it is done, so a time-out cancels only a
// live IRP. IoCancelIrp is never called under the list lock (a cancel that completes at once
// runs the completion routine, which takes it). Each request carries a sequence number; the
// timer guards one of them, so a timer left from a request that completed inside IoCallDriver
// cancels nothing of the next step.
#include "avscsi/lower.h"

#include "PlayUsbChild.h"
#include "PlayUsbIoctl.h"

using namespace avscsi;

namespace {

constexpr WCHAR kMainDevicePrefix[] = u"QRV5170u";
constexpr ULONG kMaxUnitsSearched = 256;

LARGE_INTEGER Timeout() {
  LARGE_INTEGER t;
  t.QuadPart = kLinkTimeout;
  return t;
}

// A request record with its IRP for the link's device (one stack location more than the
// device needs), holding the completion's reference; none when the memory is not there.
PLowerRequest NewRequest(PLowerLink link, NTSTATUS* status) {
  *status = STATUS_NO_MEMORY;
  if (!link->Device) {
    *status = STATUS_NO_SUCH_DEVICE;
    return nullptr;
  }
  auto* r = static_cast<PLowerRequest>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LowerRequest), kMiniportPoolTag));
  if (!r) return nullptr;
  RtlZeroMemory(r, sizeof(*r));
  r->Link = link;
  r->Refs = 1;
  r->Irp = IoAllocateIrp((CCHAR)(link->Device->StackSize + 1), FALSE);
  if (!r->Irp) {
    ExFreePoolWithTag(r, kMiniportPoolTag);
    return nullptr;
  }
  r->Irp->RequestorMode = KernelMode;
  r->Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  r->Irp->Tail.Overlay.DriverContext[0] = r;
  return r;
}

NTSTATUS LowerIoComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<PLowerRequest>(context);
  PLowerLink link = request->Link;
  KIRQL old;
  KeAcquireSpinLock(&link->Lock, &old);
  if (request->Listed) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    request->Listed = FALSE;
  }
  request->Status = irp->IoStatus.Status;
  link->StatusBlock = irp->IoStatus;
  bool queueDone = false;
  if (!request->Synchronous) {
    link->CompletedSequence = request->Sequence;
    link->DoneGeneration = request->Generation;
    if (link->TimerSequence == request->Sequence) KeCancelTimer(&link->Timer);
    queueDone = !link->Closing;
  }
  PKEVENT signal = request->Signal;
  KeReleaseSpinLock(&link->Lock, old);
  if (signal) KeSetEvent(signal, 0, FALSE);
  if (queueDone) KeInsertQueueDpc(&link->DoneDpc, &link->StatusBlock.Status, nullptr);
  LowerReleaseRequest(request);
  LowerLeave(link);  // the last touch of the link
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID LowerTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* link = static_cast<PLowerLink>(context);
  KIRQL old;
  KeAcquireSpinLock(&link->Lock, &old);
  ULONG guarded = link->TimerSequence;
  KeReleaseSpinLock(&link->Lock, old);
  LowerCancelListed(link, FALSE, guarded);
}

VOID LowerDoneDpc(PKDPC, PVOID context, PVOID statusPointer, PVOID) {
  auto* link = static_cast<PLowerLink>(context);
  NTSTATUS status = statusPointer ? *static_cast<NTSTATUS*>(statusPointer) : STATUS_UNSUCCESSFUL;
  // A transfer of an operation a bus reset abandoned resumes nothing of the next one.
  if (link->Extension && link->DoneGeneration != link->Extension->Generation) return;
  NandResume(link->Flash, status);
  MmcResume(link->Card, status);
}

// Counts the request in before it is sent (the teardown waits for it); FALSE once the
// teardown began.
bool Enter(PLowerLink link, PLowerRequest request, bool list) {
  KIRQL old;
  KeAcquireSpinLock(&link->Lock, &old);
  if (link->Stopping) {
    KeReleaseSpinLock(&link->Lock, old);
    return false;
  }
  request->Sequence = ++link->Sequence;
  request->Generation = link->Extension ? link->Extension->Generation : 0;
  if (list) {
    InsertTailList(&link->Pending, &request->Irp->Tail.Overlay.ListEntry);
    request->Listed = TRUE;
  }
  if (InterlockedIncrement(&link->Outstanding) == 1) KeClearEvent(&link->Idle);
  KeReleaseSpinLock(&link->Lock, old);
  return true;
}

// Sends a request and, when it has a waiter, waits up to 2 s for it; a request that does not
// finish in time is cancelled and waited for, and its status is STATUS_CANCELLED.
NTSTATUS SendAndWait(PLowerLink link, PLowerRequest request, bool listed) {
  ULONG sequence = request->Sequence;
  NTSTATUS st = IoCallDriver(link->Device, request->Irp);
  if (!request->Signal) return st;  // nobody waits (raised IRQL): the completion frees it
  if (st == STATUS_PENDING) {
    LARGE_INTEGER timeout = Timeout();
    if (KeWaitForSingleObject(request->Signal, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      // Off the list and cancelled (unless its completion took it off first); the IRP stays
      // until this waiter lets go.
      if (listed)
        LowerCancelListed(link, FALSE, sequence);
      else
        IoCancelIrp(request->Irp);
      KeWaitForSingleObject(request->Signal, Executive, KernelMode, FALSE, nullptr);
      return STATUS_CANCELLED;
    }
  }
  return request->Status;
}

// A synchronous internal control request built without the PASSIVE-only builder, so that it
// may be sent at DISPATCH_LEVEL too (where nothing waits for it).
BOOLEAN ControlRequest(PLowerLink link, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                       NTSTATUS* status, ULONG_PTR* information = nullptr) {
  NTSTATUS dummy;
  if (!status) status = &dummy;
  PLowerRequest request = NewRequest(link, status);
  if (!request) return FALSE;
  PIRP irp = request->Irp;
  ULONG bytes = inLength > outLength ? inLength : outLength;
  if (bytes) {
    request->Buffer = ExAllocatePoolWithTag(NonPagedPool, bytes, kMiniportPoolTag);
    if (!request->Buffer) {
      LowerReleaseRequest(request);
      return FALSE;
    }
    RtlZeroMemory(request->Buffer, bytes);
    if (inLength) RtlCopyMemory(request->Buffer, in, inLength);
  }
  irp->AssociatedIrp.SystemBuffer = request->Buffer;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  sp->Parameters.DeviceIoControl.IoControlCode = code;
  sp->Parameters.DeviceIoControl.InputBufferLength = inLength;
  sp->Parameters.DeviceIoControl.OutputBufferLength = outLength;
  request->Synchronous = TRUE;
  bool waits = KeGetCurrentIrql() == PASSIVE_LEVEL;
  request->Signal = waits ? &link->Event : nullptr;
  request->Refs = waits ? 2 : 1;
  IoSetCompletionRoutine(irp, LowerIoComplete, request, TRUE, TRUE, TRUE);
  if (waits) KeClearEvent(&link->Event);
  if (!Enter(link, request, false)) {
    request->Refs = 1;
    LowerReleaseRequest(request);
    *status = STATUS_DELETE_PENDING;
    return FALSE;
  }
  if (!waits) {
    // Answered at once (PlayUsb never holds these codes); a request still pending here is
    // left to its completion, which frees it.
    BOOLEAN done = FALSE;
    InterlockedIncrement(&request->Refs);  // keep the record to read its answer
    NTSTATUS st = IoCallDriver(link->Device, irp);
    if (st != STATUS_PENDING) {
      *status = request->Status;
      if (out && outLength && NT_SUCCESS(*status)) {
        ULONG_PTR got = irp->IoStatus.Information;
        RtlCopyMemory(out, request->Buffer, got < outLength ? got : outLength);
        if (information) *information = got;
      }
      done = NT_SUCCESS(*status);
    } else {
      *status = STATUS_PENDING;
    }
    LowerReleaseRequest(request);
    return done;
  }
  *status = SendAndWait(link, request, false);
  if (NT_SUCCESS(*status) && out && outLength) {
    ULONG_PTR got = irp->IoStatus.Information;
    RtlCopyMemory(out, request->Buffer, got < outLength ? got : outLength);
    if (information) *information = got;
  }
  LowerReleaseRequest(request);
  return *status == STATUS_SUCCESS;
}

BOOLEAN Transfer(PLowerLink link, UCHAR major, PVOID buffer, ULONG length, BOOLEAN synchronous, NTSTATUS* status) {
  NTSTATUS dummy;
  if (!status) status = &dummy;
  PLowerRequest request = NewRequest(link, status);
  if (!request) return FALSE;
  PIRP irp = request->Irp;
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
  if (!mdl) {
    LowerReleaseRequest(request);
    return FALSE;
  }
  MmBuildMdlForNonPagedPool(mdl);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  if (major == IRP_MJ_WRITE) {
    sp->Parameters.Write.Length = length;
    sp->Parameters.Write.ByteOffset.QuadPart = 0;
  } else {
    sp->Parameters.Read.Length = length;
    sp->Parameters.Read.ByteOffset.QuadPart = 0;
  }
  request->Synchronous = synchronous;
  if (synchronous) {
    request->Signal = &link->Event;
    request->Refs = 2;
    KeClearEvent(&link->Event);
  }
  IoSetCompletionRoutine(irp, LowerIoComplete, request, TRUE, TRUE, TRUE);
  if (!Enter(link, request, true)) {
    request->Refs = 1;
    LowerReleaseRequest(request);
    *status = STATUS_DELETE_PENDING;
    return FALSE;
  }
  if (synchronous) {
    *status = SendAndWait(link, request, true);
    LowerReleaseRequest(request);
    return *status == STATUS_SUCCESS;
  }
  ULONG sequence = request->Sequence;
  NTSTATUS st = IoCallDriver(link->Device, irp);
  *status = st;
  if (st == STATUS_PENDING) {
    // Armed only while this request is still out: a completion that already ran inside
    // IoCallDriver leaves no timer behind.
    KIRQL old;
    KeAcquireSpinLock(&link->Lock, &old);
    if (link->CompletedSequence != sequence && !link->Stopping) {
      link->TimerSequence = sequence;
      KeSetTimer(&link->Timer, Timeout(), &link->TimeoutDpc);
    }
    KeReleaseSpinLock(&link->Lock, old);
  }
  return TRUE;
}

}  // namespace

BOOLEAN LowerCreate(PLowerLink* link, PAvDeviceExtension extension) {
  *link = AllocateLowerLink(extension);
  if (!*link) return FALSE;
  KeInitializeDpc(&(*link)->TimeoutDpc, LowerTimeoutDpc, *link);
  return TRUE;
}

VOID LowerFree(PLowerLink link) { FreeMiniportLink(link); }

VOID LowerInitDoneDpc(PLowerLink link, PNandMedia flash, PMmcMedia card) {
  link->Flash = flash;
  link->Card = card;
  KeInitializeDpc(&link->DoneDpc, LowerDoneDpc, link);
}

BOOLEAN LowerClaim(PLowerLink link, NTSTATUS* status) {
  DeviceObjectQuery query{&link->ChildDevice, &link->Unit};
  return ControlRequest(link, IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE, &query, sizeof(query), &query, sizeof(query), status);
}

BOOLEAN LowerRegister(PLowerLink link, PDEVICE_OBJECT, NTSTATUS* status) {
  ChildRegistration r{};
  r.RemovedCallback = LowerRemovedCallback;
  r.StateCallback = LowerStateCallback;
  r.CallbackContext = link;
  r.LowerLink = link;
  r.NandMedia = link->Flash;
  r.MmcMedia = link->Card;
  return ControlRequest(link, IOCTL_PLAYUSB_REGISTER_CHILD_CONTEXT, &r, sizeof(r), nullptr, 0, status);
}

BOOLEAN LowerGetMode(PLowerLink link, PULONG mode, NTSTATUS* status) {
  ULONG value = 0;
  if (!ControlRequest(link, IOCTL_PLAYUSB_GET_DEVICE_STATUS, nullptr, 0, &value, sizeof(value), status)) return FALSE;
  *mode = value;
  return TRUE;
}

BOOLEAN LowerGetChipId(PLowerLink link, PULONG chipId, NTSTATUS* status) {
  ULONG value = 0;
  if (!ControlRequest(link, IOCTL_PLAYUSB_GET_CHIP_ID, nullptr, 0, &value, sizeof(value), status)) return FALSE;
  *chipId = value;
  return TRUE;
}

BOOLEAN LowerSetStatus(PLowerLink link, ULONG removalAllowed, NTSTATUS* status) {
  PAvDeviceExtension ext = link->Extension;
  USER_DATA local{};
  USER_DATA& staging = ext ? ext->UserData : local;
  if (!ControlRequest(link, IOCTL_PLAYUSB_GET_USER_DATA, nullptr, 0, &staging, sizeof(staging), status)) return FALSE;
  staging.RemovalAllowed = removalAllowed;
  return ControlRequest(link, IOCTL_PLAYUSB_SET_USER_DATA, &staging, sizeof(staging), nullptr, 0, status);
}

BOOLEAN LowerWrite(PLowerLink link, PVOID buffer, ULONG length, BOOLEAN synchronous, NTSTATUS* status) {
  return Transfer(link, IRP_MJ_WRITE, buffer, length, synchronous, status);
}

BOOLEAN LowerRead(PLowerLink link, PVOID buffer, ULONG length, BOOLEAN synchronous, NTSTATUS* status) {
  return Transfer(link, IRP_MJ_READ, buffer, length, synchronous, status);
}

BOOLEAN LowerOpen(PLowerLink link, PDRIVER_OBJECT, PULONG unit) {
  bool claimed = false;
  for (ULONG n = 0; n < kMaxUnitsSearched && !claimed; ++n) {
    WCHAR name[64];
    if (!NT_SUCCESS(RtlStringCbPrintfW(name, sizeof(name), u"\\Device\\%s%d", kMainDevicePrefix, (int)n))) continue;
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&us, FILE_ALL_ACCESS, &file, &device))) continue;
    ObDereferenceObject(file);
    link->Device = device;
    NTSTATUS st;
    claimed = LowerClaim(link, &st);
    if (!claimed) link->Device = nullptr;
  }
  if (!claimed) return FALSE;
  NTSTATUS st;
  if (!LowerRegister(link, link->Device, &st)) return FALSE;
  link->Registered = TRUE;

  // Windows 98 and Me: the standby workaround, a byte of the kernel's private block of the
  // child device (Me: WDM 1.05; the NT family from 2000 on reports 1.10).
  if (!IoIsWdmVersionAvailable(1, 0x10) && IoIsWdmVersionAvailable(1, 0) && link->ChildDevice &&
      link->ChildDevice->DeviceObjectExtension) {
    auto* block = static_cast<Win9xDeviceNodeBlock*>(link->ChildDevice->DeviceObjectExtension->DeviceNode);
    if (block) {
      if (IoIsWdmVersionAvailable(1, 5))
        block->StandbyPolicyMe = kWin9xStandbyWorkaround;
      else
        block->StandbyPolicy98 = kWin9xStandbyWorkaround;
    }
  }
  *unit = link->Unit;
  return TRUE;
}

VOID LowerRemovedCallback(PVOID context) {
  // PlayUsb only takes its presence as the mark of a held registration, and frees the same
  // objects itself.
  auto* link = static_cast<PLowerLink>(context);
  FreeMiniportBlocks(link, link->Flash, link->Card);
}

VOID LowerStateCallback(PVOID context, DEVICE_POWER_STATE state) {
  auto* link = static_cast<PLowerLink>(context);
  if (link && link->Extension) AvSetReady(link->Extension, state == PowerDeviceD0 ? 1 : 0);
}

VOID LowerForgetExtension(PLowerLink link) {
  if (!link) return;
  KIRQL old;
  KeAcquireSpinLock(&link->Lock, &old);
  link->Extension = nullptr;
  KeReleaseSpinLock(&link->Lock, old);
}
