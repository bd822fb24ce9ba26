// The SCSI command emulation's dispatch: the answers that need no player (INQUIRY, REQUEST
// SENSE, VERIFY, START STOP UNIT, ALLOW MEDIUM REMOVAL), the power check of PREVENT MEDIUM
// REMOVAL, the not-ready rule, and the flash target's TEST UNIT READY, READ CAPACITY and
// READ(10). MODE SENSE, WRITE and the card target's media commands are still answered as
// commands the emulation does not handle.
#include <stdio.h>

#include "avscsi/lower.h"
#include "avscsi/media.h"
#include "avscsi/scsi.h"

namespace {

constexpr UCHAR kOpTestUnitReady = 0x00;
constexpr UCHAR kOpRequestSense = 0x03;
constexpr UCHAR kOpInquiry = 0x12;
constexpr UCHAR kOpStartStopUnit = 0x1B;
constexpr UCHAR kOpMediumRemoval = 0x1E;
constexpr UCHAR kOpVerify = 0x2F;
constexpr UCHAR kOpReadCapacity = 0x25;
constexpr UCHAR kOpRead10 = 0x28;
constexpr ULONG kMaxTransferSectors = 128;  // the 64 KB transfer buffer
constexpr ULONG kInquiryLength = 36;
constexpr ULONG kSenseLength = 14;

void Succeed(PSCSI_REQUEST_BLOCK srb) {
  srb->SrbStatus = SRB_STATUS_SUCCESS;
  srb->ScsiStatus = 0;
}

void Inquiry(PAvDeviceExtension ext, PSCSI_REQUEST_BLOCK srb) {
  auto* data = static_cast<PUCHAR>(srb->DataBuffer);
  if (!data || srb->DataTransferLength == 0) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return;
  }
  if (srb->TargetId >= ext->TargetCount || srb->Lun != 0) {
    data[0] = (UCHAR)((data[0] & 0x1F) | 0x20);  // qualifier 1: no device on this unit
    return Succeed(srb);
  }
  const avscsi::SerialRecord& serial = ext->Serial[srb->TargetId];
  if (ext->SystemVersion >= 0x101 && (srb->Cdb[1] & 1) && srb->Cdb[2] == 0x80) {
    ULONG length = serial.length > avscsi::kSerialMax ? avscsi::kSerialMax : serial.length;
    if (srb->DataTransferLength < 4 + length) {
      srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
      return;
    }
    data[0] = 0x00;
    data[1] = 0x80;
    data[2] = 0x00;
    data[3] = (UCHAR)length;
    RtlCopyMemory(data + 4, serial.text, length);
    return Succeed(srb);
  }
  if (srb->DataTransferLength < kInquiryLength) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return;
  }
  data[0] = 0x00;
  data[1] |= 0x80;  // removable medium
  data[2] = 2;
  data[3] = (UCHAR)((data[3] & 0xF0) | 2);
  data[4] = 0x1D;
  data[7] |= 0x20;
  RtlCopyMemory(data + 8, "QRV5170_", 8);
  char product[32];
  snprintf(product, sizeof(product), "N__________U%u_D%u", (unsigned)ext->Unit, (unsigned)srb->TargetId);
  RtlCopyMemory(data + 16, product, 16);
  Succeed(srb);
}

void RequestSense(PAvDeviceExtension ext, PAvLuExtension lu, PSCSI_REQUEST_BLOCK srb) {
  auto* data = static_cast<PUCHAR>(srb->DataBuffer);
  if (!data || srb->DataTransferLength < kSenseLength) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return;
  }
  data[0] = 0xF0;
  if (!ext->Ready) {
    data[2] = 2;
    data[7] = 6;
    data[12] = 0x3A;
    data[13] = 0;
  } else if (lu && lu->MapValid && srb->TargetId < avscsi::kMaxTargets && ext->MediaValid[srb->TargetId]) {
    data[2] = 0;
    data[7] = 0;
  } else {
    data[2] = 2;
    data[7] = 6;
    data[12] = 0x04;
    data[13] = 0x01;
  }
  Succeed(srb);
}

// RemovalAllowed changes through the link; its failure is only traced.
void SetRemovalAllowed(PAvDeviceExtension ext, ULONG allowed) {
  NTSTATUS st;
  if (ext->Link) LowerSetStatus(ext->Link, allowed, &st);
}

