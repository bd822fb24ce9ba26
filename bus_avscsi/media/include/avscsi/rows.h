// The flash geometry rows the miniport offers (0 to 32; 33 stands for unsupported media).
#pragma once
#include <platform/wintypes.h>

inline constexpr ULONG kNandUnsupportedRow = 33;

struct NandRow {
  ULONG PagesPerBlock;
  ULONG PhysicalBlocks;
  ULONG LogicalBlocks;
};

// The row of a read-ID reply's maker and device codes, or kNandUnsupportedRow.
ULONG NandRowFromId(UCHAR maker, UCHAR device);
// 0 for maker 0x98, 1 for 0xEC, 2 for any other.
UCHAR NandRowMakerClass(UCHAR maker);
// FALSE for kNandUnsupportedRow and above.
BOOLEAN NandRowShape(ULONG row, NandRow* out);
