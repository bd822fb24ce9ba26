/*
 * Checks the recovery image format and the download that uses it. BuildImage makes images from
 * sections, CheckRecoveryImage sorts bytes into good, incomplete or bad, and the download tests
 * send images in pieces to a player in recovery mode. After a good image the player boots on the
 * fake host's clock, leaves the bus and returns in normal mode; a refused image leaves it waiting
 * for another.
 */
#include <gtest/gtest.h>

#include "fake_host.h"

namespace avplayer::test {
namespace {

// The data must be a multiple of 3 bytes, and of 6 for space 3, because BuildImage counts and sums
// whole units.
struct Section {
  uint16_t address;
  uint8_t space;
  Bytes data;  // whole 24-bit words
};

// A finished recovery image built from its definition: sections (6-byte header and the
// data), the terminator, then the checksum word and header word in front and every word
// shifted right by one bit.
Bytes BuildImage(const std::vector<Section>& sections, uint8_t headerByte5 = 0) {
  Bytes body;
  for (const Section& s : sections) {
    // Space 3 is counted in pairs of words: 40 words are 120 bytes and give a count of 20. The
    // other spaces count single words.
    uint16_t count = static_cast<uint16_t>(s.data.size() / (s.space == 3 ? 6 : 3));
    Bytes h = {static_cast<uint8_t>(s.address), static_cast<uint8_t>(s.address >> 8), static_cast<uint8_t>(s.space << 4),
               static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), headerByte5};
    body.insert(body.end(), h.begin(), h.end());
    body.insert(body.end(), s.data.begin(), s.data.end());
  }
  // The terminator is a section header with all address and space bits set and a count of zero.
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}) body.push_back(b);
  std::vector<uint32_t> w;
  for (size_t i = 0; i < body.size(); i += 3) w.push_back(body[i] | body[i + 1] << 8 | body[i + 2] << 16);
  // The sum starts at 512 because it also covers the header word, and it wraps at 24 bits. With no
  // sections it is 512 + 0xFFFFFF = 0x1FF.
  uint32_t sum = 512;
  for (uint32_t v : w) sum = (sum + v) & 0xFFFFFF;
  std::vector<uint32_t> all = {sum, 512};
  all.insert(all.end(), w.begin(), w.end());
  // The shift runs across the whole image: the lowest bit of each word becomes the top bit of the
  // word before it. The first bit needs a word of its own, so the result is one word longer. For
  // the empty image, 0x1FF and 0x200 become 1, 0xFF and 0x800100, the last with the low bit of the
  // terminator on top.
  std::vector<uint32_t> out = {sum & 1};
  for (size_t i = 0; i < all.size(); ++i) out.push_back((all[i] >> 1) | (i + 1 < all.size() ? (all[i + 1] & 1) << 23 : 0));
  Bytes img;
  for (uint32_t v : out)
    for (int k = 0; k < 3; ++k) img.push_back(static_cast<uint8_t>(v >> (8 * k)));
  return img;
}

// Repeatable bytes that change with the seed, so two images can differ in their data alone.
Bytes Payload(size_t words, uint32_t seed) {
  Bytes d(words * 3);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>((i * 131 + seed * 7) ^ (i >> 5));
  return d;
}

TEST(RecoveryImage, GoldenImages) {
  // Empty section list; one section at 0x0010 in memory space 4; two sections with a
  // second memory space (digit 2, code 1).
  const char* good[] = {
      "01 00 00 FF 00 00 00 01 80 FF FF 7F 00 00 00",
      "00 00 00 33 1B 29 00 01 00 08 00 A0 00 00 00 2B 1A 89 FF FF 7F 00 00 00",
      "01 00 00 91 0A 39 00 01 00 08 00 A0 00 00 00 2B 1A 09 80 00 10 01 00 00 D5 5D E6 08 91 99 FF FF 7F 00 00 00"};
  for (const char* g : good) {
    auto r = CheckRecoveryImage(Hex(g), 1 << 20);
    EXPECT_EQ(r.state, ImageState::Good) << g << ": " << r.reason;
  }
  // Ties the builder to the written-out bytes, so the tests below can rely on its images.
  EXPECT_EQ(ToHex(BuildImage({{0x0010, 4, Hex("56 34 12")}})), good[1]);
  auto two = CheckRecoveryImage(Hex(good[2]), 1 << 20);
  // Fatal, because the next lines index the second section.
  ASSERT_EQ(two.sections.size(), 2u);
  EXPECT_EQ(two.sections[1].address, 0x0100);
  EXPECT_EQ(ToHex(two.sections[1].data), "AA BB CC 11 22 33");
}

