// The flash and card objects as the adapter search and the link see them. Their media
// operations (the flash translation layer, flash writes and the card target) build on these.
#pragma once
#include <wdm.h>

#include "avscsi/objects.h"

// The miniport's flash geometry rows: row 0 has 16 pages per block, rows 1 to 32 have 32;
// 512 data bytes per page.
inline constexpr ULONG kNandRowPagesPerBlock0 = 16;
inline constexpr ULONG kNandRowPagesPerBlock = 32;
inline constexpr ULONG kNandPageDataBytes = 512;

// The flash object's operation codes (the step in flight that NandResume continues).
inline constexpr ULONG NANDOP_READ_ID_CAPACITY = 1;
inline constexpr ULONG NANDOP_READ_ID_READY = 2;
inline constexpr ULONG NANDOP_READ_SPARES = 3;
inline constexpr ULONG NANDOP_READ_PAGES = 4;
inline constexpr ULONG NANDOP_CHECK_POWER = 7;

BOOLEAN NandCreate(PNandMedia* flash, PAvDeviceExtension adapter);
VOID NandFree(PNandMedia flash);
VOID SetLowerLink(PNandMedia flash, PLowerLink link);
PUCHAR NandGetBuffer(PNandMedia flash);
// The power check: ends in AvPowerCheckDone.
VOID NandCheckPower(PNandMedia flash, NTSTATUS status);
// The flash's identification for READ CAPACITY (NANDOP_READ_ID_CAPACITY) or TEST UNIT READY
// (NANDOP_READ_ID_READY): ends in AvNandIdDone.
VOID NandReadId(PNandMedia flash, UCHAR chip, ULONG operation);
// Builds the map of the flash from the spare summaries of every block: ends in AvNandMapDone.
VOID NandBuildMap(PNandMedia flash, ULONG geometry, ULONG query, UCHAR chip);
// The table entry of a logical block; FALSE when it is unmapped or outside the geometry.
BOOLEAN NandLookupBlock(PNandMedia flash, ULONG logicalBlock, ULONG geometry, PULONG physicalBlock);
// A free physical block in the logical block's zone; FALSE when there is none.
BOOLEAN NandFindFreeBlock(PNandMedia flash, ULONG logicalBlock, ULONG geometry, PULONG physicalBlock);
// Sectors offered on a geometry row (fewer the reserved blocks when system blocks exist).
VOID NandGetCapacity(PNandMedia flash, ULONG geometry, BOOLEAN systemBlocks, PULONG sectors, PULONG sectorSize,
                     PULONG pageSize);
// Reads count sectors from the first into the destination, checking each page's ECC:
// ends in AvNandReadDone.
VOID NandReadSectors(PNandMedia flash, PUCHAR destination, ULONG firstSector, ULONG count, ULONG geometry,
                     UCHAR chip);

BOOLEAN MmcCreate(PMmcMedia* card, PAvDeviceExtension adapter);
VOID MmcFree(PMmcMedia card);
VOID SetLowerLink(PMmcMedia card, PLowerLink link);
PUCHAR MmcGetBuffer(PMmcMedia card);
