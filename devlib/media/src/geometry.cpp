// Geometry rows, identification and card size to row, and the library's media table.
#include <media/geometry.h>

namespace {

// Rows 0 to 2: small flash of 8-page blocks (reached from card sizes only); row 3: 8 MB of
// 16-page blocks; from row 4 on, 1024 x (row - 3) blocks of 32 pages, 1000 logical per zone.
constexpr NandGeometry Row(ULONG i) {
  if (i == 0) return {0, NAND_PAGE_SIZE, NAND_DATA_BYTES, 8, 256, 250};
  if (i <= 2) return {i, NAND_PAGE_SIZE, NAND_DATA_BYTES, 8, 512, 250};
  if (i == 3) return {3, NAND_PAGE_SIZE, NAND_DATA_BYTES, 16, 1024, 1000};
  return {i, NAND_PAGE_SIZE, NAND_DATA_BYTES, 32, NAND_ZONE_PHYSICAL_BLOCKS * (i - 3),
          NAND_ZONE_LOGICAL_BLOCKS * (i - 3)};
}

}  // namespace

const NandGeometry NandGeometryTable[NAND_GEOMETRY_ROWS] = {
    Row(0),  Row(1),  Row(2),  Row(3),  Row(4),  Row(5),  Row(6),  Row(7),  Row(8),
    Row(9),  Row(10), Row(11), Row(12), Row(13), Row(14), Row(15), Row(16), Row(17),
    Row(18), Row(19), Row(20), Row(21), Row(22), Row(23), Row(24), Row(25), Row(26),
    Row(27), Row(28), Row(29), Row(30), Row(31), Row(32), Row(33), Row(34), Row(35),
};

const NandGeometry* GetNandGeometry(FlashSizeIndex index) {
  return index < NAND_GEOMETRY_ROWS ? &NandGeometryTable[index] : nullptr;
}

FlashSizeIndex FlashSizeIndexFromId(BYTE maker, BYTE device) {
  if (maker != 0) {
    switch (device) {
      case 0xE6: return 3;
      case 0x73: return 4;
      case 0x75: return 5;
      case 0x76: return 7;
      case 0x79: return 11;
      default: return FLASH_SIZE_UNSUPPORTED;
    }
  }
  // Maker 0: the device code is the size in units of 4 MB.
  switch (device) {
    case 2: return 3;
    case 4: return 4;
    case 8: return 5;
    default: break;
  }
  if (device >= 12 && device <= 128 && device % 4 == 0) return 3 + device / 4;
  return FLASH_SIZE_UNSUPPORTED;
}

FlashSizeIndex FlashSizeIndexFromCardSize(ULONG sectors) {
  const ULONGLONG mb = ((ULONGLONG)sectors * 512) / 1048576;
  if (mb <= 1) return 0;
  if (mb == 2) return 1;
  if (mb <= 4) return 2;
  if (mb <= 8) return 3;
  if (mb <= 16) return 4;
  if (mb <= 32) return 5;
  if (mb <= 64) return 7;
  if (mb <= 128) return 11;
  if (mb <= 256) return 19;
  if (mb <= 512) return 35;
  return FLASH_SIZE_UNSUPPORTED;
}

BYTE NandMakerClass(BYTE maker) {
  return maker == 0x98 ? 0 : maker == 0xEC ? 1 : 2;
}

const TargetMediaEntry TargetMediaTable[TARGET_MEDIA_COUNT] = {
    {TARGET_MEDIA_NAND, 0},  // media 0: the internal flash, chip 0
};

const TargetMediaEntry* GetTargetMedia(BYTE media) {
  return media < TARGET_MEDIA_COUNT ? &TargetMediaTable[media] : nullptr;
}
