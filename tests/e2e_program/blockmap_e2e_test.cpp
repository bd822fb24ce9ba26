// The block scan, the reserved area and the version pages against the simulated player's
// flash through the real driver.
#include <algorithm>
#include <map>

#include "fwgen/fwgen.h"
#include "nand.h"
#include "program.h"
#include "program_fixture.h"
#include "sysinfo/SysInfo.h"

namespace {

using progtest::PreparedPage;
using progtest::SpareMarks;
using rig::Bytes;

constexpr uint32_t kRow = 4;  // 16 MB: 1024 blocks of 32 pages (16 KB)
constexpr uint32_t kBlocks = 1024;

// The order of the tags matters to the version tests: entry 0 is the file 'P', entry 1 has tag 0,
// entry 2 tag 1 and entry 3 tag 2.
_BinaryFilesInformation Set7300() {
  _BinaryFilesInformation info = {};
  SetDefaultBinaryFiles(7300, &info);  // tags 'P', 0, 1, 2
  return info;
}

// Joins the page lists in the order given, so a test can build a flash block by block.
std::vector<PreparedPage> Concat(std::vector<std::vector<PreparedPage>> parts) {
  std::vector<PreparedPage> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::pair<USHORT, USHORT> VP(USHORT a, USHORT b) { return {a, b}; }

class BlockMap : public progtest::ProgramTest {
 protected:
  // A reference into the library's own state for unit 0, not a copy: what a test writes to the
  // block map here is what the next library call works with.
  MediaState& State() { return *avmp3::MediaStateFor(0); }
};

// One prepared flash and what the scan must make of it. The first fields are the input (the
// registry value, the written pages, the factory-bad blocks), the rest the expected state and the
// expected traffic.
struct ScanCase {
  const char* name;
  // Empty means that the registry value is absent, which is a different case from a value of 0.
  std::optional<DWORD> reserveKb;
  std::vector<PreparedPage> pages;
  std::vector<uint32_t> factoryBad;
  // Expected CIS block: the first block the scan finds usable. Blocks below it are expected as
  // BLOCK_BAD in the map.
  uint32_t cis;
  std::map<uint32_t, BYTE> statuses;  // every other block after the CIS block is free
  // Counts only the system blocks at the end of the flash: MarksAfterTheCis has system blocks 5
  // and 7 and still expects 0.
  uint32_t systemBlocks;
  // Found by counting the reserve back from the last block and passing over bad ones. With 4
  // blocks reserved and 1021 bad, the count takes 1023, 1022, 1020 and 1019, so 1019 is expected.
  // Without a reserve it is the last block, 1023.
  uint32_t firstReserved;
  // True when the trailing system blocks are as many as the registry reserves: 3 against 48 KB (3
  // blocks) match, 3 against 64 KB (4 blocks) do not, and 0 against no reserve match.
  bool matchesRegistry;
  // Spare reads beyond one per 256 blocks: a group is read again when a verdict would lead to
  // an erase or a mark, or to a bad block one bit away from a usable one.
  uint32_t rereads = 0;
  std::vector<uint32_t> kept = {};  // blocks before the CIS block that carry what is never erased
};

// A block is 16 KB here, so a reserve of 1024 KB is 64 blocks and begins at 1024 - 64 = 960. In
// the case with three zero bits, block 0 has four of them in its first byte (0x0F) and is refused,
// while block 1 has three (0x1F) and becomes the CIS block.
const std::vector<ScanCase>& ScanCases() {
  static const std::vector<ScanCase> cases = {
      {"FreshFlash", 1024, {}, {}, 0, {}, 0, kBlocks - 64, false},
      {"FreshFlashWithoutReserve", std::nullopt, {}, {}, 0, {}, 0, kBlocks - 1, true},
      {"FactoryBadAndSystemBlockBeforeTheCis", 1024, progtest::SystemBlock(1, 'P'), {0}, 2, {}, 0, kBlocks - 64,
       false, 1, {1}},
      {"ThreeZeroBitsInTheDataStatusStillMakeTheCis", 0, {{0, 0, {0x0F, 0xFF}}, {1, 0, {0x1F, 0xFF}}}, {}, 1, {}, 0,
       kBlocks - 1, true, 1},
      {"MarksAfterTheCis",
       std::nullopt,
       Concat({progtest::SystemBlock(5, 0x33),      // "VX": system whatever page 1 says
               {{6, 0, {0x00, 0x00, 'M', 0x07}},    // 'M' and a tag outside the set
                {7, 0, {0x00, 0x00, 'M', 0x01}},    // 'M' and a tag of the set
                {8, 0, {0xFF, 0xFE}},               // one zero bit in the block status
                {9, 0, {0x00, 0xFF}}}}),            // the data status alone does not count
       {},
       0,
       {{5, BLOCK_SYSTEM}, {6, BLOCK_BAD}, {7, BLOCK_SYSTEM}, {8, BLOCK_BAD}},
       0,
       kBlocks - 1,
       true,
       1},
      {"TrailingFreeSystemBadSystemSystem",
       64,  // 4 blocks
       Concat({progtest::SystemBlock(1020, 'P'), {{1021, 0, {0x00, 0x00, 0x00, 0x00}}},
               progtest::SystemBlock(1022, 2), progtest::SystemBlock(1023, 'P')}),
       {},
       0,
       {{1020, BLOCK_SYSTEM}, {1021, BLOCK_BAD}, {1022, BLOCK_SYSTEM}, {1023, BLOCK_SYSTEM}},
       3,
       1019,
       false},
      {"TrailingSystemBlocksMatchTheReserve",
       48,  // 3 blocks
       Concat({progtest::SystemBlock(1021, 'P'), progtest::SystemBlock(1022, 0), progtest::SystemBlock(1023, 1)}),
       {},
       0,
       {{1021, BLOCK_SYSTEM}, {1022, BLOCK_SYSTEM}, {1023, BLOCK_SYSTEM}},
       3,
       1021,
       true},
  };
  // The table is built on the first call and lives to the end of the program, so the tests and the
  // name generator can keep references into it.
  return cases;
}

class Scan : public BlockMap, public ::testing::WithParamInterface<size_t> {};

TEST_P(Scan, ClassifiesEveryBlock) {
  const ScanCase& sc = ScanCases()[GetParam()];
  progtest::SetReservedKilobytes(sc.reserveKb);
  _BinaryFilesInformation info = Set7300();
  // The fixture plugs a player whose flash already holds the case's pages and bad blocks, so the
  // scan below meets them on its first read.
  avplayer::Player& p = PlugPrepared(kRow, sc.pages, sc.factoryBad);
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3BuildBlockStatus(sizes, 0, 1, &info, NULL));
  const MediaState& s = State();
  EXPECT_EQ(sc.cis, s.CisBlock);
  EXPECT_EQ(sc.systemBlocks, s.SystemBlockCount);
  EXPECT_EQ(sc.firstReserved, s.FirstReservedBlock);
  EXPECT_EQ(sc.matchesRegistry, avmp3::ReservedAreaMatchesRegistry(0));
  for (uint32_t b = 0; b < kBlocks; ++b) {
    // Kept blocks get no exception here: a system block before the CIS block is BLOCK_BAD in the
    // map although its flash is left alone.
    const BYTE expected = b < sc.cis ? BLOCK_BAD : b == sc.cis ? BLOCK_CIS
                          : sc.statuses.count(b) ? sc.statuses.at(b) : BLOCK_FREE;
    ASSERT_EQ(expected, s.BlockStatusMap[b]) << "block " << b;
  }
  // One spare read per 256 blocks and the re-reads; before the CIS block one erase and one
  // whole-block program per block, except the kept ones, which are left as they were.
  size_t spares = 0, erases = 0, programs = 0;
  for (const avplayer::LogEntry& e : p.Log()) {
    // The second byte is compared as well as the first, and entries too short to have both are
    // skipped before either is read.
    if (e.command.size() < 2 || e.command[1] != 0x01) continue;
    spares += e.command[0] == 0x0C;
    erases += e.command[0] == 0x04;
    programs += e.command[0] == 0x01;
  }
  // 1024 / 256 gives 4 group reads; a case with one reread therefore expects 5.
  EXPECT_EQ(kBlocks / 256 + sc.rereads, spares);
  // With the CIS at block 2 and block 1 kept, only block 0 is erased and programmed: 2 - 1 = 1 of
  // each.
  EXPECT_EQ(sc.cis - sc.kept.size(), erases);
  EXPECT_EQ(sc.cis - sc.kept.size(), programs);
  rig::FlashImage image = ReadFlashImage();
  for (uint32_t b = 0; b < sc.cis; ++b) {
    const bool kept = std::find(sc.kept.begin(), sc.kept.end(), b) != sc.kept.end();
    // Byte 6 of the spare area is the first letter of the system mark. It is still there only if
    // the block was neither erased nor overwritten.
    if (kept) EXPECT_EQ(image.Spare(b, 0)[6], 'V') << "block " << b;
    // The page compared includes its spare area, so the marks have to be zero too. A kept block
    // skips the loop through its condition.
    for (uint32_t pg = 0; pg < image.PagesPerBlock() && !kept; ++pg)
      ASSERT_EQ(image.Page(b, pg), Bytes(rig::kPageBytes, 0x00)) << "block " << b << " page " << pg;
  }
}

// The range stops before size(), so a new row in the table becomes a test without a change here.
// Its name becomes part of the test's name and has to be unique, with letters, digits or
// underscores only.
INSTANTIATE_TEST_SUITE_P(States, Scan, ::testing::Range<size_t>(0, ScanCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return ScanCases()[i.param].name; });

// Bad blocks 0 and 1 lie before the CIS block, so the scan has to erase them. The injected failure
// must come back as a device error and not be passed over as one more bad block.
TEST_F(BlockMap, AFailedEraseBeforeTheCisEndsTheScan) {
  progtest::SetReservedKilobytes(1024);
  _BinaryFilesInformation info = Set7300();
  avplayer::Player& p = PlugPrepared(kRow, {}, {0, 1});
  p.Flash().FailErase(1, 0, 1);
  EXPECT_EQ(PROGRAM_MEDIA_DEVICE_ERROR, AvMp3BuildBlockStatus(sizes, 0, 1, &info, NULL));
}

TEST_F(BlockMap, AScanSetsThePhaseOnlyFromInitializing) {
  progtest::SetReservedKilobytes(1024);
  _BinaryFilesInformation info = Set7300();
  PlugPrepared(kRow);
  // Start values that neither half of the test expects, so a call that fills in nothing is
  // noticed.
  ULONG phase = 99;
  double percent = -1;
  // Any phase but PHASE_INITIALIZING belongs to a larger operation: the scan must leave both the
  // phase and the 7 percent as they are.
  AvMp3SetPhase(PHASE_RESET, 0.0, NULL);
  AvMp3SetProgress(7.0);
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3BuildBlockStatus(sizes, 0, 1, &info, NULL));
  AvMp3GetProgress(&percent, &phase);
  EXPECT_EQ(ULONG(PHASE_RESET), phase);
  EXPECT_DOUBLE_EQ(7.0, percent);

