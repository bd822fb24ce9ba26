// The media format end to end: the device library's scan, zone erase, logical format and
// data-area erase through the real USB function driver into the simulated player's flash,
// read back by the independent flash reader and checked with fsck.fat and mtools.
#include <fatlayout/fatlayout.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "disk_tools.h"
#include "flashread/flashread.h"
#include "format_rig.h"

namespace {

using rig::Bytes;

// ---------------------------------------------------------------------------------------
// Golden bytes of the format, worked out from the layout's table by hand
// ---------------------------------------------------------------------------------------

const uint8_t kCisTemplate[112] = {
    0x01, 0x03, 0xD9, 0x01, 0xFF, 0x18, 0x02, 0xDF, 0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21,
    0x02, 0x04, 0x01, 0x22, 0x02, 0x01, 0x01, 0x22, 0x03, 0x02, 0x04, 0x07, 0x1A, 0x05, 0x01, 0x03,
    0x00, 0x02, 0x0F, 0x1B, 0x08, 0xC0, 0xC0, 0xA1, 0x01, 0x55, 0x08, 0x00, 0x20, 0x1B, 0x0A, 0xC1,
    0x41, 0x99, 0x01, 0x55, 0x64, 0xF0, 0xFF, 0xFF, 0x20, 0x1B, 0x0C, 0x82, 0x41, 0x18, 0xEA, 0x61,
    0xF0, 0x01, 0x07, 0xF6, 0x03, 0x01, 0xEE, 0x1B, 0x0C, 0x83, 0x41, 0x18, 0xEA, 0x61, 0x70, 0x01,
    0x07, 0x76, 0x03, 0x01, 0xEE, 0x15, 0x14, 0x05, 0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x00, 0x20, 0x20, 0x20, 0x20, 0x00, 0x30, 0x2E, 0x30, 0x00, 0xFF, 0x14, 0x00, 0xFF, 0x00, 0x00};

struct Golden {
  uint32_t row;
  DWORD reserveKb;
  uint32_t ppb, hidden, spc, fatSectors, spt, heads, volume, last;
  uint8_t startChs[3], endChs[3];
};

void PrintTo(const Golden& g, std::ostream* os) { *os << "row " << g.row << ", " << g.reserveKb << " KB reserved"; }

// V = K - R x ppb, R = ceil(reserve x 2 / ppb).
const Golden kGolden[] = {
    {3, 512, 16, 25, 16, 3, 16, 4, 15975 - 64 * 16, 63, {1, 10, 0}, {3, 16, 249}},
    {7, 1024, 32, 55, 32, 12, 32, 8, 127945 - 64 * 32, 127, {1, 24, 0}, {7, 96, 243}},
    {8, 0, 32, 39, 32, 20, 32, 8, 159961, 127, {1, 8, 0}, {7, 160, 112}},
    {11, 0, 32, 47, 32, 32, 32, 16, 255953, 127, {1, 16, 0}, {15, 96, 243}},
    {23, 1024, 32, 49, 32, 79, 32, 32, 639951 - 64 * 32, 256, {1, 18, 0}, {31, 160, 112}},
    {35, 100, 32, 53, 32, 125, 32, 32, 1023947 - 7 * 32, 352, {1, 22, 0}, {31, 224, 231}},
};

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

Bytes ExpectedSector(const Golden& g, uint32_t s) {
  Bytes b(512, 0);
  const bool fat16 = g.row >= 8;
  const uint32_t fat1 = g.hidden + 1, fat2 = fat1 + g.fatSectors;
  if (s == 0) {
    b[0x1BE] = 0x80;
    std::copy(g.startChs, g.startChs + 3, b.begin() + 0x1BF);
    b[0x1C2] = fat16 ? 0x06 : 0x01;
    std::copy(g.endChs, g.endChs + 3, b.begin() + 0x1C3);
    Put32(b, 0x1C6, g.hidden);
    Put32(b, 0x1CA, g.volume);
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
  } else if (s == g.hidden) {
    b[0] = 0xE9;
    std::memset(&b[3], ' ', 8);
    Put16(b, 0x0B, 512);
    b[0x0D] = uint8_t(g.spc);
    Put16(b, 0x0E, 1);
    b[0x10] = 2;
    Put16(b, 0x11, 256);
    if (g.row <= 5) Put16(b, 0x13, g.volume);
    b[0x15] = 0xF8;
    Put16(b, 0x16, g.fatSectors);
    Put16(b, 0x18, g.spt);
    Put16(b, 0x1A, g.heads);
    Put32(b, 0x1C, g.hidden);
    if (g.row >= 6) Put32(b, 0x20, g.volume);
    std::memcpy(&b[0x36], fat16 ? "FAT16   " : "FAT12   ", 8);
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
  } else if (s == fat1 || s == fat2) {
    b[0] = 0xF8;
    b[1] = b[2] = 0xFF;
    if (fat16) b[3] = 0xFF;
  }
  return b;
}

// Block address field of logical block n: 0x10 | bits 9-7, bits 6-0 << 1 | even parity.
std::array<uint8_t, 2> AddressField(uint32_t n) {
  std::array<uint8_t, 2> f{uint8_t(0x10 | ((n >> 7) & 7)), uint8_t((n & 0x7F) << 1)};
  if ((__builtin_popcount(f[0]) + __builtin_popcount(f[1])) & 1) f[1] |= 1;
  return f;
}

class GoldenFormat : public e2e::FormatRig, public ::testing::WithParamInterface<Golden> {};

TEST_P(GoldenFormat, TheFlashHoldsTheLayoutsBytes) {
  const Golden& g = GetParam();
  PlugRow(g.row);
  SetReserveKiloBytes(g.reserveKb);
  OpenAndScan();
  ASSERT_EQ(Format(), PROGRAM_MEDIA_SUCCESS);
  const rig::FlashImage image = ReadFlashImage();

  // A fresh flash: the CIS page in block 0, logical block n in block n + 1.
  Bytes cis(512, 0);
  std::copy(kCisTemplate, kCisTemplate + 112, cis.begin());
  std::copy(kCisTemplate, kCisTemplate + 112, cis.begin() + 256);
  EXPECT_EQ(image.Data(0, 0), cis);
  const Bytes cisSpare = image.Spare(0, 0);
  EXPECT_EQ(Bytes(cisSpare.begin() + 4, cisSpare.begin() + 8), (Bytes{0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(Bytes(cisSpare.begin() + 11, cisSpare.begin() + 13), (Bytes{0x00, 0x00}));
  for (uint32_t p = 1; p < g.ppb; ++p) ASSERT_EQ(image.Page(0, p), Bytes(rig::kPageBytes, 0xFF)) << "CIS page " << p;

  for (uint32_t s = 0; s <= g.last; ++s) {
    const uint32_t block = 1 + s / g.ppb, page = s % g.ppb;
    ASSERT_EQ(image.Data(block, page), ExpectedSector(g, s)) << "sector " << s;
    const Bytes spare = image.Spare(block, page);
    const auto field = AddressField(s / g.ppb);
    ASSERT_EQ(Bytes(spare.begin() + 4, spare.begin() + 8), (Bytes{0xFF, 0xFF, field[0], field[1]})) << "sector " << s;
    ASSERT_EQ(Bytes(spare.begin() + 11, spare.begin() + 13), (Bytes{field[0], field[1]})) << "sector " << s;
  }
  const uint32_t lastBlock = 1 + g.last / g.ppb;
  for (uint32_t p = g.last % g.ppb + 1; p < g.ppb; ++p)
    EXPECT_EQ(image.Page(lastBlock, p), Bytes(rig::kPageBytes, 0xFF)) << "page " << p << " after the last sector";
  EXPECT_FALSE(image.BlockWritten(lastBlock + 1));

  // The independent reader finds the same blocks and ECC.
  std::string error;
  auto flash = flashread::FlashImage::Open(FlashImagePath().string(), std::nullopt, &error);
  ASSERT_NE(flash, nullptr) << error;
  const flashread::ScanReport scan = flashread::ScanFlash(*flash);
  EXPECT_TRUE(scan.problems.empty()) << scan.problems.front();
  EXPECT_EQ(scan.mappedBlocks, lastBlock);
}

INSTANTIATE_TEST_SUITE_P(Rows, GoldenFormat, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return "Row" + std::to_string(info.param.row); });

// ---------------------------------------------------------------------------------------
// Every flash size: the disk passes fsck.fat and mtools
// ---------------------------------------------------------------------------------------

struct ToolsCase {
  uint32_t row;
  ULONG reservedBlocks;
  int internal = 1;
};

void PrintTo(const ToolsCase& c, std::ostream* os) {
  *os << "row " << c.row << ", " << c.reservedBlocks << " reserved blocks, internal " << c.internal;
}

std::vector<ToolsCase> ToolsCases() {
  std::vector<ToolsCase> cases;
  for (uint32_t row = 3; row <= 35; ++row) cases.push_back({row, 64});
  for (uint32_t row : {3u, 8u, 20u, 35u})
    for (ULONG reserved : {0u, 900u}) cases.push_back({row, reserved});
  // The reserve found on the media (none on a fresh flash): the rows whose volume the FAT
  // could not describe in full are cut to what it can.
  for (uint32_t row : {9u, 24u, 34u}) cases.push_back({row, 0, 0});
  return cases;
}

class EveryRow : public e2e::FormatRig, public ::testing::WithParamInterface<ToolsCase> {};

TEST_P(EveryRow, TheFormattedDiskPassesFsckAndMtools) {
  const ToolsCase& c = GetParam();
  PlugRow(c.row);
  const ULONG ppb = GetNandGeometry(c.row)->PagesPerBlock;
  SetReserveKiloBytes(c.reservedBlocks * ppb / 2);
  OpenAndScan();
  ASSERT_EQ(Format(c.internal), PROGRAM_MEDIA_SUCCESS);
  ReadFlashImage();  // flushes the player's image file

  LogicalFormatPlan plan{};
  ASSERT_EQ(PlanLogicalFormat(c.row, c.internal, c.internal ? c.reservedBlocks : 0, 0, &plan), FAT_LAYOUT_OK);
  e2e::DiskCheck check;
  ASSERT_TRUE(e2e::DiskPassesTools(FlashImagePath(), machine().Settings().stateDir / "disk", &check));
  EXPECT_EQ(check.cisBlock, 0u);
  EXPECT_EQ(check.partitionType, c.row >= 8 ? 0x06u : 0x01u);
  EXPECT_EQ(check.firstSector, GetLogicalFormatRow(c.row)->HiddenSectors);
  EXPECT_EQ(check.volumeSectors, plan.VolumeSectors);
  EXPECT_EQ(check.fresh.clusters, plan.Clusters);
}

INSTANTIATE_TEST_SUITE_P(Rows, EveryRow, ::testing::ValuesIn(ToolsCases()), [](const auto& info) {
  const ToolsCase& c = info.param;
  return "Row" + std::to_string(c.row) + "Reserve" + std::to_string(c.reservedBlocks) +
         (c.internal ? "" : "FromMedia");
});

// ---------------------------------------------------------------------------------------
// Bad blocks, failures and the driver's flags
// ---------------------------------------------------------------------------------------

class FormatFaults : public e2e::FormatRig {};

// Row 4: blocks 0 and 1 factory-bad (the CIS goes to 2), 5 factory-bad, 4 fails its erase,
// and a stuck bit in block 6 spoils the boot sector of logical block 1.
TEST_F(FormatFaults, BadAndFailingBlocksArePassedOverAndTheDriverLearnsOfTheFormat) {
  avplayer::Player& p = PlugRow(4, {0, 1, 5});
  p.Flash().FailErase(4);
  const uint32_t bootPage = 6 * 32 + 41 % 32;  // sector 41 is page 9 of logical block 1
  p.Flash().AddStuckBits(bootPage, 0, 0x02);   // 0xE9 reads back as 0xEB
  SetReserveKiloBytes(1024);
  OpenAndScan();
  p.ClearLog();
  ASSERT_EQ(Format(), PROGRAM_MEDIA_SUCCESS);

  // 1020 free blocks of the zone, the CIS block, and the retired block 6.
  EXPECT_EQ(Commands("SM_ERASE_BLOCK"), 1022u);
  EXPECT_EQ(Commands("SM_PROGRAM_PAGES"), 1u);
  const _USER_DATA held = UserData();
  EXPECT_EQ(held.HostLock, 1u);
  EXPECT_EQ(held.FormatStatus, 1u);
  ULONG phase = 0;
  double percent = 0;
  AvMp3GetProgress(&percent, &phase);
  EXPECT_EQ(phase, ULONG(PHASE_CREATING_FAT));
  EXPECT_EQ(percent, 100.0);

  // Closing releases the host lock only; the driver keeps the format flag for the disk driver.
  AvMp3FreeMemoryDevice(0);
  ASSERT_TRUE(AvMp3CloseDriver());
  ASSERT_TRUE(AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL));
  const _USER_DATA released = UserData();
  EXPECT_EQ(released.HostLock, 0u);
  EXPECT_EQ(released.FormatStatus, 1u);
  AvMp3CloseDriver();

  const rig::FlashImage image = ReadFlashImage();
  for (uint32_t page = 0; page < 32; ++page) {
    Bytes zero(rig::kPageBytes, 0);
    if (6 * 32 + page == bootPage) zero[0] = 0x02;
    ASSERT_EQ(image.Page(6, page), zero) << "retired block, page " << page;
  }
  std::string error;
  auto flash = flashread::FlashImage::Open(FlashImagePath().string(), std::nullopt, &error);
  ASSERT_NE(flash, nullptr) << error;
  const flashread::ScanReport scan = flashread::ScanFlash(*flash);
  ASSERT_TRUE(scan.problems.empty()) << scan.problems.front();
  EXPECT_EQ(scan.cisBlock, 2u);
  ASSERT_EQ(scan.mappedBlocks, 3u);
  EXPECT_EQ(scan.physicalOf[0], 3u);
  EXPECT_EQ(scan.physicalOf[1], 7u);
  EXPECT_EQ(scan.physicalOf[2], 8u);
  e2e::DiskCheck check;
  EXPECT_TRUE(e2e::DiskPassesTools(FlashImagePath(), machine().Settings().stateDir / "disk", &check));
}

// Row 5 (two zones): user data in both zones, a factory-bad block and a block that fails its
// erase in the second.
class DataAreaErase : public e2e::FormatRig {
 protected:
  avplayer::Player& PlugWithUserData() {
    avplayer::Player& p = PlugRow(5, {1500});
    std::fill(userPage.begin() + 512, userPage.end(), 0xFF);  // a good block's redundant area
    for (uint32_t block : {500u, 1100u, 1300u, 1700u, 2047u})
      EXPECT_TRUE(p.Flash().ProgramPage(block * 32ull, userPage));
    p.Flash().FailErase(1700);
    return p;
  }
  size_t Traces() {
    const std::string log = DebugLog();
    size_t n = 0;
    for (size_t at = log.find(kTrace); at != std::string::npos; at = log.find(kTrace, at + 1)) ++n;
    return n;
  }
  static constexpr const char* kTrace = "Bad Block: erase failed \n";
  Bytes userPage = Bytes(rig::kPageBytes, 0x5A);
};

TEST_F(DataAreaErase, ClearsTheFreeBlocksOfTheLaterZonesOnly) {
  avplayer::Player& p = PlugWithUserData();
  OpenAndScan();
  p.ClearLog();
  ASSERT_EQ(AvMp3FatEraseDataArea(sizes, 0, NULL), PROGRAM_MEDIA_SUCCESS);

  EXPECT_EQ(Commands("SM_ERASE_BLOCK"), 1023u);  // every block from 1024 but the bad one
  ULONG phase = 0;
  double percent = 0;
  AvMp3GetProgress(&percent, &phase);
  EXPECT_EQ(phase, ULONG(PHASE_ERASING_DATA));
  EXPECT_EQ(percent, 100.0);
  EXPECT_EQ(Traces(), 1u) << DebugLog();

  const rig::FlashImage image = ReadFlashImage();
  EXPECT_EQ(image.Page(500, 0), userPage) << "the first zone is not touched";
  for (uint32_t block : {1100u, 1300u, 2047u}) EXPECT_EQ(image.Page(block, 0), Bytes(rig::kPageBytes, 0xFF));
  EXPECT_EQ(image.Page(1700, 0), userPage) << "its erase failed";
  EXPECT_EQ(image.Spare(1500, 0)[5], 0x00) << "a bad block is never erased";

  // The failed block is retired in the map; a format afterwards still works.
  EXPECT_EQ(Format(), PROGRAM_MEDIA_SUCCESS);
}

// An erase command lost on the wire says nothing about its block: the erase ends there with a
// failure instead of retiring every block after it and reporting success.
TEST_F(DataAreaErase, AnEraseLostOnTheWireEndsItWithAFailure) {
  avplayer::Player& p = PlugWithUserData();
  OpenAndScan();
  p.ClearLog();
  // The erase of block 1300, the 277th free block from 1024.
  p.AddFault({.kind = avplayer::FaultKind::Error, .cls = 1, .opcode = 4, .nth = 1300 - 1024 + 1});
  EXPECT_EQ(AvMp3FatEraseDataArea(sizes, 0, NULL), PROGRAM_MEDIA_ERASE_FAILED);
  EXPECT_EQ(Commands("SM_ERASE_BLOCK"), 277u);
  EXPECT_EQ(Traces(), 0u);
  const rig::FlashImage image = ReadFlashImage();
  EXPECT_EQ(image.Page(1100, 0), Bytes(rig::kPageBytes, 0xFF));
  EXPECT_EQ(image.Page(1300, 0), userPage);
  EXPECT_EQ(image.Page(2047, 0), userPage);
}

// A first zone with two free blocks left cannot take the three logical blocks of row 5: the
// format fails rather than put one into the second zone, where it would read as logical
// block 1000 + n.
TEST_F(FormatFaults, AFullFirstZoneFailsTheFormatInsteadOfSpillingIntoTheNext) {
  std::vector<uint32_t> bad;
  for (uint32_t b = 3; b < 1024; ++b) bad.push_back(b);
  PlugRow(5, bad);
  OpenAndScan();
  EXPECT_EQ(Format(), PROGRAM_MEDIA_ERASE_FAILED);
  const rig::FlashImage image = ReadFlashImage();
  for (uint32_t b = 1024; b < image.Blocks(); ++b) ASSERT_FALSE(image.BlockWritten(b)) << "block " << b;
}

// Failures on the way: each ends the format with PROGRAM_MEDIA_ERASE_FAILED (or a refusal
// before any traffic) and leaves the driver's format flag alone.
struct FailureCase {
  const char* name;
  std::function<void(avplayer::Player&)> arrange;
  PROGRAM_MEDIA_STATUS result;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FormatFailures : public e2e::FormatRig, public ::testing::WithParamInterface<FailureCase> {};

avplayer::Fault Lost(uint8_t opcode, uint32_t nth) {
  return {.kind = avplayer::FaultKind::Error, .cls = 1, .opcode = opcode, .nth = nth};
}

const FailureCase kFailures[] = {
    {"CisEraseFails", [](avplayer::Player& p) { p.Flash().FailErase(0); }, PROGRAM_MEDIA_ERASE_FAILED},
    {"PageWriteLost", [](avplayer::Player& p) { p.AddFault(Lost(0x00, 40)); }, PROGRAM_MEDIA_ERASE_FAILED},
    {"ReadBackLost", [](avplayer::Player& p) { p.AddFault(Lost(0x03, 7)); }, PROGRAM_MEDIA_ERASE_FAILED},
    {"ZoneEraseLost", [](avplayer::Player& p) { p.AddFault(Lost(0x04, 10)); }, PROGRAM_MEDIA_ERASE_FAILED},
    // Block 1 reads back wrong; its erase before the bad mark (the 1025th erase) is lost.
    {"RetireEraseLost",
     [](avplayer::Player& p) {
       p.Flash().AddStuckBits(32, 0x1BE, 0x01);
       p.AddFault(Lost(0x04, 1025));
     },
     PROGRAM_MEDIA_ERASE_FAILED},
};

TEST_P(FormatFailures, EndTheFormat) {
  avplayer::Player& p = PlugRow(4);
  OpenAndScan();
  GetParam().arrange(p);
  EXPECT_EQ(Format(), GetParam().result);
  EXPECT_EQ(UserData().FormatStatus, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Refusals before the first erase: the media untouched.
TEST_F(FormatFaults, RefusalsSendNothingToTheFlash) {
  avplayer::Player& p = PlugRow(8);
  Open();
  // No scan yet: nothing to format on.
  p.ClearLog();
  EXPECT_EQ(Format(), PROGRAM_MEDIA_BAD_MEDIA);
  EXPECT_EQ(AvMp3FatEraseDataArea(sizes, 0, NULL), PROGRAM_MEDIA_BAD_MEDIA);
  EXPECT_TRUE(p.Log().empty());

  ASSERT_EQ(AvMp3BuildBlockStatus(sizes, 0, 1, &files, NULL), PROGRAM_MEDIA_SUCCESS);
  ULONG absent[1] = {36};
  EXPECT_EQ(AvMp3QuickFormatVexa(absent, 0, 1, &files, NULL), PROGRAM_MEDIA_BAD_MEDIA);
  ULONG other[1] = {7};  // not the row the scan saw
  EXPECT_EQ(AvMp3QuickFormatVexa(other, 0, 1, &files, NULL), PROGRAM_MEDIA_BAD_MEDIA);
  AvMp3SetPhase(PHASE_RESET, 0.0, NULL);
  EXPECT_EQ(AvMp3FatEraseDataArea(absent, 0, NULL), PROGRAM_MEDIA_BAD_MEDIA);
  ULONG phase = 0;
  AvMp3GetProgress(NULL, &phase);
  EXPECT_EQ(phase, ULONG(PHASE_ERASING_DATA)) << "the data-area erase shows its phase before any check";

  // 913 reserved blocks leave row 8 with 4084 clusters, which every reader takes for FAT12;
  // a reserve beyond the volume would wrap it.
  for (DWORD kiloBytes : {913u * 16u, 160000u * 16u}) {
    SetReserveKiloBytes(kiloBytes);
    p.ClearLog();
    EXPECT_EQ(Format(), PROGRAM_MEDIA_ERASE_FAILED) << kiloBytes << " KB";
    EXPECT_EQ(Commands("SM_ERASE_BLOCK") + Commands("SM_WRITE_PAGE"), 0u) << kiloBytes << " KB";
  }
  SetReserveKiloBytes(912 * 16);
  EXPECT_EQ(Format(), PROGRAM_MEDIA_SUCCESS);
}

}  // namespace
