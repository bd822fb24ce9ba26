// Command packets: lengths, direction bytes, encoders and the device-side decoder.
#include <cmdproto/cmdproto.h>

namespace {

// One row per opcode: packet length and the bytes that carry a field (bit i = byte i).
// Every other byte of the packet is 0.
struct CommandLayout {
  USHORT Opcode;
  ULONG Length;
  ULONG FieldBytes;
};

// Builds an inclusive bit mask, so Bytes(9, 10) is 0x600. The result has 32 bits, so last must
// stay below 32; the longest packet in the table is 24 bytes.
constexpr ULONG Bytes(ULONG first, ULONG last) {
  ULONG mask = 0;
  for (ULONG i = first; i <= last; ++i) mask |= 1u << i;
  return mask;
}

// Bytes 0-1 hold the opcode and byte 2 the direction, which is how DecodeDeviceCommand reads them
// back.
constexpr ULONG kWord = Bytes(0, 2);
// Flash address: bits 0-23 in bytes 3-5, bits 24-31 in byte 6; bytes 7-8 stay 0.
constexpr ULONG kSmAddress = Bytes(3, 6);
// Bytes 4-5 of the commands that use this are not marked as fields, so the decoder expects 0
// there.
constexpr ULONG kUnit = Bytes(3, 3);

// Encoders and decoder both depend on these rows. A new opcode needs a row here, a case in
// CommandDirection if it carries a direction, and a case in DecodeDeviceCommand if it has fields
// beyond the unit byte. Some encoders return their length as a literal, which must match the row.
constexpr CommandLayout kLayouts[] = {
    {SYSOP_GET_VERSIONS, 3, kWord},
    {SYSOP_CHECK_POWER, 3, kWord},
    {SYSOP_GET_CHIP_REVISION, 3, kWord},
    {SMOP_WRITE_PAGE, 15, kWord | kSmAddress | Bytes(9, 10) | Bytes(12, 12)},
    {SMOP_PROGRAM_PAGES, 21, kWord | kSmAddress | Bytes(9, 17) | Bytes(18, 18)},
    {SMOP_READ_PAGES, 21, kWord | kSmAddress | Bytes(9, 17) | Bytes(18, 18)},
    {SMOP_ERASE_BLOCK, 15, kWord | kSmAddress | Bytes(9, 10) | Bytes(12, 12)},
    {SMOP_READ_ID, 6, kWord | kUnit},
    {SMOP_READ_SPARES, 24, kWord | kSmAddress | Bytes(9, 20) | Bytes(21, 21)},
    {SMOP_READ_SERIAL, 6, kWord | kUnit},
    {MMCOP_DETECT, 6, kWord | kUnit},
    {MMCOP_READ_STATUS, 6, kWord | kUnit},
    {MMCOP_READ_CID, 6, kWord | kUnit},
    {MMCOP_READ_OCR, 6, kWord | kUnit},
    {MMCOP_READ_CSD, 6, kWord | kUnit},
    {MMCOP_PROGRAM_CSD, 24, kWord | kUnit | Bytes(6, 21)},
    {MMCOP_READ_BLOCK, 12, kWord | kUnit | Bytes(6, 9)},
    {MMCOP_READ_MULTIPLE_BLOCK, 15, kWord | kUnit | Bytes(6, 9) | Bytes(12, 13)},
    {MMCOP_WRITE_BLOCK, 12, kWord | kUnit | Bytes(6, 9)},
    {MMCOP_WRITE_MULTIPLE_BLOCK, 15, kWord | kUnit | Bytes(6, 9) | Bytes(12, 13)},
    {MMCOP_ERASE, 18, kWord | kUnit | Bytes(6, 9) | Bytes(12, 15)},
    {MMCOP_READ_SERIAL, 6, kWord | kUnit},
};

// Returns a pointer into the static table, or nullptr for an opcode without a row; CommandLength
// turns that into 0 and the decoder into CMD_DECODE_UNKNOWN_OPCODE.
const CommandLayout* FindLayout(USHORT opcode) {
  for (const CommandLayout& layout : kLayouts) {
    if (layout.Opcode == opcode) return &layout;
  }
  return nullptr;
}

// Zeroes the packet and writes its command word; nullptr when the buffer cannot take it.
BYTE* Begin(BYTE* packet, ULONG capacity, USHORT opcode, ULONG smVersion) {
  ULONG length = CommandLength(opcode);
  // A length of 0 means the opcode has no row. All refusals happen before the first write, so a
  // rejected call leaves the buffer as it was.
  if (packet == nullptr || length == 0 || capacity < length) return nullptr;
  // Encoders store just their own fields afterwards. Without this pass, stale bytes between the
  // fields would make the decoder answer CMD_DECODE_RESERVED_NONZERO.
  for (ULONG i = 0; i < length; ++i) packet[i] = 0;
  PutLe24(packet, MakeCommandWord(opcode, CommandDirection(opcode, smVersion)));
  return packet;
}

// Splits the address 24 + 8 bits: 0x01234567 puts 0x234567 in bytes 3-5 and 0x01 in byte 6.
// DecodeDeviceCommand joins the two parts again.
void PutSmAddress(BYTE* packet, ULONG address) {
  PutLe24(packet + 3, address & WORD24_MAX);
  packet[6] = (BYTE)(address >> 24);
}

// Builds commands whose one argument is a chip or slot number. The opcode's row must be longer
// than 3 bytes, since byte 3 is written without a further check.
ULONG UnitOnly(BYTE* packet, ULONG capacity, USHORT opcode, ULONG smVersion, BYTE unit) {
  BYTE* p = Begin(packet, capacity, opcode, smVersion);
  if (p == nullptr) return 0;
  p[3] = unit;
  return CommandLength(opcode);
}

// SMOP_PROGRAM_PAGES and SMOP_READ_PAGES share one layout.
ULONG PageRun(BYTE* packet, ULONG capacity, USHORT opcode, ULONG smVersion, ULONG address,
              ULONG pageSize, ULONG pageCount, BYTE chip) {
  // Widened before multiplying, because two 32-bit factors can exceed 32 bits and a wrapped
  // product would slip past the range check below.
  ULONGLONG bytes = (ULONGLONG)pageCount * pageSize;
  // Rounds up to whole 64-byte packets: one page of 528 bytes gives 8 full packets with 16 bytes
  // left over, so 9. A zero count or size gives 0 packets and is still encoded.
  ULONGLONG packets = bytes / 64 + (bytes % 64 != 0 ? 1 : 0);
  // Each of these goes into a 3-byte field, so a larger value is refused instead of being cut
  // short.
  if (pageSize > WORD24_MAX || pageCount > WORD24_MAX || packets > WORD24_MAX) return 0;
  BYTE* p = Begin(packet, capacity, opcode, smVersion);
  if (p == nullptr) return 0;
  PutSmAddress(p, address);
  PutLe24(p + 9, pageSize);
  PutLe24(p + 12, pageCount);
  PutLe24(p + 15, (ULONG)packets);
  p[18] = chip;
  return CommandLength(opcode);
}

// Takes a block number but sends a byte address, block * MMC_BLOCK_BYTES. The product is computed
// in 32 bits, so the MMC_MAX_BLOCK test has to come first. Version 0 is passed to Begin because
// the direction of card commands does not depend on it.
ULONG CardBlock(BYTE* packet, ULONG capacity, USHORT opcode, BYTE slot, ULONG block) {
  if (block > MMC_MAX_BLOCK) return 0;
  BYTE* p = Begin(packet, capacity, opcode, 0);
  if (p == nullptr) return 0;
  p[3] = slot;
  PutLe32(p + 6, block * MMC_BLOCK_BYTES);
  return CommandLength(opcode);
}

ULONG CardBlocks(BYTE* packet, ULONG capacity, USHORT opcode, BYTE slot, ULONG block,
                 USHORT count) {
  ULONG length = CardBlock(packet, capacity, opcode, slot, block);
  // A length of 0 means CardBlock refused and the buffer may be null or too short, so the count
  // must not be written then. Bytes 10-11, between address and count, stay 0.
  if (length != 0) PutLe16(packet + 12, count);
  return length;
}

}  // namespace

