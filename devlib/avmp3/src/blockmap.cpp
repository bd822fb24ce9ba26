// The block status map: the scan of every block's spare summary, the recovery of each
// system block's file from its marks, and the reserved-area arithmetic.
#include <fatlayout/fatlayout.h>
#include <bit>
#include <cstring>
#include <utility>

#include <cmdproto/cmdproto.h>
#include <media/page.h>
#include <media/redundant.h>

#include "program.h"

namespace avmp3 {
namespace {

constexpr char kParamsKey[] = "SOFTWARE\\Generic\\QRV5170 Digital Audio Player\\Params";
constexpr char kReservedValue[] = "TotalKiloBytesReserved";
// One spare-read command covers this many blocks (1536 bytes of summaries, 24 packets).
constexpr ULONG kSummaryBlocks = 256;

bool ScanPhaseActive() {
  ULONG phase = PHASE_RESET;
  AvMp3GetProgress(NULL, &phase);
  return phase == PHASE_SCANNING_BLOCKS;
}

// Erases a block before the CIS block and programs all its pages with zero data and zero
// redundant areas. zeros holds a block of zero data bytes.
bool MarkBad(BYTE media, const NandGeometry& g, ULONG block, const BYTE* zeros,
             const _BinaryFilesInformation* info) {
  ULONG status = 0;
  const ULONG address = SmPageAddress(block, g.PagesPerBlock, 0);
  if (!NandEraseBlock(media, address, g.PagesPerBlock, &status, NULL) || status != 0) return false;
  return NandProgramPages(media, zeros, g.PagesPerBlock, address, NAND_PAGE_SIZE, NAND_DATA_BYTES,
                          LOGICAL_BLOCK_NONE, FALSE, BLOCK_BAD, TRUE, info) != 0;
}

}  // namespace

FileTagList TagsOf(const _BinaryFilesInformation* info) {
  return info != NULL ? FileTagList{info->FileTag, FileCountOf(info)} : FileTagList{NULL, 0};
}

ULONG FileCountOf(const _BinaryFilesInformation* info) {
  if (info == NULL) return 0;
  return info->NumberOfBinaryFiles < MAX_BINARY_FILES ? info->NumberOfBinaryFiles : MAX_BINARY_FILES;
}

bool IsFileStatus(BYTE status, const _BinaryFilesInformation* info) {
  const ULONG n = FileCountOf(info);
  for (ULONG i = 0; i < n; ++i)
    if (StatusFromTag(info->FileTag[i]) == status) return true;
  return false;
}

MediaState* MediaForSizes(const ULONG* sizes, BYTE media) {
  MediaState* state = MediaStateFor(media);
  if (sizes == NULL || state == NULL || state->BlockStatusMap == NULL || state->PageBuffer == NULL) return NULL;
  if (!PageBuildersSupport(state->FlashSizeIndex) || sizes[media] != state->FlashSizeIndex) return NULL;
  return state;
}

const NandGeometry& GeometryOf(const MediaState& state) { return NandGeometryTable[state.FlashSizeIndex]; }

ULONG GetReservedBlocks(USHORT dataBytesPerPage, USHORT pagesPerBlock) {
  if ((ULONG)dataBytesPerPage * pagesPerBlock == 0) return 0;
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParamsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  DWORD kilobytes = 0, type = 0, bytes = sizeof kilobytes;
  const LONG rc = RegQueryValueExA(key, kReservedValue, NULL, &type, reinterpret_cast<BYTE*>(&kilobytes), &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || bytes != sizeof kilobytes) return 0;
  // In 64 bits: a reserve of 4 GB or more must not wrap into a small one.
  return ReservedBlocksFromKiloBytes(kilobytes, dataBytesPerPage, pagesPerBlock);
}

bool ReservedAreaMatchesRegistry(BYTE media) {
  const MediaState* state = MediaStateFor(media);
  if (state == NULL || !PageBuildersSupport(state->FlashSizeIndex)) return false;
  return state->SystemBlockCount == GetReservedBlocks(NAND_DATA_BYTES, GeometryOf(*state).PagesPerBlock);
}

namespace {

int ZeroBits(BYTE b) { return 8 - std::popcount(static_cast<unsigned>(b)); }
int BitsApart(BYTE a, BYTE b) { return std::popcount(static_cast<unsigned>(a ^ b)); }

// A summary that one flipped bit could have made out of a good block's (block status 0xFF)
// or a system block's (block status 0, "VX" or 'M' and a tag of the set): a BLOCK_BAD
// verdict on it is read again before the map takes it.
bool OneBitFromUsable(const SpareSummary& s, const FileTagList& tags) {
  if (ZeroBits(s.BlockStatus) == 1) return true;
  const int status = 8 - ZeroBits(s.BlockStatus);
  if (status > 1) return false;
  if (status + BitsApart(s.BlockAddress1[0], SYSTEM_MARK_PAGE0[0]) + BitsApart(s.BlockAddress1[1], SYSTEM_MARK_PAGE0[1]) <= 1)
    return true;
  for (ULONG i = 0; i < tags.Count && i < MAX_FILE_TAGS; ++i)
    if (status + BitsApart(s.BlockAddress1[0], SYSTEM_MARK_PAGE1) + BitsApart(s.BlockAddress1[1], tags.Tags[i]) <= 1)
      return true;
  return false;
}

// What a block before the CIS block carries that the scan must never erase: the marks of a
// system block (the boot manager, a firmware file), or the CIS page's redundant area (block
// address field 00 00, status bytes of a written data page) spoiled in one bit.
bool MustNotErase(const SpareSummary& s, const FileTagList& tags) {
  if (SpareIsSystemBlock(s, tags) || SpareHasSystemBlockMark(s)) return true;
  return s.BlockAddress1[0] == 0 && s.BlockAddress1[1] == 0 && ZeroBits(s.BlockStatus) <= 1;
}

// The library's own bad-block mark: data status, block status and bytes 6-9 all zero, but
// for at most one bit (a bit stuck at 1, which may be why the block was retired).
bool ZeroMarked(const SpareSummary& s) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&s);
  int ones = 0;
  for (ULONG i = 0; i < SPARE_SUMMARY_BYTES; ++i) ones += std::popcount(static_cast<unsigned>(bytes[i]));
  return ones <= 1;
}