TEST(RecoveryImage, PrefixesAreIncompleteAndDamageIsCaught) {
  // The last argument fills the spare header byte, which must not make the image bad.
  const Bytes img = BuildImage({{0x0000, 1, Payload(300, 1)}, {0x4000, 3, Payload(40, 2)}}, 0x30);
  ASSERT_EQ(CheckRecoveryImage(img, 1 << 20).state, ImageState::Good);
  // A cut image has to be incomplete rather than bad at every length, or a download in pieces
  // would be refused halfway.
  for (size_t n : {size_t{0}, size_t{8}, size_t{9}, img.size() / 2, img.size() - 1})
    EXPECT_EQ(CheckRecoveryImage(Bytes(img.begin(), img.begin() + n), 1 << 20).state, ImageState::Incomplete) << n;
  Bytes flipped = img;
  flipped[100] ^= 0x10;
  EXPECT_EQ(CheckRecoveryImage(flipped, 1 << 20).reason, "checksum mismatch");
  // Even one byte after the terminator makes the image bad.
  Bytes longer = img;
  longer.push_back(0);
  EXPECT_EQ(CheckRecoveryImage(longer, 1 << 20).state, ImageState::Bad);
  Bytes header = img;
  header[6] ^= 0x01;  // the shifted header word
  EXPECT_EQ(CheckRecoveryImage(header, 1 << 20).state, ImageState::Bad);
  // The second argument is a size limit; here it is three bytes too small for an otherwise good
  // image.
  EXPECT_EQ(CheckRecoveryImage(img, img.size() - 3).state, ImageState::Bad);
}

class RecoveryDownload : public ::testing::TestWithParam<size_t> {};

