// The library's media table and media state, and the flash command routines through which
// the media manager reads, writes, programs and erases the player's NAND flash.
//
// Every routine sends one command and runs its one reply or data phase (AvMp3DDWrite /
// AvMp3DDRead); each answers 1 when every transfer succeeded and 0 at the first failed
// transfer, and 0 before any transfer for a request it refuses (a media number without a
// row of the media table, a media without page buffer, a page count above the pages per
// block, a page size other than 528 or 512 data bytes). Addresses are data-byte addresses:
// (block x pages per block + page) x 512 (SmPageAddress). The page routines share the
// media's page buffer, so two of them never run at the same time (the callers hold the
// library lock or serialise their device work).
#pragma once

#include <media/geometry.h>
#include <media/media_state.h>

#include "avmp3_internal.h"

namespace avmp3 {

// ---------------------------------------------------------------------------------------
// Media table and media state
// ---------------------------------------------------------------------------------------

// The state of a media of the media table (only media 0, the NAND flash); null for every
// other number. The state is process-wide; its buffers are null until allocated.
MediaState* MediaStateFor(BYTE media);

// Releases the media's page buffer and block status map (if any) and allocates them afresh
// for geometry row `index`: the page buffer of pages per block x 528 bytes, the map of one
// byte per physical block (left as BLOCK_FREE). Stores the row in the state. 0 when the
// media has no state, the row does not support the page routines, or an allocation fails;
// both buffers are then released.
int AllocateMediaBuffers(BYTE media, FlashSizeIndex index);
// Releases the page buffer and the block status map if present and clears both. Always 1.
int FreeMediaBuffers(BYTE media);

// The card size in 512-byte sectors that AvMp3GetFlashSizes last measured for a card media
// (0 until then), for the card format path.
ULONG LastCardSectors();

// ---------------------------------------------------------------------------------------
// Flash commands. `media` selects the chip (the media table's unit) and the page buffer.
// ---------------------------------------------------------------------------------------

// SMOP_READ_ID. present: 1 when the reply's status word is 0; index: the row the maker and
// device code name (FLASH_SIZE_UNSUPPORTED for an unknown pair). Needs no page buffer.
int NandReadId(BYTE media, BYTE* present, FlashSizeIndex* index);

// SMOP_READ_PAGES of pageCount pages into the page buffer (the whole padded data phase);
// then, when destination is given, the first bytesKept bytes of each page are copied to it
// one after the other (bytesKept at most the page size).
int NandReadPages(BYTE media, BYTE* destination, ULONG pageCount, ULONG address, ULONG pageSize,
                  ULONG bytesKept);

// SMOP_READ_SPARES of blockCount blocks from the block at `address`: the padded data phase,
// PacketCount(blockCount x 6) x 64 bytes, goes straight to destination, one 6-byte spare
// summary per block. Needs no page buffer.
int NandReadSpares(BYTE media, BYTE* destination, ULONG blockCount, ULONG address, ULONG pageSize,
                   ULONG pagesPerBlock, ULONG dataBytes);

// SMOP_WRITE_PAGE of one data page: 512 bytes of data and its redundant area (block address
// field of logicalBlock, LOGICAL_BLOCK_NONE for 00 00, and the ECC of both halves).
int NandWritePage(BYTE media, const BYTE* data, ULONG address, ULONG pageSize, ULONG dataBytes,
                  USHORT logicalBlock);

// SMOP_WRITE_PAGE of a version page: 512 data bytes 0xFF, the version word in redundant
// bytes 6-7. On a geometry row the page routines do not support it sends nothing and
// answers 1.
int NandWriteVersionPage(BYTE media, ULONG address, ULONG pageSize, ULONG dataBytes, USHORT versionWord);

// SMOP_PROGRAM_PAGES of pageCount pages in one data phase, page k from source bytes
// k x dataBytes. markerMode: system-block pages (marks by the page's place in its block, the
// tag of fileStatus on page 1 when it is one of info's file tags); else zeroSpare: the
// bad-block mark; else data pages of logicalBlock. info may be null (no file tags).
int NandProgramPages(BYTE media, const BYTE* source, ULONG pageCount, ULONG address, ULONG pageSize,
                     ULONG dataBytes, USHORT logicalBlock, BOOL markerMode, BYTE fileStatus, BOOL zeroSpare,
                     const _BinaryFilesInformation* info);

// SMOP_ERASE_BLOCK of the block whose first page is at `address`. status: the reply's status
// word (nonzero: the erase failed; the routine still answers 1); status2: reply byte 3.
// Either output may be null.
int NandEraseBlock(BYTE media, ULONG address, ULONG pagesPerBlock, ULONG* status, BYTE* status2);

}  // namespace avmp3