bool IsFlashTarget(PSCSI_REQUEST_BLOCK srb) { return kTargetMedia[srb->TargetId].Kind == kMediaKindFlash; }

UCHAR ChipOf(PSCSI_REQUEST_BLOCK srb) { return kTargetMedia[srb->TargetId].ChipOrSlot; }

// READ(10) of the flash target. TRUE when the SRB is finished here.
BOOLEAN NandRead(PAvDeviceExtension ext, PAvLuExtension lu, PSCSI_REQUEST_BLOCK srb) {
  ULONG first = (ULONG)srb->Cdb[2] << 24 | (ULONG)srb->Cdb[3] << 16 | (ULONG)srb->Cdb[4] << 8 | srb->Cdb[5];
  ULONG count = (ULONG)srb->Cdb[7] << 8 | srb->Cdb[8];
  if (!lu->MapValid || !ext->MediaValid[srb->TargetId]) {
    AvSetAutoSense(ext, lu, srb, REASON_SUCCESS);  // the no-media sense
    return TRUE;
  }
  // Written so that no sum can wrap: the range must lie wholly inside the capacity.
  if (!srb->DataBuffer || srb->DataTransferLength < count * lu->SectorSize || first >= lu->Capacity ||
      count > lu->Capacity - first) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return TRUE;
  }
  if (count == 0) {
    Succeed(srb);
    return TRUE;
  }
  if (count > kMaxTransferSectors) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return TRUE;
  }
  AvBeginOperation(ext, srb, lu);
  NandReadSectors(ext->Flash, ext->FlashBuffer, first, count, lu->GeometryIndex, ChipOf(srb));
  return FALSE;
}

}  // namespace

BOOLEAN AvExecuteScsi(PAvDeviceExtension ext, PSCSI_REQUEST_BLOCK srb) {
  UCHAR opcode = srb->Cdb[0];
  if (opcode == kOpInquiry) {
    Inquiry(ext, srb);
    return TRUE;
  }
  // No unit answers beyond the targets offered: nothing indexed by target is touched.
  if (srb->TargetId >= ext->TargetCount || srb->TargetId >= avscsi::kMaxTargets || srb->Lun != 0) {
    srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
    return TRUE;
  }
  auto* lu = static_cast<PAvLuExtension>(ScsiPortGetLogicalUnit(ext, srb->PathId, srb->TargetId, srb->Lun));
  if (opcode == kOpRequestSense) {
    RequestSense(ext, lu, srb);
    return TRUE;
  }
  if (!ext->Ready || !ext->Flash) {
    AvSetAutoSense(ext, lu, srb, REASON_USB_NOT_READY);
    return TRUE;
  }
  switch (opcode) {
    case kOpVerify:
      Succeed(srb);
      return TRUE;
    case kOpStartStopUnit:
      SetRemovalAllowed(ext, (srb->Cdb[4] >> 1) & 1);
      Succeed(srb);
      return TRUE;
    case kOpMediumRemoval:
      if (!(srb->Cdb[4] & 1)) {
        SetRemovalAllowed(ext, 1);
        Succeed(srb);
        return TRUE;
      }
      SetRemovalAllowed(ext, 0);
      AvBeginOperation(ext, srb, lu);
      NandCheckPower(ext->Flash, STATUS_SUCCESS);  // the power check always goes through the flash object
      return FALSE;
    case kOpTestUnitReady:
      if (!lu || !IsFlashTarget(srb)) break;
      AvBeginOperation(ext, srb, lu);
      NandReadId(ext->Flash, ChipOf(srb), NANDOP_READ_ID_READY);
      return FALSE;
    case kOpReadCapacity:
      if (!lu || !IsFlashTarget(srb)) break;
      if (srb->Cdb[8] != 0 || !srb->DataBuffer || srb->DataTransferLength < 8) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return TRUE;
      }
      AvBeginOperation(ext, srb, lu);
      NandReadId(ext->Flash, ChipOf(srb), NANDOP_READ_ID_CAPACITY);
      return FALSE;
    case kOpRead10:
      if (!lu || !IsFlashTarget(srb)) break;
      return NandRead(ext, lu, srb);
    default:
      break;
  }
  AvSetAutoSense(ext, lu, srb, REASON_INVALID_COMMAND);
  return TRUE;
}
