// Firmware programming end to end: the quick download and the full update of the sample
// firmware sets into the simulated player's flash through the real driver, checked on the
// flash image file; the refusals, device failures and retired blocks.
#include <algorithm>
#include <set>

#include "fwgen/fwgen.h"
#include "nand.h"
#include "platform/memory.h"
#include "program.h"
#include "program_fixture.h"
#include "sysinfo/SysInfo.h"

namespace {

using progtest::FileSet;
using progtest::PreparedPage;
using rig::Bytes;

constexpr DWORD kReserveKb = 256;  // 16 blocks of 32 pages
constexpr uint32_t kReserve = 16;

uint32_t BlocksOfRow(uint32_t row) { return row == 3 ? 1024 : 1024 * (row - 3); }

// A media as a full update leaves it, by its marks only: the boot-manager region after the
// CIS block (block 0) and `reserved` system blocks at the end.
std::vector<PreparedPage> LaidOut(uint32_t blocks, uint32_t reserved) {
  std::vector<PreparedPage> pages;
  auto add = [&](uint32_t b) {
    for (const PreparedPage& p : progtest::SystemBlock(b, 'P')) pages.push_back(p);
  };
  for (uint32_t b = 1; b <= 3; ++b) add(b);
  for (uint32_t b = blocks - reserved; b < blocks; ++b) add(b);
  return pages;
}

PROGRAM_MEDIA_STATUS Quick(ULONG* sizes, FileSet& set, HANDLE tick = NULL) {
  set.Arrays();
  return AvMp3ProgramVexaMedia(sizes, 0, set.dataPtr.data(), set.size.data(), set.prefixPtr.data(),
                               set.prefixSize.data(), &set.info, tick);
}
PROGRAM_MEDIA_STATUS Full(ULONG* sizes, FileSet& set, int withFiles = 1, HANDLE tick = NULL) {
  set.Arrays();
  return AvMp3FatFormatEx(sizes, 0, withFiles, set.dataPtr.data(), set.size.data(), set.prefixPtr.data(),
                          set.prefixSize.data(), &set.info, tick);
}

// Percents a copy of file status s reaches when every file takes one block: its start, and
// the phase's 0 and 100.
std::set<double> CopyPercents(const _BinaryFilesInformation& info) {
  std::set<double> p = {0.0, 100.0};
  const ULONG n = info.NumberOfBinaryFiles;
  for (ULONG i = 0; i < n; ++i)
    p.insert(std::clamp((int(StatusFromTag(info.FileTag[i])) - 3) * 100.0 / n + 50 / n, 0.0, 100.0));
  return p;
}

void CheckProgress(const std::vector<progtest::ProgressSample>& seen, const std::vector<ULONG>& phases,
                   const _BinaryFilesInformation& info) {
  EXPECT_EQ(progtest::PhaseOrder(seen), phases);
  const std::set<double> copies = CopyPercents(info);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].percent, 0.0);
    EXPECT_LE(seen[i].percent, 100.0);
    if (seen[i].phase == PHASE_COPYING_FILES) {
      EXPECT_TRUE(copies.count(seen[i].percent)) << "percent " << seen[i].percent << " while copying";
    } else if (i > 0 && seen[i - 1].phase == seen[i].phase && seen[i].phase != PHASE_INITIALIZING) {
      EXPECT_GE(seen[i].percent, seen[i - 1].percent) << "phase " << seen[i].phase;
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().percent, 100.0);
}

class Programming : public progtest::ProgramTest {
 protected:
  MediaState& State() { return *avmp3::MediaStateFor(0); }
  void Scan(_BinaryFilesInformation& info, HANDLE tick = NULL) {
    ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3BuildBlockStatus(sizes, 0, 1, &info, tick));
  }
  size_t Commands(const avplayer::Player& p, uint8_t opcode) {
    size_t n = 0;
    for (const avplayer::LogEntry& e : p.Log())
      n += e.command.size() > 1 && e.command[0] == opcode && e.command[1] == 0x01;
    return n;
  }
};

// ---------------------------------------------------------------------------------------
// The sample sets, on a small and on a 512 MB flash
// ---------------------------------------------------------------------------------------

