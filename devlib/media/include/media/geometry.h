// Geometry of the player's NAND flash: one row per supported flash size, the choice of a
// row from the flash's identification or from a card's size, and the library's media table.
#pragma once

#include <platform/wintypes.h>

// Pages are 528 bytes: 512 data bytes and a 16-byte redundant area.
constexpr USHORT NAND_PAGE_SIZE = 528;
constexpr USHORT NAND_DATA_BYTES = 512;
constexpr USHORT NAND_SPARE_BYTES = 16;
// Blocks are grouped in zones of 1024 physical blocks that hold 1000 logical blocks.
constexpr ULONG NAND_ZONE_PHYSICAL_BLOCKS = 1024;
constexpr ULONG NAND_ZONE_LOGICAL_BLOCKS = 1000;

// Row number of the geometry table; FLASH_SIZE_UNSUPPORTED means no media or a flash this
// table does not know.
typedef ULONG FlashSizeIndex;
constexpr ULONG NAND_GEOMETRY_ROWS = 36;
constexpr FlashSizeIndex FLASH_SIZE_UNSUPPORTED = 36;
// Rows 0 to 2 are reached only from a card size; a flash identification selects rows 3 to 35.
constexpr FlashSizeIndex FLASH_SIZE_FIRST_NAND_ROW = 3;

struct NandGeometry {
  ULONG Index;           // the row's own FlashSizeIndex
  USHORT PageSize;       // bytes per page with the redundant area (528)
  USHORT DataBytes;      // data bytes per page (512)
  BYTE PagesPerBlock;    // 8, 16 or 32
  ULONG PhysicalBlocks;  // blocks on the flash
  ULONG LogicalBlocks;   // blocks the logical format addresses (1000 per zone of 1024)
};

extern const NandGeometry NandGeometryTable[NAND_GEOMETRY_ROWS];

// The row, or null for FLASH_SIZE_UNSUPPORTED and above.
const NandGeometry* GetNandGeometry(FlashSizeIndex index);

// Bytes of data on a flash of this geometry (64-bit: up to 512 MB).
constexpr ULONGLONG NandCapacityBytes(const NandGeometry& g) {
  return (ULONGLONG)g.PhysicalBlocks * g.PagesPerBlock * g.DataBytes;
}
// Zones of 1024 physical blocks; a flash of fewer blocks is one zone.
constexpr ULONG NandZoneCount(const NandGeometry& g) {
  return (g.PhysicalBlocks + NAND_ZONE_PHYSICAL_BLOCKS - 1) / NAND_ZONE_PHYSICAL_BLOCKS;
}
// Bytes of one block with its redundant areas: the size of a page transfer buffer.
constexpr ULONG NandBlockBufferBytes(const NandGeometry& g) {
  return (ULONG)g.PagesPerBlock * g.PageSize;
}
// The page builders work on 528-byte pages only, that is rows 3 to 35. Rows 0 to 2 describe
// flash of 256-byte pages that no identification selects.
constexpr bool PageBuildersSupport(FlashSizeIndex index) {
  return index >= FLASH_SIZE_FIRST_NAND_ROW && index < NAND_GEOMETRY_ROWS;
}

// Row from the Read-ID maker and device codes. With a nonzero maker the device code names
// the chip; with maker 0 the device code is the flash size in units of 4 MB.
FlashSizeIndex FlashSizeIndexFromId(BYTE maker, BYTE device);

// Row from a card's size in 512-byte sectors (by whole megabytes, computed in 64 bits so that
// cards of 4 GB and more do not wrap to a small row); above 512 MB: FLASH_SIZE_UNSUPPORTED.
FlashSizeIndex FlashSizeIndexFromCardSize(ULONG sectors);

// Maker class of a flash for the miniport's capacity reports: 0x98 gives 0, 0xEC gives 1,
// any other maker 2.
BYTE NandMakerClass(BYTE maker);

// The library's media table, indexed by the media number the exports take.
constexpr ULONG TARGET_MEDIA_NAND = 1;
constexpr ULONG TARGET_MEDIA_CARD = 2;
struct TargetMediaEntry {
  ULONG Kind;  // TARGET_MEDIA_NAND or TARGET_MEDIA_CARD
  BYTE Unit;   // chip (NAND) or slot (card)
};
constexpr ULONG TARGET_MEDIA_COUNT = 1;
extern const TargetMediaEntry TargetMediaTable[TARGET_MEDIA_COUNT];

// The media's row; null for a media number without one (every number but 0).
const TargetMediaEntry* GetTargetMedia(BYTE media);
