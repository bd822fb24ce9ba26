// The media erase and the logical format of the player's flash disk: the free blocks of the
// first zone are erased and the disk's format (card information page, partition table, boot
// sector, FATs, root directory) is written into free blocks of that zone, each page read back;
// the data-area erase clears the free blocks of every later zone. The layout itself comes from
// av_fatlayout; the block status map is the one the last block scan built.
#include <cstring>
#include <memory>
#include <new>

#include <cmdproto/cmdproto.h>
#include <fatlayout/fatlayout.h>
#include <media/page.h>

#include "format.h"
#include "nand.h"
#include "program.h"

namespace avmp3 {
namespace {

constexpr double kFull = 100.0;
constexpr USHORT kDataBytes = NAND_DATA_BYTES;

std::unique_ptr<BYTE[]> Buffer(ULONG bytes) { return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[bytes]()); }

// The media's state when it holds a block status map of a row the page routines handle;
// null otherwise. Nothing of the media is touched without one.
MediaState* ScannedState(BYTE media) {
  MediaState* state = MediaStateFor(media);
  if (state == NULL || state->BlockStatusMap == NULL || state->PageBuffer == NULL ||
      !PageBuildersSupport(state->FlashSizeIndex))
    return NULL;
  return state;
}

ULONG FirstPageAddress(ULONG block, ULONG ppb) { return SmPageAddress(block, ppb, 0); }

enum class Erase { Done, Failed, NotExchanged };

// Erases one block: Done, Failed (the player reported a nonzero status) or NotExchanged (no
// status came back: the device, not the block, failed).
Erase EraseBlock(BYTE media, ULONG block, ULONG ppb) {
  ULONG status = 1;
  if (!NandEraseBlock(media, FirstPageAddress(block, ppb), ppb, &status, NULL)) return Erase::NotExchanged;
  return status == 0 ? Erase::Done : Erase::Failed;
}

bool EraseSucceeded(BYTE media, ULONG block, ULONG ppb) { return EraseBlock(media, block, ppb) == Erase::Done; }

}  // namespace

FAT_LAYOUT_STATUS PlanMediaFormat(BYTE media, int internal, LogicalFormatPlan* plan) {
  const MediaState* state = ScannedState(media);
  if (state == NULL) return FAT_LAYOUT_NO_ROW;
  const ULONG reserved = GetReservedBlocks(kDataBytes, GeometryOf(*state).PagesPerBlock);
  return PlanLogicalFormat(state->FlashSizeIndex, internal != 0, reserved, state->SystemBlockCount, plan);
}

int EraseZoneZero(BYTE media) {
  MediaState* state = ScannedState(media);
  if (state == NULL) return 0;
  const NandGeometry& g = GeometryOf(*state);
  const ULONG zone = FirstZoneBlocks(state->FlashSizeIndex);
  for (ULONG b = 0; b < zone && b < g.PhysicalBlocks; ++b) {
    if (state->BlockStatusMap[b] != BLOCK_FREE) continue;
    // A block that fails its erase is retired; an erase that cannot be exchanged at all says
    // nothing about the block and ends the walk, which would otherwise retire every block
    // after it and report an erase that never happened.
    const Erase result = EraseBlock(media, b, g.PagesPerBlock);
    if (result == Erase::NotExchanged) return 0;
    if (result == Erase::Failed) state->BlockStatusMap[b] = BLOCK_BAD;
    AvMp3SetProgress(kFull / zone);
  }
  return 1;
}

int EraseDataArea(BYTE media, ULONG flashSizeIndex, double* percent) {
  double local = 0.0;
  if (percent == NULL) percent = &local;
  *percent = 0.0;
  MediaState* state = ScannedState(media);
  if (state == NULL || state->FlashSizeIndex != flashSizeIndex) return 0;
  const NandGeometry& g = GeometryOf(*state);
  const ULONG zone = FirstZoneBlocks(flashSizeIndex);
  if (zone >= g.PhysicalBlocks) {
    *percent = kFull;
    SetProgressPercent(*percent);
    return 1;
  }
  for (ULONG b = zone; b < g.PhysicalBlocks; ++b) {
    if (state->BlockStatusMap[b] == BLOCK_FREE) {
      const Erase result = EraseBlock(media, b, g.PagesPerBlock);
      if (result == Erase::NotExchanged) return 0;  // as in EraseZoneZero
      if (result == Erase::Failed) {
        state->BlockStatusMap[b] = BLOCK_BAD;
        OutputDebugStringA("Bad Block: erase failed \n");
      }
    }
    *percent = b * kFull / g.PhysicalBlocks;
    SetProgressPercent(*percent);
  }
  return 1;
}

