// The flash command routines and the flash-size query.
#include <atomic>
#include <cstring>

#include <cmdproto/cmdproto.h>
#include <media/page.h>

#include "nand.h"

namespace avmp3 {
namespace {

constexpr ULONG kReadIdReplyBytes = 6;
constexpr ULONG kEraseReplyBytes = 6;

// Holds the sector count from the last card detection that succeeded, and zero before the first.
// AvMp3GetFlashSizes stores it under the library lock, but LastCardSectors reads it without taking
// that lock, so it is atomic.
std::atomic<ULONG> g_cardSectors{0};

// The chip of a media of the table, false for a media number without a row.
bool ChipOf(BYTE media, BYTE* chip) {
  const TargetMediaEntry* entry = GetTargetMedia(media);
  if (entry == NULL) return false;
  *chip = entry->Unit;
  return true;
}

// The state of a media that has a page buffer for a supported row, else null.
MediaState* PageState(BYTE media) {
  MediaState* state = MediaStateFor(media);
  if (state == NULL || state->PageBuffer == NULL || !PageBuildersSupport(state->FlashSizeIndex)) return NULL;
  return state;
}

// The page assembly calls for single pages take no size argument, so a caller working with other
// page dimensions is turned away here, before anything is sent.
bool StandardPage(ULONG pageSize, ULONG dataBytes) {
  return pageSize == NAND_PAGE_SIZE && dataBytes == NAND_DATA_BYTES;
}

// The table is indexed without a range check, so pass only a state that PageState has accepted.
ULONG PagesPerBlockOf(const MediaState& state) { return NandGeometryTable[state.FlashSizeIndex].PagesPerBlock; }

// Writes a command packet, then `length` bytes of data out.
int WriteWithData(const BYTE* command, ULONG commandLength, BYTE* data, ULONG length) {
  // A zero length means the encoder built no packet. AvMp3DDWrite would not refuse it: a zero-byte
  // transfer is started like any other.
  if (commandLength == 0) return 0;
  // Command and data are two transfers, and each takes the library lock only for itself. A caller
  // that must keep other threads out between them has to hold the lock around the whole call.
  if (!AvMp3DDWrite(const_cast<BYTE*>(command), commandLength)) return 0;
  return AvMp3DDWrite(data, length);
}

// Writes the pages assembled at the start of the page buffer with SMOP_WRITE_PAGE (one page)
// or SMOP_PROGRAM_PAGES.
int SendPages(BYTE chip, MediaState& state, ULONG address, ULONG pageCount, bool single) {
  BYTE command[DEVICE_COMMAND_MAX_LENGTH];
  const ULONG length =
      single ? EncodeWritePage(command, sizeof command, SmartMediaVersion(), address, NAND_PAGE_SIZE, chip)
             : EncodeProgramPages(command, sizeof command, SmartMediaVersion(), address, NAND_PAGE_SIZE, pageCount,
                                  chip);
  // Everything goes out in one transfer, so the pages together must not exceed the 0x4200 (16896)
  // bytes RunTransfer accepts; a larger run returns 0 after the command has already been sent.
  return WriteWithData(command, length, state.PageBuffer, pageCount * NAND_PAGE_SIZE);
}

}  // namespace

ULONG LastCardSectors() { return g_cardSectors.load(); }

// A return of 1 means that the player answered, not that a chip is there; that is told by
// `present`. `index` is filled in either case, so look at `present` first. On failure neither
// output is touched.
int NandReadId(BYTE media, BYTE* present, FlashSizeIndex* index) {
  BYTE chip = 0;
  if (!ChipOf(media, &chip)) return 0;
  BYTE command[DEVICE_COMMAND_MAX_LENGTH];
  BYTE reply[kReadIdReplyBytes] = {};
  const ULONG length = EncodeReadId(command, sizeof command, SmartMediaVersion(), chip);
  ReadIdReply id;
  if (length == 0 || !Transact(command, length, reply, sizeof reply) || !DecodeReadIdReply(reply, sizeof reply, &id))
    return 0;
  if (present != NULL) *present = id.Status == 0 ? 1 : 0;
  if (index != NULL) *index = FlashSizeIndexFromId(id.Maker, id.Device);
  return 1;
}

// The pages pass through the media's page buffer, overwriting whatever was assembled there. With a
// null destination they are simply left in that buffer.
int NandReadPages(BYTE media, BYTE* destination, ULONG pageCount, ULONG address, ULONG pageSize, ULONG bytesKept) {
  BYTE chip = 0;
  MediaState* state = PageState(media);
  // The limit on `bytesKept` stops the copy below from running past a page, and for the last page
  // past the data that was read.
  if (state == NULL || !ChipOf(media, &chip) || pageSize != NAND_PAGE_SIZE || bytesKept > pageSize) return 0;
  if (pageCount == 0 || pageCount > PagesPerBlockOf(*state)) return 0;
  BYTE command[DEVICE_COMMAND_MAX_LENGTH];
  const ULONG length =
      EncodeReadPages(command, sizeof command, SmartMediaVersion(), address, pageSize, pageCount, chip);
  // A whole number of packets; never more than the buffer, which holds a block of pages.
  const ULONG padded = PacketCount(pageCount * pageSize) * REPLY_PACKET_SIZE;
  // AvMp3DDRead would round an uneven length up to 64 bytes itself, but refuses such a padded read
  // above 4096 bytes; hence the length is rounded beforehand.
  if (length == 0 || !AvMp3DDWrite(command, length) || !AvMp3DDRead(state->PageBuffer, padded)) return 0;
  // Closes the gaps between pages: with `bytesKept` 512, page 2 is taken from 2 * pageSize and
  // lands at offset 1024.
  if (destination != NULL)
    for (ULONG k = 0; k < pageCount; ++k)
      std::memcpy(destination + k * bytesKept, state->PageBuffer + k * pageSize, bytesKept);
  return 1;
}

int NandReadSpares(BYTE media, BYTE* destination, ULONG blockCount, ULONG address, ULONG pageSize,
                   ULONG pagesPerBlock, ULONG dataBytes) {
  BYTE chip = 0;
  if (destination == NULL || !ChipOf(media, &chip) || !StandardPage(pageSize, dataBytes)) return 0;
  BYTE command[DEVICE_COMMAND_MAX_LENGTH];
  const ULONG length = EncodeReadSpares(command, sizeof command, SmartMediaVersion(), address, pageSize, blockCount,
                                        pagesPerBlock * dataBytes, chip);
  if (length == 0 || !AvMp3DDWrite(command, length)) return 0;
  // The reply goes straight to the caller's memory, which must have room for the length rounded to
  // whole packets, not just for the summaries.
  return AvMp3DDRead(destination, PacketCount(blockCount * SPARE_SUMMARY_BYTES) * REPLY_PACKET_SIZE);
}

// Success means that both transfers completed. Whether the page holds the data is learned only by
// reading it back, as WriteLogicalFormat does.
int NandWritePage(BYTE media, const BYTE* data, ULONG address, ULONG pageSize, ULONG dataBytes,
                  USHORT logicalBlock) {
  BYTE chip = 0;
  MediaState* state = PageState(media);
  if (state == NULL || data == NULL || !ChipOf(media, &chip) || !StandardPage(pageSize, dataBytes)) return 0;
  AssembleDataPage(state->PageBuffer, data, logicalBlock);
  return SendPages(chip, *state, address, 1, true);
}

int NandWriteVersionPage(BYTE media, ULONG address, ULONG pageSize, ULONG dataBytes, USHORT versionWord) {
  BYTE chip = 0;
  // PageState is not used here because its null would not tell an unsupported row, which counts as
  // success, from a missing buffer, which is a failure.
  MediaState* state = MediaStateFor(media);
  if (state == NULL || !ChipOf(media, &chip)) return 0;
  // Rows of 256-byte pages have no version pages.
  if (!PageBuildersSupport(state->FlashSizeIndex)) return 1;
  if (state->PageBuffer == NULL || !StandardPage(pageSize, dataBytes)) return 0;
  AssembleVersionPage(state->PageBuffer, versionWord);
  return SendPages(chip, *state, address, 1, true);
}

int NandProgramPages(BYTE media, const BYTE* source, ULONG pageCount, ULONG address, ULONG pageSize,
                     ULONG dataBytes, USHORT logicalBlock, BOOL markerMode, BYTE fileStatus, BOOL zeroSpare,
                     const _BinaryFilesInformation* info) {
  BYTE chip = 0;
  MediaState* state = PageState(media);
  if (state == NULL || source == NULL || !ChipOf(media, &chip) || !StandardPage(pageSize, dataBytes)) return 0;
  const ULONG ppb = PagesPerBlockOf(*state);
  // The marker form wins when both `markerMode` and `zeroSpare` are set.
  const PAGE_FORM form = markerMode ? PAGE_FORM_MARKER : zeroSpare ? PAGE_FORM_ZERO_SPARE : PAGE_FORM_DATA;
  const FileTagList tags = info != NULL ? FileTagList{info->FileTag, info->NumberOfBinaryFiles} : FileTagList{NULL, 0};
  // Addresses count data bytes only, without the spare area. With 32 pages per block, an address
  // of 34 * NAND_DATA_BYTES gives 34 % 32, page 2 of its block.
  const ULONG firstPage = (address / NAND_DATA_BYTES) % ppb;
  // AssemblePages refuses a count above the pages per block and a run that leaves the block.
  if (AssemblePages(state->PageBuffer, NandBlockBufferBytes(NandGeometryTable[state->FlashSizeIndex]),
                    state->FlashSizeIndex, source, pageCount, firstPage, form, logicalBlock, fileStatus,
                    tags) == 0)
    return 0;
  return SendPages(chip, *state, address, pageCount, false);
}

// Returns 1 whenever a reply was decoded, even if the erase failed; that shows as a nonzero
// `status`. The format code relies on the difference: a nonzero status retires the block, a return
// of 0 ends the walk.
int NandEraseBlock(BYTE media, ULONG address, ULONG pagesPerBlock, ULONG* status, BYTE* status2) {
  BYTE chip = 0;
  if (!ChipOf(media, &chip)) return 0;
  BYTE command[DEVICE_COMMAND_MAX_LENGTH];
  BYTE reply[kEraseReplyBytes] = {};
  const ULONG length = EncodeEraseBlock(command, sizeof command, SmartMediaVersion(), address, pagesPerBlock, chip);
  EraseReply erase;
  if (length == 0 || !Transact(command, length, reply, sizeof reply) ||
      !DecodeEraseReply(reply, sizeof reply, &erase))
    return 0;
  if (status != NULL) *status = erase.Status;
  if (status2 != NULL) *status2 = erase.Status2;
  return 1;
}

}  // namespace avmp3

