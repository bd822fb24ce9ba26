// Read faults against a laid-out flash: a flipped bit in a spare summary, a read path that
// returns wrong data on every read-back, one transient flip, a stuck bit in a redundant area;
// the refusals that come before any command; an unplug in the data phase of a page program.
// Whatever the fault, the CIS block, the boot region, the firmware copies and the disk must
// survive wherever the flash stays readable (checked on the image file, by the independent
// reader and by fsck.fat and mtools), and a fault-free run sends what it always sent.
#include <fatlayout/fatlayout.h>

#include <algorithm>
#include <map>
#include <string>

#include "disk_tools.h"
#include "nand.h"
#include "program_fixture.h"

namespace {

using avplayer::Fault;
using avplayer::FaultKind;
using avplayer::FaultPhase;

constexpr uint8_t kFlashClass = 1;
constexpr uint8_t kProgramPages = 0x01, kReadPages = 0x03, kReadSpares = 0x0C;
constexpr DWORD kReserveKb = 1024;  // 64 blocks of 16 KB

// What the player took, per command name, and a digest of every packet in order.
struct Commands {
  std::map<std::string, size_t> count;
  uint64_t digest = 0xcbf29ce484222325ull;
  bool operator==(const Commands&) const = default;
};
void PrintTo(const Commands& c, std::ostream* os) {
  for (const auto& [name, n] : c.count) *os << name << "=" << n << " ";
  *os << "digest=0x" << std::hex << c.digest << std::dec;
}

Commands Took(avplayer::Player& p) {
  Commands c;
  for (const avplayer::LogEntry& e : p.Log()) {
    ++c.count[e.name];
    for (uint8_t b : e.command) c.digest = (c.digest ^ b) * 0x100000001b3ull;
  }
  return c;
}

// A laid-out flash of a row: factory-bad blocks after the CIS block (one in the first zone,
// one in the reserved area), the 7300 sample set programmed by a full update and the disk
// formatted.
struct Layout {
  uint32_t row;
  std::vector<uint32_t> bad;
};
const Layout kLayouts[] = {{4, {9, 1000}}, {7, {9, 4070}}};
void PrintTo(const Layout& l, std::ostream* os) { *os << "row " << l.row; }

class ReadFaults : public progtest::ProgramTest {
 protected:
  void Plug(const Layout& l) {
    layout = l;
    progtest::SetReservedKilobytes(kReserveKb);
    PlugPrepared(l.row, {}, l.bad, [](avplayer::PlayerSettings& s) { s.timing = false; });
    set = progtest::SampleSet(7300);
  }
  PROGRAM_MEDIA_STATUS Scan() { return AvMp3BuildBlockStatus(sizes, 0, 1, &set.info, NULL); }
  PROGRAM_MEDIA_STATUS FullProgram() {
    return AvMp3FatFormatEx(sizes, 0, 1, set.dataPtr.data(), set.size.data(), set.prefixPtr.data(),
                            set.prefixSize.data(), &set.info, NULL);
  }
  PROGRAM_MEDIA_STATUS QuickDownload() {
    return AvMp3ProgramVexaMedia(sizes, 0, set.dataPtr.data(), set.size.data(), set.prefixPtr.data(),
                                 set.prefixSize.data(), &set.info, NULL);
  }
  PROGRAM_MEDIA_STATUS Format() { return AvMp3QuickFormatVexa(sizes, 0, 1, &set.info, NULL); }
  // Scan, full programming and quick format, as the updaters run a full update.
  PROGRAM_MEDIA_STATUS FullUpdate() {
    PROGRAM_MEDIA_STATUS r = Scan();
    if (r == PROGRAM_MEDIA_SUCCESS) r = FullProgram();
    if (r == PROGRAM_MEDIA_SUCCESS) r = Format();
    return r;
  }
  PROGRAM_MEDIA_STATUS Versions() {
    versions = set.info;
    return AvMp3GetFirmwareVersion(sizes, 0, &versions);
  }

