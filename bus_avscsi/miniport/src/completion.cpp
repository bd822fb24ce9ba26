// The shared end of every media operation, the sense data, the status mapping and the
// version query. Nothing here calls the port: completions run in the link's done DPC,
// outside the port's synchronisation, and hand their result over by filling the SRB and
// setting Done, which the port timer polls.
#include <cmdproto/cmdproto.h>

#include "avscsi/lower.h"
#include "avscsi/media.h"
#include "avscsi/rows.h"
#include "avscsi/scsi.h"

namespace {

constexpr UCHAR kSrbStatusAutosenseError = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;  // 0x84
constexpr UCHAR kCheckCondition = 2;
// Byte 13 is the highest one AvSetAutoSense writes, so a shorter buffer cannot take the sense
// data.
constexpr ULONG kSenseMinimum = 14;

// When `codes` is false, bytes 12 and 13 of the sense buffer are left as they were instead of
// being set from `asc` and `ascq`.
struct SenseOf {
  UCHAR key, asc, ascq, additional;
  bool codes;
};

SenseOf SenseFor(ULONG reason) {
  switch (reason) {
    // Success needs a row of its own: AvNandIdDone passes it on when the identification worked but
    // the medium is absent or its geometry is unsupported, and the host must then see "medium not
    // present" (2/3A).
    case REASON_SUCCESS:
    case REASON_STUCK_DSP:
    case REASON_USB_NOT_READY:
    case REASON_NO_MEDIA: return {2, 0x3A, 0, 6, true};
    case REASON_BAD_SECTOR: return {3, 0, 0, 0, false};
    case REASON_INVALID_COMMAND: return {5, 0x20, 0, 6, true};
    case REASON_MEDIA_CHANGED: return {6, 0x28, 0, 6, true};
    // An unlisted reason gets key 0, yet the request still ends with a check condition.
    default: return {0, 0, 0, 0, false};
  }
}

}  // namespace

// Ends a request with fixed-format sense data. It fills only the SRB; the caller must still call
// AvOperationDone.
VOID AvSetAutoSense(PAvDeviceExtension, PAvLuExtension, PSCSI_REQUEST_BLOCK srb, ULONG reason) {
  auto* sense = static_cast<PUCHAR>(srb->SenseInfoBuffer);
  // Without room for sense data the request ends as invalid and ScsiStatus is not touched,
  // whatever the reason was.
  if (!sense || srb->SenseInfoBufferLength < kSenseMinimum) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return;
  }
  SenseOf s = SenseFor(reason);
  // 0x80 marks the information field valid and 0x70 means a current error in fixed format.
  sense[0] = 0xF0;
  sense[2] = (UCHAR)((sense[2] & 0xF0) | s.key);
  // The length counts the bytes after byte 7, so 6 reaches byte 13, the last one written here.
  sense[7] = s.additional;
  if (s.codes) {
    sense[12] = s.asc;
    sense[13] = s.ascq;
  }
  srb->SrbStatus = kSrbStatusAutosenseError;
  srb->ScsiStatus = kCheckCondition;
}

// 0xC0000120 is STATUS_CANCELLED, the result of a transfer that timed out. Any status not listed
// counts as the player being gone, which costs the adapter its Ready flag in the failure paths.
ULONG StatusToReason(NTSTATUS status) {
  switch ((ULONG)status) {
    case 0: return REASON_SUCCESS;
    case 0x80000011: return REASON_NO_MEDIA;
    case 0xC0000032: return REASON_BAD_SECTOR;
    case 0xC00000E6: return REASON_MEDIA_CHANGED;
    case 0xC0000120: return REASON_STUCK_DSP;
    default: return REASON_USB_NOT_READY;
  }
}

// Must run before the operation's first transfer starts, because completions are matched against
// the generation recorded here.
VOID AvBeginOperation(PAvDeviceExtension adapter, PSCSI_REQUEST_BLOCK srb, PAvLuExtension lu) {
  adapter->CurrentSrb = srb;
  adapter->CurrentLu = lu;
  adapter->CurrentGeneration = adapter->Generation;
  adapter->Done = 0;
}

// Both comparisons matter. If an operation began at generation 5 and the adapter is now at 6, a
// late completion carrying 5 fails the first, and one carrying 6 fails the second until a new
// operation begins.
BOOLEAN AvOperationCurrent(PAvDeviceExtension adapter, ULONG generation) {
  return adapter && adapter->CurrentSrb && generation == adapter->Generation && generation == adapter->CurrentGeneration;
}

