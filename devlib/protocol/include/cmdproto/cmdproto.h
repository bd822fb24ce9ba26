// The player's command interface on its bulk pipes: command packets written to bulk OUT,
// replies and data phases read from bulk IN.
//
// A command is a packet of 3 to 24 bytes made of little-endian 24-bit words. Word 0 is the
// command word (byte 0 opcode, byte 1 command class, byte 2 direction); the rest carry the
// parameters, and every byte without a parameter is 0. This module builds those packets into
// a caller's buffer, decodes them again (the simulated player's side), and encodes and
// decodes the fixed-layout replies.
//
// Pure and allocation-free: no exceptions, no RTTI, no library beyond <platform/wintypes.h>,
// so the same code is compiled into the device library, the kernel-mode miniport and the
// simulated player.
#pragma once

#include <platform/wintypes.h>

// ---------------------------------------------------------------------------------------
// Command word
// ---------------------------------------------------------------------------------------

constexpr BYTE CMDCLASS_SYSTEM = 0;
constexpr BYTE CMDCLASS_SMARTMEDIA = 1;  // the internal NAND flash
constexpr BYTE CMDCLASS_MMC = 2;         // a card slot

constexpr BYTE CMDDIR_IN = 0x80;   // a reply or data phase comes from the device
constexpr BYTE CMDDIR_OUT = 0x40;  // a data phase goes to the device

// Opcodes are spelled as the low 16 bits of the command word: command class in the high
// byte, opcode (or card sub-command) in the low byte. The direction byte is added when the
// packet is built.
constexpr USHORT SYSOP_GET_VERSIONS = 0x0003;
constexpr USHORT SYSOP_CHECK_POWER = 0x000A;
constexpr USHORT SYSOP_GET_CHIP_REVISION = 0x000C;

constexpr USHORT SMOP_WRITE_PAGE = 0x0100;
constexpr USHORT SMOP_PROGRAM_PAGES = 0x0101;
constexpr USHORT SMOP_READ_PAGES = 0x0103;
constexpr USHORT SMOP_ERASE_BLOCK = 0x0104;
constexpr USHORT SMOP_READ_ID = 0x0106;
constexpr USHORT SMOP_READ_SPARES = 0x010C;
constexpr USHORT SMOP_READ_SERIAL = 0x010D;

constexpr USHORT MMCOP_DETECT = 0x0200;
constexpr USHORT MMCOP_READ_STATUS = 0x0201;
constexpr USHORT MMCOP_READ_CID = 0x0202;
constexpr USHORT MMCOP_READ_OCR = 0x0203;
constexpr USHORT MMCOP_READ_CSD = 0x0204;
constexpr USHORT MMCOP_PROGRAM_CSD = 0x0205;
constexpr USHORT MMCOP_READ_BLOCK = 0x0206;
constexpr USHORT MMCOP_READ_MULTIPLE_BLOCK = 0x0207;
constexpr USHORT MMCOP_WRITE_BLOCK = 0x0208;
constexpr USHORT MMCOP_WRITE_MULTIPLE_BLOCK = 0x0209;
constexpr USHORT MMCOP_ERASE = 0x020A;
constexpr USHORT MMCOP_READ_SERIAL = 0x020B;

// The three bytes of a command word.
struct CommandWord {
  BYTE Opcode;
  BYTE Class;
  BYTE Direction;
};
static_assert(sizeof(CommandWord) == 3);

// 24-bit command word value: opcode | class << 8 | direction << 16.
constexpr ULONG MakeCommandWord(USHORT opcode, BYTE direction) {
  return (ULONG)opcode | ((ULONG)direction << 16);
}

// Longest packet; a caller buffer of this size takes any command.
constexpr ULONG DEVICE_COMMAND_MAX_LENGTH = 24;

// Packet length of an opcode, 0 for an opcode this interface does not have.
ULONG CommandLength(USHORT opcode);

// ---------------------------------------------------------------------------------------
// Versions and the features they switch on
// ---------------------------------------------------------------------------------------

constexpr ULONG VERSION_TAG_SYSTEM = 0;
constexpr ULONG VERSION_TAG_SMARTMEDIA = 1;
constexpr ULONG VERSION_TAG_MMC = 2;

constexpr ULONG COMMAND_SET_FIRST_RELEASE = 0x100;

