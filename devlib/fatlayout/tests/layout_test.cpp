// The logical format's sectors against bytes written out by hand, the volume size with its
// reserve, the refused reserves, and the block choice.
#include <fatlayout/fatlayout.h>

#include <gtest/gtest.h>
#include <media/media_state.h>

#include <array>
#include <ostream>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Sector = std::array<BYTE, 512>;

// Decodes hex text into bytes. The width limit in %2x keeps byte pairs apart even where two
// adjacent string literals join without a space ("03" "00" becomes "0300" and still gives 03, 00).
// %n is not counted in sscanf's result, so 1 means one byte was read; the end of the text or a
// non-hex character ends the loop.
std::vector<BYTE> Hex(const char* text) {
  std::vector<BYTE> out;
  unsigned v;
  int n;
  while (std::sscanf(text, " %2x%n", &v, &n) == 1) {
    out.push_back((BYTE)v);
    // n includes any leading space that was skipped, so the next scan starts right after the two
    // digits.
    text += n;
  }
  return out;
}

// Every byte of s is zero except the spans given.
void ExpectSector(const Sector& s, std::vector<std::pair<ULONG, std::vector<BYTE>>> spans, const char* what) {
  // Starts as all zeros, so bytes outside the spans are checked too, not only the listed ones.
  Sector want{};
  for (auto& [at, bytes] : spans)
    for (size_t i = 0; i < bytes.size(); ++i) want[at + i] = bytes[i];
  // ASSERT leaves only this helper: the first wrong byte of a sector is reported, and the calling
  // test goes on with its next sector.
  for (ULONG i = 0; i < 512; ++i) ASSERT_EQ(s[i], want[i]) << what << " byte 0x" << std::hex << i;
}

// Plans with the reserve taken from the setting (internal TRUE), so the system block count of 0
// plays no part. A refusal is recorded as a failure but still returns the zeroed plan, whose null
// Row makes BuildLogicalSector return FALSE instead of reading through it.
LogicalFormatPlan Plan(FlashSizeIndex row, ULONG reserved) {
  LogicalFormatPlan plan{};
  EXPECT_EQ(PlanLogicalFormat(row, TRUE, reserved, 0, &plan), FAT_LAYOUT_OK) << "row " << row;
  return plan;
}

TEST(CisPage, TemplateTwiceZerosElsewhere) {
  const auto cis = Hex(
      "01 03 D9 01 FF 18 02 DF 01 20 04 00 00 00 00 21 02 04 01 22 02 01 01 22 03 02 04 07 1A 05 01 03"
      "00 02 0F 1B 08 C0 C0 A1 01 55 08 00 20 1B 0A C1 41 99 01 55 64 F0 FF FF 20 1B 0C 82 41 18 EA 61"
      "F0 01 07 F6 03 01 EE 1B 0C 83 41 18 EA 61 70 01 07 76 03 01 EE 15 14 05 00 20 20 20 20 20 20 20"
      "00 20 20 20 20 00 30 2E 30 00 FF 14 00 FF 00 00");
  ASSERT_EQ(cis.size(), 112u);
  Sector page;
  // A nonzero fill shows up any byte that BuildCisPage leaves unwritten; the zeros after each copy
  // must come from the function itself.
  page.fill(0xAA);
  BuildCisPage(page.data());
  ExpectSector(page, {{0, cis}, {256, cis}}, "CIS page");
}

// Sectors 0, H, both FAT starts and every other sector up to L, per row; numbers from the
// layout table worked out by hand.
struct Golden {
  FlashSizeIndex row;
  ULONG reserved;       // blocks
  const char* mbr;      // partition entry, 16 bytes at 0x1BE
  const char* boot;     // boot sector bytes 0x00 to 0x23
  bool fat16;
  // The first five are sector numbers of the whole disk, while volume counts sectors from H
  // onwards. last may fall short of data: in row 11 the writes end at 127 and the data area starts
  // at 128.
  ULONG fat1, fat2, root, data, last, volume, clusters;
};

