// The flash object: creation with the reserved-area size of every geometry row, and the
// resumption of its operation in flight. The flash translation layer and the flash writes
// add their operations here.
#include <cmdproto/cmdproto.h>

#include "avscsi/dcc.h"
#include "avscsi/lower.h"
#include "avscsi/media.h"
#include "avscsi/scsi.h"

using namespace avscsi;

using avscsi::kCommandBufferBytes;

BOOLEAN NandCreate(PNandMedia* flash, PAvDeviceExtension adapter) {
  *flash = AllocateNandMedia();
  if (!*flash) return FALSE;
  (*flash)->Adapter = adapter;
  for (ULONG row = 0; row < kGeometryRows; ++row)
    (*flash)->ReservedBlocks[row] =
        GetReservedBlocks((USHORT)kNandPageDataBytes, (USHORT)(row == 0 ? kNandRowPagesPerBlock0 : kNandRowPagesPerBlock));
  return TRUE;
}

VOID NandFree(PNandMedia flash) { FreeMiniportNand(flash); }
VOID SetLowerLink(PNandMedia flash, PLowerLink link) { flash->Link = link; }
PUCHAR NandGetBuffer(PNandMedia flash) { return flash->TransferBuffer; }

namespace {

// The end of every step: idle again, the result handed to the operation's owner.
void EndStep(PNandMedia flash) {
  flash->StepState = 0;
  flash->Operation = 0;
}

void EndPowerCheck(PNandMedia flash, ULONG reason, BOOLEAN powerGood) {
  ULONG generation = flash->Generation;
  EndStep(flash);
  AvPowerCheckDone(flash->Adapter, generation, reason, powerGood);
}

}  // namespace

// Writes SYSOP_CHECK_POWER and reads its 64-byte reply; the power is good when the reply's
// word is 0. Entered with step state 0 to start, then with each transfer's final status.
VOID NandCheckPower(PNandMedia flash, NTSTATUS status) {
  NTSTATUS sent;
  switch (flash->StepState) {
    case 0: {
      flash->Operation = NANDOP_CHECK_POWER;
      flash->Generation = flash->Adapter ? flash->Adapter->Generation : 0;
      RtlZeroMemory(flash->CommandBuffer, kCommandBufferBytes);
      ULONG length = EncodeCheckPower(flash->CommandBuffer, kCommandBufferBytes);
      flash->StepState = 1;
      if (!LowerWrite(flash->Link, flash->CommandBuffer, length, FALSE, &sent))
        EndPowerCheck(flash, REASON_USB_NOT_READY, FALSE);
      return;
    }
    case 1:
      if (!NT_SUCCESS(status)) return EndPowerCheck(flash, StatusToReason(status), FALSE);
      flash->StepState = 2;
      if (!LowerRead(flash->Link, flash->CommandBuffer, kCommandBufferBytes, FALSE, &sent))
        EndPowerCheck(flash, REASON_USB_NOT_READY, FALSE);
      return;
    default: {
      if (!NT_SUCCESS(status)) return EndPowerCheck(flash, StatusToReason(status), FALSE);
      ULONG word = 1;
      BOOLEAN good = DecodeWordReply(flash->CommandBuffer, kCommandBufferBytes, &word) && word == 0;
      return EndPowerCheck(flash, REASON_SUCCESS, good);
    }
  }
}

VOID NandResume(PNandMedia flash, NTSTATUS status) {
  if (!flash || flash->StepState == 0) return;  // nothing in flight
  switch (flash->Operation) {
    case NANDOP_CHECK_POWER: NandCheckPower(flash, status); break;
    default: break;  // the flash translation layer's operations continue here
  }
}
