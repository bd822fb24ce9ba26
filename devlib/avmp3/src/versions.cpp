// Version pages: the four version words of each programmed file, kept in redundant bytes
// 6-7 of pages 2 to 5 of the file's first block in the reserved area, and the two exports
// that fill the version arrays of the file set record.
#include <cmdproto/cmdproto.h>
#include <media/page.h>
#include <srecimage/srecimage.h>

#include "program.h"

namespace avmp3 {
namespace {

constexpr ULONG kFirstVersionPage = 2;
constexpr ULONG kVersionPages = 4;

// The file's first block at or after the first reserved block, or the block count.
ULONG VersionBlock(const MediaState& state, BYTE status) {
  // Walks upward from the reserved area, so the lowest matching block wins and a block of the same
  // status below the area is never taken. A first reserved block beyond the count comes back as it
  // is, which is why the callers test for >= and not for equality.
  const ULONG blocks = GeometryOf(state).PhysicalBlocks;
  ULONG b = state.FirstReservedBlock;
  while (b < blocks && state.BlockStatusMap[b] != status) ++b;
  return b;
}

// Guards what the page routines rely on: a map to search and a row they support. It does not look
// at the page buffer, so ReadVersionPages, which reads through that buffer, tests it separately.
const MediaState* MapState(BYTE media) {
  const MediaState* state = MediaStateFor(media);
  if (state == NULL || state->BlockStatusMap == NULL || !PageBuildersSupport(state->FlashSizeIndex)) return NULL;
  return state;
}

}  // namespace

int WriteVersionPages(BYTE media, BYTE status, const USHORT words01[2], const USHORT words23[2]) {
  const MediaState* state = MapState(media);
  if (state == NULL) return 0;
  const ULONG b = VersionBlock(*state, status);
  const NandGeometry& g = GeometryOf(*state);
  // No block in the reserved area carries this status, so nothing is written.
  if (b >= g.PhysicalBlocks) return 0;
  const USHORT words[kVersionPages] = {words01[0], words01[1], words23[0], words23[1]};
  // Word k goes to page 2 + k: words01[0] to page 2, words23[1] to page 5. The first failure ends
  // the loop, and the pages written before it keep their words.
  for (ULONG k = 0; k < kVersionPages; ++k)
    if (!NandWriteVersionPage(media, SmPageAddress(b, g.PagesPerBlock, kFirstVersionPage + k), NAND_PAGE_SIZE,
                              NAND_DATA_BYTES, words[k]))
      return 0;
  return 1;
}

int ReadVersionPages(BYTE media, BYTE status, USHORT words01[2], USHORT words23[2]) {
  const MediaState* state = MapState(media);
  if (state == NULL || state->PageBuffer == NULL) return 0;
  const ULONG b = VersionBlock(*state, status);
  const NandGeometry& g = GeometryOf(*state);
  if (b >= g.PhysicalBlocks) return 0;
  // One read fetches all four pages. With a null destination the data is taken from the state's
  // page buffer below, so what that buffer held before is lost.
  if (!NandReadPages(media, NULL, kVersionPages, SmPageAddress(b, g.PagesPerBlock, kFirstVersionPage),
                     NAND_PAGE_SIZE, NAND_PAGE_SIZE))
    return 0;
  const BYTE* pages = state->PageBuffer;
  words01[0] = VersionWordOf(pages);
  words01[1] = VersionWordOf(pages + NAND_PAGE_SIZE);
  words23[0] = VersionWordOf(pages + 2 * NAND_PAGE_SIZE);
  words23[1] = VersionWordOf(pages + 3 * NAND_PAGE_SIZE);
  return 1;
}

}  // namespace avmp3

using namespace avmp3;

PROGRAM_MEDIA_STATUS AvMp3GetFirmwareVersion(ULONG* sizes, unsigned char media, _BinaryFilesInformation* info) {
  const TargetMediaEntry* entry = GetTargetMedia(media);
  // The entry test must come before sizes[media], since it is what shows that media is a usable
  // index.
  if (sizes == NULL || info == NULL || entry == NULL || sizes[media] >= NAND_GEOMETRY_ROWS)
    return PROGRAM_MEDIA_BAD_MEDIA;
  LibraryLockGuard lock;
  ULONG deviceVersion = 0;
  // Only the success of this call counts: it shows that the device answers before the longer scan
  // starts. The version itself is not used.
  if (!AvMp3DDGetDeviceVersion(&deviceVersion)) return PROGRAM_MEDIA_DEVICE_ERROR;
  // A query only reads: its scan erases and marks nothing.
  if (!ReadMediaFileMap(sizes[media], media, info, ScanMode::ReadOnly)) return PROGRAM_MEDIA_DEVICE_ERROR;
  // Has to follow the scan, because the comparison uses the system blocks which that scan counted.
  if (entry->Kind != TARGET_MEDIA_NAND || !ReservedAreaMatchesRegistry(media)) return PROGRAM_MEDIA_FORMAT_NEEDED;
  // A row of 36 or more passes the scan without building a map, and an earlier map may still be
  // there. This test keeps the loop from reading versions through it.
  if (MediaForSizes(sizes, media) == NULL) return PROGRAM_MEDIA_BAD_MEDIA;

  const ULONG n = FileCountOf(info);
  for (ULONG i = 0; i < n; ++i) {
    USHORT words01[2] = {0, 0}, words23[2] = {0, 0};
    if (!ReadVersionPages(media, StatusFromTag(info->FileTag[i]), words01, words23)) {
      // The failing file gets zeros. Files before it keep the versions just read, and files after
      // it keep what the record held on entry.
      info->MediaVersionB[i] = {0, 0};
      info->MediaVersionA[i] = {0, 0};
      return PROGRAM_MEDIA_WRITE_FAILED;
    }
    info->MediaVersionB[i] = {words01[0], words01[1]};
    info->MediaVersionA[i] = {words23[0], words23[1]};
  }
  return PROGRAM_MEDIA_SUCCESS;
}

PROGRAM_MEDIA_STATUS AvMp3GetFileVersion(unsigned char* const data[], ULONG const size[],
                                         _BinaryFilesInformation* info) {
  if (data == NULL || size == NULL || info == NULL) return PROGRAM_MEDIA_BAD_IMAGE;
  const ULONG n = FileCountOf(info);
  for (ULONG i = 0; i < n; ++i) {
    // A null image is accepted only with size 0. The test runs file by file, so entries of earlier
    // files are already updated when a later one is refused.
    if (data[i] == NULL && size[i] != 0) return PROGRAM_MEDIA_BAD_IMAGE;
    if (info->FileFormatType[i] == FILE_FORMAT_RAW) {
      USHORT first[2] = {0, 0}, second[2] = {0, 0};
      ReadTrailerVersion(data[i], size[i], first, second);
      info->FileVersionB[i] = {first[0], first[1]};
      info->FileVersionA[i] = {second[0], second[1]};
    } else {
      // A text without an S9 record leaves the entries as they are.
      USHORT first[2] = {info->FileVersionB[i].Major, info->FileVersionB[i].Minor};
      USHORT second[2] = {info->FileVersionA[i].Major, info->FileVersionA[i].Minor};
      if (!ReadSRecordVersion(reinterpret_cast<const CHAR*>(data[i]), size[i], first, second))
        return PROGRAM_MEDIA_BAD_IMAGE;
      info->FileVersionB[i] = {first[0], first[1]};
      info->FileVersionA[i] = {second[0], second[1]};
    }
  }
  return PROGRAM_MEDIA_SUCCESS;
}