struct SetOnFlash {
  uint32_t row;
  int chip;
};
std::string SetOnFlashName(const ::testing::TestParamInfo<SetOnFlash>& i) {
  return "Row" + std::to_string(i.param.row) + "Set" + std::to_string(i.param.chip);
}
class SampleSets : public Programming, public ::testing::WithParamInterface<SetOnFlash> {};

TEST_P(SampleSets, QuickDownloadRewritesTheSystemBlocks) {
  const uint32_t blocks = BlocksOfRow(GetParam().row);
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(GetParam().chip);
  PlugPrepared(GetParam().row, LaidOut(blocks, kReserve));
  AvMp3SetPhase(PHASE_INITIALIZING, 0.0, NULL);
  progtest::Poller poller;
  Sleep(5);
  Scan(set.info, poller.tick());
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, Quick(sizes, set, poller.tick()));
  CheckProgress(poller.Stop(), {PHASE_INITIALIZING, PHASE_SCANNING_BLOCKS, PHASE_COPYING_FILES, PHASE_MARKING_BLOCKS},
                set.info);

  rig::FlashImage image = ReadFlashImage();
  const uint8_t lastTag = set.info.FileTag[set.info.NumberOfBinaryFiles - 1];
  progtest::CheckProgrammedFlash(image, 0, blocks - kReserve, progtest::ExpectedFiles(set, GetParam().chip), lastTag);
  // The rest of the boot-manager region keeps its marks; nothing between it and the
  // reserved area was written.
  for (uint32_t b = 2; b <= 3; ++b) EXPECT_EQ(image.Spare(b, 1)[7], 'P');
  for (uint32_t b = 4; b < blocks - kReserve; ++b) ASSERT_FALSE(image.BlockWritten(b)) << "block " << b;
}

TEST_P(SampleSets, FullUpdateLaysOutAFreshFlash) {
  const uint32_t blocks = BlocksOfRow(GetParam().row);
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(GetParam().chip);
  PlugPrepared(GetParam().row);
  AvMp3SetPhase(PHASE_INITIALIZING, 0.0, NULL);
  progtest::Poller poller;
  Sleep(5);
  Scan(set.info, poller.tick());
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, Full(sizes, set, 1, poller.tick()));
  CheckProgress(poller.Stop(),
                {PHASE_INITIALIZING, PHASE_SCANNING_BLOCKS, PHASE_ERASING_BLOCKS, PHASE_MARKING_BLOCKS,
                 PHASE_COPYING_FILES},
                set.info);

  rig::FlashImage image = ReadFlashImage();
  progtest::CheckProgrammedFlash(image, 0, blocks - kReserve, progtest::ExpectedFiles(set, GetParam().chip), 'P');
  for (uint32_t b = 2; b <= 3; ++b) {
    EXPECT_EQ(image.Spare(b, 1)[7], 'P');
    EXPECT_EQ(image.Data(b, 5), Bytes(512, 0xFF));
  }

  // Read back through the library: the version pages carry the files' versions.
  for (ULONG i = 0; i < set.info.NumberOfBinaryFiles; ++i) set.info.MediaVersionA[i] = set.info.MediaVersionB[i] = {};
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3GetFirmwareVersion(sizes, 0, &set.info));
  const std::vector<progtest::ExpectedFile> expected = progtest::ExpectedFiles(set, GetParam().chip);
  for (ULONG i = 0; i < set.info.NumberOfBinaryFiles; ++i) {
    EXPECT_EQ(set.info.MediaVersionB[i].Major, expected[i].versions[0]);
    EXPECT_EQ(set.info.MediaVersionB[i].Minor, expected[i].versions[1]);
    EXPECT_EQ(set.info.MediaVersionA[i].Major, expected[i].versions[2]);
    EXPECT_EQ(set.info.MediaVersionA[i].Minor, expected[i].versions[3]);
  }
}

INSTANTIATE_TEST_SUITE_P(Flash, SampleSets,
                         ::testing::Values(SetOnFlash{4, 7300}, SetOnFlash{4, 7310}, SetOnFlash{35, 7300},
                                           SetOnFlash{35, 7310}),
                         SetOnFlashName);

// ---------------------------------------------------------------------------------------
// Bad blocks and player faults
// ---------------------------------------------------------------------------------------

