// The card exports against the simulated player's card, through the USB function driver:
// the command bytes on the bus, the erase steps, and the card format checked by the
// dosfstools and mtools readers on the player's card image.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "AvMp3.h"
#include "fatcheck/fatcheck.h"
#include "rig/rig.h"

namespace {

using rig::Bytes;

// Shared fixture of the card tests. Each test calls PlugWithCard once, then compares three views:
// what the export returned, what went over the wire, and what the simulated card holds.
class CardOnPlayer : public rig::RigTest {
 protected:
  // Plugs a player with a card of `sectors` and opens the library's connection to it; the
  // wire log then holds nothing but what the test sends.
  avplayer::Player& PlugWithCard(ULONG sectors, uint8_t eraseUnit = 32) {
    avplayer::PlayerSettings s;
    s.card.present = true;
    s.card.sectors = sectors;
    s.card.eraseUnit = eraseUnit;
    s.card.info = 0x5A;
    s.card.imagePath = CardImagePath().string();
    s.card.freshImage = true;
    avplayer::Player& p = PlugPlayer(s);
    EXPECT_TRUE(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
    AtTearDown([] { AvMp3CloseDriver(); });
    // Both logs are cleared after the connection is open, because tests count from the first
    // entry: CardGolden expects the command as the first bulk transfer and exactly one entry in
    // the player's log.
    ClearWireLog();
    p.ClearLog();
    return p;
  }
  std::filesystem::path CardImagePath() { return machine().Settings().stateDir / "card.img"; }
  std::vector<Bytes> Out() { return rig::BulkOut(WireLog()); }
};

// ---------------------------------------------------------------------------------------
// Command bytes
// ---------------------------------------------------------------------------------------

Bytes Pattern(size_t n, uint8_t seed) {
  // Bytes step by 13 and wrap at 256. Seed 0xC0 gives C0, CD, DA, E7, F4 and then 01, the run
  // spelled out in the ProgramCSD command below.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

Bytes CardBlocks(avplayer::Player& p, uint64_t first, size_t count) {
  // Reads the simulated card directly and not through the library, so a check of a write does not
  // depend on the library's own read path and adds nothing to the wire log.
  Bytes b(count * 512);
  EXPECT_TRUE(p.CardSlot().Read(first, b));
  return b;
}

// One export call with its exact traffic. In these packets byte 0 is the opcode and byte 1 is 2
// for the card commands; block addresses travel as byte addresses, low byte first, from byte 6.
struct GoldenCase {
  const char* name;
  Bytes command;     // the command packet on the bus
  Bytes dataOut;     // what follows it to the device
  size_t inBytes;    // what comes back (replies are one 64-byte packet)
  // Runs the export against player p (card of 65536 sectors, erase unit 24, info 0x5A) and
  // checks its outputs and the card.
  std::function<void(avplayer::Player& p)> run;
};
// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class CardGolden : public CardOnPlayer, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(CardGolden, SendsItsCommandAndRunsItsPhase) {
  const GoldenCase& c = GetParam();
  avplayer::Player& p = PlugWithCard(65536, 24);
  c.run(p);
  // Taken right after the export ran. The checks of run go to the card object directly, so the
  // list holds only the transfers the export caused.
  const std::vector<rig::BulkTransfer> traffic = rig::BulkTraffic(WireLog());
  ASSERT_FALSE(traffic.empty());
  EXPECT_TRUE(traffic[0].out);
  EXPECT_EQ(rig::Hex(traffic[0].data), rig::Hex(c.command));
  Bytes out;
  size_t in = 0;
  // Everything after the command is summed up by direction, so the case fixes the bytes sent and
  // the number received, but not how they are split into transfers. What was received is checked
  // by run through the export's outputs.
  for (size_t i = 1; i < traffic.size(); ++i) {
    EXPECT_EQ(traffic[i].result, avplat::usb::Xfer::Ok);
    if (traffic[i].out)
      out.insert(out.end(), traffic[i].data.begin(), traffic[i].data.end());
    else
      in += traffic[i].data.size();
  }
  EXPECT_EQ(out, c.dataOut);
  EXPECT_EQ(in, c.inBytes);
  const std::vector<avplayer::LogEntry> log = p.Log();
  // One export must reach the player as one command. A retry or an extra query would show here as
  // a second entry.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].outcome.substr(0, 2), "ok") << p.LogText();
}

// The ProgramCSD case holds these 16 bytes as literals in its command, so a new seed here needs
// new literals there.
const Bytes kCsd = Pattern(16, 0xC0);
const Bytes kWritten = Pattern(1024, 0x31);

INSTANTIATE_TEST_SUITE_P(
    Exports, CardGolden,
    ::testing::Values(
        GoldenCase{"Detect", {0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, {}, 64,
                   [](avplayer::Player&) {
                     // The outputs start with values that differ from the expected ones; status
                     // starts at 9, so the 0 below proves that the export wrote it. 0x5A and 24
                     // come from the card settings of the fixture and the test.
                     ULONG size = 0;
                     unsigned char status = 9, info = 0, unit = 0;
                     EXPECT_EQ(AvMp3MMCDetectMedia(0, &size, &status, &info, &unit), 1);
                     EXPECT_EQ(size, 65536u);
                     EXPECT_EQ(status, 0);
                     EXPECT_EQ(info, 0x5A);
                     EXPECT_EQ(unit, 24);
                   }},
        GoldenCase{"DetectWithoutOutputs", {0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, {}, 64,
                   [](avplayer::Player&) { EXPECT_EQ(AvMp3MMCDetectMedia(0, NULL, NULL, NULL, NULL), 1); }},
        GoldenCase{"ReadStatus", {0x01, 0x02, 0x00, 0x00, 0x00, 0x00}, {}, 64,
                   [](avplayer::Player&) {
                     unsigned short status = 0;
                     EXPECT_EQ(AvMp3MMCReadStatus(0, &status), 1);
                     EXPECT_EQ(status, 0x0900);
                   }},
        GoldenCase{"ReadCID", {0x02, 0x02, 0x80, 0x00, 0x00, 0x00}, {}, 64,
                   [](avplayer::Player& p) {
                     _MMC_CID cid = {};
                     unsigned char status = 9;
                     EXPECT_EQ(AvMp3MMCReadCID(0, &cid, &status), 1);
                     EXPECT_EQ(status, 0);
                     EXPECT_EQ(Bytes(cid.Data, cid.Data + 18), Bytes(p.CardSlot().Cid().begin(), p.CardSlot().Cid().end()));
                   }},
        GoldenCase{"ReadOCR", {0x03, 0x02, 0x80, 0x00, 0x00, 0x00}, {}, 64,
                   [](avplayer::Player&) {
                     ULONG ocr = 0;
                     EXPECT_EQ(AvMp3MMCReadOCR(0, &ocr, NULL), 1);
                     EXPECT_EQ(ocr, 0x80FF8000u);
                   }},
        GoldenCase{"ReadCSD", {0x04, 0x02, 0x80, 0x00, 0x00, 0x00}, {}, 64,
                   [](avplayer::Player& p) {
                     _MMC_CSD csd = {};
                     EXPECT_EQ(AvMp3MMCReadCSD(0, &csd, NULL), 1);
                     EXPECT_EQ(Bytes(csd.Data, csd.Data + 16), Bytes(p.CardSlot().Csd().begin(), p.CardSlot().Csd().end()));
                   }},
        GoldenCase{"ProgramCSD",
                   {0x05, 0x02, 0x40, 0x00, 0x00, 0x00, 0xC0, 0xCD, 0xDA, 0xE7, 0xF4, 0x01, 0x0E, 0x1B,
                    0x28, 0x35, 0x42, 0x4F, 0x5C, 0x69, 0x76, 0x83, 0x00, 0x00},
                   {}, 64,
                   [](avplayer::Player& p) {
                     // Left uninitialized because the copy fills all 16 bytes. The packet is 6
                     // header bytes, these 16 and 2 zero bytes, 24 in all.
                     _MMC_CSD csd;
                     std::copy(kCsd.begin(), kCsd.end(), csd.Data);
                     unsigned char status = 9;
                     EXPECT_EQ(AvMp3MMCProgramCSD(0, &csd, &status), 1);
                     EXPECT_EQ(status, 0);
                     EXPECT_EQ(Bytes(p.CardSlot().Csd().begin(), p.CardSlot().Csd().end()), kCsd);
                   }},
        GoldenCase{"ReadBlock", {0x06, 0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00}, {}, 512,
                   [](avplayer::Player& p) {
                     // Block 5 starts at byte 5 * 512 = 2560 = 0x0A00, hence 00 0A 00 00 from byte
                     // 6 of the command.
                     ASSERT_TRUE(p.CardSlot().Write(5, Pattern(512, 5)));
                     Bytes data(512);
                     EXPECT_EQ(AvMp3MMCReadBlock(0, 5, data.data()), 1);
                     EXPECT_EQ(data, Pattern(512, 5));
                   }},
        GoldenCase{"ReadMultipleBlock",
                   {0x07, 0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x46, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}, {}, 1536,
                   [](avplayer::Player& p) {
                     // Block 0x123 starts at byte 0x24600, sent as 00 46 02 00. The count 3
                     // follows at byte 12, and 3 * 512 = 1536 bytes come back.
                     ASSERT_TRUE(p.CardSlot().Write(0x123, Pattern(1536, 9)));
                     Bytes data(1536);
                     EXPECT_EQ(AvMp3MMCReadMultipleBlock(0, 0x123, 3, data.data()), 1);
                     EXPECT_EQ(data, Pattern(1536, 9));
                   }},
        GoldenCase{"WriteBlock", {0x08, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00},
                   Bytes(kWritten.begin(), kWritten.begin() + 512), 0,
                   [](avplayer::Player& p) {
                     // Block 7 is byte 0x0E00. The case expects 0 bytes back: the command and its
                     // 512 data bytes are the whole exchange, with no reply packet.
                     Bytes data(kWritten.begin(), kWritten.begin() + 512);
                     EXPECT_EQ(AvMp3MMCWriteBlock(0, 7, data.data()), 1);
                     EXPECT_EQ(CardBlocks(p, 7, 1), data);
                   }},
        GoldenCase{"WriteMultipleBlock",
                   {0x09, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, kWritten, 0,
                   [](avplayer::Player& p) {
                     Bytes data = kWritten;
                     EXPECT_EQ(AvMp3MMCWriteMultipleBlock(0, 8, 2, data.data()), 1);
                     EXPECT_EQ(CardBlocks(p, 8, 2), kWritten);
                   }},
        GoldenCase{"Erase",
                   {0x0A, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x00,
                    0x00},
                   {}, 64,
                   [](avplayer::Player& p) {
                     // Fills blocks 95 to 128, one more on each side of the erased 96 to 127, so
                     // an erase that reaches too far is seen. The command carries the first and
                     // the last block, not a count: 96 * 512 = 0xC000 and 127 * 512 = 0xFE00.
                     ASSERT_TRUE(p.CardSlot().Write(95, Bytes(34 * 512, 0x77)));
                     unsigned char status = 9;
                     EXPECT_EQ(AvMp3MMCErase(0, 96, 32, &status), 1);
                     EXPECT_EQ(status, 0);
                     EXPECT_EQ(CardBlocks(p, 95, 1), Bytes(512, 0x77));
                     EXPECT_EQ(CardBlocks(p, 96, 32), Bytes(32 * 512, 0x00));
                     EXPECT_EQ(CardBlocks(p, 128, 1), Bytes(512, 0x77));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardOnPlayer, NothingToMoveSendsNothing) {
  PlugWithCard(65536);
  Bytes data(512);
  unsigned char status = 9;
  // A count of 0 is a success without traffic, and status is still set to 0 for the caller.
  EXPECT_EQ(AvMp3MMCErase(0, 96, 0, &status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(AvMp3MMCReadMultipleBlock(0, 4, 0, data.data()), 1);
  EXPECT_EQ(AvMp3MMCWriteMultipleBlock(0, 4, 0, data.data()), 1);
  // No buffer or no register record: refused before anything is sent.
  EXPECT_EQ(AvMp3MMCReadBlock(0, 4, NULL), 0);
  EXPECT_EQ(AvMp3MMCWriteBlock(0, 4, NULL), 0);
  EXPECT_EQ(AvMp3MMCReadMultipleBlock(0, 4, 2, NULL), 0);
  EXPECT_EQ(AvMp3MMCWriteMultipleBlock(0, 4, 2, NULL), 0);
  EXPECT_EQ(AvMp3MMCProgramCSD(0, NULL, &status), 0);
  // A block whose byte address leaves 32 bits is not sent as another block.
  EXPECT_EQ(AvMp3MMCReadBlock(0, 0x800000, data.data()), 0);
  // The first block still fits, at byte 0xFFFFFE00, but the last one is block 0x800000, whose byte
  // address is 2 to the power of 32. The range is refused as a whole.
  EXPECT_EQ(AvMp3MMCErase(0, 0x7FFFFF, 2, &status), 0);
  // One check at the end covers all the calls above, both the empty ones and the refused ones.
  EXPECT_TRUE(rig::BulkTraffic(WireLog()).empty());
}

TEST_F(CardOnPlayer, AMultipleBlockCountBeyondOneTransferIsRefusedBeforeAnythingIsSent) {
  avplayer::Player& p = PlugWithCard(65536);
  // 40 blocks are 20480 bytes, more than the 16896 one transfer carries: sending the
  // command and failing its data phase would leave the card exchange open.
  Bytes forty = Pattern(40 * 512, 3);
  // Filled with 0xEE so that the check below can tell that the refused read stored nothing in the
  // caller's buffer.
  Bytes back(40 * 512, 0xEE);
  EXPECT_EQ(AvMp3MMCWriteMultipleBlock(0, 8, 40, forty.data()), 0);
  EXPECT_EQ(AvMp3MMCReadMultipleBlock(0, 8, 40, back.data()), 0);
  EXPECT_TRUE(rig::BulkTraffic(WireLog()).empty());
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0xEE; }));
  // The most one transfer carries, 33 blocks, goes; the connection works as before.
  Bytes most = Pattern(33 * 512, 5);
  // 33 * 512 = 16896 bytes, exactly the limit. Success here also shows that the two refusals left
  // no exchange half done.
  ASSERT_EQ(AvMp3MMCWriteMultipleBlock(0, 8, 33, most.data()), 1);
  Bytes read(33 * 512);
  ASSERT_EQ(AvMp3MMCReadMultipleBlock(0, 8, 33, read.data()), 1);
  EXPECT_EQ(read, most);
  EXPECT_EQ(CardBlocks(p, 8, 33), most);
}

TEST_F(CardOnPlayer, AFailedCommandHandsBackItsStatusAndNothingElse) {
  avplayer::Player& p = PlugWithCard(65536, 24);
  // Takes the card out while the connection stays open, so the commands still reach the player and
  // it answers with a failure status.
  p.Adjust([](avplayer::PlayerSettings& s) { s.card.present = false; });
  ULONG size = 7;
  unsigned char status = 0, info = 7, unit = 7;
  EXPECT_EQ(AvMp3MMCDetectMedia(0, &size, &status, &info, &unit), 0);
  EXPECT_EQ(status, 1);
  // Detect resets its outputs on failure: size and info change from 7 to 0, and the unit becomes
  // 32, not the 24 the card was set up with.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(unit, 32);
  _MMC_CID cid;
  // Unlike the outputs of Detect, the register record must stay untouched when the command fails,
  // so all of its bytes start as 0xEE.
  std::fill(std::begin(cid.Data), std::end(cid.Data), 0xEE);
  status = 0;
  EXPECT_EQ(AvMp3MMCReadCID(0, &cid, &status), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Bytes(cid.Data, cid.Data + 18), Bytes(18, 0xEE));
  status = 0;
  EXPECT_EQ(AvMp3MMCErase(0, 0, 32, &status), 0);
  EXPECT_EQ(status, 1);

  // A transfer that fails on the wire: status 0 (nothing was answered), the unit as unknown.
  p.Adjust([](avplayer::PlayerSettings& s) { s.card.present = true; });
  // The fault hits the data phase of class 2, opcode 0, which is the detect command. No status
  // arrives from the player, so the 0 expected below has to come from the library; it starts as 9
  // to prove that.
  p.AddFault({.kind = avplayer::FaultKind::Error, .phase = avplayer::FaultPhase::Data, .cls = 2, .opcode = 0});
  status = 9;
  EXPECT_EQ(AvMp3MMCDetectMedia(0, &size, &status, &info, &unit), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(unit, 32);
}

// ---------------------------------------------------------------------------------------
// Erase in units
// ---------------------------------------------------------------------------------------

struct EraseCase {
  const char* name;
  ULONG sectors;
  uint8_t eraseUnit;
  bool wholeCard;          // AvMp3MMCEraseAllBlocks, else the file-system sectors
  bool detectFails;        // the detect reply comes back short
  std::vector<std::pair<ULONG, ULONG>> erases;  // first and last block of each erase
  // Also needed when zeroWrites is 0: the test adds the two to find the first block that must stay
  // untouched.
  ULONG firstZeroWrite;    // first block of the zero writes
  ULONG zeroWrites;
};
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class CardErase : public CardOnPlayer, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(CardErase, ErasesWholeUnitsAndWritesTheRest) {
  const EraseCase& c = GetParam();
  avplayer::Player& p = PlugWithCard(c.sectors, c.eraseUnit);
  // With 0xFF as erase fill, an erased block can be told from one that was written with zeros.
  p.Adjust([](avplayer::PlayerSettings& s) { s.card.eraseFill = 0xFF; });
  // The first block past the cleared range. With unit 48 on the 16 MB card this is 48 + 16 = 64.
  const ULONG cleared = c.firstZeroWrite + c.zeroWrites;
  // One extra block is filled as a guard behind the range, unless the card ends there: the
  // 1000-sector case clears 992 + 8 = 1000 blocks and has no block left to guard.
  const ULONG filled = std::min(cleared + 1, c.sectors);
  ASSERT_TRUE(p.CardSlot().Write(0, Bytes(filled * 512, 0x77)));
  // Set after the plug, so the fault meets the detect command that the erase sends to learn the
  // unit, not the opening of the connection.
  if (c.detectFails)
    p.AddFault({.kind = avplayer::FaultKind::Short, .phase = avplayer::FaultPhase::Data, .cls = 2, .opcode = 0,
                .shortBytes = 8});

  double percent = 0;
  EXPECT_EQ(c.wholeCard ? AvMp3MMCEraseAllBlocks(0, c.sectors, &percent)
                        : AvMp3MMCEraseFileSystemSectors(0, c.sectors, &percent),
            1);
  EXPECT_EQ(percent, 100.0);

  std::vector<std::pair<ULONG, ULONG>> erases;
  std::vector<ULONG> writes;
  for (const Bytes& b : Out()) {
    // Size, opcode and class together pick out the command packets; a 512-byte data packet cannot
    // match. Both addresses are turned back into block numbers.
    if (b.size() == 18 && b[0] == 0x0A && b[1] == 2)
      erases.push_back({GetLe32(&b[6]) / 512, GetLe32(&b[12]) / 512});
    // Matches the single-block write only. Zeros sent with the multiple-block command would be
    // missing from this list and fail the comparison.
    if (b.size() == 12 && b[0] == 0x08 && b[1] == 2) writes.push_back(GetLe32(&b[6]) / 512);
  }
  EXPECT_EQ(erases, c.erases);
  std::vector<ULONG> expectedWrites;
  for (ULONG i = 0; i < c.zeroWrites; ++i) expectedWrites.push_back(c.firstZeroWrite + i);
  // Compares order as well as content: the zero writes must run upward one block at a time.
  EXPECT_EQ(writes, expectedWrites);
  // Erased blocks read the erase fill, written ones zero, the next one is untouched.
  for (const auto& [first, last] : c.erases) {
    EXPECT_EQ(CardBlocks(p, first, last - first + 1), Bytes((last - first + 1) * 512, 0xFF));
  }
  if (c.zeroWrites) {
    EXPECT_EQ(CardBlocks(p, c.firstZeroWrite, c.zeroWrites), Bytes(c.zeroWrites * 512, 0));
  }
  if (cleared < c.sectors) {
    EXPECT_EQ(CardBlocks(p, cleared, 1), Bytes(512, 0x77));
  }
}

// Builds adjoining ranges from block 0 with inclusive ends: Units(2, 32) gives 0 to 31 and 32 to
// 63.
std::vector<std::pair<ULONG, ULONG>> Units(ULONG count, ULONG unit) {
  std::vector<std::pair<ULONG, ULONG>> v;
  for (ULONG i = 0; i < count; ++i) v.push_back({i * unit, i * unit + unit - 1});
  return v;
}

// The rule behind the numbers: whole units are erased from block 0 and the remainder is written
// with zeros. For 64 sectors and unit 48 that is one erase of 0 to 47 and writes of 48 to 63; for
// 1000 sectors and unit 32 it is 31 erases up to 991 and 8 writes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardErase,
    ::testing::Values(
        // 16 MB: 64 file-system sectors.
        EraseCase{"FileSystem16MbUnit32", 32768, 32, false, false, Units(2, 32), 64, 0},
        EraseCase{"FileSystem16MbUnit48", 32768, 48, false, false, Units(1, 48), 48, 16},
        // A failed detection erases in units of 32.
        EraseCase{"FileSystem16MbDetectFails", 32768, 48, false, true, Units(2, 32), 64, 0},
        // Without an erase unit everything is written.
        EraseCase{"FileSystem1MbUnit0", 2048, 0, false, false, {}, 0, 32},
        EraseCase{"FileSystem4Mb", 8192, 32, false, false, Units(1, 32), 32, 16},
        EraseCase{"FileSystem64Mb", 131072, 32, false, false, Units(3, 32), 96, 0},
        EraseCase{"FileSystem128Mb", 262144, 32, false, false, Units(4, 32), 128, 0},
        EraseCase{"WholeCard1000Sectors", 1000, 32, true, false, Units(31, 32), 992, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardOnPlayer, AFailedEraseStopsTheEraseAtOnce) {
  avplayer::Player& p = PlugWithCard(4096, 32);
  // Lets two erases pass and breaks the third. The card has 4096 / 32 = 128 units, so an erase
  // that went on would send many more commands than the 3 counted below.
  p.AddFault({.kind = avplayer::FaultKind::Error, .phase = avplayer::FaultPhase::Data, .cls = 2, .opcode = 0x0A, .nth = 3});
  double percent = 0;
  EXPECT_EQ(AvMp3MMCEraseAllBlocks(0, 4096, &percent), 0);
  // The percent ends at 100 on failure too, so only the return value tells the outcome.
  EXPECT_EQ(percent, 100.0);
  size_t erases = 0;
  for (const Bytes& b : Out()) erases += b.size() == 18 && b[0] == 0x0A;
  EXPECT_EQ(erases, 3u);
}

// ---------------------------------------------------------------------------------------
// Card format, read by other FAT implementations
// ---------------------------------------------------------------------------------------

using fatcheck::Quote;
using fatcheck::Shell;
using fatcheck::ShellResult;

// Runs fsck.fat -n on the partition that starts at sector 1 of the card image. Its only
// accepted complaint is the blank volume label; the summary must show `clusters` clusters.
void ExpectFsckAccepts(const std::filesystem::path& card, ULONG clusters) {
  const std::string partition = card.string() + ".part";
  // Leaves out the first 512 bytes, sector 0, because fsck.fat expects the volume to start at the
  // beginning of its file. A failed assertion leaves this helper only; the calling test goes on.
  ASSERT_TRUE(fatcheck::CopyRangeSparse(card, 512, std::filesystem::file_size(card) - 512, partition));
  fatcheck::FsckSummary summary;
  EXPECT_TRUE(fatcheck::FsckAccepts(partition, &summary));
  // Fixes the cluster count as well, so a volume that is valid but laid out differently still
  // fails.
  EXPECT_EQ(summary.clusters, clusters);
  std::filesystem::remove(partition);
}

struct FormatCase {
  const char* name;
  ULONG sectors;
  const char* type;  // what mtools' minfo reports
  ULONG clusters;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class CardFormat : public CardOnPlayer, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CardFormat, IsAFatVolumeThatFsckAndMtoolsAccept) {
  const FormatCase& c = GetParam();
  avplayer::Player& p = PlugWithCard(c.sectors);
  // Old content where the file system goes.
  ASSERT_TRUE(p.CardSlot().Write(0, Bytes(200 * 512, 0xA5)));
  double percent = 0;
  ASSERT_EQ(AvMp3MMCFormat(0, c.sectors, &percent), 1);
  EXPECT_EQ(percent, 100.0);
  // Has to come before the image file is opened: the checks below read the file itself, not the
  // card object.
  p.FlushImages();
  // The helper takes the partition size from the file size, so the image must have the full length
  // of the card.
  ASSERT_EQ(std::filesystem::file_size(CardImagePath()), uint64_t{c.sectors} * 512);
  ExpectFsckAccepts(CardImagePath(), c.clusters);

  // mtools on a copy: a folder, a file of several clusters, the listing and the file back.
  const auto dir = machine().Settings().stateDir;
  // mtools writes to the volume, so it works on a copy and the image made by the format stays as
  // it was.
  const auto work = dir / "work.img";
  ASSERT_TRUE(fatcheck::CopyRangeSparse(CardImagePath(), 0, std::filesystem::file_size(CardImagePath()), work));
  // The @@512 suffix is mtools' way to give the byte offset of the volume inside an image, here
  // sector 1.
  const std::string image = " -i " + Quote(work.string() + "@@512") + " ";
  const std::string env = "MTOOLS_SKIP_CHECK=1 ";
  const ShellResult info = Shell(env + "minfo" + image);
  EXPECT_EQ(info.status, 0) << info.output;
  // The searched text has no closing quote, so whatever minfo prints after the type name does not
  // matter.
  EXPECT_NE(info.output.find(std::string("disk type=\"") + c.type), std::string::npos) << info.output;
  const Bytes song = Pattern(100000, 3);
  std::string listing;
  EXPECT_TRUE(fatcheck::MtoolsRoundTrip(work, 512, dir, std::string(song.begin(), song.end()), "SONG.MP3", &listing));
  // The listing shows the name split into its 8.3 parts, with the size of 100000 bytes.
  EXPECT_NE(listing.find("SONG     MP3    100000"), std::string::npos) << listing;
  // A second fsck after mtools has allocated clusters and changed the directory: the tables must
  // still agree, and the cluster count must not change.
  ExpectFsckAccepts(work, c.clusters);
}

// A volume with fewer than 4085 clusters is FAT12 by the usual rule, so 2047 clusters at 32 MB is
// still FAT12, while 4094 at 64 MB is just over the limit and must be FAT16. The sizes lie on both
// sides of that switch.
INSTANTIATE_TEST_SUITE_P(Sizes, CardFormat,
                         ::testing::Values(FormatCase{"8MB", 8 * 2048, "FAT12", 511},
                                           FormatCase{"16MB", 16 * 2048, "FAT12", 1023},
                                           FormatCase{"32MB", 32 * 2048, "FAT12", 2047},
                                           FormatCase{"64MB", 64 * 2048, "FAT16", 4094},
                                           FormatCase{"128MB", 128 * 2048, "FAT16", 8189},
                                           FormatCase{"256MB", 256 * 2048, "FAT16", 16379}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
