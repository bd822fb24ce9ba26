// The miniport's flash geometry rows, taken from the device library's geometry table: the
// miniport's row r is the library's row r + 3 (rows 0 to 2 of the library are card-only
// sizes). Kept apart from the miniport's records, whose names the library's table shares.
#include <media/geometry.h>

#include "avscsi/rows.h"

namespace {

const NandGeometry* RowGeometry(ULONG row) {
  if (row >= kNandUnsupportedRow) return nullptr;
  return GetNandGeometry(row + FLASH_SIZE_FIRST_NAND_ROW);
}

}  // namespace

ULONG NandRowFromId(UCHAR maker, UCHAR device) {
  FlashSizeIndex index = FlashSizeIndexFromId(maker, device);
  if (index < FLASH_SIZE_FIRST_NAND_ROW || index >= NAND_GEOMETRY_ROWS) return kNandUnsupportedRow;
  return index - FLASH_SIZE_FIRST_NAND_ROW;
}

UCHAR NandRowMakerClass(UCHAR maker) { return NandMakerClass(maker); }

BOOLEAN NandRowShape(ULONG row, NandRow* out) {
  const NandGeometry* g = RowGeometry(row);
  if (!g) return FALSE;
  out->PagesPerBlock = g->PagesPerBlock;
  out->PhysicalBlocks = g->PhysicalBlocks;
  out->LogicalBlocks = g->LogicalBlocks;
  return TRUE;
}