  AvMp3SetPhase(PHASE_INITIALIZING, 0.0, NULL);
  progtest::Poller poller;
  Sleep(5);  // the poller has seen the phase before the scan starts
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3BuildBlockStatus(sizes, 0, 1, &info, poller.tick()));
  // The poller is stopped before its samples are examined, and the final state is then read
  // directly, since the last sample may have been taken before the scan reached 100.
  const std::vector<progtest::ProgressSample> seen = poller.Stop();
  AvMp3GetProgress(&percent, &phase);
  EXPECT_EQ(ULONG(PHASE_SCANNING_BLOCKS), phase);
  EXPECT_DOUBLE_EQ(100.0, percent);
  EXPECT_EQ(progtest::PhaseOrder(seen), (std::vector<ULONG>{PHASE_INITIALIZING, PHASE_SCANNING_BLOCKS}));
  // Only neighbours that are both in the scanning phase are compared, because the percentage may
  // start again when the phase changes.
  for (size_t i = 1; i < seen.size(); ++i)
    if (seen[i].phase == PHASE_SCANNING_BLOCKS && seen[i - 1].phase == PHASE_SCANNING_BLOCKS) {
      EXPECT_GE(seen[i].percent, seen[i - 1].percent);
    }
}

// ---------------------------------------------------------------------------------------
// Reserved blocks
// ---------------------------------------------------------------------------------------