// Doubles as the test for a known opcode: 0 means there is no such command, and Begin relies on
// that.
ULONG CommandLength(USHORT opcode) {
  const CommandLayout* layout = FindLayout(opcode);
  return layout != nullptr ? layout->Length : 0;
}

// Flash commands get a direction byte only if SmCarriesDirection accepts the version; otherwise
// the byte is 0. Card and system commands ignore smVersion, which is why their encoders pass 0.
// The decoder reports the received byte without comparing it with this result.
BYTE CommandDirection(USHORT opcode, ULONG smVersion) {
  switch (opcode) {
    case SMOP_READ_PAGES:
    case SMOP_READ_SPARES:
    case SMOP_READ_ID:
      return SmCarriesDirection(smVersion) ? CMDDIR_IN : 0;
    case SMOP_WRITE_PAGE:
    case SMOP_PROGRAM_PAGES:
    case SMOP_ERASE_BLOCK:
      return SmCarriesDirection(smVersion) ? CMDDIR_OUT : 0;
    case MMCOP_READ_CID:
    case MMCOP_READ_OCR:
    case MMCOP_READ_CSD:
    case MMCOP_READ_BLOCK:
    case MMCOP_READ_MULTIPLE_BLOCK:
      return CMDDIR_IN;
    case MMCOP_PROGRAM_CSD:
    case MMCOP_WRITE_BLOCK:
    case MMCOP_WRITE_MULTIPLE_BLOCK:
    case MMCOP_ERASE:
      return CMDDIR_OUT;
    default:  // system commands, SMOP_READ_SERIAL, MMCOP_DETECT, READ_STATUS, READ_SERIAL
      return 0;
  }
}

