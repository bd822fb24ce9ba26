#include <gtest/gtest.h>

#include "fake_host.h"

namespace avplayer::test {
namespace {

const Bytes kVersions = Hex("03 00 00");
const Bytes kPower = Hex("0A 00 00");
// Block 2, page 0, one page, directions on.
const Bytes kReadPage = Hex("03 01 80 00 80 00 00 00 00 10 02 00 01 00 00 09 00 00 00 00 00");

Fault On(FaultKind kind, FaultPhase phase, std::optional<uint8_t> cls, std::optional<uint8_t> op, uint32_t nth = 1) {
  Fault f;
  f.kind = kind;
  f.phase = phase;
  f.cls = cls;
  f.opcode = op;
  f.nth = nth;
  return f;
}

TEST(Faults, TransferErrorOnTheNthMatchingCommand) {
  Rig rig;
  rig.player->AddFault(On(FaultKind::Error, FaultPhase::Command, 0, 0x03, 2));
  rig.Exchange(kPower, 64);  // not a match
  rig.Exchange(kVersions, 64);
  EXPECT_EQ(rig.Out(kVersions), Xfer::Error);
  rig.Exchange(kVersions, 64);  // one hit only: the retry goes through
}

TEST(Faults, ErrorOnTheReplyKeepsTheReply) {
  Rig rig;
  rig.player->AddFault(On(FaultKind::Error, FaultPhase::Data, std::nullopt, std::nullopt));
  ASSERT_EQ(rig.Out(kPower), Xfer::Ok);
  Bytes r;
  EXPECT_EQ(rig.In(64, r), Xfer::Error);
  EXPECT_EQ(rig.In(64, r), Xfer::Ok);
  EXPECT_EQ(r.size(), 64u);
}

TEST(Faults, StallsHaltThePipeOfTheirPhase) {
  Rig rig;
  rig.player->AddFault(On(FaultKind::Stall, FaultPhase::Data, 1, 0x03));
  ASSERT_EQ(rig.Out(kReadPage), Xfer::Ok);
  Bytes r, none;
  EXPECT_EQ(rig.In(576, r), Xfer::Stall);
  ASSERT_EQ(rig.Setup(0x02, 1, 0, 0x82, 0, none), Xfer::Ok);
  EXPECT_EQ(rig.In(576, r), Xfer::Nak);  // the command was dropped
  rig.Exchange(kReadPage, 576);
}

TEST(Faults, ShortReplyEndsTheTransferEarly) {
  Rig rig;
  Fault f = On(FaultKind::Short, FaultPhase::Data, 1, 0x03);
  f.shortBytes = 100;
  rig.player->AddFault(f);
  ASSERT_EQ(rig.Out(kReadPage), Xfer::Ok);
  Bytes r;
  ASSERT_EQ(rig.In(576, r), Xfer::Ok);
  EXPECT_EQ(r.size(), 100u);
  rig.Exchange(kVersions, 64);  // the rest of the reply is gone
}

TEST(Faults, HungFirmwareAnswersNothingUntilABusReset) {
  Rig rig;
  rig.player->AddFault(On(FaultKind::NeverAnswer, FaultPhase::Command, 0, 0x0A));
  EXPECT_EQ(rig.Out(kPower), Xfer::Ok);
  Bytes r;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.In(64, r), Xfer::Nak);
  EXPECT_EQ(rig.Out(kVersions), Xfer::Nak);
  rig.player->BusReset();
  ASSERT_EQ(rig.Setup(0x00, 9, 1, 0, 0, r), Xfer::Ok);
  rig.Exchange(kVersions, 64);
}

// A late answer is held back for its time whether or not any timing model runs: the
// transfer NAKs until then, and the bus is woken when the time has come.
TEST(Faults, LateAnswersWaitForTheirTime) {
  PlayerSettings s;
  s.timing = false;
  Rig rig(s);
  Fault reply = On(FaultKind::Late, FaultPhase::Data, 0, 0x03);
  reply.lateNs = 1'500'000'000;
  rig.player->AddFault(reply);
  ASSERT_EQ(rig.Out(kVersions), Xfer::Ok);
  Bytes r;
  EXPECT_EQ(rig.In(64, r), Xfer::Nak);
  const int wakes = rig.host.wakes;
  rig.host.Advance(1'499'999'999);
  EXPECT_EQ(rig.In(64, r), Xfer::Nak);
  rig.host.Advance(1);
  EXPECT_GT(rig.host.wakes, wakes);
  ASSERT_EQ(rig.In(64, r), Xfer::Ok);
  EXPECT_EQ(r.size(), 64u);
  EXPECT_EQ(rig.player->TakeBusyNs(), 0u);

  // On the command packet: the command is taken once, its transfer answers after the time.
  Fault command = On(FaultKind::Late, FaultPhase::Command, 0, 0x0A);
  command.lateNs = 2'000'000;
  rig.player->AddFault(command);
  rig.player->ClearLog();
  EXPECT_EQ(rig.Out(kPower), Xfer::Nak);
  rig.host.Advance(1'000'000);
  EXPECT_EQ(rig.Out(kPower), Xfer::Nak);
  rig.host.Advance(1'000'000);
  EXPECT_EQ(rig.Out(kPower), Xfer::Ok);
  ASSERT_EQ(rig.In(64, r), Xfer::Ok);
  EXPECT_EQ(rig.player->Log().size(), 1u);
  rig.Exchange(kVersions, 64);  // one hit only
}

TEST(Faults, FlashTimesAreDeviceTime) {
  Rig rig;
  rig.player->TakeBusyNs();
  Bytes r;
  ASSERT_EQ(rig.Out(Hex("03 01 80 00 80 00 00 00 00 10 02 00 20 00 00 08 01 00 00 00 00")), Xfer::Ok);
  EXPECT_EQ(rig.player->TakeBusyNs(), 32u * 25'000);
  EXPECT_EQ(rig.player->TakeBusyNs(), 0u);  // reading resets it
  ASSERT_EQ(rig.In(16896, r), Xfer::Ok);
  rig.Exchange(Hex("04 01 40 00 80 00 00 00 00 20 00 00 00 00 00"), 64);
  EXPECT_EQ(rig.player->TakeBusyNs(), 2'000'000u);
  ASSERT_EQ(rig.Out(Hex("01 01 40 00 80 00 00 00 00 10 02 00 02 00 00 11 00 00 00 00 00")), Xfer::Ok);
  ASSERT_EQ(rig.Out(Bytes(2 * 528, 0xFF)), Xfer::Ok);
  EXPECT_EQ(rig.player->TakeBusyNs(), 2u * 200'000);
  rig.player->Adjust([](PlayerSettings& s) { s.timing = false; });
  rig.Exchange(Hex("04 01 40 00 80 00 00 00 00 20 00 00 00 00 00"), 64);
  EXPECT_EQ(rig.player->TakeBusyNs(), 0u);
}

// An unplug in the data phase of a page program: the data gets no answer, the player
// leaves the bus, and the page is not programmed.
TEST(Faults, UnplugInTheDataPhaseOfAPageProgram) {
  Rig rig;
  Fault f = On(FaultKind::Unplug, FaultPhase::Data, 1, 0x01);
  f.reattach = true;
  f.reattachNs = 5'000'000;
  rig.player->AddFault(f);
  // Program pages 0-1 of block 2 with zeros.
  ASSERT_EQ(rig.Out(Hex("01 01 40 00 80 00 00 00 00 10 02 00 02 00 00 11 00 00 00 00 00")), Xfer::Ok);
  EXPECT_EQ(rig.Out(Bytes(2 * 528, 0x00)), Xfer::NoResponse);
  EXPECT_EQ(rig.host.detaches, 1);
  Bytes page(528);
  rig.player->Flash().ReadPage(2 * 32, page);
  EXPECT_EQ(page, Bytes(528, 0xFF));
  rig.host.Advance(5'000'000);
  EXPECT_EQ(rig.host.attaches, 1);
  Bytes none;
  ASSERT_EQ(rig.Setup(0x00, 9, 1, 0, 0, none), Xfer::Ok);
  rig.Exchange(kVersions, 64);  // a fresh command after the re-attach
}

TEST(Faults, UnplugAtTheNthCommandAndComeBack) {
  Rig rig;
  Fault f = On(FaultKind::Unplug, FaultPhase::Command, std::nullopt, std::nullopt, 3);
  f.reattach = true;
  f.reattachNs = 1'000'000;
  rig.player->AddFault(f);
  rig.Exchange(kVersions, 64);
  rig.Exchange(kPower, 64);
  EXPECT_EQ(rig.Out(kVersions), Xfer::NoResponse);
  EXPECT_EQ(rig.host.detaches, 1);
  rig.host.Advance(1'000'000);
  EXPECT_EQ(rig.host.attaches, 1);
  Bytes none;
  ASSERT_EQ(rig.Setup(0x00, 9, 1, 0, 0, none), Xfer::Ok);
  rig.Exchange(kVersions, 64);
}

TEST(Faults, BitFlipsCorruptTheReadNotTheFlash) {
  Rig rig;
  Fault f = On(FaultKind::FlipBits, FaultPhase::Data, 1, 0x03);
  f.flipOffset = 512 + 13;  // first byte of the stored ECC of the first half
  f.flipMask = 0x04;
  Fault g = f;
  g.flipOffset = 17;
  g.flipMask = 0x80;
  rig.player->AddFault(f);
  rig.player->AddFault(g);
  Bytes bad = rig.Exchange(kReadPage, 576);
  EXPECT_EQ(bad[525], 0xFB);
  EXPECT_EQ(bad[17], 0x7F);
  Bytes good = rig.Exchange(kReadPage, 576);
  EXPECT_EQ(good[525], 0xFF);
  EXPECT_EQ(good[17], 0xFF);
}

TEST(Faults, RepeatedAndMassStorageFaults) {
  PlayerSettings s;
  s.mode = PlayerMode::MassStorage;
  Rig rig(s);
  Fault f = On(FaultKind::Error, FaultPhase::Command, std::nullopt, 0x00);
  f.times = 0;  // every TEST UNIT READY
  rig.player->AddFault(f);
  Bytes cbw(31, 0);
  cbw[0] = 0x55, cbw[1] = 0x53, cbw[2] = 0x42, cbw[3] = 0x43, cbw[14] = 6;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Out(cbw), Xfer::Error);
  rig.player->ClearFaults();
  EXPECT_EQ(rig.Out(cbw), Xfer::Ok);
}

}  // namespace
}  // namespace avplayer::test
