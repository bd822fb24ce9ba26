// The flash object: creation with the reserved-area size of every geometry row, and the
// resumption of its operation in flight. The flash translation layer and the flash writes
// add their operations here.
#include "avscsi/dcc.h"
#include "avscsi/lower.h"
#include "avscsi/media.h"

using namespace avscsi;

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

VOID NandResume(PNandMedia flash, NTSTATUS) {
  if (!flash || flash->Operation == 0) return;  // nothing in flight
}