TEST_F(Programming, FullUpdatePassesBadBlocksAndRetiresABlockThatDoesNotReadBack) {
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(7300);
  avplayer::Player& p = PlugPrepared(4, {}, {1012, 1015});
  Scan(set.info);
  ASSERT_EQ(1006u, State().FirstReservedBlock);
  // The block of the second file keeps one data byte of page 2 at 0xFF whatever is written.
  p.Flash().AddStuckBits(1007 * 32 + 2, 100, 0xFF);
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, Full(sizes, set));
  EXPECT_EQ(BLOCK_BAD, State().BlockStatusMap[1007]);
  rig::FlashImage image = ReadFlashImage();
  progtest::CheckProgrammedFlash(image, 0, 1006, progtest::ExpectedFiles(set, 7300), 'P', {1012, 1015}, {1007});
  // The retired block still counts as part of the reserved area: the next reading of the
  // media finds the update finished and every version in place.
  EXPECT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3GetFirmwareVersion(sizes, 0, &set.info));
  EXPECT_EQ(kReserve, State().SystemBlockCount);
}

TEST_F(Programming, QuickDownloadLeavesABlockWhoseEraseFailsAsItIs) {
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(7300);
  avplayer::Player& p = PlugPrepared(4, LaidOut(1024, kReserve));
  Scan(set.info);
  const uint32_t filler = 1024 - kReserve + 4;  // the first block after the four files
  p.Flash().FailErase(filler, 0, 1);
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, Quick(sizes, set));
  EXPECT_EQ(BLOCK_BAD, State().BlockStatusMap[filler]);
  rig::FlashImage image = ReadFlashImage();
  EXPECT_EQ(image.Spare(filler, 1)[7], 'P');  // not ANDed with the last file's tag 2
  EXPECT_EQ(image.Spare(filler + 1, 1)[7], 2);
  progtest::CheckProgrammedFlash(image, 0, 1024 - kReserve, progtest::ExpectedFiles(set, 7300), 2, {filler});
}

TEST_F(Programming, QuickDownloadFailsWhenTheRemarkBufferCannotBeHad) {
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(7300);
  PlugPrepared(4, LaidOut(1024, kReserve));
  Scan(set.info);
  // Once the files are written, every allocation of a block or more fails.
  progtest::Poller poller([](ULONG phase) {
    if (phase == PHASE_MARKING_BLOCKS) avplat::mem::SetFailurePolicy({16384, 0, false, avplat::mem::kAllKinds});
  });
  EXPECT_EQ(PROGRAM_MEDIA_WRITE_FAILED, Quick(sizes, set, poller.tick()));
  poller.Stop();
  avplat::mem::ClearFailurePolicy();
  EXPECT_GE(avplat::mem::InjectedFailures(), 1u);
  rig::FlashImage image = ReadFlashImage();
  EXPECT_EQ(image.Spare(1024 - kReserve + 4, 1)[7], 'P');  // not re-marked
}

TEST_F(Programming, OtherTagsKeepThePercentWithinBounds) {
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(7300);
  set.info.FileTag[1] = 'A', set.info.FileTag[2] = 'B', set.info.FileTag[3] = 'C';
  PlugPrepared(4, LaidOut(1024, kReserve));
  Scan(set.info);
  AvMp3SetPhase(PHASE_INITIALIZING, 0.0, NULL);
  progtest::Poller poller;
  Sleep(5);
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, Quick(sizes, set, poller.tick()));
  CheckProgress(poller.Stop(), {PHASE_INITIALIZING, PHASE_COPYING_FILES, PHASE_MARKING_BLOCKS}, set.info);
  progtest::CheckProgrammedFlash(ReadFlashImage(), 0, 1024 - kReserve, progtest::ExpectedFiles(set, 7300), 'C');
}

// A reserve over the boot-manager region leaves no room for it and the disk: refused before
// any command, where the marking walk would have erased and marked every block.
TEST_F(Programming, AReserveOverTheBootRegionIsRefused) {
  progtest::SetReservedKilobytes(1022 * 16);  // every block but the CIS block and block 1
  FileSet set = progtest::SampleSet(7300);
  avplayer::Player& p = PlugPrepared(4);
  Scan(set.info);
  ASSERT_EQ(2u, State().FirstReservedBlock);
  p.ClearLog();
  EXPECT_EQ(PROGRAM_MEDIA_FILES_TOO_LARGE, Full(sizes, set, 0));
  EXPECT_EQ(0u, p.Log().size());
}