// Like the other encoders, returns the packet length to send, or 0 when nothing was encoded.
ULONG EncodeGetVersions(BYTE* packet, ULONG capacity) {
  return Begin(packet, capacity, SYSOP_GET_VERSIONS, 0) ? 3 : 0;
}

ULONG EncodeCheckPower(BYTE* packet, ULONG capacity) {
  return Begin(packet, capacity, SYSOP_CHECK_POWER, 0) ? 3 : 0;
}

ULONG EncodeGetChipRevision(BYTE* packet, ULONG capacity) {
  return Begin(packet, capacity, SYSOP_GET_CHIP_REVISION, 0) ? 3 : 0;
}

ULONG EncodeWritePage(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                      ULONG pageSize, BYTE chip) {
  // The page size has two bytes in this command, against three in the multi-page ones, so the
  // limit is lower here.
  if (pageSize > 0xFFFF) return 0;
  BYTE* p = Begin(packet, capacity, SMOP_WRITE_PAGE, smVersion);
  if (p == nullptr) return 0;
  PutSmAddress(p, address);
  PutLe16(p + 9, pageSize);
  // The chip number sits after the size with a gap at byte 11, not in byte 3, which belongs to the
  // address here.
  p[12] = chip;
  return 15;
}

ULONG EncodeProgramPages(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                         ULONG pageSize, ULONG pageCount, BYTE chip) {
  return PageRun(packet, capacity, SMOP_PROGRAM_PAGES, smVersion, address, pageSize, pageCount,
                 chip);
}

ULONG EncodeReadPages(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                      ULONG pageSize, ULONG pageCount, BYTE chip) {
  return PageRun(packet, capacity, SMOP_READ_PAGES, smVersion, address, pageSize, pageCount,
                 chip);
}

ULONG EncodeEraseBlock(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                       ULONG pagesPerBlock, BYTE chip) {
  // The block size in pages takes the same two bytes, 9-10, that EncodeWritePage uses for the page
  // size. The decoder tells them apart by opcode.
  if (pagesPerBlock > 0xFFFF) return 0;
  BYTE* p = Begin(packet, capacity, SMOP_ERASE_BLOCK, smVersion);
  if (p == nullptr) return 0;
  PutSmAddress(p, address);
  PutLe16(p + 9, pagesPerBlock);
  p[12] = chip;
  return 15;
}

ULONG EncodeReadId(BYTE* packet, ULONG capacity, ULONG smVersion, BYTE chip) {
  return UnitOnly(packet, capacity, SMOP_READ_ID, smVersion, chip);
}