// The spare summaries of one group of kSummaryBlocks blocks, read once and, for a block whose
// verdict would lead to an erase or a bad mark, read again until two reads in a row agree.
class SummaryGroup {
 public:
  SummaryGroup(BYTE media, const NandGeometry& g) : media_(media), g_(g), a_(kBytes), b_(kBytes) {}
  bool Allocated() const { return a_.p != NULL && b_.p != NULL; }
  bool Read(ULONG first) {
    first_ = first;
    again_ = false;
    return ReadInto(latest_ = a_.p);
  }
  const SpareSummary& Of(ULONG k) const { return *SummaryAt(latest_, k % kSummaryBlocks); }
  // 1: block k's summary read the same twice in a row (Of(k) is that summary); 0: a read
  // failed or three reads gave no two alike in a row.
  bool Confirm(ULONG k) {
    const ULONG i = k % kSummaryBlocks;
    BYTE* other = latest_ == a_.p ? b_.p : a_.p;
    if (again_ && std::memcmp(SummaryAt(latest_, i), SummaryAt(other, i), SPARE_SUMMARY_BYTES) == 0) return true;
    for (int reads = 0; reads < kExtraReads; ++reads) {
      if (!ReadInto(other)) return false;
      std::swap(latest_, other);
      again_ = true;
      if (std::memcmp(SummaryAt(latest_, i), SummaryAt(other, i), SPARE_SUMMARY_BYTES) == 0) return true;
    }
    return false;
  }

 private:
  static constexpr SIZE_T kBytes = kSummaryBlocks * SPARE_SUMMARY_BYTES;
  static constexpr int kExtraReads = 2;
  bool ReadInto(BYTE* to) {
    return NandReadSpares(media_, to, kSummaryBlocks, SmPageAddress(first_, g_.PagesPerBlock, 0), NAND_PAGE_SIZE,
                          g_.PagesPerBlock, NAND_DATA_BYTES) != 0;
  }
  BYTE media_;
  const NandGeometry& g_;
  HeapBuffer a_, b_;
  BYTE* latest_ = NULL;
  ULONG first_ = 0;
  bool again_ = false;  // both buffers hold reads of this group
};