class Reserve : public avplat::testing::MachineTest {};

TEST_F(Reserve, RoundsUpToWholeBlocks) {
  struct Case {
    std::optional<DWORD> kb;
    USHORT pagesPerBlock;
    ULONG blocks;
  };
  // The block size is 512 bytes times the pages: 100 KB over 16 KB is 6.25 and gives 7, and 512 KB
  // over 8 KB gives 64. Zero pages per block must give 0 instead of a division by zero. 0x400000
  // KB is 2^32 bytes, which would wrap to 0 in 32-bit arithmetic; the right answer is 262144.
  const Case cases[] = {{std::nullopt, 32, 0}, {0, 32, 0},    {1, 32, 1},    {100, 32, 7},      {512, 16, 64},
                        {1024, 32, 64},        {1024, 0, 0}, {16, 32, 1}, {17, 32, 2}, {0x400000, 32, 262144}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kb ? std::to_string(*c.kb) + " KB" : "absent");
    progtest::SetReservedKilobytes(c.kb);
    EXPECT_EQ(c.blocks, avmp3::GetReservedBlocks(512, c.pagesPerBlock));
  }
}

TEST_F(Reserve, AMissingKeyOrAValueOfAnotherSizeGivesNone) {
  // Has to come first: the helper called next leaves the key in place even when it is given no
  // value.
  EXPECT_EQ(0u, avmp3::GetReservedBlocks(512, 32));  // no Params key at all
  progtest::SetReservedKilobytes(std::nullopt);
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, PARAMS_KEY_PATH, 0, KEY_ALL_ACCESS, &key));
  // Read as a little-endian number these bytes are 0x0400, or 1024 KB, which would give 64 blocks.
  // The expected 0 therefore shows that the size of the value is checked.
  const BYTE two[2] = {0x00, 0x04};
  RegSetValueExA(key, PARAMS_TOTAL_KILOBYTES_RESERVED, 0, REG_BINARY, two, sizeof two);
  RegCloseKey(key);
  EXPECT_EQ(0u, avmp3::GetReservedBlocks(512, 32));
}

