// Records of the library's NAND media manager that the page builders, the block scan and
// the programming code share: the per-media state, the block status codes kept in the block
// status map, and the conversion between firmware file tags and block statuses.
#pragma once

#include <platform/wintypes.h>

// One byte per physical block in the block status map.
constexpr BYTE BLOCK_BAD = 0;             // bad or unusable; never erased, written or counted
constexpr BYTE BLOCK_LOGICAL_FORMAT = 1;  // holds a logical block of the disk format
constexpr BYTE BLOCK_CIS = 2;             // the card information block
constexpr BYTE BLOCK_SYSTEM = 3;          // reserved area, boot-manager region, or tag 'P'
constexpr BYTE BLOCK_FREE = 255;          // erased, or user data of the disk
// Any other value is a file status: tag + 4 for a block of the file with that tag.

constexpr BYTE FILE_TAG_BOOT_MANAGER = 'P';  // its blocks carry BLOCK_SYSTEM

// 'P' gives BLOCK_SYSTEM; any other tag gives tag + 4, modulo 256.
constexpr BYTE StatusFromTag(BYTE tag) {
  return tag == FILE_TAG_BOOT_MANAGER ? BLOCK_SYSTEM : (BYTE)(tag + 4);
}
// BLOCK_SYSTEM gives 'P'; any other status gives status - 4, modulo 256.
constexpr BYTE TagFromStatus(BYTE status) {
  return status == BLOCK_SYSTEM ? FILE_TAG_BOOT_MANAGER : (BYTE)(status - 4);
}

// The tags of a firmware file set, as the media code needs them: the FileTag entries of the
// set and its file count. A set holds at most MAX_FILE_TAGS files; a larger count (it comes
// from the registry) is read as MAX_FILE_TAGS, so no reader looks past the tag array.
constexpr ULONG MAX_FILE_TAGS = 12;
struct FileTagList {
  const BYTE* Tags;  // may be null when Count is 0
  ULONG Count;
};
// TRUE when tag is one of the list's first min(Count, MAX_FILE_TAGS) entries.
BOOL FileTagListContains(const FileTagList& tags, BYTE tag);

// The library's state of one media, from the block scan until the buffers are freed.
struct MediaState {
  ULONG FlashSizeIndex;      // geometry row given to the last scan
  BYTE* BlockStatusMap;      // one status per physical block of the row
  BYTE* PageBuffer;          // pages per block x 528 bytes: the raw page transfer buffer
  ULONG CisBlock;            // block number of the CIS block
  ULONG FirstReservedBlock;  // first block of the reserved area
  ULONG SystemBlockCount;    // system blocks found at the end of the flash by the last scan
};