// ---------------------------------------------------------------------------------------
// Refusals before any change
// ---------------------------------------------------------------------------------------

TEST_F(Programming, QuickDownloadNeedsTheRegistrysReservedArea) {
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(7300);
  avplayer::Player& p = PlugPrepared(4, LaidOut(1024, kReserve + 1));
  Scan(set.info);
  p.ClearLog();
  EXPECT_EQ(PROGRAM_MEDIA_FORMAT_NEEDED, Quick(sizes, set));
  EXPECT_EQ(0u, Commands(p, 0x04) + Commands(p, 0x01) + Commands(p, 0x00));
}

TEST_F(Programming, FilesLargerThanTheReserveAreRefused) {
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(7300);
  std::string error;
  fwgen::SetOptions big;
  big.sizes = {{"Vexasys.s", 600000}};
  for (const auto& [name, bytes] : fwgen::MakeFileSet(big, &error))
    for (ULONG i = 0; i < set.info.NumberOfBinaryFiles; ++i)
      if (name == set.info.FileName[i]) set.data[i] = bytes;
  PlugPrepared(4, LaidOut(1024, kReserve));
  Scan(set.info);
  ClearWireLog();
  EXPECT_EQ(PROGRAM_MEDIA_FILES_TOO_LARGE, Quick(sizes, set));
  EXPECT_EQ(PROGRAM_MEDIA_FILES_TOO_LARGE, Full(sizes, set));
  EXPECT_EQ(0u, BulkCount());
  // Without a reserve nothing fits, not even a format without files.
  progtest::SetReservedKilobytes(std::nullopt);
  EXPECT_EQ(PROGRAM_MEDIA_FILES_TOO_LARGE, Full(sizes, set, 0));
  EXPECT_EQ(0u, BulkCount());
}

