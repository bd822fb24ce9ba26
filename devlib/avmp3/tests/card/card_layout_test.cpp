// The card format's file-system layout, checked on the blocks it writes to an in-memory card.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "AvMp3.h"
#include "fake_card_link.h"

namespace {

using cardtest::Card;

ULONG Le16(const BYTE* p) { return p[0] | p[1] << 8; }
ULONG Le32(const BYTE* p) { return Le16(p) | Le16(p + 2) << 16; }

class CardLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { cardtest::ResetCard(); }
  const BYTE* Block(ULONG n) {
    auto it = Card().blocks.find(n);
    return it == Card().blocks.end() ? nullptr : it->second.data();
  }
};

struct LayoutCase {
  const char* name;
  ULONG sectors;
  bool fat16;
  ULONG fatSectors;
  ULONG clusters;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class CardLayoutTable : public CardLayoutTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CardLayoutTable, WritesOneFatVolumeOverTheWholeCard) {
  const LayoutCase& c = GetParam();
  double percent = 0;
  Card().percent = &percent;
  ASSERT_EQ(AvMp3MMCFormat(0, c.sectors, &percent), 1);
  EXPECT_EQ(percent, 100.0);
  EXPECT_FALSE(Card().percentWentDown);
  EXPECT_LE(Card().highestPercent, 100.0);

  const ULONG partition = c.sectors - 1;
  const BYTE* mbr = Block(0);
  ASSERT_NE(mbr, nullptr);
  EXPECT_EQ(mbr[0x1BE], 0x80);
  EXPECT_EQ(mbr[0x1C2], c.fat16 ? 0x06 : 0x01);
  EXPECT_EQ(Le32(mbr + 0x1C6), 1u);
  EXPECT_EQ(Le32(mbr + 0x1CA), partition);
  EXPECT_EQ(Le16(mbr + 0x1FE), 0xAA55u);

  const BYTE* boot = Block(1);
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(Le16(boot + 0x0B), 512u);
  EXPECT_EQ(boot[0x0D], 32);
  EXPECT_EQ(Le16(boot + 0x0E), 1u);
  EXPECT_EQ(boot[0x10], 2);
  EXPECT_EQ(Le16(boot + 0x11), 256u);
  EXPECT_EQ(Le16(boot + 0x13), partition < 0x10000 ? partition : 0u);
  EXPECT_EQ(Le32(boot + 0x20), partition < 0x10000 ? 0u : partition);
  EXPECT_EQ(boot[0x15], 0xF8);
  EXPECT_EQ(Le16(boot + 0x16), c.fatSectors);
  EXPECT_EQ(Le32(boot + 0x1C), 1u);
  EXPECT_EQ(boot[0x26], 0x29);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot + 0x36), 8), c.fat16 ? "FAT16   " : "FAT12   ");

  // What a FAT reader derives from the boot sector: the cluster count decides the FAT type,
  // and each FAT must hold an entry for every cluster plus the two reserved ones.
  const ULONG dataStart = 1 + 2 * c.fatSectors + 16;
  const ULONG clusters = (partition - dataStart) / 32;
  EXPECT_EQ(clusters, c.clusters);
  EXPECT_EQ(clusters >= 4085, c.fat16);
  EXPECT_GE(c.fatSectors * 512 * 8 / (c.fat16 ? 16 : 12), clusters + 2);

  // Both FATs start with the reserved entries; the rest of the FATs and the root are zero.
  static const BYTE kFat12Head[512] = {0xF8, 0xFF, 0xFF};
  static const BYTE kFat16Head[512] = {0xF8, 0xFF, 0xFF, 0xFF};
  static const BYTE kZero[512] = {};
  const ULONG end = 2 + 2 * c.fatSectors + 16;
  std::set<ULONG> expected;
  for (ULONG n = 2; n < end; ++n) {
    const BYTE* b = Block(n);
    ASSERT_NE(b, nullptr) << n;
    const bool head = n == 2 || n == 2 + c.fatSectors;
    EXPECT_EQ(std::memcmp(b, head ? (c.fat16 ? kFat16Head : kFat12Head) : kZero, 512), 0) << n;
  }
  // Nothing beyond the root, and only the two FAT heads twice.
  EXPECT_EQ(Card().blocks.size(), end);
  EXPECT_EQ(Card().writtenBlocks.size(), end + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CardLayoutTable,
    ::testing::Values(LayoutCase{"8MB", 16384, false, 2, 511}, LayoutCase{"16MB", 32768, false, 4, 1023},
                      LayoutCase{"32MB", 65536, false, 7, 2047}, LayoutCase{"64MB", 131072, true, 17, 4094},
                      LayoutCase{"128MB", 262144, true, 33, 8189}, LayoutCase{"256MB", 524288, true, 65, 16379},
                      // Just below the FAT16 threshold the FAT12 FAT grows so that the volume
                      // keeps at most 4084 clusters.
                      LayoutCase{"LastFat12", 130762, false, 13, 4084},
                      LayoutCase{"FirstFat16", 130770, true, 16, 4085},
                      LayoutCase{"Smallest", 52, false, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardLayoutTest, RefusesCardsWithoutAFat12OrFat16Volume) {
  // Below one data cluster, and above the FAT16 cluster limit with 32-sector clusters.
  for (ULONG sectors : {0u, 1u, 51u, 2097332u, 0xFFFFFFFFu}) {
    cardtest::ResetCard();
    double percent = 3;
    EXPECT_EQ(AvMp3MMCFormat(0, sectors, &percent), 0) << sectors;
    EXPECT_EQ(percent, 100.0);
    EXPECT_TRUE(Card().commands.empty()) << sectors;
  }
  // The largest card it formats.
  EXPECT_EQ(AvMp3MMCFormat(0, 2097331, nullptr), 1);
}

TEST_F(CardLayoutTest, AFailedWriteEndsTheFormatAtOnce) {
  Card().failTransfer = 9;  // the data phase of the fifth block write
  double percent = 0;
  EXPECT_EQ(AvMp3MMCFormat(0, 65536, &percent), 0);
  EXPECT_EQ(percent, 100.0);
  EXPECT_EQ(Card().transfers, 10);
  EXPECT_EQ(Card().writtenBlocks, (std::vector<ULONG>{0, 1, 2, 3}));
}

TEST_F(CardLayoutTest, EraseProgressRisesByHundredthsOfTheUnitsAndStopsAtFull) {
  struct Case {
    ULONG sectors;
    double highestBeforeEnd;  // seen before the last erase
  };
  // 1000 units: one percent every 10 units, 99 before the last. 150 units: one percent per
  // unit, held at 100.
  for (Case c : {Case{32000, 99.0}, Case{4800, 100.0}}) {
    cardtest::ResetCard();
    double percent = 0;
    Card().percent = &percent;
    EXPECT_EQ(AvMp3MMCEraseAllBlocks(0, c.sectors, &percent), 1);
    EXPECT_EQ(Card().highestPercent, c.highestBeforeEnd) << c.sectors;
    EXPECT_FALSE(Card().percentWentDown);
    EXPECT_EQ(percent, 100.0);
  }
}

TEST_F(CardLayoutTest, TheFileSystemAreaOfA4GbCardIsTheLargest) {
  // 8388608 sectors x 512 is 2^32 bytes: 4096 MB, whose file system takes 128 sectors.
  EXPECT_EQ(AvMp3MMCEraseFileSystemSectors(0, 0x800000, nullptr), 1);
  std::vector<std::pair<ULONG, ULONG>> erases;
  for (const auto& c : Card().commands)
    if (c.size() == 18 && c[0] == 0x0A) erases.push_back({Le32(&c[6]) / 512, Le32(&c[12]) / 512});
  EXPECT_EQ(erases, (std::vector<std::pair<ULONG, ULONG>>{{0, 31}, {32, 63}, {64, 95}, {96, 127}}));
  EXPECT_TRUE(Card().writtenBlocks.empty());
}

}  // namespace
