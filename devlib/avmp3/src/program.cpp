// Firmware programming: the on-media images of the firmware files, the full programming
// run (erase after the CIS block, lay out and mark the system blocks, write every file with
// read-back and its version pages) and the quick download into the system blocks already
// on the media.
#include <cstring>
#include <memory>

#include <cmdproto/cmdproto.h>
#include <fatlayout/fatlayout.h>
#include <media/page.h>
#include <srecimage/srecimage.h>

#include "program.h"

namespace avmp3 {
namespace {

constexpr ULONG kPackedSectorData = 510;
constexpr ULONG kBootRegionBlocks = 3;
// The second copies of the files start no lower than this block.
constexpr ULONG kSecondCopyFloor = 100;
// Image buffers of S-record files are this many times the packed file size.
constexpr ULONGLONG kSRecordBufferFactor = 3;
constexpr ULONGLONG kMaxBuffer = 0xFFFFFFFFull;

ULONGLONG BlockBytes(const NandGeometry& g) { return (ULONGLONG)g.PagesPerBlock * NAND_DATA_BYTES; }

// ceil(n / 510) x 512.
ULONGLONG PackedSectorBytes(ULONGLONG n) { return (n + kPackedSectorData - 1) / kPackedSectorData * NAND_DATA_BYTES; }
// PackedSectorBytes made up to whole blocks.
ULONGLONG ImageBytesInBlocks(const NandGeometry& g, ULONGLONG n) {
  const ULONGLONG block = BlockBytes(g);
  return (PackedSectorBytes(n) + block - 1) / block * block;
}
ULONGLONG BytesToBlocks(const NandGeometry& g, ULONGLONG bytes) { return bytes / BlockBytes(g); }
// Strictly fewer blocks than the reserve.
bool FitsReservedArea(const NandGeometry& g, ULONGLONG bytes) {
  return BytesToBlocks(g, bytes) < GetReservedBlocks(NAND_DATA_BYTES, g.PagesPerBlock);
}

// The images of a set and each file's version words, freed with the object.
struct FileImages {
  HeapBuffer image[MAX_BINARY_FILES];
  ULONG length[MAX_BINARY_FILES] = {};
  USHORT words01[MAX_BINARY_FILES][2] = {};
  USHORT words23[MAX_BINARY_FILES][2] = {};
};

struct Inputs {
  unsigned char* const* data;
  const ULONG* size;
  unsigned char* const* prefix;
  const ULONG* prefixSize;
};

PROGRAM_MEDIA_STATUS BuildSRecordFile(const NandGeometry& g, const Inputs& in, ULONG i, FileImages& out) {
  const ULONG prefixBytes = in.prefixSize != NULL && in.prefix != NULL ? in.prefixSize[i] : 0;
  const BYTE* prefix = prefixBytes != 0 ? in.prefix[i] : NULL;
  if (prefixBytes != 0 && prefix == NULL) return PROGRAM_MEDIA_BAD_IMAGE;
  const ULONGLONG capacity = ImageBytesInBlocks(g, (ULONGLONG)in.size[i] + prefixBytes) * kSRecordBufferFactor;
  if (capacity > kMaxBuffer || !out.image[i].Allocate((SIZE_T)capacity, HEAP_ZERO_MEMORY))
    return PROGRAM_MEDIA_NO_MEMORY;
  const CHAR* text = reinterpret_cast<const CHAR*>(in.data[i]);
  // A file without an S9 record has version words 0.
  if (!ReadSRecordVersion(text, in.size[i], out.words01[i], out.words23[i])) return PROGRAM_MEDIA_BAD_IMAGE;
  ULONG length = 0;
  if (!BuildSRecordImage(SRECORD_BUILDER_LIBRARY, text, in.size[i], prefix, prefixBytes, out.image[i].p,
                         (ULONG)capacity, &length))
    return PROGRAM_MEDIA_BAD_IMAGE;
  out.length[i] = length;
  return PROGRAM_MEDIA_SUCCESS;
}

// Raw files are packed 510 bytes to each 512-byte sector, the last two bytes zero.
PROGRAM_MEDIA_STATUS BuildRawFile(const NandGeometry& g, const Inputs& in, ULONG i, FileImages& out) {
  const ULONG prefixBytes = in.prefixSize != NULL ? in.prefixSize[i] : 0;
  const ULONGLONG capacity = ImageBytesInBlocks(g, (ULONGLONG)in.size[i] + prefixBytes);
  if (capacity > kMaxBuffer || !out.image[i].Allocate((SIZE_T)capacity, HEAP_ZERO_MEMORY))
    return PROGRAM_MEDIA_NO_MEMORY;
  ReadTrailerVersion(in.data[i], in.size[i], out.words01[i], out.words23[i]);
  const ULONG sectors = (in.size[i] + kPackedSectorData - 1) / kPackedSectorData;
  for (ULONG s = 0; s < sectors; ++s) {
    const ULONG from = s * kPackedSectorData;
    const ULONG n = in.size[i] - from < kPackedSectorData ? in.size[i] - from : kPackedSectorData;
    std::memcpy(out.image[i].p + (SIZE_T)s * NAND_DATA_BYTES, in.data[i] + from, n);
  }
  out.length[i] = sectors * NAND_DATA_BYTES;
  return PROGRAM_MEDIA_SUCCESS;
}

// Every S-record file of the set in set order, then every raw file; empty files have no
// image. Only the two defined format types are taken.
PROGRAM_MEDIA_STATUS BuildImages(const NandGeometry& g, const Inputs& in, const _BinaryFilesInformation* info,
                                 FileImages& out) {
  const ULONG n = FileCountOf(info);
  if (in.data == NULL || in.size == NULL) return PROGRAM_MEDIA_BAD_IMAGE;
  for (ULONG i = 0; i < n; ++i) {
    const ULONG type = info->FileFormatType[i];
    if (type != FILE_FORMAT_SRECORD && type != FILE_FORMAT_RAW) return PROGRAM_MEDIA_BAD_IMAGE;
    if (in.size[i] != 0 && in.data[i] == NULL) return PROGRAM_MEDIA_BAD_IMAGE;
  }
  for (ULONG pass = 0; pass < 2; ++pass) {
    const ULONG type = pass == 0 ? FILE_FORMAT_SRECORD : FILE_FORMAT_RAW;
    for (ULONG i = 0; i < n; ++i) {
      if (info->FileFormatType[i] != type || in.size[i] == 0) continue;
      const PROGRAM_MEDIA_STATUS r = type == FILE_FORMAT_SRECORD ? BuildSRecordFile(g, in, i, out)
                                                                 : BuildRawFile(g, in, i, out);
      if (r != PROGRAM_MEDIA_SUCCESS) return r;
    }
  }
  return PROGRAM_MEDIA_SUCCESS;
}

bool ImagesFit(const NandGeometry& g, const FileImages& images, ULONG files) {
  ULONGLONG total = 0;
  for (ULONG i = 0; i < files; ++i)
    if (images.image[i].p != NULL) total += ImageBytesInBlocks(g, images.length[i]);
  return FitsReservedArea(g, total);
}

// Tags from here on would give the map's own codes as file statuses (free, bad, logical
// format, CIS, system): a block of such a file could not be told from one of those.
constexpr BYTE kFirstUnusableTag = 0xFB;

// A set the layout can be built from: 1 to 12 files, the boot manager one of them, every tag
// one that gives a file status of its own.
bool UsableSet(const _BinaryFilesInformation* info) {
  if (info == NULL || info->NumberOfBinaryFiles < 1 || info->NumberOfBinaryFiles > MAX_BINARY_FILES ||
      info->BootManagerFileNumber < 1 || info->BootManagerFileNumber > info->NumberOfBinaryFiles)
    return false;
  for (ULONG i = 0; i < info->NumberOfBinaryFiles; ++i)
    if (info->FileTag[i] >= kFirstUnusableTag) return false;
  return true;
}

// The reserve leaves room, after the CIS block, for the boot-manager region and for a disk
// that the logical format can write: a sound volume and the blocks its format takes.
bool ReserveLeavesRoom(const MediaState& state) {
  const NandGeometry& g = GeometryOf(state);
  const ULONG reserved = GetReservedBlocks(NAND_DATA_BYTES, g.PagesPerBlock);
  LogicalFormatPlan plan;
  if (PlanLogicalFormat(state.FlashSizeIndex, TRUE, reserved, 0, &plan) != FAT_LAYOUT_OK) return false;
  const ULONG diskBlocks = plan.LastSectorWritten / g.PagesPerBlock + 1;
  ULONG usable = 0;
  for (ULONG b = state.CisBlock + 1; b < g.PhysicalBlocks; ++b)
    if (state.BlockStatusMap[b] != BLOCK_BAD) ++usable;
  return (ULONGLONG)reserved + kBootRegionBlocks + diskBlocks <= usable;
}

// A disk lives in the first zone: a CIS block beyond it (no good block in the zone) leaves
// no place for one.
bool CisInFirstZone(const MediaState& state) { return state.CisBlock < FirstZoneBlocks(state.FlashSizeIndex); }

// The block after the boot-manager region: after the first 3 blocks after the CIS block that
// are not bad.
ULONG BlockAfterBootRegion(const MediaState& state) {
  const ULONG blocks = GeometryOf(state).PhysicalBlocks;
  ULONG b = state.CisBlock + 1, given = 0;
  for (; b < blocks && given < kBootRegionBlocks; ++b)
    if (state.BlockStatusMap[b] != BLOCK_BAD) ++given;
  return b;
}

// The checks before the library lock: a NAND media of a supported size.
bool NandMediaOfSize(const ULONG* sizes, BYTE media) {
  const TargetMediaEntry* entry = GetTargetMedia(media);
  return sizes != NULL && entry != NULL && entry->Kind == TARGET_MEDIA_NAND && sizes[media] < NAND_GEOMETRY_ROWS;
}

bool DevicePresent() {
  ULONG version = 0;
  return AvMp3DDGetDeviceVersion(&version) != 0;
}

void AssignFileBlocks(MediaState& state, const _BinaryFilesInformation* info) {
  const ULONG blocks = GeometryOf(state).PhysicalBlocks;
  BYTE* map = state.BlockStatusMap;
  const BYTE bootStatus = StatusFromTag(info->FileTag[info->BootManagerFileNumber - 1]);
  ULONG given = 0;
  for (ULONG b = state.CisBlock + 1; b < blocks && given < kBootRegionBlocks; ++b)
    if (map[b] != BLOCK_BAD) {
      map[b] = bootStatus;
      ++given;
    }
  for (ULONG b = state.FirstReservedBlock; b < blocks; ++b)
    if (map[b] != BLOCK_BAD) map[b] = BLOCK_SYSTEM;
}

// Marks the boot-manager region and the reserved area: every page of each file-status
// block programmed with 0xFF data and the system-block marks of its status.
int MarkFileBlocks(BYTE media, MediaState& state, const _BinaryFilesInformation* info) {
  const NandGeometry& g = GeometryOf(state);
  HeapBuffer ones((SIZE_T)BlockBytes(g));
  if (ones.p == NULL) return 0;
  std::memset(ones.p, 0xFF, (SIZE_T)BlockBytes(g));
  AssignFileBlocks(state, info);

  const ULONG blocks = g.PhysicalBlocks;
  const BYTE* map = state.BlockStatusMap;
  ULONG toMark = 0;
  double step = 0.0;
  for (int pass = 0; pass < 2; ++pass) {
    ULONG skipped = 0;
    bool jumped = false;
    for (ULONG b = state.CisBlock + 1; b < blocks;) {
      if (IsFileStatus(map[b], info)) {
        if (pass == 0) {
          ++toMark;
        } else {
          if (!NandProgramPages(media, ones.p, g.PagesPerBlock, SmPageAddress(b, g.PagesPerBlock, 0), NAND_PAGE_SIZE,
                                NAND_DATA_BYTES, LOGICAL_BLOCK_NONE, TRUE, map[b], FALSE, info))
            return 0;
          SetProgressPercent(ProgressPercent() + step);
        }
      } else {
        ++skipped;
      }
      // After the boot-manager region the walk goes on at the reserved area: once, and only
      // forwards, so a reserve that overlaps the region cannot send it round again.
      if (!jumped && b == state.CisBlock + skipped + kBootRegionBlocks) {
        jumped = true;
        b = state.FirstReservedBlock > b ? state.FirstReservedBlock : b + 1;
      } else {
        ++b;
      }
    }
    if (pass == 0) step = (double)toMark / (blocks - state.FirstReservedBlock);
  }
  SetProgressPercent(100.0);
  return 1;
}

// The percent while a file of status `status` is written: its share of the phase from
// (status - 3) x 100 / files on, half of the share spread over its blocks.
double FilePercent(BYTE status, ULONG files, LONG done, ULONG fileBlocks) {
  const LONG half = 50 / (LONG)files;
  return ((int)status - 3) * 100.0 / files + (half * done / (LONG)fileBlocks) + half;
}

bool EraseOk(BYTE media, const NandGeometry& g, ULONG block) {
  ULONG status = 0;
  return NandEraseBlock(media, SmPageAddress(block, g.PagesPerBlock, 0), g.PagesPerBlock, &status, NULL) &&
         status == 0;
}

// Writes one image into the system blocks from *position on, each block read back and
// compared with the pages as programmed; a block that twice does not read back as written is
// retired and the same part of the image goes to the next system block. *failedInARow counts
// the blocks in a row that failed their read-back, across the files of a run.
int WriteFileImage(BYTE media, MediaState& state, const BYTE* image, ULONG length, BYTE status, ULONG* position,
                   const _BinaryFilesInformation* info, ULONG* failedInARow) {
  if (image == NULL) return 1;
  const NandGeometry& g = GeometryOf(state);
  const ULONG ppb = g.PagesPerBlock;
  const ULONG blocks = g.PhysicalBlocks;
  const ULONG pages = (length + NAND_DATA_BYTES - 1) / NAND_DATA_BYTES;
  const ULONG fileBlocks = (pages + ppb - 1) / ppb;
  if (fileBlocks == 0) return 1;
  const ULONG lastPages = pages - (fileBlocks - 1) * ppb;
  const SIZE_T blockPages = (SIZE_T)ppb * NAND_PAGE_SIZE;
  HeapBuffer readBack(blockPages);
  HeapBuffer expected(blockPages);
  HeapBuffer zeros(2 * NAND_DATA_BYTES, HEAP_ZERO_MEMORY);
  if (readBack.p == NULL || expected.p == NULL || zeros.p == NULL) return 0;
  BYTE* map = state.BlockStatusMap;
  const ULONG files = FileCountOf(info);

  ULONG b = *position;
  for (ULONG i = 0; i < fileBlocks;) {
    while (b < blocks && map[b] != BLOCK_SYSTEM) ++b;
    if (b >= blocks) return 0;
    if (!EraseOk(media, g, b)) {
      map[b] = BLOCK_BAD;
      return 0;
    }
    ULONG n = i == fileBlocks - 1 ? lastPages : ppb;
    if (n == 1) n = 2;  // pages 0 and 1 carry the marks
    const BYTE* source = image + (SIZE_T)i * ppb * NAND_DATA_BYTES;
    const ULONG address = SmPageAddress(b, ppb, 0);
    if (!NandProgramPages(media, source, n, address, NAND_PAGE_SIZE, NAND_DATA_BYTES, LOGICAL_BLOCK_NONE, TRUE,
                          status, FALSE, info))
      return 0;
    // The pages as programmed: on an erased block the flash must hold exactly these bytes.
    if (AssemblePages(expected.p, (ULONG)blockPages, state.FlashSizeIndex, source, n, 0, PAGE_FORM_MARKER,
                      LOGICAL_BLOCK_NONE, status, TagsOf(info)) == 0)
      return 0;
    const ReadBack verdict = VerifyPages(media, readBack.p, expected.p, n, address);
    if (verdict == ReadBack::Failed) return 0;
    if (verdict == ReadBack::Match) {
      *failedInARow = 0;
      map[b] = status;
      SetProgressPercent(FilePercent(status, files, (LONG)i, fileBlocks));
      ++i;
    } else {
      if (++*failedInARow >= READ_BACK_FAILURES_IN_A_ROW) return 0;
      if (!EraseOk(media, g, b)) {
        map[b] = BLOCK_BAD;
        return 0;
      }
      if (!NandProgramPages(media, zeros.p, 2, address, NAND_PAGE_SIZE, NAND_DATA_BYTES, LOGICAL_BLOCK_NONE, FALSE,
                            BLOCK_BAD, TRUE, info))
        return 0;
      map[b] = BLOCK_BAD;
      SetProgressPercent(FilePercent(status, files, (LONG)i - 1, fileBlocks));
    }
    ++b;
  }
  *position = b;
  return 1;
}

// Erases and marks the blocks from `start` to the end with the given status. A block whose
// erase reports failure is recorded bad and left as it is: programming over what it still
// holds would AND the new marks into the old ones.
int RemarkReservedArea(BYTE media, MediaState& state, ULONG start, BYTE status, const _BinaryFilesInformation* info) {
  const NandGeometry& g = GeometryOf(state);
  const ULONG blocks = g.PhysicalBlocks;
  if (start >= blocks) return 1;
  HeapBuffer ones((SIZE_T)BlockBytes(g));
  if (ones.p == NULL) return 0;
  std::memset(ones.p, 0xFF, (SIZE_T)BlockBytes(g));
  const double step = 100.0 / (blocks - start);
  BYTE* map = state.BlockStatusMap;
  int result = 1;
  for (ULONG b = start; b < blocks; ++b) {
    if (map[b] == BLOCK_BAD) continue;
    const ULONG address = SmPageAddress(b, g.PagesPerBlock, 0);
    ULONG eraseStatus = 0;
    if (!NandEraseBlock(media, address, g.PagesPerBlock, &eraseStatus, NULL)) {
      map[b] = BLOCK_BAD;
      result = 0;
      break;
    }
    if (eraseStatus != 0) {
      map[b] = BLOCK_BAD;
      continue;
    }
    if (!NandProgramPages(media, ones.p, g.PagesPerBlock, address, NAND_PAGE_SIZE, NAND_DATA_BYTES,
                          LOGICAL_BLOCK_NONE, TRUE, status, FALSE, info)) {
      result = 0;
      break;
    }
    AvMp3SetProgress(step);
  }
  AvMp3SetProgress(100.0);
  return result;
}

// File 0 into the first system blocks (the boot-manager region), then every file from 0
// on from block `floor` on, each followed by its version pages.
PROGRAM_MEDIA_STATUS WriteAllFiles(BYTE media, MediaState& state, const FileImages& images,
                                   const _BinaryFilesInformation* info, bool alwaysFloor, ULONG* position) {
  const ULONG files = FileCountOf(info);
  ULONG failedInARow = 0;
  auto writeOne = [&](ULONG i) {
    const BYTE status = StatusFromTag(info->FileTag[i]);
    if (images.image[i].p == NULL) return true;
    return WriteFileImage(media, state, images.image[i].p, images.length[i], status, position, info,
                          &failedInARow) &&
           WriteVersionPages(media, status, images.words01[i], images.words23[i]);
  };
  // The second copies never start inside the boot-manager region, however many bad blocks
  // come before it.
  const ULONG afterBoot = BlockAfterBootRegion(state);
  const ULONG floor = afterBoot > kSecondCopyFloor ? afterBoot : kSecondCopyFloor;
  *position = 0;
  if (!writeOne(0)) return PROGRAM_MEDIA_WRITE_FAILED;
  if (alwaysFloor || *position < floor) *position = floor;
  for (ULONG i = 0; i < files; ++i)
    if (!writeOne(i)) return PROGRAM_MEDIA_WRITE_FAILED;
  return PROGRAM_MEDIA_SUCCESS;
}

}  // namespace

ReadBack VerifyPages(BYTE media, BYTE* readBack, const BYTE* expected, ULONG pages, ULONG address) {
  const SIZE_T bytes = (SIZE_T)pages * NAND_PAGE_SIZE;
  for (int read = 0; read < 2; ++read) {
    if (!NandReadPages(media, readBack, pages, address, NAND_PAGE_SIZE, NAND_PAGE_SIZE)) return ReadBack::Failed;
    if (std::memcmp(readBack, expected, bytes) == 0) return ReadBack::Match;
  }
  return ReadBack::Mismatch;
}

int EraseAfterCis(BYTE media, const _BinaryFilesInformation* info) {
  MediaState* state = MediaStateFor(media);
  if (state == NULL || state->BlockStatusMap == NULL || !PageBuildersSupport(state->FlashSizeIndex)) return 0;
  const NandGeometry& g = GeometryOf(*state);
  const ULONG blocks = g.PhysicalBlocks;
  if (state->CisBlock + 1 >= blocks) return 1;
  const double step = 100.0 / (blocks - state->CisBlock - 1);
  BYTE* map = state->BlockStatusMap;
  for (ULONG b = state->CisBlock + 1; b < blocks; ++b) {
    if (map[b] != BLOCK_FREE && !IsFileStatus(map[b], info)) continue;
    ULONG status = 0;
    if (!NandEraseBlock(media, SmPageAddress(b, g.PagesPerBlock, 0), g.PagesPerBlock, &status, NULL)) {
      map[b] = BLOCK_BAD;
      return 0;  // the device no longer answers
    }
    map[b] = status != 0 ? BLOCK_BAD : BLOCK_FREE;
    AvMp3SetProgress(step);
  }
  return 1;
}

}  // namespace avmp3

