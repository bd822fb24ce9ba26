// The media manager's block status map, reserved area, version pages and firmware
// programming: what the erase and logical-format code builds on.
//
// All routines work on media 0's MediaState (nand.h). The map-using ones expect a map that
// MediaForSizes has accepted; they answer 1 or 0 and never report through messages.
#pragma once

#include <media/media_state.h>

#include "nand.h"

namespace avmp3 {

// A buffer from the process heap, freed with the object; p is null when the allocation failed.
struct HeapBuffer {
  BYTE* p = NULL;
  HeapBuffer() = default;
  explicit HeapBuffer(SIZE_T bytes, DWORD flags = 0) { Allocate(bytes, flags); }
  bool Allocate(SIZE_T bytes, DWORD flags = 0) {
    Release();
    p = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), flags, bytes));
    return p != NULL;
  }
  void Release() {
    if (p != NULL) HeapFree(GetProcessHeap(), 0, p);
    p = NULL;
  }
  ~HeapBuffer() { Release(); }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;
};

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

// What a scan may do to the media: Clean erases and zero-marks the bad blocks before the CIS
// block (a scan before programming or formatting); ReadOnly sends nothing but reads (a scan
// for a query).
enum class ScanMode { Clean, ReadOnly };

// The scan: classifies every physical block of row flashSizeIndex from its spare summary,
// counts the trailing system blocks and finds the first reserved block. A summary whose
// verdict would lead to an erase, a bad mark or a bad block where one bit could have made it
// is read again until two reads agree. With Clean, the bad blocks before the CIS block are
// erased and zero-marked when the CIS block lies in the first zone, except those that carry
// a system mark or the CIS page. A row of 36 or more stores the row and builds nothing (an
// earlier map stays). 1 on success, 0 on failure (a failed read, reads that never agree, a
// failed erase or mark).
int BuildBlockStatusMap(ULONG flashSizeIndex, BYTE media, const _BinaryFilesInformation* info,
                        ScanMode mode = ScanMode::Clean);
// BuildBlockStatusMap and, when it succeeded, RecoverFileTags.
int ReadMediaFileMap(ULONG flashSizeIndex, BYTE media, const _BinaryFilesInformation* info,
                     ScanMode mode = ScanMode::Clean);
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

// ---------------------------------------------------------------------------------------
// Read-backs of what was programmed
// ---------------------------------------------------------------------------------------

// A run that writes with read-back stops, without retiring more, once this many blocks in a
// row have failed their read-back: the fault is then in the read path, not in the blocks.
constexpr ULONG READ_BACK_FAILURES_IN_A_ROW = 3;

enum class ReadBack { Match, Mismatch, Failed };
// Reads `pages` whole pages (528 bytes each) from `address` into readBack and compares them
// with `expected`, data and redundant area; a page that differs is read once more, and the
// block counts as a mismatch only when the second read differs too. Failed: a read could not
// be exchanged with the device.
ReadBack VerifyPages(BYTE media, BYTE* readBack, const BYTE* expected, ULONG pages, ULONG address);

// Sets the mailbox percent, clamped to 0..100 (progress.cpp).
void SetProgressPercent(double percent);
// The mailbox percent now.
double ProgressPercent();

}  // namespace avmp3
