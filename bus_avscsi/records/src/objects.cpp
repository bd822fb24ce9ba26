// Allocation, teardown and freeing of the miniport's link, flash and card objects.
#include "avscsi/objects.h"

using namespace avscsi;

namespace {

// Nonpaged, so DPCs and completions may touch it at raised IRQL. The zero fill also lets a
// half-built object be freed, since buffers not yet allocated read as null.
PVOID Zeroed(ULONG bytes) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, bytes, kMiniportPoolTag);
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

// Takes null, which spares the free routines a test for each buffer. The tag must match the one
// used in Zeroed.
void Release(PVOID p) {
  if (p) ExFreePoolWithTag(p, kMiniportPoolTag);
}

}  // namespace

PLowerLink AllocateLowerLink(PAvDeviceExtension extension) {
  auto* link = static_cast<PLowerLink>(Zeroed(sizeof(LowerLink)));
  if (!link) return nullptr;
  KeInitializeEvent(&link->Event, NotificationEvent, FALSE);
  // Starts signalled because Outstanding starts at 0; a link that never sent anything can then be
  // torn down without blocking.
  KeInitializeEvent(&link->Idle, NotificationEvent, TRUE);
  KeInitializeSpinLock(&link->Lock);
  KeInitializeTimer(&link->Timer);
  InitializeListHead(&link->Pending);
  link->Extension = extension;
  return link;
}

PNandMedia AllocateNandMedia() {
  auto* flash = static_cast<PNandMedia>(Zeroed(sizeof(NandMedia)));
  if (!flash) return nullptr;
  flash->CommandBuffer = static_cast<PUCHAR>(Zeroed(kCommandBufferBytes));
  flash->BlockBuffer = static_cast<PUCHAR>(Zeroed(kBlockBufferBytes));
  flash->PageBuffer = static_cast<PUCHAR>(Zeroed(kPageBufferBytes));
  flash->TransferBuffer = static_cast<PUCHAR>(Zeroed(kTransferBufferBytes));
  flash->UsedMap = static_cast<PUCHAR>(Zeroed(kUsedMapEntries));
  // 32000 entries of 2 bytes, 64000 bytes. A zeroed entry names physical block 0, not the unmapped
  // mark 0xFFFF, so the table means nothing before a map build.
  flash->LogicalTable = static_cast<PUSHORT>(Zeroed(kLogicalTableEntries * sizeof(USHORT)));
  // The allocations are checked together: if any failed, the free routine releases those that
  // succeeded and skips the nulls.
  if (!flash->CommandBuffer || !flash->BlockBuffer || !flash->PageBuffer || !flash->TransferBuffer ||
      !flash->UsedMap || !flash->LogicalTable) {
    FreeMiniportNand(flash);
    return nullptr;
  }
  for (ULONG i = 0; i < kFlashChips; ++i) flash->SerialNeeded[i] = 1;
  return flash;
}

PMmcMedia AllocateMmcMedia() {
  auto* card = static_cast<PMmcMedia>(Zeroed(sizeof(MmcMedia)));
  if (!card) return nullptr;
  card->CommandBuffer = static_cast<PUCHAR>(Zeroed(kCommandBufferBytes));
  card->TransferBuffer = static_cast<PUCHAR>(Zeroed(kTransferBufferBytes));
  if (!card->CommandBuffer || !card->TransferBuffer) {
    FreeMiniportMmc(card);
    return nullptr;
  }
  for (ULONG i = 0; i < kCardSlots; ++i) card->SerialNeeded[i] = 1;
  return card;
}

VOID LowerReleaseRequest(PLowerRequest request) {
  // With two holders the first call leaves 1 and returns; the second reaches 0 and frees. The
  // caller must not touch the request afterwards.
  if (InterlockedDecrement(&request->Refs) != 0) return;
  PIRP irp = request->Irp;
  if (irp) {
    // IoFreeIrp does not free an attached MDL, so it goes first.
    if (irp->MdlAddress) {
      IoFreeMdl(irp->MdlAddress);
      irp->MdlAddress = nullptr;
    }
    IoFreeIrp(irp);
  }
  Release(request->Buffer);
  Release(request);
}

VOID LowerLeave(PLowerLink link) {
  // Only the call that brings the count to 0 wakes the waiter in LowerQuiesce, which may then go
  // on to free the link.
  if (InterlockedDecrement(&link->Outstanding) == 0) KeSetEvent(&link->Idle, 0, FALSE);
}