TEST_P(RecoveryDownload, GoodImageBootsTheNormalFirmware) {
  PlayerSettings s;
  s.mode = PlayerMode::Recovery;
  s.recoveryBootNs = 5'000'000;
  s.recoveryOffBusNs = 2'000'000'000;
  Rig rig(s);
  const Bytes img = BuildImage({{0x0000, 1, Payload(6000, 3)}, {0x2000, 2, Payload(1234, 4)}});
  const size_t piece = GetParam();
  // The image is 21729 bytes, so it takes six pieces of 4096 or two of 16896, the last one short.
  // The verdict is due as soon as that last piece is in.
  for (size_t off = 0; off < img.size(); off += piece) {
    Bytes p(img.begin() + off, img.begin() + std::min(img.size(), off + piece));
    ASSERT_EQ(rig.Out(p), Xfer::Ok);
  }
  EXPECT_EQ(rig.player->LastRecoveryVerdict(), "good");
  EXPECT_EQ(rig.player->LastRecoveryImage(), img);
  // Still on the bus as the recovery ROM until it boots, then gone, then back.
  EXPECT_EQ(rig.host.detaches, 0);
  // The first step reaches the boot time exactly. The next stops one nanosecond before the off-bus
  // time ends, which pins the moment of return.
  rig.host.Advance(5'000'000);
  EXPECT_EQ(rig.host.detaches, 1);
  rig.host.Advance(1'999'999'999);
  EXPECT_EQ(rig.host.attaches, 0);
  rig.host.Advance(1);
  EXPECT_EQ(rig.host.attaches, 1);
  EXPECT_EQ(rig.player->Mode(), PlayerMode::Normal);
  Bytes d;
  ASSERT_EQ(rig.Setup(0x80, 6, 0x0200, 0, 32, d), Xfer::Ok);
  EXPECT_EQ(d[15], 1);  // interface subclass of the normal firmware
  // The device that comes back is not configured yet, so the bulk pipes need this request first.
  ASSERT_EQ(rig.Setup(0x00, 9, 1, 0, 0, d), Xfer::Ok);
  EXPECT_EQ(rig.Exchange(Hex("03 00 00"), 64)[0], 3);
}

INSTANTIATE_TEST_SUITE_P(Pieces, RecoveryDownload, ::testing::Values(size_t{4096}, size_t{16896}));

TEST(RecoveryDownloadRefused, CorruptedImageStaysInRecovery) {
  PlayerSettings s;
  s.mode = PlayerMode::Recovery;
  Rig rig(s);
  const Bytes img = BuildImage({{0x0000, 1, Payload(3000, 5)}});
  Bytes bad = img;
  // Falls in the second piece, so the damage is inside the data and the image still arrives at
  // full length.
  bad[5000] ^= 0x04;
  for (size_t off = 0; off < bad.size(); off += 4096)
    ASSERT_EQ(rig.Out(Bytes(bad.begin() + off, bad.begin() + std::min(bad.size(), off + 4096))), Xfer::Ok);
  EXPECT_EQ(rig.player->LastRecoveryVerdict(), "checksum mismatch");
  // Ten seconds of fake time would show a boot that was wrongly scheduled.
  rig.host.Advance(10'000'000'000);
  EXPECT_EQ(rig.host.detaches, 0);
  EXPECT_EQ(rig.player->Mode(), PlayerMode::Recovery);
  // The ROM waits for a fresh image, and takes a good one.
  for (size_t off = 0; off < img.size(); off += 4096)
    ASSERT_EQ(rig.Out(Bytes(img.begin() + off, img.begin() + std::min(img.size(), off + 4096))), Xfer::Ok);
  EXPECT_EQ(rig.player->LastRecoveryVerdict(), "good");
  // The refused image counts as an attempt too.
  EXPECT_EQ(rig.player->RecoveryAttempts(), 2u);
  // Nothing to read from the ROM.
  Bytes none;
  EXPECT_EQ(rig.In(64, none), Xfer::Nak);
}

TEST(RecoveryDownloadRefused, UnplugBeforeBootLosesTheImage) {
  PlayerSettings s;
  s.mode = PlayerMode::Recovery;
  Rig rig(s);
  ASSERT_EQ(rig.Out(BuildImage({{0x0000, 1, Payload(10, 1)}})), Xfer::Ok);
  // Unplugging after a good image but before the boot must cancel the boot, even though the player
  // is attached again at once.
  rig.player->Detached();
  rig.player->Attached(&rig.host);
  rig.host.Advance(10'000'000'000);
  EXPECT_EQ(rig.host.detaches, 0);
  EXPECT_EQ(rig.player->Mode(), PlayerMode::Recovery);
}

TEST(RecoveryDownloadRefused, OnlyTheRequiredImageBoots) {
  PlayerSettings s;
  s.mode = PlayerMode::Recovery;
  // Both images are well formed and differ only in their data, so the refusal comes from the
  // comparison and not from the checksum.
  s.requiredRecoveryImage = BuildImage({{0x0000, 1, Payload(10, 1)}});
  Rig rig(s);
  ASSERT_EQ(rig.Out(BuildImage({{0x0000, 1, Payload(10, 2)}})), Xfer::Ok);
  EXPECT_EQ(rig.player->LastRecoveryVerdict(), "not the expected image");
  ASSERT_EQ(rig.Out(s.requiredRecoveryImage), Xfer::Ok);
  EXPECT_EQ(rig.player->LastRecoveryVerdict(), "good");
}

}  // namespace
}  // namespace avplayer::test
