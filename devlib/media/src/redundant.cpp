// Block address field, spare tests and system-block marks.
#include <media/redundant.h>

namespace {

ULONG ZeroBits(BYTE b) {
  ULONG zeros = 0;
  for (ULONG i = 0; i < 8; ++i) zeros += ((b >> i) & 1) == 0;
  return zeros;
}

// Each fold XORs the upper half of the remaining bits into the lower, until bit 0 holds the parity
// of all eight. 0x17 has four ones and gives 0.
BYTE Parity8(BYTE b) {
  b ^= b >> 4;
  b ^= b >> 2;
  b ^= b >> 1;
  return b & 1;
}

}  // namespace

SpareSummary SummaryOf(const RedundantArea& area) {
  SpareSummary s;
  s.DataStatus = area.DataStatus;
  s.BlockStatus = area.BlockStatus;
  s.BlockAddress1[0] = area.BlockAddress1[0];
  s.BlockAddress1[1] = area.BlockAddress1[1];
  s.Ecc2[0] = area.Ecc2[0];
  s.Ecc2[1] = area.Ecc2[1];
  return s;
}

// Bits 7-9 go to the first byte, bits 0-6 to the second, above the parity bit. For 999 that is
// 0x17 and 0xCE, nine ones together, so parity makes the second 0xCF. Higher bits are dropped:
// 1024 encodes like 0.
USHORT EncodeBlockAddress(USHORT logicalBlock) {
  const BYTE first = (BYTE)(0x10 | ((logicalBlock >> 7) & 0x07));
  BYTE second = (BYTE)((logicalBlock & 0x7F) << 1);
  second |= Parity8(first) ^ Parity8(second);  // even ones over both bytes
  return (USHORT)(first | second << 8);
}

// The right shift drops the first byte and the parity bit, the left shift lifts b7-b9 into place,
// and the mask removes the fixed 0x10. 0xCF17 gives 0x67 + 0x380 = 999. Parity isn't checked, and
// a zero field also decodes to 0.
USHORT DecodeBlockAddress(USHORT field) {
  return (USHORT)(((field >> 9) + (field << 7)) & 0x3FF);
}

// Up to three cleared bits are tolerated: 0x1F is still valid, 0x0F is not. The block status below
// has no such margin.
BOOL SpareDataValid(const SpareSummary& summary) { return ZeroBits(summary.DataStatus) < 4; }
BOOL SpareDataValid(const RedundantArea& area) { return SpareDataValid(SummaryOf(area)); }
BOOL SpareBlockGood(const SpareSummary& summary) { return summary.BlockStatus == 0xFF; }
BOOL SpareBlockGood(const RedundantArea& area) { return SpareBlockGood(SummaryOf(area)); }

BOOL SpareIsValidBlock(const SpareSummary& summary) {
  return SpareBlockGood(summary) && SpareDataValid(summary);
}

BOOL SpareIsSystemBlock(const SpareSummary& summary, const FileTagList& tags) {
  if (summary.BlockStatus != 0) return FALSE;
  const BYTE* mark = summary.BlockAddress1;
  // The page 0 mark counts for any file set; the page 1 mark needs its second byte in the tag
  // list.
  if (mark[0] == SYSTEM_MARK_PAGE0[0] && mark[1] == SYSTEM_MARK_PAGE0[1]) return TRUE;
  return mark[0] == SYSTEM_MARK_PAGE1 && FileTagListContains(tags, mark[1]);
}

BOOL SpareIsSystemBlock(const RedundantArea& area, const FileTagList& tags) {
  return SpareIsSystemBlock(SummaryOf(area), tags);
}

const BYTE SystemBlockMarks[SYSTEM_BLOCK_MARK_COUNT][4] = {
    {'V', 'X'},      {'M', 'P'},      {'M', '/', '0'}, {'M', '/', '1'},
    {'M', '/', '2'}, {'M', '/', '3'}, {'M', '/', '4'}, {'M', '/', '5'},
    {'M', '/', '6'}, {'M', '/', '7'}, {'M', '/', '8'}, {'M', '/', '9'},
};

BOOL SpareHasSystemBlockMark(const SpareSummary& summary) {
  if (summary.BlockStatus != 0) return FALSE;
  for (const BYTE* mark : SystemBlockMarks) {
    // Only the first two bytes of a row are compared, so the digit of an 'M', '/' row plays no
    // part.
    if (summary.BlockAddress1[0] == mark[0] && summary.BlockAddress1[1] == mark[1]) return TRUE;
  }
  return FALSE;
}