// Flash commands carry their direction byte only on a flash command set above 0x100.
constexpr bool SmCarriesDirection(ULONG smVersion) { return smVersion > 0x100; }
// The chip-revision command exists from system command set 0x101 on.
constexpr bool ChipRevisionSupported(ULONG systemVersion) { return systemVersion >= 0x101; }
// The flash serial command exists from flash command set 0x102 on.
constexpr bool SmSerialSupported(ULONG smVersion) { return smVersion >= 0x102; }
// The card serial command exists on card command sets above 0x100.
constexpr bool MmcSerialSupported(ULONG mmcVersion) { return mmcVersion > 0x100; }

// Direction byte that the opcode carries: system commands and the flash serial command
// never carry one, other flash commands only when SmCarriesDirection(smVersion), card
// commands always carry their own.
BYTE CommandDirection(USHORT opcode, ULONG smVersion);

// Chip model from the chip-revision word.
constexpr ULONG CHIP_MODEL_7300 = 7300;
constexpr ULONG CHIP_MODEL_7310 = 7310;
constexpr ULONG ChipModelFromRevision(ULONG revision) {
  return (revision & 0xFFFF00) == 0x731000 ? CHIP_MODEL_7310 : CHIP_MODEL_7300;
}

// ---------------------------------------------------------------------------------------
// Little-endian fields
// ---------------------------------------------------------------------------------------

constexpr ULONG WORD24_MAX = 0xFFFFFF;

inline void PutLe16(BYTE* p, ULONG v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
}
inline void PutLe24(BYTE* p, ULONG v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
  p[2] = (BYTE)(v >> 16);
}
inline void PutLe32(BYTE* p, ULONG v) {
  PutLe24(p, v);
  p[3] = (BYTE)(v >> 24);
}
inline ULONG GetLe16(const BYTE* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8); }
inline ULONG GetLe24(const BYTE* p) { return GetLe16(p) | ((ULONG)p[2] << 16); }
inline ULONG GetLe32(const BYTE* p) { return GetLe24(p) | ((ULONG)p[3] << 24); }

// ---------------------------------------------------------------------------------------
// Data phases
// ---------------------------------------------------------------------------------------

// Bulk packet size; a short reply is read as one packet of this size.
constexpr ULONG REPLY_PACKET_SIZE = 64;

// Packets of a data phase of n bytes; a partial packet counts as one.
constexpr ULONG PacketCount(ULONG n) { return n / 64 + (n % 64 != 0 ? 1 : 0); }

// Flash addresses count data bytes only: (block x pages per block + page) x 512. Every
// flash geometry the player can have (up to 512 MB of data) fits in 32 bits.
constexpr ULONG SmPageAddress(ULONG block, ULONG pagesPerBlock, ULONG page) {
  return (block * pagesPerBlock + page) * 512;
}

// Size of one flash spare summary in a spare-read data phase.
constexpr ULONG SPARE_SUMMARY_BYTES = 6;
// Card block size; card commands address block x 512.
constexpr ULONG MMC_BLOCK_BYTES = 512;
// Highest card block whose byte address fits the 32-bit address field.
constexpr ULONG MMC_MAX_BLOCK = 0xFFFFFFFFu / MMC_BLOCK_BYTES;

// ---------------------------------------------------------------------------------------
// Encoders. Each builds one packet at packet[0 .. length-1] (zeroing the bytes without a
// parameter) and returns its length, or returns 0 and writes nothing when the buffer is null
// or shorter than the packet, or when a parameter does not fit its field (a value is never
// truncated into a different command).
// ---------------------------------------------------------------------------------------

ULONG EncodeGetVersions(BYTE* packet, ULONG capacity);
ULONG EncodeCheckPower(BYTE* packet, ULONG capacity);
ULONG EncodeGetChipRevision(BYTE* packet, ULONG capacity);

// Flash commands; smVersion is the flash command-set version the firmware reported.
// address: data-byte address (SmPageAddress). pageSize: bytes per page with the spare (528).
ULONG EncodeWritePage(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                      ULONG pageSize, BYTE chip);
ULONG EncodeProgramPages(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                         ULONG pageSize, ULONG pageCount, BYTE chip);
ULONG EncodeReadPages(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                      ULONG pageSize, ULONG pageCount, BYTE chip);
ULONG EncodeEraseBlock(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                       ULONG pagesPerBlock, BYTE chip);
ULONG EncodeReadId(BYTE* packet, ULONG capacity, ULONG smVersion, BYTE chip);
// address: data-byte address of the first block; dataBytesPerBlock: pages per block x 512.
ULONG EncodeReadSpares(BYTE* packet, ULONG capacity, ULONG smVersion, ULONG address,
                       ULONG pageSize, ULONG blockCount, ULONG dataBytesPerBlock, BYTE chip);
ULONG EncodeReadSerial(BYTE* packet, ULONG capacity, BYTE chip);