// Row 3 with 64 reserved blocks, traced: H is 0x19 = 25 and F is 3, so the FATs start at 26 and
// 29, the root directory at 32 and the data at 32 + 16 = 48. V is 0x3A67 = 14951, of which 1 + 6 +
// 16 = 23 sectors precede the data, leaving (14951 - 23) / 16 = 933 clusters. From row 6 on, the
// size moves from offset 0x13 to the 32-bit field at 0x20 and the 16-bit field stays zero.
const Golden kGolden[] = {
    {3, 64, "80 01 0A 00 01 03 10 F9 19 00 00 00 67 3A 00 00",
     "E9 00 00 20 20 20 20 20 20 20 20 00 02 10 01 00 02 00 01 67 3A F8 03 00 10 00 04 00 19 00 00 00"
     "00 00 00 00",
     false, 26, 29, 32, 48, 63, 14951, 933},
    {4, 0, "80 02 0A 00 01 03 50 F3 29 00 00 00 D7 7C 00 00",
     "E9 00 00 20 20 20 20 20 20 20 20 00 02 20 01 00 02 00 01 D7 7C F8 03 00 10 00 04 00 29 00 00 00"
     "00 00 00 00",
     false, 42, 45, 48, 64, 95, 31959, 998},
    {7, 0, "80 01 18 00 01 07 60 F3 37 00 00 00 C9 F3 01 00",
     "E9 00 00 20 20 20 20 20 20 20 20 00 02 20 01 00 02 00 01 00 00 F8 0C 00 20 00 08 00 37 00 00 00"
     "C9 F3 01 00",
     false, 56, 68, 80, 96, 127, 127945, 3997},
    {8, 0, "80 01 08 00 06 07 A0 70 27 00 00 00 D9 70 02 00",
     "E9 00 00 20 20 20 20 20 20 20 20 00 02 20 01 00 02 00 01 00 00 F8 14 00 20 00 08 00 27 00 00 00"
     "D9 70 02 00",
     true, 40, 60, 80, 96, 127, 159961, 4997},
    {11, 0, "80 01 10 00 06 0F 60 F3 2F 00 00 00 D1 E7 03 00",
     "E9 00 00 20 20 20 20 20 20 20 20 00 02 20 01 00 02 00 01 00 00 F8 20 00 20 00 10 00 2F 00 00 00"
     "D1 E7 03 00",
     true, 48, 80, 112, 128, 127, 255953, 7996},
    {23, 0, "80 01 12 00 06 1F A0 70 31 00 00 00 CF C3 09 00",
     "E9 00 00 20 20 20 20 20 20 20 20 00 02 20 01 00 02 00 01 00 00 F8 4F 00 20 00 20 00 31 00 00 00"
     "CF C3 09 00",
     true, 50, 129, 208, 224, 256, 639951, 19993},
    {35, 64, "80 01 16 00 06 1F E0 E7 35 00 00 00 CB 97 0F 00",
     "E9 00 00 20 20 20 20 20 20 20 20 00 02 20 01 00 02 00 01 00 00 F8 7D 00 20 00 20 00 35 00 00 00"
     "CB 97 0F 00",
     true, 54, 179, 304, 320, 352, 1021899, 31926},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Golden;
// without it a failing case would be printed as raw bytes.
void PrintTo(const Golden& g, std::ostream* os) { *os << "row " << g.row << ", reserve " << g.reserved; }

class GoldenSectors : public ::testing::TestWithParam<Golden> {};

// Checks the plan's numbers first, then builds each sector from 0 to L and compares all 512 bytes,
// so a stray write into a sector that should be blank also fails.
TEST_P(GoldenSectors, EverySectorOfTheFormat) {
  const Golden& g = GetParam();
  const LogicalFormatPlan plan = Plan(g.row, g.reserved);
  EXPECT_EQ(plan.FirstFatSector, g.fat1);
  EXPECT_EQ(plan.SecondFatSector, g.fat2);
  EXPECT_EQ(plan.RootDirSector, g.root);
  EXPECT_EQ(plan.DataSector, g.data);
  EXPECT_EQ(plan.LastSectorWritten, g.last);
  EXPECT_EQ(plan.VolumeSectors, g.volume);
  EXPECT_EQ(plan.Clusters, g.clusters);

  // The two reserved entries take 2 x 12 bits = 3 bytes in FAT12 and 2 x 16 bits = 4 bytes in
  // FAT16.
  const std::vector<BYTE> fatStart = g.fat16 ? Hex("F8 FF FF FF") : Hex("F8 FF FF");
  const std::vector<BYTE> fsType = Hex(g.fat16 ? "46 41 54 31 36 20 20 20" : "46 41 54 31 32 20 20 20");
  // Takes only the low byte of the 32-bit start sector in the partition entry, which is enough
  // while H stays below 256; the largest in the table above is 0x37 = 55.
  const ULONG hidden = Hex(g.mbr)[8];
  for (ULONG s = 0; s <= g.last; ++s) {
    Sector sector;
    sector.fill(0xAA);
    ASSERT_TRUE(BuildLogicalSector(plan, s, sector.data()));
    const std::string what = "sector " + std::to_string(s);
    if (s == 0) {
      ExpectSector(sector, {{0x1BE, Hex(g.mbr)}, {0x1FE, Hex("55 AA")}}, what.c_str());
    } else if (s == hidden) {
      // The boot bytes end at 0x23 and the type text starts at 0x36, so the comparison also
      // requires 0x24 to 0x35 to be zero.
      ExpectSector(sector, {{0, Hex(g.boot)}, {0x36, fsType}, {0x1FE, Hex("55 AA")}}, what.c_str());
    } else if (s == g.fat1 || s == g.fat2) {
      ExpectSector(sector, {{0, fatStart}}, what.c_str());
    } else {
      ExpectSector(sector, {}, what.c_str());
    }
  }
  Sector beyond;
  beyond.fill(0xAA);
  // L is the last sector that may be built; for L + 1 the call must refuse before it clears the
  // buffer, so the fill survives.
  EXPECT_FALSE(BuildLogicalSector(plan, g.last + 1, beyond.data()));
  EXPECT_EQ(beyond[0], 0xAA);
}

INSTANTIATE_TEST_SUITE_P(Rows, GoldenSectors, ::testing::ValuesIn(kGolden),
                         [](const auto& info) {
                           // Test names must be unique within the suite and hold only letters,
                           // digits and underscores, so a new entry needs its own pair of row and
                           // reserve.
                           return "Row" + std::to_string(info.param.row) + "Reserve" +
                                  std::to_string(info.param.reserved);
                         });

// Over every row of the flash and a spread of reserves: the data area starts on a block, the
// FAT type agrees with the cluster count, and the FAT describes every cluster.
TEST(VolumeSize, EveryRowHoldsAValidVolume) {
  for (FlashSizeIndex row = 3; row <= 35; ++row) {
    const NandGeometry& geo = *GetNandGeometry(row);
    for (ULONG reserved : {0u, 1u, 64u, 500u, 900u}) {
      SCOPED_TRACE("row " + std::to_string(row) + " reserve " + std::to_string(reserved));
      const LogicalFormatPlan plan = Plan(row, reserved);
      const LogicalFormatRow& r = LogicalFormatTable[row];
      // Equality with K minus the reserve also shows that none of these volumes was cut down to
      // its FAT's capacity. The largest reserve, 900, stays below the 913 blocks at which row 8 is
      // refused.
      EXPECT_EQ(plan.VolumeSectors, r.PartitionSectors - reserved * geo.PagesPerBlock);
      EXPECT_EQ(plan.DataSector % geo.PagesPerBlock, 0u);
      EXPECT_EQ(plan.DataSector, r.HiddenSectors + 1u + 2u * r.SectorsPerFat + 16u);
      // DataSector - HiddenSectors is the part of the volume before its data: boot sector, both
      // FATs and root directory.
      EXPECT_EQ(plan.Clusters, (plan.VolumeSectors - (plan.DataSector - r.HiddenSectors)) / r.SectorsPerCluster);
      EXPECT_EQ(plan.Fat16, plan.Clusters >= 4085);
      // A 512-byte FAT sector holds 256 entries of 2 bytes, or 1024 / 3 entries of 12 bits.
      // Multiplying by F before dividing keeps entries that straddle two sectors: 3 sectors hold
      // 1024.
      const ULONG entries = plan.Fat16 ? r.SectorsPerFat * 256u : r.SectorsPerFat * 1024u / 3;
      // Entries 0 and 1 describe no cluster, hence the 2 added.
      EXPECT_LE(plan.Clusters + 2, entries);
      // The disk holds the partition: H + V within the logical blocks left by the reserve.
      EXPECT_LE(r.HiddenSectors + plan.VolumeSectors, (geo.LogicalBlocks - reserved) * geo.PagesPerBlock);
    }
  }
}

TEST(VolumeSize, SmallCardRowsTakeTheTableSize) {
  for (FlashSizeIndex row = 0; row < 3; ++row) {
    LogicalFormatPlan plan{};
    // A reserve of 64 blocks is passed on purpose: rows 0 to 2 must ignore it.
    ASSERT_EQ(PlanLogicalFormat(row, TRUE, 64, 0, &plan), FAT_LAYOUT_OK);
    EXPECT_EQ(plan.VolumeSectors, LogicalFormatTable[row].PartitionSectors);
    EXPECT_FALSE(plan.Fat16);
  }
}

struct Refusal {
  FlashSizeIndex row;
  BOOL internal;
  // Used by the plan when internal is nonzero; system is used when it is 0.
  ULONG reserved;
  ULONG system;
  FAT_LAYOUT_STATUS status;
  ULONG volume;  // when accepted
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << "row " << c.row << (c.internal ? ", reserve " : ", system blocks ") << (c.internal ? c.reserved : c.system);
}

class Reserve : public ::testing::TestWithParam<Refusal> {};

TEST_P(Reserve, VolumeOrRefusal) {
  const Refusal& c = GetParam();
  LogicalFormatPlan plan{};
  // A marker that must survive a refusal, since the plan is filled in only after every check has
  // passed.
  plan.VolumeSectors = 0xDEAD;
  EXPECT_EQ(PlanLogicalFormat(c.row, c.internal, c.reserved, c.system, &plan), c.status);
  EXPECT_EQ(plan.VolumeSectors, c.status == FAT_LAYOUT_OK ? c.volume : 0xDEADu);
}

// Row 3 has K = 15975 and 16 pages per block: 996 reserved blocks leave 15975 - 15936 = 39
// sectors, exactly the 23 before the data plus one cluster of 16, and also exactly sectors 25 to
// 63. Row 8 with 912 blocks of 32 leaves 159961 - 29184 = 130777, and (130777 - 57) / 32 = 4085
// clusters, the FAT16 minimum.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reserve,
    ::testing::Values(
        // Row 3: 39 sectors hold the writes up to L = 63 and one cluster; 23 do not.
        Refusal{3, TRUE, 996, 0, FAT_LAYOUT_OK, 39},
        Refusal{3, TRUE, 997, 0, FAT_LAYOUT_VOLUME_TOO_SMALL, 0},
        // A reserve beyond the volume: no wrapped size.
        Refusal{3, TRUE, 1000, 0, FAT_LAYOUT_VOLUME_TOO_SMALL, 0},
        Refusal{11, TRUE, 0xFFFFFFFF, 0, FAT_LAYOUT_VOLUME_TOO_SMALL, 0},
        // 2^27 blocks of 32 pages is 2^32 sectors: 0 in 32-bit arithmetic.
        Refusal{11, TRUE, 0x08000000, 0, FAT_LAYOUT_VOLUME_TOO_SMALL, 0},
        // Row 8 keeps 4085 clusters with 912 reserved blocks, 4084 (a FAT12 count) with 913.
        Refusal{8, TRUE, 912, 0, FAT_LAYOUT_OK, 130777},
        Refusal{8, TRUE, 913, 0, FAT_LAYOUT_WRONG_FAT_TYPE, 0},
        Refusal{35, TRUE, 31000, 0, FAT_LAYOUT_WRONG_FAT_TYPE, 0},
        // The reserve found on the media: rows whose disk is larger than H + K.
        Refusal{11, FALSE, 0, 64, FAT_LAYOUT_OK, 253905},
        Refusal{7, FALSE, 0, 0, FAT_LAYOUT_OK, 127945},
        // Rows 24 and 34 with nothing reserved outgrow their FATs: cut to 20990 and 30974
        // clusters.
        Refusal{24, FALSE, 0, 0, FAT_LAYOUT_OK, 181 + 20990 * 32},
        Refusal{24, FALSE, 0, 3, FAT_LAYOUT_OK, 21000 * 32 - 3 * 32 - 43},
        Refusal{34, FALSE, 0, 0, FAT_LAYOUT_OK, 259 + 30974 * 32},
        // More system blocks than logical blocks.
        Refusal{4, FALSE, 0, 1001, FAT_LAYOUT_VOLUME_TOO_SMALL, 0},
        Refusal{36, TRUE, 0, 0, FAT_LAYOUT_NO_ROW, 0}),
    [](const auto& info) {
      const Refusal& c = info.param;
      return "Row" + std::to_string(c.row) + (c.internal ? "Reserve" : "SystemBlocks") +
             std::to_string(c.internal ? c.reserved : c.system);
    });