// ---------------------------------------------------------------------------------------
// Version pages
// ---------------------------------------------------------------------------------------

TEST_F(BlockMap, VersionPagesGoIntoTheFilesFirstReservedBlockAndReadBack) {
  progtest::SetReservedKilobytes(64);  // 4 blocks: 1020 to 1023
  _BinaryFilesInformation info = Set7300();
  PlugPrepared(kRow);
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3BuildBlockStatus(sizes, 0, 1, &info, NULL));
  ASSERT_EQ(1020u, State().FirstReservedBlock);
  State().BlockStatusMap[1018] = StatusFromTag(0);  // before the reserved area: not a version block
  // Two blocks of the same file inside the reserved area: the lower one, 1021, must be chosen and
  // 1022 left unwritten.
  State().BlockStatusMap[1021] = StatusFromTag(0);
  State().BlockStatusMap[1022] = StatusFromTag(0);
  const USHORT words01[2] = {1, 20}, words23[2] = {1, 21};
  // The result is 1 for success and 0 when the reserved area has no block with the file's status.
  ASSERT_EQ(1, avmp3::WriteVersionPages(0, StatusFromTag(0), words01, words23));
  EXPECT_EQ(0, avmp3::WriteVersionPages(0, StatusFromTag(1), words01, words23));  // no block of that file

  USHORT r01[2] = {}, r23[2] = {};
  ASSERT_EQ(1, avmp3::ReadVersionPages(0, StatusFromTag(0), r01, r23));
  EXPECT_EQ((std::array<USHORT, 4>{1, 20, 1, 21}), (std::array<USHORT, 4>{r01[0], r01[1], r23[0], r23[1]}));
  // With the log emptied first, the zero count below proves that a file without a block is
  // answered from the block map, with no transfer to the player.
  ClearWireLog();
  EXPECT_EQ(0, avmp3::ReadVersionPages(0, StatusFromTag(2), r01, r23));
  EXPECT_EQ(0u, BulkCount());

  rig::FlashImage image = ReadFlashImage();
  // The four words go to pages 2 to 5 in the order words01, words23, each with its low byte first:
  // 20 is 0x14 0x00 and 21 is 0x15 0x00.
  const Bytes expected[4] = {{0x01, 0x00}, {0x14, 0x00}, {0x01, 0x00}, {0x15, 0x00}};
  for (uint32_t k = 0; k < 4; ++k) {
    const Bytes page = image.Page(1021, 2 + k);
    // The data area stays erased (0xFF); the version sits in the spare area alone, in bytes 6 and
    // 7 after two zero status bytes.
    EXPECT_EQ(Bytes(page.begin(), page.begin() + 512), Bytes(512, 0xFF));
    EXPECT_EQ(Bytes(page.begin() + 512 + 4, page.begin() + 512 + 8),
              (Bytes{0x00, 0x00, expected[k][0], expected[k][1]}));
  }
  EXPECT_FALSE(image.BlockWritten(1018));
  EXPECT_FALSE(image.BlockWritten(1022));
}