// The packet count follows from the summaries returned, SPARE_SUMMARY_BYTES for each block, and
// not from pageSize or dataBytesPerBlock. A total of 100 bytes, for example, needs 2 packets.
ULONG EncodeReadSpares(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                       ULONG pageSize, ULONG blockCount, ULONG dataBytesPerBlock, BYTE chip) {
  ULONGLONG bytes = (ULONGLONG)blockCount * SPARE_SUMMARY_BYTES;
  ULONGLONG packets = bytes / 64 + (bytes % 64 != 0 ? 1 : 0);
  if (pageSize > WORD24_MAX || blockCount > WORD24_MAX || dataBytesPerBlock > WORD24_MAX ||
      packets > WORD24_MAX) {
    return 0;
  }
  BYTE* p = Begin(packet, capacity, SMOP_READ_SPARES, smVersion);
  if (p == nullptr) return 0;
  PutSmAddress(p, address);
  PutLe24(p + 9, pageSize);
  PutLe24(p + 12, blockCount);
  PutLe24(p + 15, dataBytesPerBlock);
  PutLe24(p + 18, (ULONG)packets);
  p[21] = chip;
  return 24;
}

// Version 0 is enough because CommandDirection gives this opcode 0 whatever the version.
ULONG EncodeReadSerial(BYTE* packet, ULONG capacity, BYTE chip) {
  return UnitOnly(packet, capacity, SMOP_READ_SERIAL, 0, chip);
}

ULONG EncodeMmcDetect(BYTE* packet, ULONG capacity, BYTE slot) {
  return UnitOnly(packet, capacity, MMCOP_DETECT, 0, slot);
}

ULONG EncodeMmcReadStatus(BYTE* packet, ULONG capacity, BYTE slot) {
  return UnitOnly(packet, capacity, MMCOP_READ_STATUS, 0, slot);
}

ULONG EncodeMmcReadCid(BYTE* packet, ULONG capacity, BYTE slot) {
  return UnitOnly(packet, capacity, MMCOP_READ_CID, 0, slot);
}

ULONG EncodeMmcReadOcr(BYTE* packet, ULONG capacity, BYTE slot) {
  return UnitOnly(packet, capacity, MMCOP_READ_OCR, 0, slot);
}

ULONG EncodeMmcReadCsd(BYTE* packet, ULONG capacity, BYTE slot) {
  return UnitOnly(packet, capacity, MMCOP_READ_CSD, 0, slot);
}

// Copies MMC_CSD_BYTES bytes from csd16, so the caller must supply that many. The source must not
// overlap packet, which Begin clears before the copy.
ULONG EncodeMmcProgramCsd(BYTE* packet, ULONG capacity, BYTE slot, const BYTE* csd16) {
  if (csd16 == nullptr) return 0;
  BYTE* p = Begin(packet, capacity, MMCOP_PROGRAM_CSD, 0);
  if (p == nullptr) return 0;
  p[3] = slot;
  for (ULONG i = 0; i < MMC_CSD_BYTES; ++i) p[6 + i] = csd16[i];
  return 24;
}

ULONG EncodeMmcReadBlock(BYTE* packet, ULONG capacity, BYTE slot, ULONG block) {
  return CardBlock(packet, capacity, MMCOP_READ_BLOCK, slot, block);
}

ULONG EncodeMmcReadMultipleBlock(BYTE* packet, ULONG capacity, BYTE slot, ULONG block,
                                 USHORT count) {
  return CardBlocks(packet, capacity, MMCOP_READ_MULTIPLE_BLOCK, slot, block, count);
}

ULONG EncodeMmcWriteBlock(BYTE* packet, ULONG capacity, BYTE slot, ULONG block) {
  return CardBlock(packet, capacity, MMCOP_WRITE_BLOCK, slot, block);
}

ULONG EncodeMmcWriteMultipleBlock(BYTE* packet, ULONG capacity, BYTE slot, ULONG block,
                                  USHORT count) {
  return CardBlocks(packet, capacity, MMCOP_WRITE_MULTIPLE_BLOCK, slot, block, count);
}

// Sends an inclusive range: firstBlock 100 with count 50 gives last block 149. A count of 0 is
// refused because it would place the end before the start.
ULONG EncodeMmcErase(BYTE* packet, ULONG capacity, BYTE slot, ULONG firstBlock, ULONG count) {
  if (count == 0) return 0;
  // Computed in 64 bits so that a large firstBlock plus count cannot wrap round to a small,
  // acceptable block number.
  ULONGLONG last = (ULONGLONG)firstBlock + count - 1;
  if (last > MMC_MAX_BLOCK) return 0;
  ULONG length = CardBlock(packet, capacity, MMCOP_ERASE, slot, firstBlock);
  // This is the address of the last block's first byte, not the end of the range.
  if (length != 0) PutLe32(packet + 12, (ULONG)last * MMC_BLOCK_BYTES);
  return length;
}