int WriteLogicalFormat(BYTE media, int internal) {
  MediaState* state = ScannedState(media);
  if (state == NULL) return 0;
  const FlashSizeIndex index = state->FlashSizeIndex;
  const NandGeometry& g = GeometryOf(*state);
  const ULONG ppb = g.PagesPerBlock;
  BYTE* map = state->BlockStatusMap;

  // A volume the layout refuses (a reserve that leaves no sound volume) is not written.
  LogicalFormatPlan plan;
  if (PlanMediaFormat(media, internal, &plan) != FAT_LAYOUT_OK) return 0;

  std::unique_ptr<BYTE[]> sector = Buffer(kDataBytes);
  std::unique_ptr<BYTE[]> readBack = Buffer(NAND_PAGE_SIZE);
  std::unique_ptr<BYTE[]> expected = Buffer(NAND_PAGE_SIZE);
  std::unique_ptr<BYTE[]> zeros = Buffer(ppb * kDataBytes);
  if (!sector || !readBack || !expected || !zeros) return 0;

  // The CIS block: the first CIS or free block of the first zone.
  const ULONG cis = ChooseCisBlock(map, g.PhysicalBlocks, index);
  if (cis == NO_FORMAT_BLOCK) return 0;
  map[cis] = BLOCK_CIS;
  state->CisBlock = cis;
  if (!EraseSucceeded(media, cis, ppb)) return 0;
  AvMp3SetProgress(1.0);

  BuildCisPage(sector.get());
  if (!NandWritePage(media, sector.get(), FirstPageAddress(cis, ppb), NAND_PAGE_SIZE, kDataBytes,
                     LOGICAL_BLOCK_NONE))
    return 0;
  AvMp3SetProgress(1.0);

  const ULONG last = plan.LastSectorWritten;
  const double step = kFull / (last + 2);
  ULONG block = NO_FORMAT_BLOCK;
  ULONG failedInARow = 0;  // blocks in a row that did not read back as written
  for (ULONG s = 0; s <= last;) {
    const ULONG n = s / ppb;
    if (s % ppb == 0) {
      // Only the first zone: a block of another zone would be read as another logical block.
      block = ChooseFormatBlock(map, g.PhysicalBlocks, index);
      if (block == NO_FORMAT_BLOCK) return 0;
      map[block] = BLOCK_LOGICAL_FORMAT;
    }
    if (!BuildLogicalSector(plan, s, sector.get())) return 0;
    const ULONG address = SmPageAddress(block, ppb, s % ppb);
    if (!NandWritePage(media, sector.get(), address, NAND_PAGE_SIZE, kDataBytes, static_cast<USHORT>(n))) return 0;
    // The whole page as written, its redundant area too: the block address field is what the
    // disk's blocks are found by.
    AssembleDataPage(expected.get(), sector.get(), static_cast<USHORT>(n));
    const ReadBack verdict = VerifyPages(media, readBack.get(), expected.get(), 1, address);
    if (verdict == ReadBack::Failed) return 0;
    if (verdict == ReadBack::Mismatch) {
      // The block does not hold what was written: retire it with the bad-block mark and write
      // the logical block again, from its first sector, into the next free block; unless
      // block after block fails, which is a fault of the read path, not of the blocks.
      if (++failedInARow >= READ_BACK_FAILURES_IN_A_ROW) return 0;
      map[block] = BLOCK_BAD;
      if (!EraseSucceeded(media, block, ppb)) return 0;
      if (!NandProgramPages(media, zeros.get(), ppb, FirstPageAddress(block, ppb), NAND_PAGE_SIZE, kDataBytes,
                            0, FALSE, 0, TRUE, NULL))
        return 0;
      s = n * ppb;
      continue;
    }
    if (s % ppb == ppb - 1 || s == last) failedInARow = 0;  // the block read back whole
    AvMp3SetProgress(step);
    ++s;
  }
  return 1;
}

}  // namespace avmp3