// Call this last, once the SRB is filled: the port timer may take the request as soon as Done is
// set.
VOID AvOperationDone(PAvDeviceExtension adapter, ULONG generation) {
  if (AvOperationCurrent(adapter, generation)) adapter->Done = 1;
}

VOID AvPowerCheckDone(PAvDeviceExtension adapter, ULONG generation, ULONG reason, BOOLEAN powerGood) {
  if (!AvOperationCurrent(adapter, generation)) return;
  PSCSI_REQUEST_BLOCK srb = adapter->CurrentSrb;
  auto* lu = static_cast<PAvLuExtension>(adapter->CurrentLu);
  if (reason != REASON_SUCCESS) {
    // The common failure handling of the flash target.
    if (reason == REASON_USB_NOT_READY) {
      adapter->Ready = 0;
      // With the player gone no target's media can be relied on, so every entry is cleared, not
      // just this target's.
      for (UCHAR& v : adapter->MediaValid) v = 0;
      if (lu) lu->MapValid = 0;
    } else if (reason == REASON_NO_MEDIA || reason == REASON_STUCK_DSP) {
      if (lu) lu->MapValid = 0;
      if (srb->TargetId < avscsi::kMaxTargets) adapter->MediaValid[srb->TargetId] = 0;
    }
    AvSetAutoSense(adapter, lu, srb, reason);
  } else if (!powerGood) {
    // The check itself worked but power is not good: the adapter stops being ready, while the maps
    // and media flags stay.
    adapter->Ready = 0;
    AvSetAutoSense(adapter, lu, srb, REASON_USB_NOT_READY);
  } else {
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = 0;
  }
  AvOperationDone(adapter, generation);
}

namespace {

// A failed flash operation: this unit's map and the target's media are no longer valid; the
// player gone (reason 4) also makes the adapter not ready, and a host format (reason 8)
// invalidates every target, so nothing is read or written through a map that predates it.
void FailFlash(PAvDeviceExtension adapter, PAvLuExtension lu, PSCSI_REQUEST_BLOCK srb, ULONG reason) {
  if (lu) lu->MapValid = 0;
  if (srb->TargetId < avscsi::kMaxTargets) adapter->MediaValid[srb->TargetId] = 0;
  if (reason == REASON_USB_NOT_READY) adapter->Ready = 0;
  if (reason == REASON_USB_NOT_READY || reason == REASON_MEDIA_CHANGED)
    for (UCHAR& v : adapter->MediaValid) v = 0;
  AvSetAutoSense(adapter, lu, srb, reason);
}

// SCSI replies carry the high byte first: 0x0003E7FF is stored as 00 03 E7 FF. Writing single
// bytes also needs no alignment of `out`.
void PutBigEndian(PUCHAR out, ULONG value) {
  out[0] = (UCHAR)(value >> 24);
  out[1] = (UCHAR)(value >> 16);
  out[2] = (UCHAR)(value >> 8);
  out[3] = (UCHAR)value;
}

}  // namespace

// Ends the operation at once on failure or when the existing map still fits; otherwise it starts a
// map build and leaves Done at 0 for AvNandMapDone to set.
VOID AvNandIdDone(PAvDeviceExtension adapter, ULONG generation, ULONG operation, ULONG reason, BOOLEAN present,
                  ULONG geometry, UCHAR) {
  if (!AvOperationCurrent(adapter, generation)) return;
  PSCSI_REQUEST_BLOCK srb = adapter->CurrentSrb;
  auto* lu = static_cast<PAvLuExtension>(adapter->CurrentLu);
  if (reason != REASON_SUCCESS || !present || geometry >= kNandUnsupportedRow || !lu) {
    FailFlash(adapter, lu, srb, reason);
    return AvOperationDone(adapter, generation);
  }
  // A map is reused only if nothing has invalidated it and the medium has the same geometry as the
  // one it was built for.
  if (lu->MapValid && adapter->MediaValid[srb->TargetId] && lu->GeometryIndex == geometry) {
    ULONG pageSize;
    NandGetCapacity(adapter->Flash, geometry, lu->SystemBlocks, &lu->Capacity, &lu->SectorSize, &pageSize);
    auto* data = static_cast<PUCHAR>(srb->DataBuffer);
    if (operation == NANDOP_READ_ID_CAPACITY && data && srb->DataTransferLength >= 8) {
      // The reply holds the last block address, not the count: 256000 sectors are reported as
      // 255999, followed by the sector size.
      PutBigEndian(data, lu->Capacity - 1);
      PutBigEndian(data + 4, lu->SectorSize);
    }
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = 0;
    return AvOperationDone(adapter, generation);
  }
  // Stored before the build starts, since AvNandMapDone computes the capacity from it.
  lu->GeometryIndex = geometry;
  NandBuildMap(adapter->Flash, geometry, operation, kTargetMedia[srb->TargetId].ChipOrSlot);
}