// Row 24 has 21000 x 32 - 43 = 671957 sectors when nothing is reserved, room for 20993 clusters,
// but its 82 FAT sectors describe only 20990. The volume shrinks to 181 + 20990 x 32 = 671861, and
// the boot sector must carry that reduced size.
TEST(VolumeSize, CappedVolumeFitsItsFat) {
  LogicalFormatPlan plan{};
  ASSERT_EQ(PlanLogicalFormat(24, FALSE, 0, 0, &plan), FAT_LAYOUT_OK);
  EXPECT_EQ(plan.Clusters, 82u * 256 - 2);
  Sector boot;
  ASSERT_TRUE(BuildLogicalSector(plan, plan.HiddenSectors, boot.data()));
  // Reassembles the little-endian 32-bit total. The top byte is widened to ULONG before its shift
  // so that it cannot run into the sign bit of an int.
  EXPECT_EQ(boot[0x20] | boot[0x21] << 8 | boot[0x22] << 16 | (ULONG)boot[0x23] << 24, plan.VolumeSectors);
}

TEST(ReservedBlocks, FromKiloBytes) {
  EXPECT_EQ(ReservedBlocksFromKiloBytes(512, 512, 16), 64u);
  EXPECT_EQ(ReservedBlocksFromKiloBytes(1024, 512, 32), 64u);
  // 102400 bytes in blocks of 16384 is 6.25, rounded up to 7.
  EXPECT_EQ(ReservedBlocksFromKiloBytes(100, 512, 32), 7u);
  EXPECT_EQ(ReservedBlocksFromKiloBytes(0, 512, 32), 0u);
  // A block size of zero, from either factor, gives 0 instead of a division by zero.
  EXPECT_EQ(ReservedBlocksFromKiloBytes(512, 512, 0), 0u);
  EXPECT_EQ(ReservedBlocksFromKiloBytes(512, 0, 32), 0u);
  // 4 GB of kilobytes would be 0 if multiplied out in 32 bits.
  EXPECT_EQ(ReservedBlocksFromKiloBytes(0x00400000, 512, 32), 0x00040000u);
  // (2^32 - 1) x 1024 / 8192 is just under 2^29 and rounds up to it; the next case, with blocks of
  // one byte, exceeds 32 bits and saturates.
  EXPECT_EQ(ReservedBlocksFromKiloBytes(0xFFFFFFFF, 512, 16), 0x20000000u);
  EXPECT_EQ(ReservedBlocksFromKiloBytes(0xFFFFFFFF, 1, 1), 0xFFFFFFFFu);
}