// Card commands. Blocks are 512-byte card blocks; a block whose byte address does not fit
// 32 bits (above MMC_MAX_BLOCK) is refused.
constexpr ULONG MMC_CSD_BYTES = 16;
constexpr ULONG MMC_CID_BYTES = 18;
ULONG EncodeMmcDetect(BYTE* packet, ULONG capacity, BYTE slot);
ULONG EncodeMmcReadStatus(BYTE* packet, ULONG capacity, BYTE slot);
ULONG EncodeMmcReadCid(BYTE* packet, ULONG capacity, BYTE slot);
ULONG EncodeMmcReadOcr(BYTE* packet, ULONG capacity, BYTE slot);
ULONG EncodeMmcReadCsd(BYTE* packet, ULONG capacity, BYTE slot);
ULONG EncodeMmcProgramCsd(BYTE* packet, ULONG capacity, BYTE slot, const BYTE* csd16);
ULONG EncodeMmcReadBlock(BYTE* packet, ULONG capacity, BYTE slot, ULONG block);
ULONG EncodeMmcReadMultipleBlock(BYTE* packet, ULONG capacity, BYTE slot, ULONG block,
                                 USHORT count);
ULONG EncodeMmcWriteBlock(BYTE* packet, ULONG capacity, BYTE slot, ULONG block);
ULONG EncodeMmcWriteMultipleBlock(BYTE* packet, ULONG capacity, BYTE slot, ULONG block,
                                  USHORT count);
// count 0 names no last block and is refused (the caller sends nothing for it).
ULONG EncodeMmcErase(BYTE* packet, ULONG capacity, BYTE slot, ULONG firstBlock, ULONG count);
ULONG EncodeMmcReadSerial(BYTE* packet, ULONG capacity, BYTE slot);

// ---------------------------------------------------------------------------------------
// Command decoder (the device's side)
// ---------------------------------------------------------------------------------------

enum CMD_DECODE_RESULT : ULONG {
  CMD_DECODE_OK = 0,
  CMD_DECODE_UNKNOWN_OPCODE = 1,   // class/opcode pair this interface does not have
  CMD_DECODE_BAD_LENGTH = 2,       // packet length differs from the opcode's length
  CMD_DECODE_RESERVED_NONZERO = 3  // a byte without a parameter is not 0 (fields still filled)
};

// Fields of a decoded command; fields the opcode does not have are 0.
struct DecodedCommand {
  USHORT Opcode;            // class << 8 | opcode byte
  BYTE Direction;           // byte 2 as received (compare with CommandDirection)
  BYTE Unit;                // chip (flash) or slot (card): byte 3
  ULONG Length;             // packet length
  ULONG Address;            // flash: data-byte address; card: byte address (first block)
  ULONG LastAddress;        // MMCOP_ERASE: byte address of the last block
  ULONG PageSize;           // flash page commands and spare read: page size with spare
  ULONG PagesPerBlock;      // SMOP_ERASE_BLOCK
  ULONG Count;              // pages, blocks of a spare read, or card blocks
  ULONG Packets;            // announced data-phase packets
  ULONG DataBytesPerBlock;  // SMOP_READ_SPARES
  const BYTE* Csd;          // MMCOP_PROGRAM_CSD: the 16 bytes inside the packet
};

CMD_DECODE_RESULT DecodeDeviceCommand(const BYTE* packet, ULONG length, DecodedCommand* out);

// ---------------------------------------------------------------------------------------
// Replies. Decoders take the bytes read and their count; each returns FALSE (and leaves its
// output untouched) when fewer bytes than the reply's layout holds were read. Encoders write
// a whole zero-padded REPLY_PACKET_SIZE packet and return its length (0 when it does not fit).
// ---------------------------------------------------------------------------------------

constexpr ULONG VERSIONS_REPLY_SIZE = 64;
constexpr ULONG VERSIONS_MAX_PAIRS = 10;  // a larger count is read as 10

struct VersionPair {
  ULONG Tag;    // VERSION_TAG_*; other tags are ignored
  ULONG Value;  // command-set version, 0x100 the first release
};
// Decoded SYSOP_GET_VERSIONS reply: count at bytes 0-2, pair i at 3 + 6i (tag) and 6 + 6i.
struct VersionsReply {
  ULONG Count;  // decoded: at most VERSIONS_MAX_PAIRS
  VersionPair Pairs[VERSIONS_MAX_PAIRS];
};