VOID LowerCancelListed(PLowerLink link, BOOLEAN all, ULONG sequence) {
  // Takes one request per pass and rescans from the head, because the list may change while the
  // lock is dropped for the cancel. Ends when a scan finds no match.
  for (;;) {
    PLowerRequest taken = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&link->Lock, &old);
    for (PLIST_ENTRY e = link->Pending.Flink; e != &link->Pending; e = e->Flink) {
      PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
      auto* request = static_cast<PLowerRequest>(irp->Tail.Overlay.DriverContext[0]);
      if (!all && request->Sequence != sequence) continue;
      RemoveEntryList(e);
      request->Listed = FALSE;
      InterlockedIncrement(&request->Refs);  // the IRP stays until this cancel is done with it
      taken = request;
      break;
    }
    KeReleaseSpinLock(&link->Lock, old);
    if (!taken) return;
    // Outside the lock: a cancel that completes at once runs the completion routine, which
    // takes the same lock.
    IoCancelIrp(taken->Irp);
    LowerReleaseRequest(taken);
  }
}

VOID LowerQuiesce(PLowerLink link) {
  if (!link) return;
  KIRQL old;
  KeAcquireSpinLock(&link->Lock, &old);
  // Set before the sweep below, so that no request is sent behind it.
  link->Stopping = TRUE;
  KeReleaseSpinLock(&link->Lock, old);
  KeCancelTimer(&link->Timer);
  // Cancelling the timer does not recall a DPC it has already queued.
  KeRemoveQueueDpc(&link->TimeoutDpc);
  LowerCancelListed(link, TRUE, 0);
  if (link->Outstanding != 0) KeWaitForSingleObject(&link->Idle, Executive, KernelMode, FALSE, nullptr);
  KeFlushQueuedDpcs();  // the done DPC ends the operation the cancelled request belonged to

  PAvDeviceExtension ext = link->Extension;
  if (ext) {
    // The port completes a finished request from its 10 ms timer.
    for (int i = 0; i < 100 && ext->CurrentSrb; ++i) {
      // At most 100 waits of 10 ms, about one second, then the teardown goes on regardless.
      LARGE_INTEGER tick;
      tick.QuadPart = -100000;  // 10 ms
      KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
    // AvExecuteScsi tests Ready and Flash before it uses the flash object, so later media commands
    // get the not-ready sense.
    ext->Ready = 0;
    ext->Link = nullptr;
    ext->Flash = nullptr;
    ext->Card = nullptr;
    ext->FlashBuffer = ext->CardBuffer = nullptr;
  }
  KeAcquireSpinLock(&link->Lock, &old);
  link->Closing = TRUE;
  // A second LowerQuiesce finds no adapter here and skips the wait and the clearing above.
  link->Extension = nullptr;
  KeReleaseSpinLock(&link->Lock, old);
  // Repeated because the operations that ended above ran while the timer and DPCs were still
  // usable.
  KeCancelTimer(&link->Timer);
  KeRemoveQueueDpc(&link->TimeoutDpc);
  KeRemoveQueueDpc(&link->DoneDpc);
  // Waits out a DPC already running, which removal from the queue cannot stop.
  KeFlushQueuedDpcs();
}

VOID FreeMiniportMmc(PMmcMedia card) {
  if (!card) return;
  Release(card->CommandBuffer);
  Release(card->TransferBuffer);
  Release(card);
}

VOID FreeMiniportNand(PNandMedia flash) {
  if (!flash) return;
  Release(flash->CommandBuffer);
  Release(flash->BlockBuffer);
  Release(flash->PageBuffer);
  Release(flash->TransferBuffer);
  Release(flash->UsedMap);
  Release(flash->LogicalTable);
  Release(flash);
}

VOID FreeMiniportLink(PLowerLink link) {
  if (!link) return;
  LowerQuiesce(link);
  Release(link);
}

VOID FreeMiniportBlocks(PLowerLink link, PNandMedia flash, PMmcMedia card) {
  // Must precede the frees, as a DPC could still use the card or flash buffers. FreeMiniportLink
  // quiesces again, by then with nothing pending.
  LowerQuiesce(link);
  FreeMiniportMmc(card);
  FreeMiniportNand(flash);
  FreeMiniportLink(link);
}