  Layout layout;
  progtest::FileSet set;
  _BinaryFilesInformation versions{};
};

class GoldenCommands : public ReadFaults, public ::testing::WithParamInterface<Layout> {};

// Recorded from the code before the read-fault mends: a run on a flash without faults must
// send exactly these commands, in the same order.
struct GoldenRuns {
  Commands fullUpdate, versions, quickDownload, format;
};

Commands Of(std::initializer_list<std::pair<const std::string, size_t>> counts, uint64_t digest) {
  Commands c;
  c.count = counts;
  c.digest = digest;
  return c;
}

GoldenRuns ExpectedRuns(uint32_t row) {
  if (row == 4)
    return {Of({{"SM_ERASE_BLOCK", 1981}, {"SM_PROGRAM_PAGES", 72}, {"SM_READ_PAGES", 101}, {"SM_READ_SPARES", 4},
                {"SM_WRITE_PAGE", 117}},
               0x8112cead86b6c75full),
            Of({{"SM_READ_PAGES", 71}, {"SM_READ_SPARES", 4}}, 0xb622dd042c24db6ull),
            Of({{"SM_ERASE_BLOCK", 65}, {"SM_PROGRAM_PAGES", 65}, {"SM_READ_PAGES", 5}, {"SM_READ_SPARES", 4},
                {"SM_WRITE_PAGE", 20}},
               0x6fd8becbabadbb21ull),
            Of({{"SM_ERASE_BLOCK", 955}, {"SM_READ_PAGES", 96}, {"SM_READ_SPARES", 4}, {"SM_WRITE_PAGE", 97}},
               0x8902f6fd11d91648ull)};
  return {Of({{"SM_ERASE_BLOCK", 5118}, {"SM_PROGRAM_PAGES", 72}, {"SM_READ_PAGES", 133}, {"SM_READ_SPARES", 16},
              {"SM_WRITE_PAGE", 149}},
             0x4d200c7baa3ef8c4ull),
          Of({{"SM_READ_PAGES", 71}, {"SM_READ_SPARES", 16}}, 0x1c6b281af5aac823ull),
          Of({{"SM_ERASE_BLOCK", 65}, {"SM_PROGRAM_PAGES", 65}, {"SM_READ_PAGES", 5}, {"SM_READ_SPARES", 16},
              {"SM_WRITE_PAGE", 20}},
             0xe8906c428b348e5bull),
          Of({{"SM_ERASE_BLOCK", 4027}, {"SM_READ_PAGES", 128}, {"SM_READ_SPARES", 16}, {"SM_WRITE_PAGE", 129}},
             0x6d1aeacbb88fe883ull)};
}

TEST_P(GoldenCommands, FaultFreeRunsSendWhatTheyAlwaysSent) {
  Plug(GetParam());
  avplayer::Player& p = player();
  GoldenRuns got;
  p.ClearLog();
  ASSERT_EQ(FullUpdate(), PROGRAM_MEDIA_SUCCESS);
  got.fullUpdate = Took(p);
  p.ClearLog();
  ASSERT_EQ(Versions(), PROGRAM_MEDIA_SUCCESS);
  got.versions = Took(p);
  p.ClearLog();
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(QuickDownload(), PROGRAM_MEDIA_SUCCESS);
  got.quickDownload = Took(p);
  p.ClearLog();
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(Format(), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(AvMp3FatEraseDataArea(sizes, 0, NULL), PROGRAM_MEDIA_SUCCESS);
  got.format = Took(p);

  const GoldenRuns want = ExpectedRuns(GetParam().row);
  for (auto [name, g, w] : {std::tuple{"full update", &got.fullUpdate, &want.fullUpdate},
                            std::tuple{"version query", &got.versions, &want.versions},
                            std::tuple{"quick download", &got.quickDownload, &want.quickDownload},
                            std::tuple{"format", &got.format, &want.format}}) {
    EXPECT_EQ(*g, *w) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Flash, GoldenCommands, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return "Row" + std::to_string(info.param.row); });

// A late answer costs machine time with the bus's timing model off: the library's one-second
// transfer time-out does not fire on a summary read held back 0.5 s, which arrives after its time,
// and fires on one held back 1.5 s.
TEST_F(ReadFaults, LateAnswersCostMachineTimeWithoutBusTiming) {
  Plug(kLayouts[0]);
  Fault late;
  late.kind = FaultKind::Late;
  late.phase = FaultPhase::Data;
  late.cls = kFlashClass;
  late.opcode = kReadSpares;
  late.lateNs = 500'000'000;
  player().AddFault(late);
  const DWORD before = GetTickCount();
  EXPECT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  EXPECT_GE(GetTickCount() - before, 500u);
  late.lateNs = 1'500'000'000;
  player().AddFault(late);
  EXPECT_EQ(Scan(), PROGRAM_MEDIA_DEVICE_ERROR);
}

// ---------------------------------------------------------------------------------------
// The table: read faults against a laid-out flash
// ---------------------------------------------------------------------------------------

enum class Op { Versions, FullUpdate, QuickDownload, Format };
enum class Hit { SummaryFlip, EveryReadBack, OneReadBack, StuckSpare };
// Blocks of the layout: the CIS block 0, the boot region 1-3, the first two blocks of the
// reserved area, the last block, the block of the disk's logical block 0.
enum class Where { Cis, Boot1, Boot2, Boot3, FirstReserved, SecondReserved, LastBlock, DiskBlock0 };

struct Row {
  const char* name;
  Op op;
  Hit hit;
  Where where = Where::Cis;
  uint32_t page = 0, offset = 0;  // StuckSpare: the page of the block and the byte (512-527)
  uint8_t mask = 0x01;
  PROGRAM_MEDIA_STATUS answer = PROGRAM_MEDIA_SUCCESS;
  uint32_t newBad = 0;  // blocks retired for good by the run (and its repair)
};

constexpr uint32_t kFlipOffset = 100;  // a data byte of the first page read back
constexpr uint32_t kBlockStatusByte = 1;  // of a spare summary

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> r;
    const std::pair<Where, const char*> places[] = {
        {Where::Cis, "Cis"},           {Where::Boot1, "Boot1"},
        {Where::Boot2, "Boot2"},       {Where::Boot3, "Boot3"},
        {Where::FirstReserved, "FirstReserved"}, {Where::SecondReserved, "SecondReserved"},
        {Where::LastBlock, "LastBlock"}};
    const std::pair<Op, const char*> scans[] = {
        {Op::Versions, "VersionQuery"}, {Op::FullUpdate, "FullUpdate"}, {Op::Format, "Format"}};
    static std::vector<std::string> names;
    names.reserve(64);
    for (auto [op, opName] : scans)
      for (auto [where, whereName] : places) {
        names.push_back(std::string("SummaryFlip") + whereName + "In" + opName);
        r.push_back({names.back().c_str(), op, Hit::SummaryFlip, where});
      }
    r.push_back({"EveryReadBackInFullUpdate", Op::FullUpdate, Hit::EveryReadBack, Where::Cis, 0, 0, 0x01,
                 PROGRAM_MEDIA_WRITE_FAILED, 2});
    r.push_back({"EveryReadBackInQuickDownload", Op::QuickDownload, Hit::EveryReadBack, Where::Cis, 0, 0, 0x01,
                 PROGRAM_MEDIA_WRITE_FAILED, 2});
    r.push_back({"EveryReadBackInFormat", Op::Format, Hit::EveryReadBack, Where::Cis, 0, 0, 0x01,
                 PROGRAM_MEDIA_ERASE_FAILED, 2});
    r.push_back({"OneReadBackInFullUpdate", Op::FullUpdate, Hit::OneReadBack});
    r.push_back({"OneReadBackInQuickDownload", Op::QuickDownload, Hit::OneReadBack});
    r.push_back({"OneReadBackInFormat", Op::Format, Hit::OneReadBack});
    // The block address field of the disk's logical block 0, and the block status byte of a
    // firmware block.
    r.push_back({"StuckAddressBitInFormat", Op::Format, Hit::StuckSpare, Where::DiskBlock0, 0, 512 + 6, 0x80,
                 PROGRAM_MEDIA_SUCCESS, 1});
    r.push_back({"StuckStatusBitInFullUpdate", Op::FullUpdate, Hit::StuckSpare, Where::SecondReserved, 0, 512 + 5,
                 0x01, PROGRAM_MEDIA_SUCCESS, 1});
    r.push_back({"StuckStatusBitInQuickDownload", Op::QuickDownload, Hit::StuckSpare, Where::SecondReserved, 0,
                 512 + 5, 0x01, PROGRAM_MEDIA_SUCCESS, 1});
    return r;
  }();
  return rows;
}