BOOL DecodeVersionsReply(const BYTE* reply, ULONG length, VersionsReply* out);
// Writes the count as given (24-bit) and min(count, VERSIONS_MAX_PAIRS) pairs.
ULONG EncodeVersionsReply(BYTE* reply, ULONG capacity, const VersionsReply& versions);
// For each pair with tag 0, 1 or 2 stores its value into the matching output if given;
// a tag that appears twice leaves its last value. Outputs of absent tags are untouched.
void StoreVersions(const VersionsReply& versions, ULONG* system, ULONG* smartMedia, ULONG* mmc);
// Value of the first pair with the tag; FALSE when no pair has it.
BOOL FirstVersion(const VersionsReply& versions, ULONG tag, ULONG* value);

// SYSOP_CHECK_POWER (power word, 0 = good) and SYSOP_GET_CHIP_REVISION (revision word):
// a 24-bit word in bytes 0-2.
BOOL DecodeWordReply(const BYTE* reply, ULONG length, ULONG* word);
ULONG EncodeWordReply(BYTE* reply, ULONG capacity, ULONG word);

// SMOP_READ_ID: status word (0 = media present), maker and device code, serial flag.
struct ReadIdReply {
  ULONG Status;
  BYTE Maker;
  BYTE Device;
  BYTE SerialFlag;  // byte 6; 0 when the reply ended before it
};
BOOL DecodeReadIdReply(const BYTE* reply, ULONG length, ReadIdReply* out);
ULONG EncodeReadIdReply(BYTE* reply, ULONG capacity, const ReadIdReply& id);

// SMOP_ERASE_BLOCK: status word (0 = erased) and a second status byte.
struct EraseReply {
  ULONG Status;
  BYTE Status2;
};
BOOL DecodeEraseReply(const BYTE* reply, ULONG length, EraseReply* out);
ULONG EncodeEraseReply(BYTE* reply, ULONG capacity, const EraseReply& erase);

// SMOP_READ_SERIAL and MMCOP_READ_SERIAL: length in byte 0, characters from byte 3.
constexpr ULONG SERIAL_MAX_CHARS = REPLY_PACKET_SIZE - 3;
struct SerialReply {
  BYTE Length;
  BYTE Chars[SERIAL_MAX_CHARS];
};
// FALSE also for a length that runs past the 64-byte packet or past the bytes read.
BOOL DecodeSerialReply(const BYTE* reply, ULONG length, SerialReply* out);
ULONG EncodeSerialReply(BYTE* reply, ULONG capacity, const BYTE* chars, ULONG count);

// Card registers, copied unchanged from and to the device.
typedef struct _MMC_CID {
  BYTE Data[MMC_CID_BYTES];
} MMC_CID, *PMMC_CID;
typedef struct _MMC_CSD {
  BYTE Data[MMC_CSD_BYTES];
} MMC_CSD, *PMMC_CSD;
static_assert(sizeof(_MMC_CID) == 18 && sizeof(_MMC_CSD) == 16);

// MMCOP_DETECT: status byte (0 = card ready), size in 512-byte sectors, card information
// byte, erase unit in sectors, serial flag.
struct MmcDetectReply {
  BYTE Status;
  ULONG Sectors;
  BYTE Info;
  BYTE EraseUnit;
  BYTE SerialFlag;  // byte 15; 0 when the reply ended before it
};
BOOL DecodeMmcDetectReply(const BYTE* reply, ULONG length, MmcDetectReply* out);
ULONG EncodeMmcDetectReply(BYTE* reply, ULONG capacity, const MmcDetectReply& detect);

// Card replies with a status byte 0 and a payload from byte 3: MMCOP_READ_CID (18 bytes),
// MMCOP_READ_OCR (4, the register little-endian), MMCOP_READ_CSD (16), MMCOP_PROGRAM_CSD and
// MMCOP_ERASE (none). MMCOP_READ_STATUS has a 16-bit card status in bytes 0-1 instead.
constexpr ULONG MMC_OCR_BYTES = 4;
// Reply length of a card opcode (21 for READ_CID, 9 for READ_OCR, 3 for ERASE, ...), 0 for an
// opcode whose answer is a data phase.
ULONG MmcReplyLength(USHORT opcode);
// status: byte 0; payload (may be null): payloadBytes bytes copied from byte 3.
BOOL DecodeMmcReply(const BYTE* reply, ULONG length, BYTE* status, BYTE* payload,
                    ULONG payloadBytes);
ULONG EncodeMmcReply(BYTE* reply, ULONG capacity, BYTE status, const BYTE* payload,
                     ULONG payloadBytes);
BOOL DecodeMmcStatusReply(const BYTE* reply, ULONG length, USHORT* cardStatus);
ULONG EncodeMmcStatusReply(BYTE* reply, ULONG capacity, USHORT cardStatus);