// What the scan learnt about a bad block.
constexpr BYTE kPlain = 0;       // bad, nothing more known
constexpr BYTE kZeroMarked = 1;  // carries the library's bad mark
constexpr BYTE kKeep = 2;        // before the CIS block, but carries what must not be erased

// Erases and zero-marks the bad blocks before the CIS block, once it has been found: only in
// a scan that may change the media, only when the CIS block lies in the first zone (a flash
// whose first zone has no good block cannot hold a disk, and thousands of erases would not
// change that), and never a block that carries a system mark or the CIS page.
bool ClearBeforeCis(BYTE media, const MediaState& state, BYTE* kind, ScanMode mode,
                    const _BinaryFilesInformation* info) {
  if (mode != ScanMode::Clean || state.CisBlock >= FirstZoneBlocks(state.FlashSizeIndex)) return true;
  const NandGeometry& g = GeometryOf(state);
  HeapBuffer zeros;  // a block of zero data for the bad marks, made when first needed
  for (ULONG b = 0; b < state.CisBlock; ++b) {
    if (kind[b] == kKeep) continue;
    if (zeros.p == NULL && !zeros.Allocate((SIZE_T)g.PagesPerBlock * NAND_DATA_BYTES, HEAP_ZERO_MEMORY)) return false;
    if (!MarkBad(media, g, b, zeros.p, info)) return false;
    kind[b] = kZeroMarked;
  }
  return true;
}

// The trailing system blocks, counted down from the last block up to the first free one; a
// block the library retired with its bad mark below a system block counts as part of the
// area, so that a block retired while the area was written does not make it look short.
// Then the reserved area: the last R usable (free or system) blocks.
void CountReservedArea(MediaState& state, const BYTE* kind) {
  const BYTE* map = state.BlockStatusMap;
  const ULONG blocks = GeometryOf(state).PhysicalBlocks;
  bool inArea = false;
  for (ULONG b = blocks - 1; b >= 1; --b) {
    if (map[b] == BLOCK_FREE) break;
    if (map[b] == BLOCK_SYSTEM) {
      ++state.SystemBlockCount;
      inArea = true;
    } else if (map[b] == BLOCK_BAD && inArea && kind[b] == kZeroMarked) {
      ++state.SystemBlockCount;
    }
  }
  state.FirstReservedBlock = blocks - 1;
  const ULONG reserved = GetReservedBlocks(NAND_DATA_BYTES, GeometryOf(state).PagesPerBlock);
  ULONG usable = 0;
  for (ULONG b = blocks - 1; b >= 1 && reserved != 0; --b) {
    if (map[b] != BLOCK_FREE && map[b] != BLOCK_SYSTEM) continue;
    if (++usable == reserved) {
      state.FirstReservedBlock = b;
      break;
    }
  }
}

}  // namespace

int BuildBlockStatusMap(ULONG flashSizeIndex, BYTE media, const _BinaryFilesInformation* info, ScanMode mode) {
  MediaState* state = MediaStateFor(media);
  if (media != 0 || state == NULL) return 0;
  const bool progress = ScanPhaseActive();
  state->FlashSizeIndex = flashSizeIndex;
  state->SystemBlockCount = 0;
  if (flashSizeIndex >= NAND_GEOMETRY_ROWS) return 1;  // no media: nothing to scan

  if (!AllocateMediaBuffers(media, flashSizeIndex)) return 0;
  const NandGeometry& g = NandGeometryTable[flashSizeIndex];
  const ULONG blocks = g.PhysicalBlocks;
  SummaryGroup group(media, g);
  HeapBuffer kind(blocks, HEAP_ZERO_MEMORY);  // BlockKind of each bad block
  if (!group.Allocated() || kind.p == NULL) {
    FreeMediaBuffers(media);
    return 0;
  }
  BYTE* map = state->BlockStatusMap;
  const FileTagList tags = TagsOf(info);
  const double step = 100.0 / blocks;
  bool cisFound = false;
  state->CisBlock = blocks;  // no CIS block until one is found

  for (ULONG k = 0; k < blocks; ++k) {
    if (k % kSummaryBlocks == 0 && !group.Read(k)) return 0;
    if (!cisFound) {
      // No block is erased or marked on the strength of one read.
      if (!SpareIsValidBlock(group.Of(k)) && !group.Confirm(k)) return 0;
      if (SpareIsValidBlock(group.Of(k))) {
        map[k] = BLOCK_CIS;
        state->CisBlock = k;
        cisFound = true;
        if (!ClearBeforeCis(media, *state, kind.p, mode, info)) return 0;
      } else {
        map[k] = BLOCK_BAD;
        kind.p[k] = MustNotErase(group.Of(k), tags) ? kKeep : ZeroMarked(group.Of(k)) ? kZeroMarked : kPlain;
      }
    } else if (SpareBlockGood(group.Of(k))) {
      map[k] = BLOCK_FREE;
    } else if (SpareIsSystemBlock(group.Of(k), tags)) {
      map[k] = BLOCK_SYSTEM;
    } else {
      // A flipped bit must not turn a free or system block into a bad one: the boot region
      // and the reserved area would move.
      if (OneBitFromUsable(group.Of(k), tags) && !group.Confirm(k)) return 0;
      const SpareSummary& s = group.Of(k);
      map[k] = SpareBlockGood(s) ? BLOCK_FREE : SpareIsSystemBlock(s, tags) ? BLOCK_SYSTEM : BLOCK_BAD;
      if (map[k] == BLOCK_BAD && ZeroMarked(s)) kind.p[k] = kZeroMarked;
    }
    if (progress) AvMp3SetProgress(step);
  }
  CountReservedArea(*state, kind.p);
  return 1;
}