// A reserved area laid out by hand as a programming leaves it: the library reads each
// file's versions from its first block's pages 2 to 5.
std::vector<PreparedPage> FileBlockWithVersions(uint32_t block, uint8_t tag, std::array<uint16_t, 4> v) {
  // Starts from an ordinary system block and adds the four version pages. A version word of 20
  // becomes the spare bytes 0x00 0x00 0x14 0x00.
  std::vector<PreparedPage> pages = progtest::SystemBlock(block, tag);
  for (uint32_t k = 0; k < 4; ++k)
    pages.push_back({block, 2 + k, {0x00, 0x00, uint8_t(v[k]), uint8_t(v[k] >> 8)}});
  return pages;
}

TEST_F(BlockMap, FirmwareVersionsComeFromTheMediaAndAFileWithoutBlocksIsZeroed) {
  progtest::SetReservedKilobytes(80);  // 5 blocks: 1019 to 1023
  _BinaryFilesInformation info = Set7300();
  // 'P' has three blocks, but only its first, 1019, carries versions, so reading from a later one
  // would not give the expected numbers. Tag 1 is left out on purpose.
  const std::vector<PreparedPage> pages =
      Concat({FileBlockWithVersions(1019, 'P', {1, 0, 1, 1}), FileBlockWithVersions(1020, 0, {1, 20, 1, 21}),
              FileBlockWithVersions(1021, 2, {1, 10, 1, 11}), progtest::SystemBlock(1022, 'P'),
              progtest::SystemBlock(1023, 'P')});
  PlugPrepared(kRow, pages);
  // A pattern that no version on this media has, to tell an entry set to zero from one never
  // reached.
  const FILE_VERSION untouched = {0xAAAA, 0xBBBB};
  for (ULONG i = 0; i < 4; ++i) info.MediaVersionA[i] = info.MediaVersionB[i] = untouched;
  // The third file (tag 1) has no block on the media.
  EXPECT_EQ(PROGRAM_MEDIA_WRITE_FAILED, AvMp3GetFirmwareVersion(sizes, 0, &info));
  auto pair = [](FILE_VERSION v) { return std::make_pair(v.Major, v.Minor); };
  // Pages 2 and 3 hold the B version and pages 4 and 5 the A version, so {1, 0, 1, 1} reads as B
  // 1.0 and A 1.1.
  EXPECT_EQ(pair(info.MediaVersionB[0]), VP(1, 0));
  EXPECT_EQ(pair(info.MediaVersionA[0]), VP(1, 1));
  EXPECT_EQ(pair(info.MediaVersionB[1]), VP(1, 20));
  EXPECT_EQ(pair(info.MediaVersionA[1]), VP(1, 21));
  EXPECT_EQ(pair(info.MediaVersionB[2]), VP(0, 0));
  EXPECT_EQ(pair(info.MediaVersionA[2]), VP(0, 0));
  // The call ends at the third file, so the fourth keeps the pattern although its tag, 2, does
  // have a block on the media.
  EXPECT_EQ(pair(info.MediaVersionB[3]), pair(untouched));
  EXPECT_EQ(pair(info.MediaVersionA[3]), pair(untouched));
  // The scan left the file statuses recovered from the marks.
  EXPECT_EQ(BLOCK_SYSTEM, State().BlockStatusMap[1019]);
  // Numbered tags come back as a status of their own, while 'P' maps to plain BLOCK_SYSTEM; that
  // is how the lookup tells the files' blocks apart.
  EXPECT_EQ(StatusFromTag(0), State().BlockStatusMap[1020]);
  EXPECT_EQ(StatusFromTag(2), State().BlockStatusMap[1021]);
  EXPECT_EQ(BLOCK_SYSTEM, State().BlockStatusMap[1022]);

  // With the third file's tag on the media, every entry is read.
  info.FileTag[2] = 2;
  info.FileTag[3] = 0;
  EXPECT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3GetFirmwareVersion(sizes, 0, &info));
  EXPECT_EQ(pair(info.MediaVersionB[2]), VP(1, 10));
}

TEST_F(BlockMap, FirmwareVersionsNeedTheReservedAreaOfTheRegistry) {
  progtest::SetReservedKilobytes(64);  // 4 blocks, but 5 system blocks at the end
  _BinaryFilesInformation info = Set7300();
  // Every tag of the set has a block here, so no file is missing: the refusal comes from 5 system
  // blocks standing against 4 reserved ones.
  PlugPrepared(kRow, Concat({FileBlockWithVersions(1019, 'P', {1, 0, 1, 1}), progtest::SystemBlock(1020, 0),
                             progtest::SystemBlock(1021, 1), progtest::SystemBlock(1022, 2),
                             progtest::SystemBlock(1023, 'P')}));
  EXPECT_EQ(PROGRAM_MEDIA_FORMAT_NEEDED, AvMp3GetFirmwareVersion(sizes, 0, &info));
}