TEST(BlockChoice, FirstUsableBlockOfTheFirstZone) {
  std::vector<BYTE> map(2048, BLOCK_FREE);
  map[0] = map[1] = BLOCK_BAD;
  EXPECT_EQ(ChooseCisBlock(map.data(), map.size(), 4), 2u);
  // A block already marked as CIS is picked again, so formatting once more keeps the same place.
  map[2] = BLOCK_CIS;
  EXPECT_EQ(ChooseCisBlock(map.data(), map.size(), 4), 2u);
  map[3] = map[4] = map[5] = BLOCK_SYSTEM;
  // Only free blocks count here, so the CIS block at 2 is passed over along with the system blocks
  // 3 to 5.
  EXPECT_EQ(ChooseFormatBlock(map.data(), map.size(), 5), 6u);
}

TEST(BlockChoice, NeverLeavesTheFirstZone) {
  std::vector<BYTE> map(2048, BLOCK_FREE);
  // Uses up the 1024 blocks of the zone while 1024 to 2047 stay free; the search must fail rather
  // than return 1024.
  for (ULONG b = 0; b < 1024; ++b) map[b] = BLOCK_LOGICAL_FORMAT;
  EXPECT_EQ(ChooseFormatBlock(map.data(), map.size(), 5), NO_FORMAT_BLOCK);
  for (ULONG b = 0; b < 1024; ++b) map[b] = BLOCK_BAD;
  EXPECT_EQ(ChooseCisBlock(map.data(), map.size(), 5), NO_FORMAT_BLOCK);
  // A map shorter than the zone is not read past its end.
  std::vector<BYTE> shortMap(10, BLOCK_BAD);
  // The map's 10 entries limit the search, not the 1024 blocks of the zone.
  EXPECT_EQ(ChooseFormatBlock(shortMap.data(), shortMap.size(), 3), NO_FORMAT_BLOCK);
  EXPECT_EQ(ChooseFormatBlock(nullptr, 0, 3), NO_FORMAT_BLOCK);
  EXPECT_EQ(FirstZoneBlocks(0), 256u);
  EXPECT_EQ(FirstZoneBlocks(2), 512u);
  EXPECT_EQ(FirstZoneBlocks(35), 1024u);
  EXPECT_EQ(FirstZoneBlocks(36), 0u);
}

}  // namespace
