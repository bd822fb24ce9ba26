// Geometry rows, flash identification and card sizes against tables of the supported
// flash sizes written out by hand.
#include <media/geometry.h>

#include <gtest/gtest.h>

#include <map>

namespace {

// Literal numbers keep the expected values independent of the formula that builds the library's
// table.
struct Row {
  ULONG pagesPerBlock, physical, logical, megabytes;
};

// Every row as the flash sizes are listed: pages per block, physical and logical blocks, MB.
const Row kRows[36] = {
    {8, 256, 250, 1},         {8, 512, 250, 2},         {8, 512, 250, 2},
    {16, 1024, 1000, 8},      {32, 1024, 1000, 16},     {32, 2048, 2000, 32},
    {32, 3072, 3000, 48},     {32, 4096, 4000, 64},     {32, 5120, 5000, 80},
    {32, 6144, 6000, 96},     {32, 7168, 7000, 112},    {32, 8192, 8000, 128},
    {32, 9216, 9000, 144},    {32, 10240, 10000, 160},  {32, 11264, 11000, 176},
    {32, 12288, 12000, 192},  {32, 13312, 13000, 208},  {32, 14336, 14000, 224},
    {32, 15360, 15000, 240},  {32, 16384, 16000, 256},  {32, 17408, 17000, 272},
    {32, 18432, 18000, 288},  {32, 19456, 19000, 304},  {32, 20480, 20000, 320},
    {32, 21504, 21000, 336},  {32, 22528, 22000, 352},  {32, 23552, 23000, 368},
    {32, 24576, 24000, 384},  {32, 25600, 25000, 400},  {32, 26624, 26000, 416},
    {32, 27648, 27000, 432},  {32, 28672, 28000, 448},  {32, 29696, 29000, 464},
    {32, 30720, 30000, 480},  {32, 31744, 31000, 496},  {32, 32768, 32000, 512},
};

TEST(Geometry, EveryRowMatchesTheFlashSizeList) {
  for (ULONG i = 0; i < 36; ++i) {
    SCOPED_TRACE(i);
    const NandGeometry* g = GetNandGeometry(i);
    // A null row ends the test here, before the checks below dereference it.
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Index, i);
    EXPECT_EQ(g->PageSize, 528);
    EXPECT_EQ(g->DataBytes, 512);
    EXPECT_EQ(g->PagesPerBlock, kRows[i].pagesPerBlock);
    EXPECT_EQ(g->PhysicalBlocks, kRows[i].physical);
    EXPECT_EQ(g->LogicalBlocks, kRows[i].logical);
    // Capacity counts the data bytes of the physical blocks, not of the logical ones: row 4 has
    // 1024 x 32 x 512 bytes, exactly 16 MB.
    EXPECT_EQ(NandCapacityBytes(*g), (ULONGLONG)kRows[i].megabytes << 20);
    // Rows 0 to 4 have at most 1024 blocks and so one zone; from there each row adds one, so row 5
    // has two.
    EXPECT_EQ(NandZoneCount(*g), i <= 4 ? 1u : i - 3);
    EXPECT_EQ(NandBlockBufferBytes(*g), kRows[i].pagesPerBlock * 528);
    // Rows 0 to 2, with their 8-page blocks, have a geometry but are refused by the page builders.
    EXPECT_EQ(PageBuildersSupport(i), i >= 3);
  }
  // 36 is the first index past the table and also the value of an unsupported size, so a failed
  // identification looks up as null.
  EXPECT_EQ(GetNandGeometry(36), nullptr);
  EXPECT_EQ(GetNandGeometry(0xFFFFFFFF), nullptr);
  EXPECT_FALSE(PageBuildersSupport(36));
}

// Read-ID answers and the rows they select; every code not listed gives 36.
struct Id {
  // For the nonzero entries the maker is just a sample: the lookup only asks whether it is 0.
  BYTE maker, device;
  ULONG row;
};
const Id kIds[] = {
    // named chips (any nonzero maker)
    {0xEC, 0xE6, 3}, {0xEC, 0x73, 4}, {0x98, 0x75, 5}, {0xEC, 0x76, 7}, {0x98, 0x79, 11},
    // maker 0: size in 4 MB units
    {0, 2, 3},    {0, 4, 4},    {0, 8, 5},    {0, 12, 6},   {0, 16, 7},   {0, 20, 8},
    {0, 24, 9},   {0, 28, 10},  {0, 32, 11},  {0, 36, 12},  {0, 40, 13},  {0, 44, 14},
    {0, 48, 15},  {0, 52, 16},  {0, 56, 17},  {0, 60, 18},  {0, 64, 19},  {0, 68, 20},
    {0, 72, 21},  {0, 76, 22},  {0, 80, 23},  {0, 84, 24},  {0, 88, 25},  {0, 92, 26},
    {0, 96, 27},  {0, 100, 28}, {0, 104, 29}, {0, 108, 30}, {0, 112, 31}, {0, 116, 32},
    {0, 120, 33}, {0, 124, 34}, {0, 128, 35},
};

