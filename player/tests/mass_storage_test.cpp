/*
 * Plays the host side of USB bulk-only mass storage against the simulated player. Each exchange
 * runs in a fixed order: Cbw wraps a SCSI command, the data phase follows if there is one, and
 * ReadCsw takes the 13-byte status. A stall in the data phase has to be cleared before the status
 * can be read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fake_host.h"

namespace avplayer::test {
namespace {

// Builds the 31-byte command wrapper with its numbers low byte first, so the signature goes out as
// 55 53 42 43. The SCSI command starts at byte 15, which leaves room for 16 bytes; a longer one
// would be copied past the end of the vector.
Bytes Cbw(uint32_t tag, uint32_t length, bool in, const Bytes& cdb) {
  Bytes b(31, 0);
  const uint32_t sig = 0x43425355;
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(sig >> (8 * i));
    b[4 + i] = static_cast<uint8_t>(tag >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  b[12] = in ? 0x80 : 0x00;
  b[14] = static_cast<uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), b.begin() + 15);
  return b;
}

struct Csw {
  uint32_t tag, residue;
  uint8_t status;
};

Csw ReadCsw(Rig& rig) {
  Bytes c;
  EXPECT_EQ(rig.In(13, c), Xfer::Ok);
  EXPECT_EQ(c.size(), 13u);
  // The size check above does not stop the test, so this return keeps the code below from indexing
  // a short packet. Status 0xFF matches no expected status, so the caller's check fails too.
  if (c.size() != 13) return {0, 0, 0xFF};
  EXPECT_EQ(ToHex(Bytes(c.begin(), c.begin() + 4)), "55 53 42 53");
  // The top byte is widened to unsigned before the shift by 24, which could otherwise reach the
  // sign bit of an int.
  auto le = [&](int o) { return uint32_t{c[o]} | c[o + 1] << 8 | c[o + 2] << 16 | uint32_t{c[o + 3]} << 24; };
  return {le(4), le(8), c[12]};
}

PlayerSettings Disk(const std::string& image = {}) {
  PlayerSettings s;
  s.mode = PlayerMode::MassStorage;
  s.diskSectors = 262144;  // 128 MB
  s.diskImagePath = image;
  s.freshDisk = true;
  return s;
}

// The settings' vendor bytes start at byte 36 of the answer, so index 4 with value 16 appears as
// 10 at byte 40. The size in megabytes follows as 00 80.
TEST(MassStorage, InquiryCarriesIdentityAndLayoutBytes) {
  PlayerSettings s = Disk();
  s.inquiryVendorBytes[4] = 16;
  Rig rig(s);
  ASSERT_EQ(rig.Out(Cbw(7, 96, true, Hex("12 00 00 00 60 00"))), Xfer::Ok);
  Bytes d;
  ASSERT_EQ(rig.In(96, d), Xfer::Ok);
  ASSERT_EQ(d.size(), 96u);
  EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 16), "Aldrevon");
  EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 32), "Audio Player    ");
  EXPECT_EQ(d[0], 0x00);
  // The top bit marks the medium as removable.
  EXPECT_EQ(d[1], 0x80);
  EXPECT_EQ(ToHex(Bytes(d.begin() + 36, d.begin() + 43)), "00 00 00 00 10 00 80");  // 128 MB, big-endian
  Csw c = ReadCsw(rig);
  EXPECT_EQ(c.tag, 7u);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.residue, 0u);
}

TEST(MassStorage, ReadCapacityAndWriteReadRoundTrip) {
  const std::string image = TempPath("disk.img");
  Rig rig(Disk(image));
  ASSERT_EQ(rig.Out(Cbw(1, 8, true, Hex("25 00 00 00 00 00 00 00 00 00"))), Xfer::Ok);
  Bytes cap;
  ASSERT_EQ(rig.In(8, cap), Xfer::Ok);
  // READ CAPACITY gives the last sector number, not the count: 262144 - 1 = 0x3FFFF, then the
  // sector size 0x200, high byte first.
  EXPECT_EQ(ToHex(cap), "00 03 FF FF 00 00 02 00");
  EXPECT_EQ(ReadCsw(rig).status, 0);

  Bytes data(8 * 512);
  // Mixing in the high byte of the index makes the 256-byte runs differ, so exchanged sectors are
  // noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
  // WRITE(10) of 8 sectors at 0x12345, sent in two transfers.
  ASSERT_EQ(rig.Out(Cbw(2, 4096, false, Hex("2A 00 00 01 23 45 00 00 08 00"))), Xfer::Ok);
  // The 4096 announced bytes come as 1024 and then 3072; the write must go on across transfers
  // until all have arrived.
  ASSERT_EQ(rig.Out(Bytes(data.begin(), data.begin() + 1024)), Xfer::Ok);
  ASSERT_EQ(rig.Out(Bytes(data.begin() + 1024, data.end())), Xfer::Ok);
  Csw w = ReadCsw(rig);
  EXPECT_EQ(w.tag, 2u);
  EXPECT_EQ(w.status, 0);
  ASSERT_EQ(rig.Out(Cbw(3, 4096, true, Hex("28 00 00 01 23 45 00 00 08 00"))), Xfer::Ok);
  Bytes back;
  ASSERT_EQ(rig.In(4096, back), Xfer::Ok);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(ReadCsw(rig).status, 0);
  // The file is read through a separate stream, so the player's writes have to be flushed first.
  rig.player->FlushImages();
  std::ifstream f(image, std::ios::binary);
  // The image is flat: sector n starts at byte n * 512.
  f.seekg(0x12345 * 512);
  Bytes onDisk(4096);
  f.read(reinterpret_cast<char*>(onDisk.data()), 4096);
  EXPECT_TRUE(onDisk == data);
}

TEST(MassStorage, ErrorsReportSense) {
  Rig rig(Disk());
  // READ(10) past the end: no data, failed status, the host's length as residue.
  ASSERT_EQ(rig.Out(Cbw(4, 512, true, Hex("28 00 00 04 00 00 00 00 01 00"))), Xfer::Ok);
  Bytes d;
  // The refused read leaves the IN pipe halted, and the status comes only after the halt is
  // cleared.
  EXPECT_EQ(rig.In(512, d), Xfer::Stall);
  ASSERT_EQ(rig.Setup(0x02, 1, 0, 0x82, 0, d), Xfer::Ok);
  Csw c = ReadCsw(rig);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.residue, 512u);
  // REQUEST SENSE explains the failure: key 5 is an illegal request, and code 0x21 a block address
  // out of range. Sector 0x40000 is the first one after the disk.
  ASSERT_EQ(rig.Out(Cbw(5, 18, true, Hex("03 00 00 00 12 00"))), Xfer::Ok);
  ASSERT_EQ(rig.In(18, d), Xfer::Ok);
  EXPECT_EQ(d[2], 0x05);
  EXPECT_EQ(d[12], 0x21);
  EXPECT_EQ(ReadCsw(rig).status, 0);
}

TEST(MassStorage, SimpleCommandsPass) {
  Rig rig(Disk());
  // Test unit ready, rezero, prevent removal and start. The third leaves removal prevented, which
  // the eject check at the end relies on.
  for (const char* cdb : {"00 00 00 00 00 00", "01 00 00 00 00 00", "1E 00 00 00 01 00", "1B 00 00 00 01 00"}) {
    ASSERT_EQ(rig.Out(Cbw(9, 0, false, Hex(cdb))), Xfer::Ok);
    Csw c = ReadCsw(rig);
    EXPECT_EQ(c.status, 0) << cdb;
  }
  ASSERT_EQ(rig.Out(Cbw(10, 192, true, Hex("1A 00 3F 00 C0 00"))), Xfer::Ok);
  Bytes mode;
  ASSERT_EQ(rig.In(192, mode), Xfer::Ok);
  EXPECT_EQ(mode.size(), 24u);  // short packet ends the data
  // The mode data length does not count its own byte, so 24 bytes report 23.
  EXPECT_EQ(mode[0], 23);
  Csw c = ReadCsw(rig);
  EXPECT_EQ(c.residue, 192u - 24u);
  // Eject is refused while removal is prevented.
  ASSERT_EQ(rig.Out(Cbw(11, 0, false, Hex("1B 00 00 00 02 00"))), Xfer::Ok);
  EXPECT_EQ(ReadCsw(rig).status, 1);
}

// READ CAPACITY has eight bytes to send but the wrapper announced none, so the two sides disagree
// about the data phase, and that is status 2.
TEST(MassStorage, PhaseErrorWhenTheHostExpectsNoData) {
  Rig rig(Disk());
  ASSERT_EQ(rig.Out(Cbw(12, 0, false, Hex("25 00 00 00 00 00 00 00 00 00"))), Xfer::Ok);
  EXPECT_EQ(ReadCsw(rig).status, 2);
}

TEST(MassStorage, InvalidCbwNeedsResetRecovery) {
  Rig rig(Disk());
  Bytes bad = Cbw(13, 0, false, Hex("00 00 00 00 00 00"));
  // Breaks the signature. The OUT transfer is still accepted; the error shows at the next IN.
  bad[0] = 0;
  ASSERT_EQ(rig.Out(bad), Xfer::Ok);
  Bytes d;
  EXPECT_EQ(rig.In(13, d), Xfer::Stall);
  ASSERT_EQ(rig.Setup(0x02, 1, 0, 0x82, 0, d), Xfer::Ok);
  EXPECT_EQ(rig.In(13, d), Xfer::Stall);  // still stalled: clearing the halt is not enough
  // Recovery is the class reset followed by clearing both endpoints, after which a normal command
  // works again.
  ASSERT_EQ(rig.Setup(0x21, 0xFF, 0, 0, 0, d), Xfer::Ok);  // bulk-only reset
  ASSERT_EQ(rig.Setup(0x02, 1, 0, 0x82, 0, d), Xfer::Ok);
  ASSERT_EQ(rig.Setup(0x02, 1, 0, 0x01, 0, d), Xfer::Ok);
  ASSERT_EQ(rig.Out(Cbw(14, 0, false, Hex("00 00 00 00 00 00"))), Xfer::Ok);
  EXPECT_EQ(ReadCsw(rig).tag, 14u);
  // The answer is the highest unit number, so 0 means a single unit.
  ASSERT_EQ(rig.Setup(0xA1, 0xFE, 0, 0, 1, d), Xfer::Ok);  // one logical unit
  EXPECT_EQ(ToHex(d), "00");
}

}  // namespace
}  // namespace avplayer::test
