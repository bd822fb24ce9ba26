/*
 * Sends command packets written as hex to a simulated player and compares its replies byte for
 * byte. The table holds one command and one reply per case. The tests after it cover behaviour
 * that spans several transfers: data written and read back, a reply still waiting, settings
 * changed on a running player, and the command log. Each test builds its own Rig, so nothing
 * carries over from one to the next.
 */
#include <gtest/gtest.h>

#include "fake_host.h"

namespace avplayer::test {
namespace {

// One command of the device command protocol against a player with given versions:
// the packet as the host sends it and the reply as the player must send it (the reply's
// given bytes, then zero bytes to the 64-byte packet). An empty reply: refused (STALL).
struct Golden {
  // Printed when the case fails, since the hex alone does not say which case it was.
  const char* what;
  std::vector<VersionPair> versions;
  const char* command;
  const char* reply;
};

// The values are easy to tell apart in a reply, so a swapped or misplaced field shows. Numbers
// leave the player low byte first: chipRevision 0x731001 is expected as 01 10 73, and the OCR
// 0x80FF8000 as 00 80 FF 80 after three status bytes.
PlayerSettings GoldenSettings(const std::vector<VersionPair>& v) {
  PlayerSettings s;
  s.versions = v;
  s.powerWord = 1;
  s.chipRevision = 0x731001;
  s.card.present = true;
  s.card.sectors = 65536;
  s.card.eraseUnit = 32;
  s.card.info = 0x5A;
  s.card.serialFlag = 1;
  s.card.ocr = 0x80FF8000;
  s.card.status = 0x0900;
  // The identity registers are rising runs, C0 to D1 and D0 to DF, so a shifted or shortened copy
  // cannot match.
  for (int i = 0; i < 18; ++i) s.card.cid[i] = static_cast<uint8_t>(0xC0 + i);
  for (int i = 0; i < 16; ++i) s.card.csd[i] = static_cast<uint8_t>(0xD0 + i);
  return s;
}

// The second number of each pair decides which packets are accepted. At 0x100 a direction byte is
// refused, while at 0x101 the read id and erase commands must carry one. kV102 raises only pair 1,
// and that is enough for the flash serial command 0D 01 to be answered.
const std::vector<VersionPair> kV101 = {{0, 0x101}, {1, 0x101}, {2, 0x101}};
const std::vector<VersionPair> kV100 = {{0, 0x100}, {1, 0x100}, {2, 0x100}};
const std::vector<VersionPair> kV102 = {{0, 0x101}, {1, 0x102}, {2, 0x101}};

class GoldenCommand : public ::testing::TestWithParam<Golden> {};

// Compares the full 64 bytes, so nonzero filler after the reply fails as well as a wrong reply
// byte.
TEST_P(GoldenCommand, ReplyBytes) {
  const Golden& g = GetParam();
  Rig rig(GoldenSettings(g.versions));
  const Bytes cmd = Hex(g.command);
  // A refusal shows on the OUT transfer itself, so there is no reply to read.
  if (std::string(g.reply).empty()) {
    EXPECT_EQ(rig.Out(cmd), Xfer::Stall) << g.what;
    return;
  }
  Bytes expect = Hex(g.reply);
  expect.resize(64, 0);
  EXPECT_EQ(ToHex(rig.Exchange(cmd, 64)), ToHex(expect)) << g.what;
  // The reply was one packet: nothing more comes.
  Bytes more;
  // NAK means the pipe is healthy and has nothing to send; a stall here would be a different
  // answer.
  EXPECT_EQ(rig.In(64, more), Xfer::Nak);
}

// Byte 0 is the command, byte 1 its class and byte 2 the direction: 80 for reads, 40 for erases,
// 00 where none is used. Card erase takes the byte addresses of the first and last block: 96 * 512
// = 0xC000 and 127 * 512 = 0xFE00 for 32 blocks. The case past the end gives 0x2000000, which is
// 65536 * 512, the first address after the card. Serial replies start with a length, such as 07 00
// 00 before the seven characters MMC0001.
INSTANTIATE_TEST_SUITE_P(
    Protocol, GoldenCommand,
    ::testing::Values(
        Golden{"versions", {{0, 0x101}, {1, 0x102}}, "03 00 00", "02 00 00 00 00 00 01 01 00 01 00 00 02 01 00"},
        Golden{"no versions", {}, "03 00 00", "00 00 00"},
        Golden{"power word", kV101, "0A 00 00", "01 00 00"},
        Golden{"chip revision", kV101, "0C 00 00", "01 10 73"},
        Golden{"chip revision on a first-release system", kV100, "0C 00 00", ""},
        Golden{"system command with a direction byte", kV101, "03 00 80", ""},
        Golden{"read id, directions on", kV101, "06 01 80 00 00 00", "00 00 00 EC 73 00 00"},
        Golden{"read id, directions off", kV100, "06 01 00 00 00 00", "00 00 00 EC 73 00 00"},
        Golden{"read id with a direction on a first release", kV100, "06 01 80 00 00 00", ""},
        Golden{"read id without a direction on 0x101", kV101, "06 01 00 00 00 00", ""},
        Golden{"read id on a chip that is not there", kV101, "06 01 80 01 00 00", "01 00 00"},
        Golden{"erase without direction on 0x101", kV101, "04 01 00 00 40 00 00 00 00 20 00 00 00 00 00", ""},
        Golden{"erase, directions off", kV100, "04 01 00 00 40 00 00 00 00 20 00 00 00 00 00", "00 00 00 C0"},
        Golden{"flash serial", kV102, "0D 01 00 00 00 00", "08 00 00 4E 41 4E 44 30 30 30 31"},
        Golden{"flash serial never has a direction", kV102, "0D 01 80 00 00 00", ""},
        Golden{"flash serial before 0x102", kV101, "0D 01 00 00 00 00", ""},
        Golden{"card detect", kV101, "00 02 00 00 00 00", "00 00 00 00 00 01 00 00 00 5A 00 00 20 00 00 01"},
        Golden{"card detect, empty slot", kV101, "00 02 00 01 00 00", "01"},
        Golden{"card status", kV101, "01 02 00 00 00 00", "00 09 00"},
        Golden{"card cid", kV101, "02 02 80 00 00 00",
               "00 00 00 C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF D0 D1"},
        Golden{"card ocr", kV101, "03 02 80 00 00 00", "00 00 00 00 80 FF 80"},
        Golden{"card csd", kV101, "04 02 80 00 00 00",
               "00 00 00 D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC DD DE DF"},
        Golden{"card erase 32 blocks from 96", kV101, "0A 02 40 00 00 00 00 C0 00 00 00 00 00 FE 00 00 00 00", "00 00 00"},
        Golden{"card erase past the end", kV101, "0A 02 40 00 00 00 00 C0 00 00 00 00 00 00 00 02 00 00", "01 00 00"},
        Golden{"card cid without its direction", kV101, "02 02 00 00 00 00", ""},
        Golden{"card serial", kV101, "0B 02 00 00 00 00", "07 00 00 4D 4D 43 30 30 30 31"},
        Golden{"card serial on a first release", kV100, "0B 02 00 00 00 00", ""},
        Golden{"versions packet too long", kV101, "03 00 00 00", ""},
        Golden{"nonzero spare byte", kV101, "06 01 80 00 01 00", ""},
        Golden{"unknown class", kV101, "03 05 00", ""}));

// The new bytes 00, 10 to F0 differ from the CSD in the settings, so an ignored write would be
// noticed.
TEST(Firmware, ProgramCsdIsReadBack) {
  Rig rig(GoldenSettings(kV101));
  Bytes cmd = Hex("05 02 40 00 00 00");
  for (int i = 0; i < 16; ++i) cmd.push_back(static_cast<uint8_t>(0x10 * i));
  // Two zero bytes fill the 16 CSD bytes up to 18, a whole number of 3-byte words.
  cmd.push_back(0);
  cmd.push_back(0);
  EXPECT_EQ(rig.Exchange(cmd, 64)[0], 0);
  Bytes csd = rig.Exchange(Hex("04 02 80 00 00 00"), 64);
  // The CSD sits after six command bytes in the packet sent, but after three status bytes in the
  // reply.
  EXPECT_EQ(ToHex(Bytes(csd.begin() + 3, csd.begin() + 19)), ToHex(Bytes(cmd.begin() + 6, cmd.begin() + 22)));
}

TEST(Firmware, DataPhasesOnAFirstReleaseCarryNoDirection) {
  Rig rig(GoldenSettings(kV100));
  // Reads one page at byte address 0x14600, which is block 5, page 3. The 528 bytes of a page take
  // 9 packets, so the reply is 576 bytes with its filler.
  const char* read = "03 01 00 00 46 01 00 00 00 10 02 00 01 00 00 09 00 00 00 00 00";
  EXPECT_EQ(rig.Exchange(Hex(read), 576).size(), 576u);
  ASSERT_EQ(rig.Out(Hex("00 01 00 00 46 01 00 00 00 10 02 00 00 00 00")), Xfer::Ok);  // write page
  ASSERT_EQ(rig.Out(Bytes(528, 0x00)), Xfer::Ok);
  // An erased page would start with FF, so 00 proves that the page data was taken although its
  // command had no direction byte.
  EXPECT_EQ(rig.Exchange(Hex(read), 576)[0], 0x00);
  Bytes withDirection = Hex(read);
  withDirection[2] = 0x80;
  EXPECT_EQ(rig.Out(withDirection), Xfer::Stall);
}

// A page of 528 bytes fills eight packets of 64 and part of a ninth, so the announced count must
// be rounded up.
TEST(Firmware, ReadPagesPacketFieldMustMatch) {
  Rig rig;
  // 1 page announced as 8 packets instead of 9.
  EXPECT_EQ(rig.Out(Hex("03 01 80 00 46 01 00 00 00 10 02 00 01 00 00 08 00 00 00 00 00")), Xfer::Stall);
  auto log = rig.player->Log();
  // Fatal on purpose: back() on an empty log is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().name, "SM_READ_PAGES");
  EXPECT_NE(log.back().outcome.find("packet count"), std::string::npos) << log.back().outcome;
}

// With strict off, the same command passes with no direction byte and with 07 in a spare byte,
// both of which strict mode refuses.
TEST(Firmware, LenientModeIgnoresDirectionAndSpareBytes) {
  PlayerSettings s;
  s.strict = false;
  Rig rig(s);
  Bytes r = rig.Exchange(Hex("06 01 00 00 07 00"), 64);
  EXPECT_EQ(ToHex(Bytes(r.begin(), r.begin() + 5)), "00 00 00 EC 73");
  EXPECT_EQ(rig.Out(Hex("7E 01 00")), Xfer::Stall);  // unknown commands stay refused
}

// A command sent while a reply is waiting gets NAK, not a stall, so the host can simply send it
// again. The reply counts as taken only when its last byte has been read, not when reading starts.
TEST(Firmware, OneCommandAtATime) {
  Rig rig;
  ASSERT_EQ(rig.Out(Hex("0A 00 00")), Xfer::Ok);
  EXPECT_EQ(rig.Out(Hex("03 00 00")), Xfer::Nak);  // reply not read yet
  Bytes part;
  ASSERT_EQ(rig.In(32, part), Xfer::Ok);  // half of the packet
  EXPECT_EQ(rig.Out(Hex("03 00 00")), Xfer::Nak);
  // Asks for 64 bytes, but only the 32 left over from the first read may come.
  ASSERT_EQ(rig.In(64, part), Xfer::Ok);
  EXPECT_EQ(part.size(), 32u);  // the rest of it
  EXPECT_EQ(rig.Out(Hex("03 00 00")), Xfer::Ok);
  EXPECT_GT(rig.host.wakes, 0);
}

TEST(Firmware, DiscardPolicyDropsAnUntakenReply) {
  PlayerSettings s;
  s.untakenReply = UntakenReply::Discard;
  // The dropped versions reply would start with its count of 3, so a first byte of 7 can only be
  // the power word.
  s.powerWord = 7;
  Rig rig(s);
  ASSERT_EQ(rig.Out(Hex("03 00 00")), Xfer::Ok);
  Bytes r = rig.Exchange(Hex("0A 00 00"), 64);
  EXPECT_EQ(r[0], 7);
}

TEST(Firmware, LiveSettingsChangeAnswers) {
  Rig rig;
  // The change is made on a running player and must show in the next reply, without attaching
  // again.
  rig.player->Adjust([](PlayerSettings& s) {
    s.powerWord = 0x000002;
    s.readIdStatus = 1;
  });
  EXPECT_EQ(rig.Exchange(Hex("0A 00 00"), 64)[0], 2);
  EXPECT_EQ(rig.Exchange(Hex("06 01 80 00 00 00"), 64)[0], 1);
}

TEST(Firmware, LogShowsCommandsAndOutcomes) {
  Rig rig;
  rig.Exchange(Hex("03 00 00"), 64);
  // A refused command must be logged too; the log size of 2 below depends on it.
  rig.Out(Hex("06 01 00 00 00 00"));
  auto log = rig.player->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "GET_VERSIONS");
  EXPECT_EQ(log[0].outcome, "ok");
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the message free.
  EXPECT_EQ(log[1].outcome.rfind("refused: direction byte", 0), 0u) << log[1].outcome;
  EXPECT_NE(rig.player->LogText().find("SM_READ_ID [06 01 00 00 00 00] -> refused"), std::string::npos);
}

}  // namespace
}  // namespace avplayer::test
