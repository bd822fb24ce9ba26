// The card object: creation and the resumption of its operation in flight. The card target
// adds its operations here.
#include "avscsi/lower.h"
#include "avscsi/media.h"

BOOLEAN MmcCreate(PMmcMedia* card, PAvDeviceExtension adapter) {
  *card = AllocateMmcMedia();
  if (!*card) return FALSE;
  (*card)->Adapter = adapter;
  return TRUE;
}

VOID MmcFree(PMmcMedia card) { FreeMiniportMmc(card); }
VOID SetLowerLink(PMmcMedia card, PLowerLink link) { card->Link = link; }
PUCHAR MmcGetBuffer(PMmcMedia card) { return card->TransferBuffer; }

VOID MmcResume(PMmcMedia card, NTSTATUS) {
  if (!card || card->Operation == 0) return;  // nothing in flight
}