// ---------------------------------------------------------------------------------------
// Versions in the file contents
// ---------------------------------------------------------------------------------------

class FileVersions : public avplat::testing::MachineTest {};

TEST_F(FileVersions, SampleSetsCarryTheirVersions) {
  for (int chip : {7300, 7310}) {
    SCOPED_TRACE(chip);
    progtest::FileSet set = progtest::SampleSet(chip);
    ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3GetFileVersion(set.dataPtr.data(), set.size.data(), &set.info));
    const std::vector<progtest::ExpectedFile> expected = progtest::ExpectedFiles(set, chip);
    for (ULONG i = 0; i < set.info.NumberOfBinaryFiles; ++i) {
      SCOPED_TRACE(set.info.FileName[i]);
      // The expected array is ordered B major, B minor, A major, A minor, the same order as the
      // version pages on the media.
      EXPECT_EQ(set.info.FileVersionB[i].Major, expected[i].versions[0]);
      EXPECT_EQ(set.info.FileVersionB[i].Minor, expected[i].versions[1]);
      EXPECT_EQ(set.info.FileVersionA[i].Major, expected[i].versions[2]);
      EXPECT_EQ(set.info.FileVersionA[i].Minor, expected[i].versions[3]);
      // Guards the comparisons above: if the expected versions were all zero, a call that found
      // nothing could still pass.
      EXPECT_NE(expected[i].versions, (std::array<uint16_t, 4>{}));
    }
  }
}

TEST_F(FileVersions, MissingRecordsAndABadVersionRecord) {
  _BinaryFilesInformation info = {};
  info.NumberOfBinaryFiles = 4;
  info.FileFormatType[0] = FILE_FORMAT_RAW;      // no trailer: zeros
  info.FileFormatType[1] = FILE_FORMAT_SRECORD;  // no S9: left as it was
  info.FileFormatType[2] = FILE_FORMAT_SRECORD;  // a bad S9: the call stops
  info.FileFormatType[3] = FILE_FORMAT_RAW;      // untouched
  fwgen::DspFileOptions noVersion;
  noVersion.withVersions = false;
  fwgen::DspFileOptions badVersion;
  badVersion.badChecksum = '9';
  std::string s1 = fwgen::MakeDspFile(noVersion);
  // Cuts the text from its first S9 to the end. Were there none, find would return npos and erase
  // would throw, so the test cannot run on a wrong file unnoticed.
  s1.erase(s1.find("S9"));  // a text without any S9 record
  const std::string s2 = fwgen::MakeDspFile(badVersion);
  // The vector owns the bytes that data[] points into and must not change while the pointers are
  // in use. The last file carries 9s, so reading it by mistake would replace the 7s checked below.
  std::vector<Bytes> files = {fwgen::MakeRawFile(1000, 1, false), Bytes(s1.begin(), s1.end()),
                              Bytes(s2.begin(), s2.end()), fwgen::MakeRawFile(1000, 2, true, {9, 9, 9, 9})};
  unsigned char* data[4];
  ULONG size[4];
  for (int i = 0; i < 4; ++i) data[i] = files[i].data(), size[i] = ULONG(files[i].size());
  const FILE_VERSION mark = {7, 7};
  for (int i = 0; i < 4; ++i) info.FileVersionA[i] = info.FileVersionB[i] = mark;
  EXPECT_EQ(PROGRAM_MEDIA_BAD_IMAGE, AvMp3GetFileVersion(data, size, &info));
  // The OR of the four fields is zero only if each of them is.
  EXPECT_EQ(0, info.FileVersionA[0].Major | info.FileVersionA[0].Minor | info.FileVersionB[0].Major |
                   info.FileVersionB[0].Minor);
  EXPECT_EQ(7, info.FileVersionB[1].Major);
  EXPECT_EQ(7, info.FileVersionA[1].Minor);
  // Still 7 and not 9: the bad record in the third file ended the call before this one was read.
  EXPECT_EQ(7, info.FileVersionB[3].Major);

  // With two files the bad record is out of reach. Success shows that a missing trailer or a
  // missing S9 is not an error in itself.
  info.NumberOfBinaryFiles = 2;
  EXPECT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3GetFileVersion(data, size, &info));
}

}  // namespace
