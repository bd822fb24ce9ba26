/*
 * Tests the player's card commands through a Rig: packet layout, writes and reads split over
 * transfers, erase, and refusal of bad blocks. BlockCmd builds the packets and WithCard the
 * settings. Data is written with one command and read back with another, and one test also
 * compares the image file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fake_host.h"

namespace avplayer::test {
namespace {

Bytes BlockCmd(uint8_t sub, uint32_t block, uint16_t count) {
  const uint8_t dir = (sub == 0x06 || sub == 0x07) ? 0x80 : 0x40;
  // The packet carries a byte address, low byte first: block 3 becomes 1536 = 0x600, sent as 00 06
  // 00 00.
  const uint32_t a = block * 512;
  Bytes b = {sub, 0x02, dir, 0x00, 0x00, 0x00, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
             static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24), 0x00, 0x00};
  // These two commands carry a block count in three more bytes; for the others `count` is ignored.
  if (sub == 0x07 || sub == 0x09) {
    b.push_back(static_cast<uint8_t>(count));
    b.push_back(static_cast<uint8_t>(count >> 8));
    b.push_back(0);
  }
  return b;
}

PlayerSettings WithCard(const std::string& image = {}) {
  PlayerSettings s;
  s.card.present = true;
  // The tests below depend on this size: block 4095 is the last valid one and the image file must
  // be 4096 * 512 bytes.
  s.card.sectors = 4096;
  s.card.imagePath = image;
  s.card.freshImage = true;
  return s;
}

TEST(Card, GoldenBlockPackets) {
  EXPECT_EQ(ToHex(BlockCmd(0x06, 3, 1)), "06 02 80 00 00 00 00 06 00 00 00 00");
  EXPECT_EQ(ToHex(BlockCmd(0x09, 96, 40)), "09 02 40 00 00 00 00 C0 00 00 00 00 28 00 00");
}

TEST(Card, MultipleBlocksInSeveralTransfersRoundTrip) {
  const std::string image = TempPath("card.img");
  Rig rig(WithCard(image));
  Bytes data(40 * 512);
  // i * 7 alone repeats every 256 bytes, so the block number is added to make swapped or repeated
  // blocks show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  // 40 blocks go as one transfer of 16896 bytes and one of 3584.
  ASSERT_EQ(rig.Out(BlockCmd(0x09, 100, 40)), Xfer::Ok);
  ASSERT_EQ(rig.Out(Bytes(data.begin(), data.begin() + 16896)), Xfer::Ok);
  Bytes early;
  EXPECT_EQ(rig.In(64, early), Xfer::Nak);  // the data phase is not over
  ASSERT_EQ(rig.Out(Bytes(data.begin() + 16896, data.end())), Xfer::Ok);
  ASSERT_EQ(rig.Out(BlockCmd(0x07, 100, 40)), Xfer::Ok);
  Bytes a, b;
  ASSERT_EQ(rig.In(16896, a), Xfer::Ok);
  ASSERT_EQ(rig.In(3584, b), Xfer::Ok);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_TRUE(a == data);
  // Block 139 is the last of the 40 starting at 100, read here with the single-block command.
  EXPECT_EQ(rig.Exchange(BlockCmd(0x06, 139, 1), 512), Bytes(data.end() - 512, data.end()));
  // The image holds raw blocks.
  rig.player->FlushImages();
  std::ifstream f(image, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(all.size(), 4096u * 512);
  EXPECT_TRUE(Bytes(all.begin() + 100 * 512, all.begin() + 140 * 512) == data);
}

TEST(Card, EraseClearsTheRange) {
  Rig rig(WithCard());
  ASSERT_EQ(rig.Out(BlockCmd(0x08, 10, 1)), Xfer::Ok);
  // Filled with a nonzero value first, so the zeros read later must come from the erase.
  ASSERT_EQ(rig.Out(Bytes(512, 0x77)), Xfer::Ok);
  // Both address fields hold 0x1400 = 10 * 512, so the range starts and ends at block 10.
  EXPECT_EQ(rig.Exchange(Hex("0A 02 40 00 00 00 00 14 00 00 00 00 00 14 00 00 00 00"), 64)[0], 0);
  EXPECT_EQ(rig.Exchange(BlockCmd(0x06, 10, 1), 512), Bytes(512, 0x00));
}

TEST(Card, BlocksOutsideTheCardOrWithoutACardAreRefused) {
  Rig rig(WithCard());
  EXPECT_EQ(rig.Out(BlockCmd(0x06, 4096, 1)), Xfer::Stall);
  PlayerSettings none;
  Rig empty(none);
  EXPECT_EQ(empty.Out(BlockCmd(0x06, 0, 1)), Xfer::Stall);
}

}  // namespace
}  // namespace avplayer::test
