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
inline constexpr ULONG NANDOP_CHECK_POWER = 7;

BOOLEAN NandCreate(PNandMedia* flash, PAvDeviceExtension adapter);
VOID NandFree(PNandMedia flash);
VOID SetLowerLink(PNandMedia flash, PLowerLink link);
PUCHAR NandGetBuffer(PNandMedia flash);
// The power check: ends in AvPowerCheckDone.
VOID NandCheckPower(PNandMedia flash, NTSTATUS status);

BOOLEAN MmcCreate(PMmcMedia* card, PAvDeviceExtension adapter);
VOID MmcFree(PMmcMedia card);
VOID SetLowerLink(PMmcMedia card, PLowerLink link);
PUCHAR MmcGetBuffer(PMmcMedia card);