TEST(Geometry, ReadIdSelectsEveryFlashRow) {
  // Counts the hits per row, so that a row no ID leads to shows up after the loop. A row never hit
  // reads as 0, since the map creates it on access.
  std::map<ULONG, int> reached;
  for (const Id& id : kIds) {
    EXPECT_EQ(FlashSizeIndexFromId(id.maker, id.device), id.row)
        << std::hex << int(id.maker) << " " << int(id.device);
    ++reached[id.row];
  }
  // Starts at 3 because no ID answer selects rows 0 to 2; those come from card sizes alone.
  for (ULONG row = 3; row < 36; ++row) EXPECT_GE(reached[row], 1) << row;
  // the edge cases of the identification: 64 MB, 128 MB, unknown chip, 144 MB, odd size
  EXPECT_EQ(FlashSizeIndexFromId(0x98, 0xE3), FLASH_SIZE_UNSUPPORTED);
  // 6 is even but neither one of the small codes 2, 4 and 8 nor in the range from 12 up, so it has
  // no row.
  EXPECT_EQ(FlashSizeIndexFromId(0, 6), FLASH_SIZE_UNSUPPORTED);
  // 36 units of 4 MB are 144 MB: row 3 + 36 / 4 = 12, with 1024 x 9 = 9216 blocks.
  EXPECT_EQ(GetNandGeometry(FlashSizeIndexFromId(0, 36))->PhysicalBlocks, 9216u);
}

TEST(Geometry, EveryOtherIdAnswerIsUnsupported) {
  for (ULONG maker : {0x00u, 0x01u, 0x98u, 0xECu, 0xFFu}) {
    // The counter is wider than a BYTE, because a BYTE would wrap from 255 to 0 and the loop would
    // never end.
    for (ULONG device = 0; device < 256; ++device) {
      ULONG expected = FLASH_SIZE_UNSUPPORTED;
      for (const Id& id : kIds) {
        // Entries match within their own maker group only. Device 0x73 is row 4 for a nonzero
        // maker, but for maker 0 it is 115, no multiple of 4, and stays unsupported.
        if ((id.maker != 0) == (maker != 0) && id.device == device) expected = id.row;
      }
      ASSERT_EQ(FlashSizeIndexFromId((BYTE)maker, (BYTE)device), expected)
          << std::hex << maker << " " << device;
    }
  }
}

TEST(Geometry, CardSizeSelectsRowByWholeMegabytes) {
  struct Case {
    ULONG sectors, row;
  };
  // 2048 sectors make one megabyte and the division rounds down, so the pairs sit on either side
  // of each step: 6143 sectors are still 2 MB and row 1, 6144 are 3 MB and row 2. Sizes between
  // two rows take the larger one, as 34816 sectors (17 MB) take row 5.
  const Case cases[] = {
      {0, 0},           {2047, 0},        {4095, 0},        {4096, 1},
      {6143, 1},        {6144, 2},        {10239, 2},       {10240, 3},
      {18431, 3},       {18432, 4},       {34816, 5},       {65536, 5},
      {67583, 5},       {67584, 7},       {131072, 7},      {133120, 11},
      {262144, 11},     {264192, 19},     {524288, 19},     {526336, 35},
      {1048576, 35},    {1050624, 36},    {1200000, 36},
      // 4 GB and more: sectors x 512 leaves 32 bits; in 32 bits 8388608 would wrap to row 0
      {8388608, 36},    {8390656, 36},    {0xFFFFFFFF, 36},
  };
  for (const Case& c : cases) EXPECT_EQ(FlashSizeIndexFromCardSize(c.sectors), c.row) << c.sectors;
}

TEST(Geometry, OnlyMediaZeroHasARow) {
  const TargetMediaEntry* m = GetTargetMedia(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Kind, TARGET_MEDIA_NAND);
  EXPECT_EQ(m->Unit, 0);
  for (ULONG media = 1; media < 256; ++media) EXPECT_EQ(GetTargetMedia((BYTE)media), nullptr);
}

TEST(Geometry, MakerClass) {
  EXPECT_EQ(NandMakerClass(0x98), 0);
  EXPECT_EQ(NandMakerClass(0xEC), 1);
  // Maker 0 has no class of its own and shares 2 with every maker other than the two above.
  EXPECT_EQ(NandMakerClass(0x00), 2);
  EXPECT_EQ(NandMakerClass(0x2C), 2);
}

}  // namespace