class FaultTable : public ReadFaults, public ::testing::WithParamInterface<std::tuple<Layout, size_t>> {
 protected:
  // The flash laid out by a fault-free full update.
  void LayOut() {
    Plug(std::get<0>(GetParam()));
    ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
    ASSERT_EQ(FullProgramRecording(), PROGRAM_MEDIA_SUCCESS);
    ASSERT_EQ(Format(), PROGRAM_MEDIA_SUCCESS);
    layoutReserved = firstReserved;
  }
  PROGRAM_MEDIA_STATUS FullProgramRecording() {
    const PROGRAM_MEDIA_STATUS r = FullProgram();
    firstReserved = avmp3::MediaStateFor(0)->FirstReservedBlock;
    fillerTag = 'P';
    return r;
  }
  PROGRAM_MEDIA_STATUS Run(Op op) {
    switch (op) {
      case Op::Versions: return Versions();
      case Op::FullUpdate: {
        PROGRAM_MEDIA_STATUS r = Scan();
        if (r == PROGRAM_MEDIA_SUCCESS) r = FullProgramRecording();
        if (r == PROGRAM_MEDIA_SUCCESS) r = Format();
        return r;
      }
      case Op::QuickDownload: {
        PROGRAM_MEDIA_STATUS r = Scan();
        if (r == PROGRAM_MEDIA_SUCCESS) r = QuickDownload();
        fillerTag = set.info.FileTag[set.info.NumberOfBinaryFiles - 1];
        return r;
      }
      case Op::Format: {
        PROGRAM_MEDIA_STATUS r = Scan();
        if (r == PROGRAM_MEDIA_SUCCESS) r = Format();
        if (r == PROGRAM_MEDIA_SUCCESS) r = AvMp3FatEraseDataArea(sizes, 0, NULL);
        return r;
      }
    }
    return PROGRAM_MEDIA_DEVICE_ERROR;
  }
  uint32_t BlockAt(Where w) {
    const uint32_t blocks = player().Flash().Geometry().blocks;
    auto good = [&](uint32_t b) {
      while (std::find(layout.bad.begin(), layout.bad.end(), b) != layout.bad.end()) ++b;
      return b;
    };
    switch (w) {
      case Where::Cis: return 0;
      case Where::Boot1: return 1;
      case Where::Boot2: return 2;
      case Where::Boot3: return 3;
      case Where::FirstReserved: return layoutReserved;
      case Where::SecondReserved: return good(layoutReserved + 1);
      case Where::LastBlock: return blocks - 1;
      case Where::DiskBlock0: return 4;
    }
    return 0;
  }
  void Arm(const Row& row) {
    Fault f;
    f.cls = kFlashClass;
    f.phase = FaultPhase::Data;
    switch (row.hit) {
      case Hit::SummaryFlip: {
        const uint32_t block = BlockAt(row.where);
        f.kind = FaultKind::FlipBits;
        f.opcode = kReadSpares;
        f.nth = block / 256 + 1;  // the scan's read of the block's group
        f.flipOffset = (block % 256) * 6 + kBlockStatusByte;
        f.flipMask = row.mask;
        player().AddFault(f);
        break;
      }
      case Hit::EveryReadBack:
      case Hit::OneReadBack:
        f.kind = FaultKind::FlipBits;
        f.opcode = kReadPages;
        f.nth = row.hit == Hit::OneReadBack ? 5 : 1;
        f.times = row.hit == Hit::OneReadBack ? 1 : 0;
        f.flipOffset = kFlipOffset;
        f.flipMask = 0x08;
        player().AddFault(f);
        break;
      case Hit::StuckSpare: {
        const uint32_t ppb = player().Flash().Geometry().pagesPerBlock;
        player().Flash().AddStuckBits(uint64_t{BlockAt(row.where)} * ppb + row.page, row.offset, row.mask);
        break;
      }
    }
  }
  // The bad blocks of a fresh scan that the layout did not have.
  std::vector<uint32_t> NewBadBlocks() {
    std::vector<uint32_t> found;
    const MediaState& st = *avmp3::MediaStateFor(0);
    for (uint32_t b = st.CisBlock + 1; b < player().Flash().Geometry().blocks; ++b)
      if (st.BlockStatusMap[b] == BLOCK_BAD &&
          std::find(layout.bad.begin(), layout.bad.end(), b) == layout.bad.end())
        found.push_back(b);
    return found;
  }

