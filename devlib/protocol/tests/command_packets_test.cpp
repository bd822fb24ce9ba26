// Command packets against byte tables written out by hand from the packet layouts.
#include <cmdproto/cmdproto.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using Encoder = std::function<ULONG(BYTE*, ULONG)>;

// Renders bytes as uppercase hex pairs, so that a failed comparison of two packets prints both as
// readable text instead of as raw vectors.
std::string Hex(const Bytes& b) {
  std::string s;
  // Two digits, a space and the terminating zero fill these four characters exactly; a longer
  // format would be cut short by snprintf.
  char buf[4];
  for (BYTE x : b) {
    snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

// One expected packet. The encoder is wrapped in a callable that fixes every argument except
// buffer and capacity, so one loop can run all commands with a large buffer, a short one or none.
struct Golden {
  const char* name;
  Encoder encode;
  Bytes bytes;
};

// Sixteen different, rising values: a byte that is dropped, swapped or shifted shows up in the
// comparison. They are expected unchanged and in order at bytes 6 to 21 of the MmcProgramCsd
// packet.
const BYTE kCsd[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                       0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

// 32 pages per block; (block x 32 + page) x 512 spelled out as numbers.
const std::vector<Golden>& GoldenPackets() {
  // Built once, on the first call, and then shared by reference between the tests that loop over
  // it. A new entry is therefore checked for encoding, for short buffers and for decoding without
  // further code.
  static const std::vector<Golden> table = {
      {"GetVersions", [](BYTE* p, ULONG c) { return EncodeGetVersions(p, c); }, {0x03, 0x00, 0x00}},
      {"CheckPower", [](BYTE* p, ULONG c) { return EncodeCheckPower(p, c); }, {0x0A, 0x00, 0x00}},
      {"GetChipRevision", [](BYTE* p, ULONG c) { return EncodeGetChipRevision(p, c); },
       {0x0C, 0x00, 0x00}},
      // block 1 page 0 = 0x4000
      {"WritePage v101", [](BYTE* p, ULONG c) { return EncodeWritePage(p, c, 0x101, 0x4000, 528, 0); },
       {0x00, 0x01, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {"WritePage v100 chip1",
       [](BYTE* p, ULONG c) { return EncodeWritePage(p, c, 0x100, 0x4000, 528, 1); },
       {0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00}},
      // block 8192 = 2^27: the top byte of the address goes to byte 6
      {"ProgramPages 32 at 2^27",
       [](BYTE* p, ULONG c) { return EncodeProgramPages(p, c, 0x101, 0x08000000, 528, 32, 0); },
       {0x01, 0x01, 0x40, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x10, 0x02, 0x00, 0x20, 0x00, 0x00,
        0x08, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"ProgramPages 1 v0",
       [](BYTE* p, ULONG c) { return EncodeProgramPages(p, c, 0, 0x200, 528, 1, 0); },
       {0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00,
        0x09, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // block 5 page 0 = 0x14000, 32 pages = 264 packets
      {"ReadPages 32 v101",
       [](BYTE* p, ULONG c) { return EncodeReadPages(p, c, 0x101, 0x14000, 528, 32, 0); },
       {0x03, 0x01, 0x80, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x20, 0x00, 0x00,
        0x08, 0x01, 0x00, 0x00, 0x00, 0x00}},
      // block 5 page 3 = 0x14600, 1 page = 9 packets
      {"ReadPages 1 v100 chip2",
       [](BYTE* p, ULONG c) { return EncodeReadPages(p, c, 0x100, 0x14600, 528, 1, 2); },
       {0x03, 0x01, 0x00, 0x00, 0x46, 0x01, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00,
        0x09, 0x00, 0x00, 0x02, 0x00, 0x00}},
      // last page of a 512 MB flash
      {"ReadPages top address",
       [](BYTE* p, ULONG c) { return EncodeReadPages(p, c, 0x102, 0x1FFFFE00, 528, 1, 0); },
       {0x03, 0x01, 0x80, 0x00, 0xFE, 0xFF, 0x1F, 0x00, 0x00, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00,
        0x09, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"EraseBlock v101",
       [](BYTE* p, ULONG c) { return EncodeEraseBlock(p, c, 0x101, 0x4000, 32, 0); },
       {0x04, 0x01, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"EraseBlock v100 16ppb chip1",
       [](BYTE* p, ULONG c) { return EncodeEraseBlock(p, c, 0x100, 0x2000, 16, 1); },
       {0x04, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {"ReadId v101", [](BYTE* p, ULONG c) { return EncodeReadId(p, c, 0x101, 0); },
       {0x06, 0x01, 0x80, 0x00, 0x00, 0x00}},
      {"ReadId v0 chip3", [](BYTE* p, ULONG c) { return EncodeReadId(p, c, 0, 3); },
       {0x06, 0x01, 0x00, 0x03, 0x00, 0x00}},
      // from block 256 = 0x400000; 256 blocks of 32 pages: 16384 data bytes, 24 packets
      {"ReadSpares 256 v101",
       [](BYTE* p, ULONG c) { return EncodeReadSpares(p, c, 0x101, 0x400000, 528, 256, 16384, 0); },
       {0x0C, 0x01, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // 10 blocks = 60 bytes = one partial packet; 16 pages per block
      {"ReadSpares 10 v100 chip1",
       [](BYTE* p, ULONG c) { return EncodeReadSpares(p, c, 0x100, 0, 528, 10, 8192, 1); },
       {0x0C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00,
        0x0A, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {"ReadSerial", [](BYTE* p, ULONG c) { return EncodeReadSerial(p, c, 1); },
       {0x0D, 0x01, 0x00, 0x01, 0x00, 0x00}},
      {"MmcDetect", [](BYTE* p, ULONG c) { return EncodeMmcDetect(p, c, 1); },
       {0x00, 0x02, 0x00, 0x01, 0x00, 0x00}},
      {"MmcReadStatus", [](BYTE* p, ULONG c) { return EncodeMmcReadStatus(p, c, 1); },
       {0x01, 0x02, 0x00, 0x01, 0x00, 0x00}},
      {"MmcReadCid", [](BYTE* p, ULONG c) { return EncodeMmcReadCid(p, c, 1); },
       {0x02, 0x02, 0x80, 0x01, 0x00, 0x00}},
      {"MmcReadOcr", [](BYTE* p, ULONG c) { return EncodeMmcReadOcr(p, c, 1); },
       {0x03, 0x02, 0x80, 0x01, 0x00, 0x00}},
      {"MmcReadCsd", [](BYTE* p, ULONG c) { return EncodeMmcReadCsd(p, c, 1); },
       {0x04, 0x02, 0x80, 0x01, 0x00, 0x00}},
      {"MmcProgramCsd", [](BYTE* p, ULONG c) { return EncodeMmcProgramCsd(p, c, 0, kCsd); },
       {0x05, 0x02, 0x40, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
        0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x00, 0x00}},
      // block 3 = byte 0x600
      {"MmcReadBlock", [](BYTE* p, ULONG c) { return EncodeMmcReadBlock(p, c, 0, 3); },
       {0x06, 0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00}},
      // block 0x12345 = byte 0x02468A00, count 0x0102
      {"MmcReadMultipleBlock",
       [](BYTE* p, ULONG c) { return EncodeMmcReadMultipleBlock(p, c, 2, 0x12345, 0x0102); },
       {0x07, 0x02, 0x80, 0x02, 0x00, 0x00, 0x00, 0x8A, 0x46, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00}},
      {"MmcWriteBlock", [](BYTE* p, ULONG c) { return EncodeMmcWriteBlock(p, c, 0, 3); },
       {0x08, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00}},
      {"MmcWriteMultipleBlock",
       [](BYTE* p, ULONG c) { return EncodeMmcWriteMultipleBlock(p, c, 0, 1, 8); },
       {0x09, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00}},
      // 32 blocks from 96: first 96 x 512 = 0xC000, last 127 x 512 = 0xFE00
      {"MmcErase", [](BYTE* p, ULONG c) { return EncodeMmcErase(p, c, 0, 96, 32); },
       {0x0A, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00,
        0x00, 0xFE, 0x00, 0x00, 0x00, 0x00}},
      // the highest card block whose address fits: 0x7FFFFF x 512 = 0xFFFFFE00
      {"MmcReadBlock highest",
       [](BYTE* p, ULONG c) { return EncodeMmcReadBlock(p, c, 0, 0x7FFFFF); },
       {0x06, 0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0x00, 0x00}},
      {"MmcReadSerial", [](BYTE* p, ULONG c) { return EncodeMmcReadSerial(p, c, 0); },
       {0x0B, 0x02, 0x00, 0x00, 0x00, 0x00}},
  };
  return table;
}

// Runs each encoder on a buffer filled with a marker value, then checks the returned length, the
// packet bytes, the marker bytes behind them and the length that CommandLength gives for the
// opcode.
TEST(CommandPackets, EveryEncoderWritesItsGoldenBytesAndNothingBeyond) {
  for (const Golden& g : GoldenPackets()) {
    SCOPED_TRACE(g.name);
    // The longest packets in the table have 24 bytes, so at least 16 marker bytes remain behind
    // each one to reveal an overrun. A longer command would need this buffer to grow.
    BYTE buf[40];
    for (BYTE& b : buf) b = 0xEE;  // the encoder must clear what it owns and touch nothing else
    ULONG len = g.encode(buf, sizeof buf);
    // This has to stop the test on a mismatch: the next lines use len to form a range in buf, and
    // a wrong length could take that range past the end.
    ASSERT_EQ(len, g.bytes.size());
    EXPECT_EQ(Hex(Bytes(buf, buf + len)), Hex(g.bytes));
    for (ULONG i = len; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
    // The opcode is the first two bytes, low byte first. Both bytes matter: 0x0C 0x00 is opcode
    // 0x000C with 3 bytes, while 0x0C 0x01 is opcode 0x010C with 24 bytes.
    EXPECT_EQ(CommandLength((USHORT)(g.bytes[0] | g.bytes[1] << 8)), len);
  }
}

// A refusal is a return value of 0 with the buffer left as it was, so an encoder has to compare
// the capacity with the full packet length before it stores its first byte.
TEST(CommandPackets, BufferShorterThanThePacketIsRefusedUntouched) {
  for (const Golden& g : GoldenPackets()) {
    SCOPED_TRACE(g.name);
    BYTE buf[40];
    for (BYTE& b : buf) b = 0xEE;
    // Exactly one byte too few, the tightest case: capacity 2 for the 3-byte GetVersions and 23
    // for the 24-byte ReadSpares.
    EXPECT_EQ(g.encode(buf, (ULONG)g.bytes.size() - 1), 0u);
    for (BYTE b : buf) ASSERT_EQ(b, 0xEE);
    // A capacity of 64 is enough for every packet in the table, so only the null pointer can be
    // the reason for this refusal.
    EXPECT_EQ(g.encode(nullptr, 64), 0u);
  }
}

// Values too large for their field must give 0 and not a packet with the upper bits cut off,
// because a truncated address or count would still look like a valid command for other data.
TEST(CommandPackets, ParametersThatDoNotFitTheirFieldAreRefused) {
  BYTE p[DEVICE_COMMAND_MAX_LENGTH];
  const ULONG c = sizeof p;
  // The page size of WritePage and the pages per block of EraseBlock sit in the 16 bits at bytes 9
  // and 10, so 0x10000 is the first value that does not fit.
  EXPECT_EQ(EncodeWritePage(p, c, 0x101, 0, 0x10000, 0), 0u);
  EXPECT_EQ(EncodeEraseBlock(p, c, 0x101, 0, 0x10000, 0), 0u);
  // The page count takes the three bytes 12 to 14. 0x1000000 is one more than they can hold and
  // would be stored as 0 if cut off.
  EXPECT_EQ(EncodeProgramPages(p, c, 0x101, 0, 528, 0x1000000, 0), 0u);
  EXPECT_EQ(EncodeReadPages(p, c, 0x101, 0, 0x1000000, 1, 0), 0u);
  // a 24-bit page count whose packet count overflows its own 24-bit field
  EXPECT_EQ(EncodeReadPages(p, c, 0x101, 0, 528, 0xFFFFFF, 0), 0u);
  // Block count and data bytes per block are separate 24-bit fields, at bytes 12 to 14 and 15 to
  // 17, so each is pushed over its limit while the other stays in range.
  EXPECT_EQ(EncodeReadSpares(p, c, 0x101, 0, 528, 0x1000000, 16384, 0), 0u);
  EXPECT_EQ(EncodeReadSpares(p, c, 0x101, 0, 528, 256, 0x1000000, 0), 0u);
  // card blocks whose byte address would wrap to the start of the card
  EXPECT_EQ(EncodeMmcReadBlock(p, c, 0, 0x800000), 0u);
  EXPECT_EQ(EncodeMmcWriteBlock(p, c, 0, 0x800000), 0u);
  EXPECT_EQ(EncodeMmcWriteMultipleBlock(p, c, 0, 0xFFFFFFFF, 1), 0u);
  // The first block is the highest valid one, but the second would be 0x800000, whose byte address
  // is 2^32. The check therefore has to cover the last block of the range as well as the first.
  EXPECT_EQ(EncodeMmcErase(p, c, 0, 0x7FFFFF, 2), 0u);
  // An erase packet names its first and last block. With a count of 0 the last would be 96 + 0 - 1
  // = 95, before the first, so an empty range cannot be expressed.
  EXPECT_EQ(EncodeMmcErase(p, c, 0, 96, 0), 0u);
  EXPECT_EQ(EncodeMmcProgramCsd(p, c, 0, nullptr), 0u);
}

// Feeds the expected bytes, not the encoders' output, to the decoder, so a mistake shared by both
// sides cannot cancel out. The table has flash packets with and without a direction, and both
// kinds must decode.
TEST(CommandPackets, DeviceSideDecodesEveryGoldenPacketCleanly) {
  for (const Golden& g : GoldenPackets()) {
    SCOPED_TRACE(g.name);
    DecodedCommand d;
    ASSERT_EQ(DecodeDeviceCommand(g.bytes.data(), (ULONG)g.bytes.size(), &d), CMD_DECODE_OK);
    EXPECT_EQ(d.Opcode, g.bytes[0] | g.bytes[1] << 8);
    EXPECT_EQ(d.Direction, g.bytes[2]);
    EXPECT_EQ(d.Length, g.bytes.size());
  }
}

// Checks the decoded parameters against numbers worked out by hand. Units other than 0 appear in
// several packets because the unit byte moves: byte 3 in ReadId, 12 in WritePage, 18 in ReadPages
// and 21 in ReadSpares.
TEST(CommandPackets, DeviceSideFieldsOfFlashAndCardCommands) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Expected values in the order of the checks below. A parameter that the command does not
    // carry is expected to be 0, so callers can read every field whatever the opcode.
    ULONG unit, address, last, pageSize, ppb, count, packets, dataPerBlock;
  };
  const Case cases[] = {
      {"ReadPages",
       {0x03, 0x01, 0x80, 0x00, 0xFE, 0xFF, 0x1F, 0x00, 0x00, 0x10, 0x02, 0x00, 0x20, 0x00, 0x00,
        0x08, 0x01, 0x00, 0x02, 0x00, 0x00},
       2, 0x1FFFFE00, 0, 528, 0, 32, 264, 0},
      {"WritePage",
       {0x00, 0x01, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00},
       1, 0x4000, 0, 528, 0, 1, 0, 0},
      {"EraseBlock",
       {0x04, 0x01, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00},
       0, 0x4000, 0, 0, 32, 0, 0, 0},
      {"ReadSpares",
       {0x0C, 0x01, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0x18, 0x00, 0x00, 0x01, 0x00, 0x00},
       1, 0x400000, 0, 528, 0, 256, 24, 16384},
      {"ReadId", {0x06, 0x01, 0x80, 0x03, 0x00, 0x00}, 3, 0, 0, 0, 0, 0, 0, 0},
      {"MmcReadMultipleBlock",
       {0x07, 0x02, 0x80, 0x02, 0x00, 0x00, 0x00, 0x8A, 0x46, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00},
       2, 0x02468A00, 0, 0, 0, 0x102, 0, 0},
      {"MmcErase",
       {0x0A, 0x02, 0x40, 0x01, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00,
        0x00, 0xFE, 0x00, 0x00, 0x00, 0x00},
       1, 0xC000, 0xFE00, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedCommand d;
    ASSERT_EQ(DecodeDeviceCommand(c.bytes.data(), (ULONG)c.bytes.size(), &d), CMD_DECODE_OK);
    EXPECT_EQ(d.Unit, c.unit);
    EXPECT_EQ(d.Address, c.address);
    // Only the MmcErase case has a second address: 0xFE00 is the start of block 127, the last of
    // the blocks 96 to 127, and not the end of the range.
    EXPECT_EQ(d.LastAddress, c.last);
    EXPECT_EQ(d.PageSize, c.pageSize);
    // Bytes 9 and 10 change meaning with the opcode. They are the page size 528 in WritePage but
    // the pages per block in EraseBlock, where 0x20 gives 32 and PageSize stays 0.
    EXPECT_EQ(d.PagesPerBlock, c.ppb);
    // WritePage has no count field, yet it decodes with a count of 1, the single page it writes.
    // The two erase cases report 0.
    EXPECT_EQ(d.Count, c.count);
    EXPECT_EQ(d.Packets, c.packets);
    EXPECT_EQ(d.DataBytesPerBlock, c.dataPerBlock);
  }

  Bytes csd = {0x05, 0x02, 0x40, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
               0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x00, 0x00};
  DecodedCommand d;
  ASSERT_EQ(DecodeDeviceCommand(csd.data(), (ULONG)csd.size(), &d), CMD_DECODE_OK);
  // The decoder hands out a pointer into the packet, at byte 6, and not a copy. The packet buffer
  // must therefore outlive every use of d.Csd.
  ASSERT_EQ(d.Csd, csd.data() + 6);
}

// Covers the three refusals: a length that does not match the opcode, an opcode outside the known
// set, and a nonzero byte where the layout demands zero. The reserved-byte cases have the correct
// length, so that check cannot refuse them first.
TEST(CommandPackets, DeviceSideRefusesMalformedPackets) {
  struct Case {
    const char* name;
    Bytes bytes;
    CMD_DECODE_RESULT result;
  };
  const Case cases[] = {
      {"empty", {}, CMD_DECODE_BAD_LENGTH},
      {"two bytes", {0x06, 0x01}, CMD_DECODE_BAD_LENGTH},
      {"flash opcode 2 does not exist", {0x02, 0x01, 0x00}, CMD_DECODE_UNKNOWN_OPCODE},
      {"class 3", {0x00, 0x03, 0x00, 0x00, 0x00, 0x00}, CMD_DECODE_UNKNOWN_OPCODE},
      {"card sub-command 0x0C", {0x0C, 0x02, 0x00, 0x00, 0x00, 0x00}, CMD_DECODE_UNKNOWN_OPCODE},
      {"ReadId one byte long", {0x06, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00}, CMD_DECODE_BAD_LENGTH},
      {"GetVersions with a parameter word", {0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
       CMD_DECODE_BAD_LENGTH},
      {"ReadId byte 4 set", {0x06, 0x01, 0x80, 0x00, 0x01, 0x00}, CMD_DECODE_RESERVED_NONZERO},
      {"WritePage address byte 7 set",
       {0x00, 0x01, 0x40, 0x00, 0x40, 0x00, 0x00, 0x01, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00},
       CMD_DECODE_RESERVED_NONZERO},
      {"EraseBlock byte 11 set",
       {0x04, 0x01, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00},
       CMD_DECODE_RESERVED_NONZERO},
      {"MmcReadBlock byte 4 set",
       {0x06, 0x02, 0x80, 0x00, 0x01, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00},
       CMD_DECODE_RESERVED_NONZERO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedCommand d;
    // For the empty case data() may return a null pointer, so the length has to be tested before
    // any byte is read. Two bytes are also too few, since the shortest command has three.
    EXPECT_EQ(DecodeDeviceCommand(c.bytes.data(), (ULONG)c.bytes.size(), &d), c.result);
  }
}

TEST(CommandPackets, DirectionBytesFollowTheFlashCommandSetVersion) {
  // flash reads and writes carry a direction only above 0x100; the serial command never does
  struct Case {
    USHORT opcode;
    // Expected direction bytes: at100 holds for versions 0 and 0x100, at101 for 0x101. 0x80 marks
    // data coming from the device, 0x40 data going to it or an erase, and 0 no direction.
    BYTE at100, at101;
  };
  const Case cases[] = {
      {SYSOP_GET_VERSIONS, 0, 0},          {SYSOP_GET_CHIP_REVISION, 0, 0},
      {SMOP_WRITE_PAGE, 0, 0x40},          {SMOP_PROGRAM_PAGES, 0, 0x40},
      {SMOP_READ_PAGES, 0, 0x80},          {SMOP_ERASE_BLOCK, 0, 0x40},
      {SMOP_READ_ID, 0, 0x80},             {SMOP_READ_SPARES, 0, 0x80},
      {SMOP_READ_SERIAL, 0, 0},            {MMCOP_DETECT, 0, 0},
      {MMCOP_READ_STATUS, 0, 0},           {MMCOP_READ_CID, 0x80, 0x80},
      {MMCOP_PROGRAM_CSD, 0x40, 0x40},     {MMCOP_READ_MULTIPLE_BLOCK, 0x80, 0x80},
      {MMCOP_WRITE_MULTIPLE_BLOCK, 0x40, 0x40}, {MMCOP_ERASE, 0x40, 0x40},
      {MMCOP_READ_SERIAL, 0, 0},
  };
  for (const Case& c : cases) {
    // The opcode is printed as a decimal number, so a failure for 0x0103 is reported under 259.
    SCOPED_TRACE(c.opcode);
    EXPECT_EQ(CommandDirection(c.opcode, 0), c.at100);
    EXPECT_EQ(CommandDirection(c.opcode, 0x100), c.at100);
    EXPECT_EQ(CommandDirection(c.opcode, 0x101), c.at101);
  }
  // The direction goes above the 16-bit opcode, in bits 16 to 23. Stored low byte first, 0x800103
  // becomes 03 01 80, the start of the ReadPages packet for version 0x101.
  EXPECT_EQ(MakeCommandWord(SMOP_READ_PAGES, CommandDirection(SMOP_READ_PAGES, 0x101)), 0x800103u);
  EXPECT_EQ(MakeCommandWord(SMOP_ERASE_BLOCK, CommandDirection(SMOP_ERASE_BLOCK, 0x100)), 0x000104u);
}

// Each feature is tested on both sides of its threshold, 0x101 or 0x102, so a comparison that is
// off by one version fails.
TEST(CommandPackets, FeaturesSwitchOnAtTheirVersions) {
  EXPECT_FALSE(ChipRevisionSupported(0x100));
  EXPECT_TRUE(ChipRevisionSupported(0x101));
  EXPECT_FALSE(SmSerialSupported(0x101));
  EXPECT_TRUE(SmSerialSupported(0x102));
  EXPECT_FALSE(MmcSerialSupported(0x100));
  EXPECT_TRUE(MmcSerialSupported(0x101));

  // The hex digits of bits 8 to 23 are read as a decimal model number: 0x731000 holds 0x7310 there
  // and gives 7310. The low byte has no influence, as the next line shows.
  EXPECT_EQ(ChipModelFromRevision(0x731000), 7310u);
  EXPECT_EQ(ChipModelFromRevision(0x7310FF), 7310u);
  EXPECT_EQ(ChipModelFromRevision(0xFF7310FF), 7310u);  // only bits 8-23 count
  EXPECT_EQ(ChipModelFromRevision(0x730001), 7300u);
  // The digits 731 in the wrong position do not count: bits 8 to 23 are 0x0731 here, and the
  // answer falls back to 7300, as it does for a revision of 0.
  EXPECT_EQ(ChipModelFromRevision(0x073100), 7300u);
  EXPECT_EQ(ChipModelFromRevision(0), 7300u);
}

TEST(CommandPackets, DataPhasePacketsRoundUp) {
  EXPECT_EQ(PacketCount(0), 0u);
  EXPECT_EQ(PacketCount(64), 1u);
  EXPECT_EQ(PacketCount(65), 2u);
  EXPECT_EQ(PacketCount(528), 9u);
  // The whole transfer is rounded up once, not page by page: 32 x 528 = 16896 bytes are exactly
  // 264 packets of 64, whereas 32 pages of 9 packets would be 288.
  EXPECT_EQ(PacketCount(32 * 528), 264u);
  EXPECT_EQ(PacketCount(256 * 6), 24u);
  // (5 x 32 + 3) x 512 = 163 x 512 = 83456 = 0x14600. The step per page is 512 even though a page
  // transfers 528 bytes.
  EXPECT_EQ(SmPageAddress(5, 32, 3), 0x14600u);
  EXPECT_EQ(SmPageAddress(32767, 32, 31), 0x1FFFFE00u);
}

}  // namespace