void RecoverFileTags(BYTE media, const _BinaryFilesInformation* info) {
  MediaState* state = MediaStateFor(media);
  if (state == NULL || state->BlockStatusMap == NULL || state->PageBuffer == NULL ||
      !PageBuildersSupport(state->FlashSizeIndex))
    return;
  const NandGeometry& g = GeometryOf(*state);
  const ULONG n = FileCountOf(info);
  for (ULONG b = state->CisBlock + 1; b < g.PhysicalBlocks; ++b) {
    if (state->BlockStatusMap[b] != BLOCK_SYSTEM) continue;
    if (!NandReadPages(media, NULL, 2, SmPageAddress(b, g.PagesPerBlock, 0), NAND_PAGE_SIZE, NAND_PAGE_SIZE))
      continue;
    const RedundantArea* page0 = PageSpare(state->PageBuffer);
    const RedundantArea* page1 = PageSpare(state->PageBuffer + NAND_PAGE_SIZE);
    if (std::memcmp(page0->BlockAddress1, SYSTEM_MARK_PAGE0, 2) != 0) continue;
    for (ULONG i = 0; i < n; ++i)
      if (page1->BlockAddress1[0] == SYSTEM_MARK_PAGE1 && page1->BlockAddress1[1] == info->FileTag[i])
        state->BlockStatusMap[b] = StatusFromTag(info->FileTag[i]);
  }
}

int ReadMediaFileMap(ULONG flashSizeIndex, BYTE media, const _BinaryFilesInformation* info, ScanMode mode) {
  if (!BuildBlockStatusMap(flashSizeIndex, media, info, mode)) return 0;
  RecoverFileTags(media, info);
  return 1;
}

}  // namespace avmp3

using namespace avmp3;

PROGRAM_MEDIA_STATUS AvMp3BuildBlockStatus(ULONG* sizes, unsigned char media, int internal,
                                           _BinaryFilesInformation* info, void* event) {
  const TargetMediaEntry* entry = GetTargetMedia(media);
  if (entry != NULL && entry->Kind == TARGET_MEDIA_CARD) return PROGRAM_MEDIA_SUCCESS;
  if (sizes == NULL) return PROGRAM_MEDIA_BAD_MEDIA;
  if (entry == NULL) return PROGRAM_MEDIA_DEVICE_ERROR;  // no such media: nothing to scan
  ULONG phase = PHASE_RESET;
  AvMp3GetProgress(NULL, &phase);
  const bool initializing = phase == PHASE_INITIALIZING;
  if (initializing) AvMp3SetPhase(PHASE_SCANNING_BLOCKS, 0.0, event);
  if (!BuildBlockStatusMap(sizes[media], media, info)) return PROGRAM_MEDIA_DEVICE_ERROR;
  if (initializing) AvMp3SetPhase(PHASE_SCANNING_BLOCKS, 100.0, event);
  return PROGRAM_MEDIA_SUCCESS;
}