  ULONG layoutReserved = 0, firstReserved = 0;
  uint8_t fillerTag = 'P';
};

TEST_P(FaultTable, TheFirmwareAndTheDiskSurvive) {
  const Row& row = Rows()[std::get<1>(GetParam())];
  LayOut();
  if (HasFatalFailure()) return;
  player().ClearLog();
  Arm(row);
  EXPECT_EQ(Run(row.op), row.answer);
  if (row.op == Op::Versions) {
    // A query only reads.
    const Commands took = Took(player());
    EXPECT_EQ(took.count.count("SM_ERASE_BLOCK") + took.count.count("SM_PROGRAM_PAGES") +
                  took.count.count("SM_WRITE_PAGE"),
              0u);
  }
  player().ClearFaults();
  // A failed run is repaired the way the programs would: the full update or the format again.
  if (row.answer != PROGRAM_MEDIA_SUCCESS) {
    if (row.op == Op::Format) {
      ASSERT_EQ(Versions(), PROGRAM_MEDIA_SUCCESS) << "the firmware outlives a failed format";
      ASSERT_EQ(Run(Op::Format), PROGRAM_MEDIA_SUCCESS);
    } else {
      ASSERT_EQ(Run(Op::FullUpdate), PROGRAM_MEDIA_SUCCESS);
    }
  }

  // The firmware through the library: every version as in the files.
  _BinaryFilesInformation files = set.info;
  ASSERT_EQ(AvMp3GetFileVersion(set.dataPtr.data(), set.size.data(), &files), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(Versions(), PROGRAM_MEDIA_SUCCESS);
  for (ULONG i = 0; i < files.NumberOfBinaryFiles; ++i) {
    EXPECT_EQ(versions.MediaVersionA[i].Major, files.FileVersionA[i].Major) << files.FileName[i];
    EXPECT_EQ(versions.MediaVersionA[i].Minor, files.FileVersionA[i].Minor) << files.FileName[i];
    EXPECT_EQ(versions.MediaVersionB[i].Major, files.FileVersionB[i].Major) << files.FileName[i];
    EXPECT_EQ(versions.MediaVersionB[i].Minor, files.FileVersionB[i].Minor) << files.FileName[i];
  }
  // Blocks lost for good: none to a fault of the read path that a second read clears.
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(avmp3::MediaStateFor(0)->CisBlock, 0u);
  std::vector<uint32_t> skip = layout.bad;
  const std::vector<uint32_t> lost = NewBadBlocks();
  EXPECT_EQ(lost.size(), row.newBad);
  skip.insert(skip.end(), lost.begin(), lost.end());

  // The firmware on the image: the boot region after the CIS block, the files from the first
  // reserved block of the last full programming on.
  progtest::CheckProgrammedFlash(ReadFlashImage(), 0, firstReserved, progtest::ExpectedFiles(set, 7300), fillerTag,
                                 skip);
  // The disk, by the independent reader and the tools.
  e2e::DiskCheck check;
  ASSERT_TRUE(e2e::DiskPassesTools(FlashImagePath(), machine().Settings().stateDir / "disk", &check));
  EXPECT_EQ(check.cisBlock, 0u);
}

std::string TableName(const ::testing::TestParamInfo<std::tuple<Layout, size_t>>& info) {
  return "Row" + std::to_string(std::get<0>(info.param).row) + "_" + Rows()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Flash, FaultTable,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Range<size_t>(0, Rows().size())),
                         TableName);

