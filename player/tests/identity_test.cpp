/*
 * Checks how the player presents itself over the control pipe: descriptors, the vendor request and
 * endpoint status. It also checks how that control state governs the bulk pipes, which stay silent
 * until a configuration is set and stall while halted.
 */
#include <gtest/gtest.h>

#include "fake_host.h"

namespace avplayer::test {
namespace {

// Two-byte fields are sent low byte first, so product 0x7300 reads 00 73 and release 0x0123 reads
// 23 01.
TEST(Identity, DeviceDescriptorCarriesTheSettings) {
  PlayerSettings s;
  s.productId = 0x7300;
  s.bcdDevice = 0x0123;
  Rig rig(s);
  Bytes d;
  ASSERT_EQ(rig.Setup(0x80, 6, 0x0100, 0, 18, d), Xfer::Ok);
  EXPECT_EQ(ToHex(d), "12 01 10 01 00 00 00 40 C3 A7 00 73 23 01 01 02 03 01");
  // A short request gets the start of the descriptor.
  ASSERT_EQ(rig.Setup(0x80, 6, 0x0100, 0, 8, d), Xfer::Ok);
  EXPECT_EQ(d.size(), 8u);
}

struct ModeCase {
  PlayerMode mode;
  // Class, subclass and protocol are the sixth to eighth bytes. They are what tells the three
  // modes apart: FF 01, FF 00, and 08 06 50 for SCSI over bulk-only transport.
  const char* interface;  // interface descriptor as sent
};

class ConfigurationByMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ConfigurationByMode, InterfaceZeroAndBulkEndpoints) {
  PlayerSettings s;
  s.mode = GetParam().mode;
  Rig rig(s);
  Bytes d;
  // Hosts first read nine bytes to learn the total length: 20 00 is 32, made of 9 + 9 for the
  // configuration and interface and 7 + 7 for the two endpoints.
  ASSERT_EQ(rig.Setup(0x80, 6, 0x0200, 0, 9, d), Xfer::Ok);
  EXPECT_EQ(ToHex(d), "09 02 20 00 01 01 00 80 32");
  ASSERT_EQ(rig.Setup(0x80, 6, 0x0200, 0, 1024, d), Xfer::Ok);
  ASSERT_EQ(d.size(), 32u);
  EXPECT_EQ(ToHex(Bytes(d.begin() + 9, d.begin() + 18)), GetParam().interface);
  // Endpoint 01 is OUT and 82 is IN, both bulk with 64-byte packets, whatever the mode.
  EXPECT_EQ(ToHex(Bytes(d.begin() + 18, d.end())), "07 05 01 02 40 00 00 07 05 82 02 40 00 00");
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfigurationByMode,
                         ::testing::Values(ModeCase{PlayerMode::Normal, "09 04 00 00 02 FF 01 00 00"},
                                           ModeCase{PlayerMode::Recovery, "09 04 00 00 02 FF 00 00 00"},
                                           ModeCase{PlayerMode::MassStorage, "09 04 00 00 02 08 06 50 00"}));

// Index 0 lists the language 0x0409. Index 1 is UTF-16, so eight letters take 2 + 8 * 2 = 18
// bytes, the leading 12 in hex.
TEST(Identity, StringDescriptors) {
  Rig rig;
  Bytes d;
  ASSERT_EQ(rig.Setup(0x80, 6, 0x0300, 0, 255, d), Xfer::Ok);
  EXPECT_EQ(ToHex(d), "04 03 09 04");
  ASSERT_EQ(rig.Setup(0x80, 6, 0x0301, 0x0409, 255, d), Xfer::Ok);
  EXPECT_EQ(ToHex(d), "12 03 41 00 6C 00 64 00 72 00 65 00 76 00 6F 00 6E 00");  // "Aldrevon"
  EXPECT_EQ(rig.Setup(0x80, 6, 0x0309, 0x0409, 255, d), Xfer::Stall);
  EXPECT_EQ(rig.Setup(0x80, 6, 0x0600, 0, 10, d), Xfer::Stall);  // no device qualifier
}

// 0x40 is the vendor request type, and 0x60 sets both type bits, which the USB standard reserves.
// Only request 0 with value 0 is accepted, and a stalled request must leave the count alone.
TEST(Identity, VendorRequestIsCountedWithOrWithoutReservedTypeBits) {
  PlayerSettings s;
  s.mode = PlayerMode::MassStorage;
  Rig rig(s);
  Bytes none;
  EXPECT_EQ(rig.Setup(0x40, 0, 0, 0, 0, none), Xfer::Ok);
  EXPECT_EQ(rig.Setup(0x60, 0, 0, 0, 0, none), Xfer::Ok);
  EXPECT_EQ(rig.player->VendorRequests(), 2u);
  EXPECT_EQ(rig.Setup(0x40, 1, 0, 0, 0, none), Xfer::Stall);
  EXPECT_EQ(rig.Setup(0x40, 0, 1, 0, 0, none), Xfer::Stall);
  EXPECT_EQ(rig.player->VendorRequests(), 2u);
}

// Drives the Player directly, because the pipes of a Rig already answer when a test starts.
TEST(Identity, BulkPipesAnswerOnlyOnceConfigured) {
  Player player{PlayerSettings{}};
  FakeHost host;
  host.device = &player;
  player.Attached(&host);
  const Bytes versions = {0x03, 0x00, 0x00};
  EXPECT_EQ(player.BulkOut(0x01, versions), Xfer::NoResponse);
  size_t actual = 0;
  Bytes buf(64);
  // SET_CONFIGURATION with value 1.
  avplat::usb::SetupPacket set{0x00, 9, 1, 0, 0};
  ASSERT_EQ(player.Control(set, {}, actual), Xfer::Ok);
  EXPECT_EQ(player.BulkOut(0x01, versions), Xfer::Ok);
  EXPECT_EQ(player.BulkIn(0x82, buf, actual), Xfer::Ok);
  // A bus reset drops the configuration.
  player.BusReset();
  EXPECT_EQ(player.BulkOut(0x01, versions), Xfer::NoResponse);
  // The host is declared after the player and so is destroyed first; the player is detached while
  // the host still exists.
  player.Detached();
}

TEST(Identity, HaltedEndpointReportsAndClears) {
  Rig rig;
  Bytes d;
  EXPECT_EQ(rig.Out(Hex("7F 00 00")), Xfer::Stall);  // unknown command: the pipe halts
  // GET_STATUS on endpoint 01; bit 0 of the first byte is the halt flag.
  ASSERT_EQ(rig.Setup(0x82, 0, 0, 0x01, 2, d), Xfer::Ok);
  EXPECT_EQ(ToHex(d), "01 00");
  // A valid command stalls as well until the halt is cleared.
  EXPECT_EQ(rig.Out(Hex("03 00 00")), Xfer::Stall);
  ASSERT_EQ(rig.Setup(0x02, 1, 0, 0x01, 0, d), Xfer::Ok);  // CLEAR_FEATURE(ENDPOINT_HALT)
  ASSERT_EQ(rig.Setup(0x82, 0, 0, 0x01, 2, d), Xfer::Ok);
  EXPECT_EQ(ToHex(d), "00 00");
  EXPECT_EQ(rig.Exchange(Hex("03 00 00"), 64).size(), 64u);
}

}  // namespace
}  // namespace avplayer::test
