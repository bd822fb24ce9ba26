// The media erase and the logical format of the flash disk (format.cpp). Each routine works
// on the block status map of the media's last scan, keeps it up to date, and answers 1 on
// success and 0 on failure; without a map it sends nothing and answers 0.
#pragma once

#include <fatlayout/fatlayout.h>

#include "avmp3_internal.h"

namespace avmp3 {

// The format of the scanned media: its row, the reserve (from the installation's setting when
// internal is nonzero, else the system blocks the scan found) and the layout's checks.
// FAT_LAYOUT_NO_ROW without a map.
FAT_LAYOUT_STATUS PlanMediaFormat(BYTE media, int internal, LogicalFormatPlan* plan);

// Erases every free block of the first zone; a block whose erase reports failure becomes
// BLOCK_BAD and the walk goes on. 0 when an erase cannot be exchanged with the device (the walk
// ends there).
int EraseZoneZero(BYTE media);
// Erases every free block after the first zone (a reported failure retires the block and is
// traced), with *percent (may be null) and the mailbox percent following the walk. 0 when the
// map is not of row flashSizeIndex or an erase cannot be exchanged.
int EraseDataArea(BYTE media, ULONG flashSizeIndex, double* percent);
// The CIS page and sectors 0 to L of the format, in free blocks of the first zone, each
// sector read back; a block that reads back wrong is retired and its logical block written
// again into the next free block. 0 on a refused volume, a failed transfer, a failed erase or
// an exhausted first zone.
int WriteLogicalFormat(BYTE media, int internal);

}  // namespace avmp3