// ---------------------------------------------------------------------------------------
// Refusals before any command
// ---------------------------------------------------------------------------------------

using Refusals = ReadFaults;

// A reserve larger than the flash, or one that leaves the boot region but no disk, passes the
// fit check of the images; it is refused before anything is erased.
TEST_F(Refusals, AReserveWithoutRoomForTheBootRegionAndTheDisk) {
  Plug(kLayouts[0]);
  const uint32_t blocks = player().Flash().Geometry().blocks;
  for (DWORD kb : {DWORD(64 * 1024), DWORD((blocks - 4) * 16), DWORD((blocks - 6) * 16)}) {
    progtest::SetReservedKilobytes(kb);
    ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
    player().ClearLog();
    EXPECT_EQ(FullProgram(), PROGRAM_MEDIA_FILES_TOO_LARGE) << kb << " KB";
    EXPECT_EQ(QuickDownload(), PROGRAM_MEDIA_FILES_TOO_LARGE) << kb << " KB";
    EXPECT_EQ(player().Log().size(), 0u) << kb << " KB";
  }
  // Room for the boot region and a small disk: taken.
  progtest::SetReservedKilobytes(990 * 16);
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(FullProgram(), PROGRAM_MEDIA_SUCCESS);
}

// Tags 0xFB to 0xFF give the map's own codes as file statuses.
TEST_F(Refusals, FileTagsThatCollideWithTheMapsCodes) {
  Plug(kLayouts[0]);
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  for (unsigned tag = 0xFB; tag <= 0xFF; ++tag) {
    progtest::FileSet odd = set;
    odd.info.FileTag[2] = BYTE(tag);
    player().ClearLog();
    EXPECT_EQ(AvMp3FatFormatEx(sizes, 0, 1, odd.dataPtr.data(), odd.size.data(), odd.prefixPtr.data(),
                               odd.prefixSize.data(), &odd.info, NULL),
              PROGRAM_MEDIA_BAD_IMAGE)
        << tag;
    EXPECT_EQ(AvMp3ProgramVexaMedia(sizes, 0, odd.dataPtr.data(), odd.size.data(), odd.prefixPtr.data(),
                                    odd.prefixSize.data(), &odd.info, NULL),
              PROGRAM_MEDIA_BAD_IMAGE)
        << tag;
    EXPECT_EQ(player().Log().size(), 0u) << tag;
  }
  // The factory-bad block is still bad: no odd status returned it to the free pool.
  EXPECT_EQ(ReadFlashImage().Spare(9, 0)[5], 0x00);
}