using namespace avmp3;

PROGRAM_MEDIA_STATUS AvMp3FatFormatEx(ULONG* sizes, unsigned char media, int withFiles,
                                      unsigned char* const data[], ULONG const size[],
                                      unsigned char* const prefix[], ULONG const prefixSize[],
                                      _BinaryFilesInformation* info, void* event) {
  if (!NandMediaOfSize(sizes, media)) return PROGRAM_MEDIA_BAD_MEDIA;
  LibraryLockGuard lock;
  MediaState* state = MediaForSizes(sizes, media);
  if (state == NULL) return PROGRAM_MEDIA_BAD_MEDIA;
  if (!UsableSet(info)) return PROGRAM_MEDIA_BAD_IMAGE;
  if (!CisInFirstZone(*state)) return PROGRAM_MEDIA_BAD_MEDIA;
  const NandGeometry& g = GeometryOf(*state);
  std::unique_ptr<FileImages> images(new (std::nothrow) FileImages);
  if (!images) return PROGRAM_MEDIA_NO_MEMORY;
  if (withFiles) {
    const PROGRAM_MEDIA_STATUS built = BuildImages(g, Inputs{data, size, prefix, prefixSize}, info, *images);
    if (built != PROGRAM_MEDIA_SUCCESS) return built;
  }
  if (!ImagesFit(g, *images, withFiles ? FileCountOf(info) : 0) || !ReserveLeavesRoom(*state))
    return PROGRAM_MEDIA_FILES_TOO_LARGE;
  if (!DevicePresent()) return PROGRAM_MEDIA_DEVICE_ERROR;

  AvMp3SetPhase(PHASE_ERASING_BLOCKS, 0.0, event);
  if (!EraseAfterCis(media, info)) return PROGRAM_MEDIA_DEVICE_ERROR;
  AvMp3SetPhase(PHASE_ERASING_BLOCKS, 100.0, event);

  AvMp3SetPhase(PHASE_MARKING_BLOCKS, 0.0, event);
  if (!MarkFileBlocks(media, *state, info)) return PROGRAM_MEDIA_ERASE_FAILED;
  AvMp3SetPhase(PHASE_MARKING_BLOCKS, 100.0, event);

  if (withFiles) {
    AvMp3SetPhase(PHASE_COPYING_FILES, 0.0, event);
    ULONG position = 0;
    const PROGRAM_MEDIA_STATUS written = WriteAllFiles(media, *state, *images, info, false, &position);
    if (written != PROGRAM_MEDIA_SUCCESS) return written;
    AvMp3SetPhase(PHASE_COPYING_FILES, 100.0, event);
  }
  return PROGRAM_MEDIA_SUCCESS;
}