using namespace avmp3;

// Only media 0 is queried, so only the first entry of `sizes` is written. `failed` ends as 0 or 1,
// matching the returned status.
ACCESS_DEVICE_STATUS AvMp3GetFlashSizes(ULONG* sizes, ULONG* failed) {
  LibraryLockGuard lock;
  if (failed != NULL) *failed = 0;
  const BYTE media = 0;
  const TargetMediaEntry* entry = GetTargetMedia(media);
  bool ok = false;
  if (sizes != NULL && entry != NULL && entry->Kind == TARGET_MEDIA_NAND) {
    BYTE present = 0;
    FlashSizeIndex index = FLASH_SIZE_UNSUPPORTED;
    ok = NandReadId(media, &present, &index) != 0;
    // An absent chip is still a successful query, reported as an unsupported size. If the exchange
    // fails, the entry keeps its old value.
    if (ok) sizes[media] = present ? index : FLASH_SIZE_UNSUPPORTED;
  } else if (sizes != NULL && entry != NULL && entry->Kind == TARGET_MEDIA_CARD) {
    ULONG sectors = 0;
    ok = AvMp3MMCDetectMedia(entry->Unit, &sectors, NULL, NULL, NULL) != 0;
    // A failed detection leaves the earlier count in place, while an answer of zero sectors
    // replaces it.
    if (ok) g_cardSectors.store(sectors);
    // A card that does not answer gets the row of a zero size.
    sizes[media] = !ok ? FlashSizeIndexFromCardSize(0)
                       : sectors == 0 ? FLASH_SIZE_UNSUPPORTED : FlashSizeIndexFromCardSize(sectors);
  }
  if (ok) return ACCESS_DEVICE_SUCCESS;
  if (failed != NULL) *failed = 1;
  return ACCESS_DEVICE_FAILED;
}