using namespace avmp3;

PROGRAM_MEDIA_STATUS AvMp3QuickFormatVexa(ULONG* sizes, unsigned char media, int internal,
                                          _BinaryFilesInformation* info, void* event) {
  const TargetMediaEntry* entry = GetTargetMedia(media);
  if (entry == NULL || sizes == NULL || sizes[media] >= NAND_GEOMETRY_ROWS) return PROGRAM_MEDIA_BAD_MEDIA;
  const bool card = entry->Kind == TARGET_MEDIA_CARD;

  LibraryLockGuard lock;
  // A NAND media is formatted only on the map of a scan of the same row, and only when its
  // first zone, where the disk lives, has a good block.
  const MediaState* state = card ? NULL : MediaForSizes(sizes, media);
  if (!card && (state == NULL || state->CisBlock >= FirstZoneBlocks(state->FlashSizeIndex)))
    return PROGRAM_MEDIA_BAD_MEDIA;
  ULONG version = 0;
  if (!AvMp3DDGetDeviceVersion(&version)) return PROGRAM_MEDIA_DEVICE_ERROR;
  // A reserve that leaves no sound volume is refused before anything is erased.
  LogicalFormatPlan plan;
  if (!card && PlanMediaFormat(media, internal, &plan) != FAT_LAYOUT_OK) return PROGRAM_MEDIA_ERASE_FAILED;

  AvMp3SetPhase(PHASE_ERASING_DATA, 0.0, event);
  double percent = 0.0;
  const int erased = card ? AvMp3MMCEraseFileSystemSectors(entry->Unit, LastCardSectors(), &percent)
                          : EraseZoneZero(media);
  if (!erased) return PROGRAM_MEDIA_ERASE_FAILED;
  AvMp3SetPhase(PHASE_ERASING_DATA, kFull, event);
  AvMp3SetPhase(PHASE_CREATING_FAT, 0.0, event);
  const int formatted =
      card ? AvMp3MMCFormat(entry->Unit, LastCardSectors(), &percent) : WriteLogicalFormat(media, internal);
  if (!formatted) return PROGRAM_MEDIA_ERASE_FAILED;
  AvMp3SetPhase(PHASE_CREATING_FAT, kFull, event);

  // The driver reports one media change to the disk miniport once the device is released.
  PROGRAM_MEDIA_STATUS result = PROGRAM_MEDIA_SUCCESS;
  if (!AvMp3DDSetFormatStatus(1)) result = PROGRAM_MEDIA_ERASE_FAILED;
  AvMp3SetPhase(PHASE_CREATING_FAT, kFull, event);
  return result;
}

PROGRAM_MEDIA_STATUS AvMp3FatEraseDataArea(ULONG* sizes, unsigned char media, void* event) {
  AvMp3SetPhase(PHASE_ERASING_DATA, 0.0, event);
  const TargetMediaEntry* entry = GetTargetMedia(media);
  if (entry == NULL || sizes == NULL || sizes[media] >= NAND_GEOMETRY_ROWS) return PROGRAM_MEDIA_BAD_MEDIA;
  if (entry->Kind == TARGET_MEDIA_CARD) return PROGRAM_MEDIA_SUCCESS;

  LibraryLockGuard lock;
  if (MediaForSizes(sizes, media) == NULL) return PROGRAM_MEDIA_BAD_MEDIA;
  double percent = 0.0;
  if (!EraseDataArea(media, sizes[media], &percent)) return PROGRAM_MEDIA_ERASE_FAILED;
  AvMp3SetPhase(PHASE_ERASING_DATA, kFull, event);
  return PROGRAM_MEDIA_SUCCESS;
}
