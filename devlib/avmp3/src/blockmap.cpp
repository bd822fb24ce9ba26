// The block status map: the scan of every block's spare summary, the recovery of each
// system block's file from its marks, and the reserved-area arithmetic.
#include <fatlayout/fatlayout.h>
#include <cstring>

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

struct HeapBuffer {
  BYTE* p = NULL;
  explicit HeapBuffer(SIZE_T bytes, DWORD flags = 0) {
    p = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), flags, bytes));
  }
  ~HeapBuffer() {
    if (p != NULL) HeapFree(GetProcessHeap(), 0, p);
  }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;
};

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

int BuildBlockStatusMap(ULONG flashSizeIndex, BYTE media, const _BinaryFilesInformation* info) {
  MediaState* state = MediaStateFor(media);
  if (media != 0 || state == NULL) return 0;
  const bool progress = ScanPhaseActive();
  state->FlashSizeIndex = flashSizeIndex;
  state->SystemBlockCount = 0;
  if (flashSizeIndex >= NAND_GEOMETRY_ROWS) return 1;  // no media: nothing to scan

  if (!AllocateMediaBuffers(media, flashSizeIndex)) return 0;
  const NandGeometry& g = NandGeometryTable[flashSizeIndex];
  HeapBuffer summaries(kSummaryBlocks * SPARE_SUMMARY_BYTES);
  if (summaries.p == NULL) {
    FreeMediaBuffers(media);
    return 0;
  }
  BYTE* map = state->BlockStatusMap;
  const FileTagList tags = TagsOf(info);
  const ULONG blocks = g.PhysicalBlocks;
  const double step = 100.0 / blocks;
  BYTE* zeros = NULL;  // a block of zero data for the bad marks, made when first needed
  bool cisFound = false;
  bool ok = true;
  state->CisBlock = blocks;  // no CIS block until one is found

  for (ULONG k = 0; k < blocks && ok; ++k) {
    if (k % kSummaryBlocks == 0 &&
        !NandReadSpares(media, summaries.p, kSummaryBlocks, SmPageAddress(k, g.PagesPerBlock, 0), NAND_PAGE_SIZE,
                        g.PagesPerBlock, NAND_DATA_BYTES)) {
      ok = false;
      break;
    }
    const SpareSummary& summary = *SummaryAt(summaries.p, k % kSummaryBlocks);
    if (!cisFound) {
      if (SpareIsValidBlock(summary)) {
        map[k] = BLOCK_CIS;
        state->CisBlock = k;
        cisFound = true;
      } else {
        map[k] = BLOCK_BAD;
        if (zeros == NULL) zeros = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                                (SIZE_T)g.PagesPerBlock * NAND_DATA_BYTES));
        if (zeros == NULL || !MarkBad(media, g, k, zeros, info)) ok = false;
      }
    } else if (SpareBlockGood(summary)) {
      map[k] = BLOCK_FREE;
    } else if (SpareIsSystemBlock(summary, tags)) {
      map[k] = BLOCK_SYSTEM;
    } else {
      map[k] = BLOCK_BAD;
    }
    if (progress) AvMp3SetProgress(step);
  }
  if (zeros != NULL) HeapFree(GetProcessHeap(), 0, zeros);
  if (!ok) return 0;

  // Trailing system blocks: counted down from the last block up to the first free one.
  for (ULONG b = blocks - 1; b >= 1; --b) {
    if (map[b] == BLOCK_FREE) break;
    if (map[b] == BLOCK_SYSTEM) ++state->SystemBlockCount;
  }
  // The reserved area: the last R usable (free or system) blocks.
  state->FirstReservedBlock = blocks - 1;
  const ULONG reserved = GetReservedBlocks(NAND_DATA_BYTES, g.PagesPerBlock);
  ULONG usable = 0;
  for (ULONG b = blocks - 1; b >= 1 && reserved != 0; --b) {
    if (map[b] != BLOCK_FREE && map[b] != BLOCK_SYSTEM) continue;
    if (++usable == reserved) {
      state->FirstReservedBlock = b;
      break;
    }
  }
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

int ReadMediaFileMap(ULONG flashSizeIndex, BYTE media, const _BinaryFilesInformation* info) {
  if (!BuildBlockStatusMap(flashSizeIndex, media, info)) return 0;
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