VOID AvNandMapDone(PAvDeviceExtension adapter, ULONG generation, BOOLEAN systemBlocks, ULONG reason) {
  if (!AvOperationCurrent(adapter, generation)) return;
  PSCSI_REQUEST_BLOCK srb = adapter->CurrentSrb;
  auto* lu = static_cast<PAvLuExtension>(adapter->CurrentLu);
  if (reason == REASON_SUCCESS && lu) {
    // These two flags together are what AvNandIdDone tests before it reuses a map; SystemBlocks is
    // kept for its later capacity queries.
    lu->MapValid = 1;
    adapter->MediaValid[srb->TargetId] = 1;
    lu->SystemBlocks = systemBlocks;
    ULONG pageSize;
    NandGetCapacity(adapter->Flash, lu->GeometryIndex, systemBlocks, &lu->Capacity, &lu->SectorSize, &pageSize);
    // Every new map is reported as a media change; the next command finds it valid.
    AvSetAutoSense(adapter, lu, srb, REASON_MEDIA_CHANGED);
  } else {
    if (reason == REASON_NO_MEDIA) adapter->LogError = 1;  // a host program held the player
    FailFlash(adapter, lu, srb, reason);
  }
  AvOperationDone(adapter, generation);
}

VOID AvNandReadDone(PAvDeviceExtension adapter, ULONG generation, ULONG reason) {
  if (!AvOperationCurrent(adapter, generation)) return;
  PSCSI_REQUEST_BLOCK srb = adapter->CurrentSrb;
  auto* lu = static_cast<PAvLuExtension>(adapter->CurrentLu);
  if (reason == REASON_SUCCESS) {
    // Bytes 7 and 8 of the CDB are the block count, high byte first: 01 00 is 256 blocks, or
    // 131072 bytes at 512 each.
    ULONG count = (ULONG)srb->Cdb[7] << 8 | srb->Cdb[8];
    ULONG bytes = count * (lu ? lu->SectorSize : 512);
    // The copy is limited by both ends, the request's data buffer and the transfer buffer it comes
    // from.
    if (bytes > srb->DataTransferLength) bytes = srb->DataTransferLength;
    if (bytes > avscsi::kTransferBufferBytes) bytes = avscsi::kTransferBufferBytes;
    RtlCopyMemory(srb->DataBuffer, adapter->FlashBuffer, bytes);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = 0;
  } else if (reason == REASON_BAD_SECTOR) {
    AvSetAutoSense(adapter, lu, srb, reason);  // the map stands; only this sector failed
  } else {
    FailFlash(adapter, lu, srb, reason);
  }
  AvOperationDone(adapter, generation);
}

// Waits for its transfers, so it needs PASSIVE_LEVEL, and it must not overlap a flash operation,
// whose data uses the same buffer. After an early return SmartMediaVersion is 0, while the other
// two versions keep their old values.
VOID AvQueryVersions(PAvDeviceExtension adapter) {
  adapter->SmartMediaVersion = 0;
  PLowerLink link = adapter->Link;
  PUCHAR buffer = adapter->FlashBuffer;  // the flash object's transfer buffer, nonpaged
  if (!link || !buffer) return;
  ULONG length = EncodeGetVersions(buffer, 64);
  NTSTATUS st;
  if (!length || !LowerWrite(link, buffer, length, TRUE, &st)) return;
  // The reply overwrites the command in the same buffer, which is fine because the synchronous
  // write has finished.
  if (!LowerRead(link, buffer, VERSIONS_REPLY_SIZE, TRUE, &st)) return;
  VersionsReply reply{};
  if (!DecodeVersionsReply(buffer, VERSIONS_REPLY_SIZE, &reply)) return;
  StoreVersions(reply, &adapter->SystemVersion, &adapter->SmartMediaVersion, &adapter->CardVersion);
}