PROGRAM_MEDIA_STATUS AvMp3ProgramVexaMedia(ULONG* sizes, unsigned char media, unsigned char* const data[],
                                           ULONG const size[], unsigned char* const prefix[],
                                           ULONG const prefixSize[], _BinaryFilesInformation* info,
                                           void* event) {
  if (!NandMediaOfSize(sizes, media)) return PROGRAM_MEDIA_BAD_MEDIA;
  LibraryLockGuard lock;
  MediaState* state = MediaForSizes(sizes, media);
  if (state == NULL) return PROGRAM_MEDIA_BAD_MEDIA;
  if (!UsableSet(info)) return PROGRAM_MEDIA_BAD_IMAGE;
  const NandGeometry& g = GeometryOf(*state);
  std::unique_ptr<FileImages> images(new (std::nothrow) FileImages);
  if (!images) return PROGRAM_MEDIA_NO_MEMORY;
  const PROGRAM_MEDIA_STATUS built = BuildImages(g, Inputs{data, size, prefix, prefixSize}, info, *images);
  if (built != PROGRAM_MEDIA_SUCCESS) return built;
  if (!ImagesFit(g, *images, FileCountOf(info)) || !ReserveLeavesRoom(*state)) return PROGRAM_MEDIA_FILES_TOO_LARGE;
  if (!DevicePresent()) return PROGRAM_MEDIA_DEVICE_ERROR;
  if (!ReservedAreaMatchesRegistry(media)) return PROGRAM_MEDIA_FORMAT_NEEDED;

  AvMp3SetPhase(PHASE_COPYING_FILES, 0.0, event);
  ULONG position = 0;
  const PROGRAM_MEDIA_STATUS written = WriteAllFiles(media, *state, *images, info, true, &position);
  if (written != PROGRAM_MEDIA_SUCCESS) return written;
  AvMp3SetPhase(PHASE_COPYING_FILES, 100.0, event);

  AvMp3SetPhase(PHASE_MARKING_BLOCKS, 0.0, event);
  const BYTE lastStatus = StatusFromTag(info->FileTag[FileCountOf(info) - 1]);
  if (!RemarkReservedArea(media, *state, position, lastStatus, info)) return PROGRAM_MEDIA_WRITE_FAILED;
  AvMp3SetPhase(PHASE_MARKING_BLOCKS, 100.0, event);
  return PROGRAM_MEDIA_SUCCESS;
}
