// Assembly of the 528-byte pages that the flash commands program: 512 data bytes followed
// by a redundant area in one of four forms.
#pragma once

#include <media/geometry.h>
#include <media/media_state.h>
#include <platform/wintypes.h>

// Logical block value of the CIS block: its pages carry 0x00 0x00 as block address field.
constexpr USHORT LOGICAL_BLOCK_NONE = 0xFFFF;

enum PAGE_FORM : ULONG {
  PAGE_FORM_DATA = 0,        // data page: status bytes 0xFF, block address field, ECC
  PAGE_FORM_MARKER = 1,      // system block: status bytes 0, system-block marks
  PAGE_FORM_ZERO_SPARE = 2,  // bad-block mark: 16 zero bytes of redundant area
};

// Data page: redundant bytes 0-5 0xFF, 6-7 and 11-12 EncodeBlockAddress(logicalBlock) (0x00
// 0x00 for LOGICAL_BLOCK_NONE), 13-15 ECC of data 0-255, 8-10 ECC of data 256-511.
void AssembleDataPage(BYTE* page528, const BYTE* data512, USHORT logicalBlock);

// System-block page pageInBlock of a block given the status fileStatus: redundant bytes 0-3
// 0xFF, 4-5 0x00; bytes 6-7 "VX" on page 0; on page 1 'M' and TagFromStatus(fileStatus) when
// that tag is in the set, else 'M' and 0xFF; 0xFF 0xFF on later pages. Bytes 8-15 carry no
// meaning and are written 0xFF, which also leaves whatever is on the flash unchanged.
void AssembleMarkerPage(BYTE* page528, const BYTE* data512, ULONG pageInBlock, BYTE fileStatus,
                        const FileTagList& tags);

// Bad-block mark: the data and 16 zero bytes of redundant area.
void AssembleZeroSparePage(BYTE* page528, const BYTE* data512);

// Version page: 512 data bytes 0xFF; redundant bytes 0-3 0xFF, 4-5 0x00, 6-7 the version
// word little-endian, 8-15 0xFF (as on marker pages).
void AssembleVersionPage(BYTE* page528, USHORT versionWord);

// Bytes 6-7 of a version page: the version word.
inline USHORT VersionWordOf(const BYTE* page528) {
  return (USHORT)(page528[512 + 6] | page528[512 + 7] << 8);
}

// pageCount pages for one program command into pageBuffer (capacity bytes), page k at offset
// k x 528 from source bytes k x 512 (the source must not overlap the buffer). firstPage is
// the page number within its block of the first page (the marker form depends on it). Returns
// the bytes assembled, pageCount x 528, or 0 when they do not fit the buffer or pageCount
// exceeds the pages per block of the geometry row, which must support the page builders.
ULONG AssemblePages(BYTE* pageBuffer, ULONG capacity, FlashSizeIndex index, const BYTE* source,
                    ULONG pageCount, ULONG firstPage, PAGE_FORM form, USHORT logicalBlock,
                    BYTE fileStatus, const FileTagList& tags);