// A first zone without a good block cannot hold a disk: the scan erases none of its blocks,
// and the full programming and the format refuse the flash without a command.
TEST_F(Refusals, AFirstZoneWithoutAGoodBlock) {
  std::vector<uint32_t> zone;
  for (uint32_t b = 0; b < 1024; ++b) zone.push_back(b);
  Plug({7, zone});
  player().ClearLog();
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(avmp3::MediaStateFor(0)->CisBlock, 1024u);
  const Commands scan = Took(player());
  EXPECT_EQ(scan.count.count("SM_ERASE_BLOCK") + scan.count.count("SM_PROGRAM_PAGES"), 0u);
  player().ClearLog();
  EXPECT_EQ(FullProgram(), PROGRAM_MEDIA_BAD_MEDIA);
  EXPECT_EQ(Format(), PROGRAM_MEDIA_BAD_MEDIA);
  EXPECT_EQ(player().Log().size(), 0u);
  EXPECT_EQ(ReadFlashImage().Spare(0, 0)[6], 0xFF);  // the factory's mark, not the library's
}

// A CIS block whose block status byte has lost a bit for good reads as no CIS at all; the scan
// before a programming run then passes it and the boot region, which carry what must never be
// erased, and takes the next good block for the CIS block. Nothing of the old layout is
// touched, and the firmware still reads back.
TEST_F(ReadFaults, ABrokenCisAndTheBootRegionAreNeverErased) {
  Plug(kLayouts[0]);
  ASSERT_EQ(FullUpdate(), PROGRAM_MEDIA_SUCCESS);
  rig::Bytes page(rig::kPageBytes, 0xFF);
  page[512 + 5] = 0xFE;  // programming only clears bits: block 0's block status becomes 0xFE
  ASSERT_TRUE(player().Flash().ProgramPage(0, page));
  const rig::FlashImage before = ReadFlashImage();
  player().ClearLog();
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(avmp3::MediaStateFor(0)->CisBlock, 4u);
  const Commands took = Took(player());
  EXPECT_EQ(took.count.count("SM_ERASE_BLOCK") + took.count.count("SM_PROGRAM_PAGES"), 0u);
  const rig::FlashImage after = ReadFlashImage();
  for (uint32_t b = 0; b < 4; ++b)
    for (uint32_t pg = 0; pg < after.PagesPerBlock(); ++pg) ASSERT_EQ(after.Page(b, pg), before.Page(b, pg));
  EXPECT_EQ(Versions(), PROGRAM_MEDIA_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Many bad blocks before the CIS block
// ---------------------------------------------------------------------------------------

class LeadingBadBlocks : public ReadFaults, public ::testing::WithParamInterface<uint32_t> {};

// The second copies start after the boot region however far it lies: with 97 or more bad
// blocks first, block 100 is inside it.
TEST_P(LeadingBadBlocks, TheSecondCopiesStartAfterTheBootRegion) {
  std::vector<uint32_t> bad;
  for (uint32_t b = 0; b < GetParam(); ++b) bad.push_back(b);
  bad.push_back(500);
  Plug({4, bad});
  _BinaryFilesInformation files = set.info;
  ASSERT_EQ(AvMp3GetFileVersion(set.dataPtr.data(), set.size.data(), &files), PROGRAM_MEDIA_SUCCESS);
  auto versionsRight = [&] {
    ASSERT_EQ(Versions(), PROGRAM_MEDIA_SUCCESS);
    for (ULONG i = 0; i < files.NumberOfBinaryFiles; ++i) {
      EXPECT_EQ(versions.MediaVersionB[i].Major, files.FileVersionB[i].Major) << files.FileName[i];
      EXPECT_EQ(versions.MediaVersionA[i].Minor, files.FileVersionA[i].Minor) << files.FileName[i];
    }
  };
  ASSERT_EQ(FullUpdate(), PROGRAM_MEDIA_SUCCESS);
  const ULONG firstReserved = avmp3::MediaStateFor(0)->FirstReservedBlock;
  versionsRight();
  const std::vector<uint32_t> skip = {500};
  progtest::CheckProgrammedFlash(ReadFlashImage(), GetParam(), firstReserved, progtest::ExpectedFiles(set, 7300), 'P',
                                 skip);
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(QuickDownload(), PROGRAM_MEDIA_SUCCESS);
  versionsRight();
  progtest::CheckProgrammedFlash(ReadFlashImage(), GetParam(), firstReserved, progtest::ExpectedFiles(set, 7300),
                                 set.info.FileTag[set.info.NumberOfBinaryFiles - 1], skip);
  e2e::DiskCheck check;
  ASSERT_TRUE(e2e::DiskPassesTools(FlashImagePath(), machine().Settings().stateDir / "disk", &check));
  EXPECT_EQ(check.cisBlock, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Flash, LeadingBadBlocks, ::testing::Values(96u, 97u, 98u, 100u),
                         [](const auto& info) { return std::to_string(info.param) + "Bad"; });

// ---------------------------------------------------------------------------------------
// An unplug in the data phase of a page program
// ---------------------------------------------------------------------------------------

struct UnplugAt {
  uint8_t opcode;  // program pages, or write page (version pages, the format's sectors)
  uint32_t nth;    // in the full update
};
void PrintTo(const UnplugAt& u, std::ostream* os) { *os << int(u.opcode) << "#" << u.nth; }

class Unplugs : public ReadFaults, public ::testing::WithParamInterface<UnplugAt> {};

// The export answers its failure; once the player is back, a full update succeeds and leaves
// the firmware and a sound disk.
TEST_P(Unplugs, AFullUpdateAfterThePlayerIsBackSucceeds) {
  Plug(kLayouts[0]);
  ASSERT_EQ(FullUpdate(), PROGRAM_MEDIA_SUCCESS);
  Fault f;
  f.kind = FaultKind::Unplug;
  f.phase = FaultPhase::Data;
  f.cls = kFlashClass;
  f.opcode = GetParam().opcode;
  f.nth = GetParam().nth;
  f.reattach = true;
  f.reattachNs = 2'000'000'000;
  player().AddFault(f);
  EXPECT_NE(FullUpdate(), PROGRAM_MEDIA_SUCCESS);
  EXPECT_TRUE(player().Log().back().outcome.find("unplug") != std::string::npos) << player().Log().back().outcome;
  AvMp3FreeMemoryDevice(0);
  AvMp3CloseDriver();

  bool open = false;
  for (int i = 0; i < 100 && !open; ++i) {
    Sleep(100);
    open = AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL) != 0;
  }
  ASSERT_TRUE(open) << "the player did not come back";
  ULONG failed = 1;
  ASSERT_EQ(AvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_SUCCESS);
  ASSERT_EQ(FullUpdate(), PROGRAM_MEDIA_SUCCESS);
  const ULONG firstReserved = avmp3::MediaStateFor(0)->FirstReservedBlock;
  _BinaryFilesInformation files = set.info;
  ASSERT_EQ(AvMp3GetFileVersion(set.dataPtr.data(), set.size.data(), &files), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(Versions(), PROGRAM_MEDIA_SUCCESS);
  for (ULONG i = 0; i < files.NumberOfBinaryFiles; ++i)
    EXPECT_EQ(versions.MediaVersionB[i].Minor, files.FileVersionB[i].Minor) << files.FileName[i];
  progtest::CheckProgrammedFlash(ReadFlashImage(), 0, firstReserved, progtest::ExpectedFiles(set, 7300), 'P',
                                 layout.bad);
  e2e::DiskCheck check;
  ASSERT_TRUE(e2e::DiskPassesTools(FlashImagePath(), machine().Settings().stateDir / "disk", &check));
}

// A full update of the layout programs pages 72 times (marks, the files, their copies) and
// writes 117 single pages (20 version pages, the CIS page, 96 sectors of the format).
INSTANTIATE_TEST_SUITE_P(Flash, Unplugs,
                         ::testing::Values(UnplugAt{kProgramPages, 1}, UnplugAt{kProgramPages, 3},
                                           UnplugAt{kProgramPages, 40}, UnplugAt{kProgramPages, 67},
                                           UnplugAt{kProgramPages, 68}, UnplugAt{kProgramPages, 72},
                                           UnplugAt{0x00, 1}, UnplugAt{0x00, 4}, UnplugAt{0x00, 20},
                                           UnplugAt{0x00, 21}, UnplugAt{0x00, 22}, UnplugAt{0x00, 117}),
                         [](const auto& info) {
                           return std::string(info.param.opcode == kProgramPages ? "ProgramPages" : "WritePage") +
                                  std::to_string(info.param.nth);
                         });

}  // namespace