ULONG EncodeMmcReadSerial(BYTE* packet, ULONG capacity, BYTE slot) {
  return UnitOnly(packet, capacity, MMCOP_READ_SERIAL, 0, slot);
}

// Checks length and opcode first, then fills the fields, then looks at the reserved bytes. On
// CMD_DECODE_BAD_LENGTH and CMD_DECODE_UNKNOWN_OPCODE *out is not written; on
// CMD_DECODE_RESERVED_NONZERO it already holds the decoded command.
CMD_DECODE_RESULT DecodeDeviceCommand(const BYTE* packet, ULONG length, DecodedCommand* out) {
  if (packet == nullptr || out == nullptr || length < 3) return CMD_DECODE_BAD_LENGTH;
  USHORT opcode = (USHORT)GetLe16(packet);
  const CommandLayout* layout = FindLayout(opcode);
  if (layout == nullptr) return CMD_DECODE_UNKNOWN_OPCODE;
  // The exact match is what allows the fixed offsets below to be read without further bounds
  // checks.
  if (length != layout->Length) return CMD_DECODE_BAD_LENGTH;

  // Fields that a command does not carry stay zero, and Csd stays null.
  DecodedCommand d = {};
  d.Opcode = opcode;
  d.Direction = packet[2];
  d.Length = length;
  d.Unit = length > 3 ? packet[3] : 0;  // chip or slot; flash page commands move it below
  // Only the flash page commands (15 bytes and more) carry an address in bytes 3-6.
  const ULONG smAddress = length >= 7 ? GetLe24(packet + 3) | ((ULONG)packet[6] << 24) : 0;
  switch (opcode) {
    case SMOP_WRITE_PAGE:
      d.Unit = packet[12];
      d.Address = smAddress;
      d.PageSize = GetLe16(packet + 9);
      // The packet has no count field; 1 is filled in so that single and multi-page writes look
      // alike to the reader.
      d.Count = 1;
      break;
    case SMOP_PROGRAM_PAGES:
    case SMOP_READ_PAGES:
      d.Unit = packet[18];
      d.Address = smAddress;
      d.PageSize = GetLe24(packet + 9);
      d.Count = GetLe24(packet + 12);
      d.Packets = GetLe24(packet + 15);
      break;
    case SMOP_ERASE_BLOCK:
      d.Unit = packet[12];
      d.Address = smAddress;
      d.PagesPerBlock = GetLe16(packet + 9);
      break;
    case SMOP_READ_SPARES:
      d.Unit = packet[21];
      d.Address = smAddress;
      d.PageSize = GetLe24(packet + 9);
      d.Count = GetLe24(packet + 12);
      d.DataBytesPerBlock = GetLe24(packet + 15);
      d.Packets = GetLe24(packet + 18);
      break;
    case MMCOP_PROGRAM_CSD:
      // Points into the caller's packet instead of copying, so it is valid only while that buffer
      // lives and is unchanged.
      d.Csd = packet + 6;
      break;
    case MMCOP_READ_BLOCK:
    case MMCOP_WRITE_BLOCK:
      // A byte address as sent, not the block number given to the encoder.
      d.Address = GetLe32(packet + 6);
      d.Count = 1;
      break;
    case MMCOP_READ_MULTIPLE_BLOCK:
    case MMCOP_WRITE_MULTIPLE_BLOCK:
      d.Address = GetLe32(packet + 6);
      d.Count = GetLe16(packet + 12);
      break;
    case MMCOP_ERASE:
      d.Address = GetLe32(packet + 6);
      d.LastAddress = GetLe32(packet + 12);
      break;
    default:
      break;
  }
  *out = d;

  // Example: SMOP_READ_ID has field mask 0x0F, so a nonzero byte 4 or 5 is reported. Lengths reach
  // 24 at most, which keeps the shift within 32 bits.
  for (ULONG i = 0; i < length; ++i) {
    if ((layout->FieldBytes & (1u << i)) == 0 && packet[i] != 0) {
      return CMD_DECODE_RESERVED_NONZERO;
    }
  }
  return CMD_DECODE_OK;
}
