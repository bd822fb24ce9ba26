// The media manager's block status map, reserved area, version pages and firmware
// programming: what the erase and logical-format code builds on.
//
// All routines work on media 0's MediaState (nand.h). The map-using ones expect a map that
// MediaForSizes has accepted; they answer 1 or 0 and never report through messages.
#pragma once

#include <media/media_state.h>

#include "nand.h"

namespace avmp3 {

// ---------------------------------------------------------------------------------------
// Block status map and reserved area
// ---------------------------------------------------------------------------------------

// The media's state when it holds a map that operations may use for the caller's flash
// size: a map and page buffer exist, their row is one the page routines support (below 36)
// and equals sizes[media]. Null otherwise (also for null sizes and media without a row):
// the caller then answers PROGRAM_MEDIA_BAD_MEDIA without device traffic.
MediaState* MediaForSizes(const ULONG* sizes, BYTE media);

// Geometry of the row the state holds (only for a state MediaForSizes accepted).
const NandGeometry& GeometryOf(const MediaState& state);

// The scan: classifies every physical block of row flashSizeIndex from its spare summary,
// erases and zero-marks every block before the CIS block, counts the trailing system blocks
// and finds the first reserved block. A row of 36 or more stores the row and builds nothing
// (an earlier map stays). 1 on success, 0 on failure.
int BuildBlockStatusMap(ULONG flashSizeIndex, BYTE media, const _BinaryFilesInformation* info);
// BuildBlockStatusMap and, when it succeeded, RecoverFileTags.
int ReadMediaFileMap(ULONG flashSizeIndex, BYTE media, const _BinaryFilesInformation* info);
// Gives the system blocks after the CIS block the status of the file whose tag their page 1
// carries (blocks of a file tagged 'P' stay BLOCK_SYSTEM).
void RecoverFileTags(BYTE media, const _BinaryFilesInformation* info);

// Reserved blocks from "TotalKiloBytesReserved" (kilobytes of data): the value in bytes over
// the block size, rounded up, in unsigned 32-bit arithmetic. A missing key or value, a value
// that is not 4 bytes, 0, or a block size of 0 give 0.
ULONG GetReservedBlocks(USHORT dataBytesPerPage, USHORT pagesPerBlock);
// The trailing system blocks of the last scan number the reserved blocks of the registry.
bool ReservedAreaMatchesRegistry(BYTE media);

// The file tags of a set (at most MAX_FILE_TAGS are read); an empty list for null.
FileTagList TagsOf(const _BinaryFilesInformation* info);
// Files of the set, at most MAX_BINARY_FILES.
ULONG FileCountOf(const _BinaryFilesInformation* info);
// TRUE when status is StatusFromTag of one of the set's tags.
bool IsFileStatus(BYTE status, const _BinaryFilesInformation* info);

// ---------------------------------------------------------------------------------------
// Version pages: pages 2 to 5 of a file's first block at or after the first reserved block
// ---------------------------------------------------------------------------------------

int WriteVersionPages(BYTE media, BYTE status, const USHORT words01[2], const USHORT words23[2]);
int ReadVersionPages(BYTE media, BYTE status, USHORT words01[2], USHORT words23[2]);

// ---------------------------------------------------------------------------------------
// Firmware programming helpers
// ---------------------------------------------------------------------------------------

// Erases every free or file block after the CIS block; a block whose erase reports failure
// becomes BLOCK_BAD. 0 when an erase command cannot be exchanged with the device (the walk
// stops there), else 1.
int EraseAfterCis(BYTE media, const _BinaryFilesInformation* info);

// Sets the mailbox percent, clamped to 0..100 (progress.cpp).
void SetProgressPercent(double percent);
// The mailbox percent now.
double ProgressPercent();

}  // namespace avmp3
