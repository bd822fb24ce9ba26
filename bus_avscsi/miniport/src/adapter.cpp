#include "avscsi/adapter.h"

#include "avscsi/dcc.h"
#include "avscsi/lower.h"
#include "avscsi/media.h"

using namespace avscsi;

namespace {
constexpr ULONG kNormalFirmwareMode = 1;  // interface 0's subclass of the command-protocol firmware
constexpr ULONG kDefaultChipId = 7300;

void FreeObjects(PAvDeviceExtension ext) {
  MmcFree(ext->Card);
  NandFree(ext->Flash);
  LowerFree(ext->Link);
}
}  // namespace

VOID AvCheckDevice(PAvDeviceExtension ext, ULONG) {
  PLowerLink link = ext->Link;
  if (!LowerOpen(link, ext->DriverObject, &ext->Unit)) return;
  ULONG mode = 0;
  NTSTATUS st;
  if (!LowerGetMode(link, &mode, &st)) return;
  if (mode == kNormalFirmwareMode) {
    ext->Ready = 1;
    return;
  }
  // Recovery mode: the recovery image of the chip, from the installation folder. The chip id
  // PlayUsb answers is (idVendor << 16) + idProduct, so the 7300 files are taken.
  ext->ChipId = kDefaultChipId;
  ULONG chip = 0;
  if (LowerGetChipId(link, &chip, &st)) ext->ChipId = chip;
  if (!LoadDccImage(&ext->RecoveryImage, &ext->RecoveryImageLength, ext->ChipId)) return;
  DownloadDcc(link, ext->RecoveryImage, ext->RecoveryImageLength);
  FreeDccImage(ext->RecoveryImage);
  ext->RecoveryImage = nullptr;
  ext->RecoveryImageLength = 0;
}

SearchResult AvSearchAdapter(PAvDeviceExtension ext) {
  if (!LowerCreate(&ext->Link, ext)) return SearchResult::NotFound;
  if (!NandCreate(&ext->Flash, ext)) {
    LowerFree(ext->Link);
    ext->Link = nullptr;
    return SearchResult::NotFound;
  }
  SetLowerLink(ext->Flash, ext->Link);
  ext->FlashBuffer = NandGetBuffer(ext->Flash);
  if (!MmcCreate(&ext->Card, ext)) {
    NandFree(ext->Flash);
    LowerFree(ext->Link);
    ext->Flash = nullptr;
    ext->Link = nullptr;
    ext->FlashBuffer = nullptr;
    return SearchResult::NotFound;
  }
  SetLowerLink(ext->Card, ext->Link);
  ext->CardBuffer = MmcGetBuffer(ext->Card);
  LowerInitDoneDpc(ext->Link, ext->Flash, ext->Card);

  ext->Ready = 0;
  AvCheckDevice(ext, 0);
  if (ext->Ready) return SearchResult::Found;
  // The port frees this extension when the search fails. Registered objects stay with
  // PlayUsb, which frees them when the child goes; their power callback must no longer
  // reach this extension.
  if (ext->Link->Registered)
    LowerForgetExtension(ext->Link);
  else
    FreeObjects(ext);
  ext->Link = nullptr;
  ext->Flash = nullptr;
  ext->Card = nullptr;
  ext->FlashBuffer = ext->CardBuffer = nullptr;
  return SearchResult::Error;
}
