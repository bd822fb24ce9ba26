// The 16-byte redundant area after each 512 data bytes of a NAND page, the 6-byte summary of
// it that a spare read returns per block, the block address field, and the tests the media
// code applies to redundant areas.
#pragma once

#include <media/media_state.h>
#include <platform/wintypes.h>

struct RedundantArea {
  BYTE Reserved[4];      // 0xFF; 0x00 in the bad-block mark
  BYTE DataStatus;       // 0xFF valid; 0x00 in system-block pages, version pages, bad blocks
  BYTE BlockStatus;      // 0xFF good block; 0x00 in system blocks and bad blocks
  BYTE BlockAddress1[2]; // block address field; system-block mark; version word
  BYTE Ecc2[3];          // ECC of data bytes 256-511
  BYTE BlockAddress2[2]; // the same two bytes as BlockAddress1
  BYTE Ecc1[3];          // ECC of data bytes 0-255
};
static_assert(sizeof(RedundantArea) == 16);

// Redundant-area bytes 4 to 9 of a block's first page, as a spare read returns them.
struct SpareSummary {
  BYTE DataStatus;
  BYTE BlockStatus;
  BYTE BlockAddress1[2];
  BYTE Ecc2[2];  // the first two bytes of ECC 2
};
static_assert(sizeof(SpareSummary) == 6);

// Byte offsets inside a redundant area.
constexpr ULONG SPARE_DATA_STATUS = 4;
constexpr ULONG SPARE_BLOCK_STATUS = 5;
constexpr ULONG SPARE_BLOCK_ADDRESS_1 = 6;
constexpr ULONG SPARE_ECC_2 = 8;
constexpr ULONG SPARE_BLOCK_ADDRESS_2 = 11;
constexpr ULONG SPARE_ECC_1 = 13;
// A summary is redundant-area bytes SPARE_SUMMARY_FIRST .. SPARE_SUMMARY_FIRST + 5.
constexpr ULONG SPARE_SUMMARY_FIRST = SPARE_DATA_STATUS;

// Views of raw transfer buffers: a page's redundant area sits at byte 512 of its 528, and a
// spare read returns one summary every 6 bytes.
inline RedundantArea* PageSpare(BYTE* page) {
  return reinterpret_cast<RedundantArea*>(page + 512);
}
inline const RedundantArea* PageSpare(const BYTE* page) {
  return reinterpret_cast<const RedundantArea*>(page + 512);
}
inline const SpareSummary* SummaryAt(const BYTE* summaries, ULONG block) {
  return reinterpret_cast<const SpareSummary*>(summaries + 6 * block);
}
SpareSummary SummaryOf(const RedundantArea& area);

// System-block marks in bytes 6-7 of a block whose block status byte is 0: "VX" on page 0,
// 'M' and the file's tag on page 1.
constexpr BYTE SYSTEM_MARK_PAGE0[2] = {'V', 'X'};
constexpr BYTE SYSTEM_MARK_PAGE1 = 'M';

// Block address field of a logical block's number within its zone (only bits 0-9 count):
// first byte 0x10 | bits 9-7, second byte bits 6-0 << 1 | P, P making the ones of both bytes
// even. The low byte of the result is the first byte, so the value goes little-endian into
// bytes 6-7 and 11-12.
USHORT EncodeBlockAddress(USHORT logicalBlock);
// Logical block number from a field read little-endian: bits 1-7 of the second byte and bits
// 0-2 of the first; the fixed bits and the parity are not checked.
USHORT DecodeBlockAddress(USHORT field);
// Field value as it sits in bytes 6-7 of an area or a summary.
inline USHORT BlockAddressField(const BYTE* twoBytes) {
  return (USHORT)(twoBytes[0] | twoBytes[1] << 8);
}

// Data status byte with fewer than 4 zero bits.
BOOL SpareDataValid(const RedundantArea& area);
BOOL SpareDataValid(const SpareSummary& summary);
// Block status byte 0xFF.
BOOL SpareBlockGood(const RedundantArea& area);
BOOL SpareBlockGood(const SpareSummary& summary);
// Block status 0xFF and SpareDataValid: the test for the CIS block.
BOOL SpareIsValidBlock(const SpareSummary& summary);
// The library's test: block status 0 and either bytes 6-7 "VX", or byte 6 'M' and byte 7
// one of the set's tags.
BOOL SpareIsSystemBlock(const RedundantArea& area, const FileTagList& tags);
BOOL SpareIsSystemBlock(const SpareSummary& summary, const FileTagList& tags);

// The miniport's test, which knows no file set: block status 0 and bytes 6-7 equal to the
// first two bytes of one of the SystemBlockMarks entries ("VX", "MP" or "M/").
constexpr ULONG SYSTEM_BLOCK_MARK_COUNT = 12;
extern const BYTE SystemBlockMarks[SYSTEM_BLOCK_MARK_COUNT][4];
BOOL SpareHasSystemBlockMark(const SpareSummary& summary);