TEST_F(Programming, BadImagesAreRefusedWithoutDeviceTraffic) {
  progtest::SetReservedKilobytes(kReserveKb);
  PlugPrepared(4, LaidOut(1024, kReserve));
  FileSet good = progtest::SampleSet(7300);
  Scan(good.info);
  fwgen::DspFileOptions corrupt;
  corrupt.badChecksum = '1';
  const std::string corruptText = fwgen::MakeDspFile(corrupt);
  struct Case {
    const char* what;
    std::function<void(FileSet&)> spoil;
  };
  const Case cases[] = {
      {"an S-record that fails its checksum", [&](FileSet& s) { s.data[1] = Bytes(corruptText.begin(), corruptText.end()); }},
      {"a prefix that is not whole words", [](FileSet& s) { s.prefix = {Bytes(7, 0x11)}; }},
      {"a format type that is neither raw nor S-record", [](FileSet& s) { s.info.FileFormatType[2] = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSet set = progtest::SampleSet(7300);
    c.spoil(set);
    ClearWireLog();
    EXPECT_EQ(PROGRAM_MEDIA_BAD_IMAGE, Quick(sizes, set));
    EXPECT_EQ(PROGRAM_MEDIA_BAD_IMAGE, Full(sizes, set));
    EXPECT_EQ(0u, BulkCount());
  }
}

// ---------------------------------------------------------------------------------------
// A device that stops answering
// ---------------------------------------------------------------------------------------

TEST_F(Programming, APlayerThatHangsDuringTheScanGivesADeviceError) {
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(7300);
  avplayer::Player& p = PlugPrepared(4, LaidOut(1024, kReserve));
  avplayer::Fault f;
  f.kind = avplayer::FaultKind::NeverAnswer;
  f.cls = 1;
  f.opcode = 0x0C;  // the second spare read
  f.nth = 2;
  p.AddFault(f);
  EXPECT_EQ(PROGRAM_MEDIA_DEVICE_ERROR, AvMp3BuildBlockStatus(sizes, 0, 1, &set.info, NULL));
  EXPECT_EQ(PROGRAM_MEDIA_DEVICE_ERROR, AvMp3GetFirmwareVersion(sizes, 0, &set.info));
}

struct HangCase {
  const char* name;
  uint8_t opcode;  // the command whose nth occurrence after the scan hangs the player
  uint32_t nth;
  bool quick;
  PROGRAM_MEDIA_STATUS result;
};
class Hangs : public Programming, public ::testing::WithParamInterface<HangCase> {};

TEST_P(Hangs, ThePlayerHangsMidway) {
  progtest::SetReservedKilobytes(kReserveKb);
  FileSet set = progtest::SampleSet(7300);
  avplayer::Player& p = PlugPrepared(4, LaidOut(1024, kReserve));
  Scan(set.info);
  avplayer::Fault f;
  f.kind = avplayer::FaultKind::NeverAnswer;
  f.cls = 1;
  f.opcode = GetParam().opcode;
  f.nth = GetParam().nth;
  p.AddFault(f);
  const DWORD start = GetTickCount();
  EXPECT_EQ(GetParam().result, GetParam().quick ? Quick(sizes, set) : Full(sizes, set));
  EXPECT_LT(GetTickCount() - start, 60000u) << "machine time";
}

INSTANTIATE_TEST_SUITE_P(
    Device, Hangs,
    ::testing::Values(HangCase{"EraseOfAFullUpdate", 0x04, 10, false, PROGRAM_MEDIA_DEVICE_ERROR},
                      HangCase{"MarkingOfAFullUpdate", 0x01, 2, false, PROGRAM_MEDIA_ERASE_FAILED},
                      HangCase{"CopyOfAQuickDownload", 0x01, 3, true, PROGRAM_MEDIA_WRITE_FAILED}),
    [](const ::testing::TestParamInfo<HangCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// Operations on the map require the map of the caller's flash
// ---------------------------------------------------------------------------------------

TEST_F(Programming, OperationsWithoutAMatchingMapAnswerBadMediaWithoutTraffic) {
  progtest::SetReservedKilobytes(256);
  progtest::FileSet set = progtest::SampleSet(7300);
  PlugPrepared(4);
  auto program = [&](ULONG* s) {
    return AvMp3ProgramVexaMedia(s, 0, set.dataPtr.data(), set.size.data(), set.prefixPtr.data(),
                                 set.prefixSize.data(), &set.info, NULL);
  };
  auto full = [&](ULONG* s) {
    return AvMp3FatFormatEx(s, 0, 1, set.dataPtr.data(), set.size.data(), set.prefixPtr.data(),
                            set.prefixSize.data(), &set.info, NULL);
  };
  // No scan yet: no map.
  EXPECT_EQ(PROGRAM_MEDIA_BAD_MEDIA, program(sizes));
  EXPECT_EQ(PROGRAM_MEDIA_BAD_MEDIA, full(sizes));
  EXPECT_EQ(0u, BulkCount());

  // A map of this flash, then a caller that names another size.
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3BuildBlockStatus(sizes, 0, 1, &set.info, NULL));
  ClearWireLog();
  ULONG other[1] = {5};
  EXPECT_EQ(PROGRAM_MEDIA_BAD_MEDIA, program(other));
  EXPECT_EQ(PROGRAM_MEDIA_BAD_MEDIA, full(other));
  ULONG none[1] = {FLASH_SIZE_UNSUPPORTED};
  EXPECT_EQ(PROGRAM_MEDIA_BAD_MEDIA, program(none));
  EXPECT_EQ(PROGRAM_MEDIA_BAD_MEDIA, AvMp3GetFirmwareVersion(none, 0, &set.info));
  EXPECT_EQ(0u, BulkCount());

  // A scan of "no media" keeps the old map but stores its row: the map no longer counts.
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3BuildBlockStatus(none, 0, 1, &set.info, NULL));
  EXPECT_NE(nullptr, State().BlockStatusMap);
  EXPECT_EQ(PROGRAM_MEDIA_BAD_MEDIA, program(sizes));
  EXPECT_EQ(PROGRAM_MEDIA_BAD_MEDIA, full(sizes));
  EXPECT_EQ(0u, BulkCount());

  // And after the map is freed.
  ASSERT_EQ(PROGRAM_MEDIA_SUCCESS, AvMp3BuildBlockStatus(sizes, 0, 1, &set.info, NULL));
  AvMp3FreeMemoryDevice(0);
  ClearWireLog();
  EXPECT_EQ(PROGRAM_MEDIA_BAD_MEDIA, full(sizes));
  EXPECT_EQ(0u, BulkCount());
}

}  // namespace
