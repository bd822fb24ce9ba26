// The recovery firmware loader: the installation's settings read in the kernel, the recovery
// image built from its S-record file with the miniport's builder, and its download through
// the link. PASSIVE_LEVEL.
#pragma once
#include <wdm.h>

#include "avscsi/objects.h"

namespace avscsi {
// The settings key, in the kernel's name.
inline constexpr WCHAR kParamsKey[] = u"\\Registry\\Machine\\Software\\Generic\\QRV5170 Digital Audio Player\\Params";
// The largest recovery file read (its allocated size); larger files are refused.
inline constexpr ULONG kMaxRecoveryFile = 16u * 1024 * 1024;
// One download write: the largest transfer PlayUsb makes in one request.
inline constexpr ULONG kDownloadChunk = 0x4200;
}  // namespace avscsi

// ceil(TotalKiloBytesReserved x 1024 / (page data bytes x pages per block)); 0 when the value
// is missing or 0, or the product is 0.
ULONG GetReservedBlocks(USHORT pageDataBytes, USHORT pagesPerBlock);
// A new recovery image in nonpaged memory for the chip (7310, else the 7300 files).
BOOLEAN LoadDccImage(PUCHAR* image, PULONG length, ULONG chipId);
VOID FreeDccImage(PUCHAR image);
// Writes the image in pieces of 16896 bytes, stops at the first failed write, waits 500 ms,
// and always answers FALSE: the player restarts as a new device.
BOOLEAN DownloadDcc(PLowerLink link, PUCHAR image, ULONG length);
