// The shared end of every media operation, the sense data, the status mapping and the
// version query. Nothing here calls the port: completions run in the link's done DPC,
// outside the port's synchronisation, and hand their result over by filling the SRB and
// setting Done, which the port timer polls.
#include <cmdproto/cmdproto.h>

#include "avscsi/lower.h"
#include "avscsi/scsi.h"

namespace {

constexpr UCHAR kSrbStatusAutosenseError = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;  // 0x84
constexpr UCHAR kCheckCondition = 2;
constexpr ULONG kSenseMinimum = 14;

struct SenseOf {
  UCHAR key, asc, ascq, additional;
  bool codes;
};

SenseOf SenseFor(ULONG reason) {
  switch (reason) {
    case REASON_SUCCESS:
    case REASON_STUCK_DSP:
    case REASON_USB_NOT_READY:
    case REASON_NO_MEDIA: return {2, 0x3A, 0, 6, true};
    case REASON_BAD_SECTOR: return {3, 0, 0, 0, false};
    case REASON_INVALID_COMMAND: return {5, 0x20, 0, 6, true};
    case REASON_MEDIA_CHANGED: return {6, 0x28, 0, 6, true};
    default: return {0, 0, 0, 0, false};
  }
}

}  // namespace

VOID AvSetAutoSense(PAvDeviceExtension, PAvLuExtension, PSCSI_REQUEST_BLOCK srb, ULONG reason) {
  auto* sense = static_cast<PUCHAR>(srb->SenseInfoBuffer);
  if (!sense || srb->SenseInfoBufferLength < kSenseMinimum) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return;
  }
  SenseOf s = SenseFor(reason);
  sense[0] = 0xF0;
  sense[2] = (UCHAR)((sense[2] & 0xF0) | s.key);
  sense[7] = s.additional;
  if (s.codes) {
    sense[12] = s.asc;
    sense[13] = s.ascq;
  }
  srb->SrbStatus = kSrbStatusAutosenseError;
  srb->ScsiStatus = kCheckCondition;
}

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

VOID AvBeginOperation(PAvDeviceExtension adapter, PSCSI_REQUEST_BLOCK srb, PAvLuExtension lu) {
  adapter->CurrentSrb = srb;
  adapter->CurrentLu = lu;
  adapter->CurrentGeneration = adapter->Generation;
  adapter->Done = 0;
}

BOOLEAN AvOperationCurrent(PAvDeviceExtension adapter, ULONG generation) {
  return adapter && adapter->CurrentSrb && generation == adapter->Generation && generation == adapter->CurrentGeneration;
}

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
      for (UCHAR& v : adapter->MediaValid) v = 0;
      if (lu) lu->MapValid = 0;
    } else if (reason == REASON_NO_MEDIA || reason == REASON_STUCK_DSP) {
      if (lu) lu->MapValid = 0;
      if (srb->TargetId < avscsi::kMaxTargets) adapter->MediaValid[srb->TargetId] = 0;
    }
    AvSetAutoSense(adapter, lu, srb, reason);
  } else if (!powerGood) {
    adapter->Ready = 0;
    AvSetAutoSense(adapter, lu, srb, REASON_USB_NOT_READY);
  } else {
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = 0;
  }
  AvOperationDone(adapter, generation);
}

VOID AvQueryVersions(PAvDeviceExtension adapter) {
  adapter->SmartMediaVersion = 0;
  PLowerLink link = adapter->Link;
  PUCHAR buffer = adapter->FlashBuffer;  // the flash object's transfer buffer, nonpaged
  if (!link || !buffer) return;
  ULONG length = EncodeGetVersions(buffer, 64);
  NTSTATUS st;
  if (!length || !LowerWrite(link, buffer, length, TRUE, &st)) return;
  if (!LowerRead(link, buffer, VERSIONS_REPLY_SIZE, TRUE, &st)) return;
  VersionsReply reply{};
  if (!DecodeVersionsReply(buffer, VERSIONS_REPLY_SIZE, &reply)) return;
  StoreVersions(reply, &adapter->SystemVersion, &adapter->SmartMediaVersion, &adapter->CardVersion);
}
