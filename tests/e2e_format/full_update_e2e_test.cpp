// A full update as the updaters run it: the block scan, the firmware programming with the
// files of the sample set, and the quick format, on a 64 MB flash with factory-bad blocks.
// Afterwards the flash holds both the firmware (read back from the image file and through
// the library) and a disk that fsck.fat and mtools accept.
#include <fatlayout/fatlayout.h>

#include "disk_tools.h"
#include "nand.h"
#include "program_fixture.h"

namespace {

class FullUpdate : public progtest::ProgramTest {};

TEST_F(FullUpdate, LeavesTheFirmwareAndASoundVolume) {
  constexpr uint32_t kRow = 7;
  constexpr ULONG kReservedBlocks = 64;  // 1024 KB of 16 KB blocks
  const std::vector<uint32_t> bad = {0, 1, 9};
  progtest::SetReservedKilobytes(1024);
  PlugPrepared(kRow, {}, bad);
  progtest::FileSet set = progtest::SampleSet(7300);

  progtest::Poller poller;
  ASSERT_EQ(AvMp3SetPhase(PHASE_INITIALIZING, 0.0, poller.tick()), 1);
  ASSERT_EQ(AvMp3BuildBlockStatus(sizes, 0, 1, &set.info, poller.tick()), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(AvMp3FatFormatEx(sizes, 0, 1, set.dataPtr.data(), set.size.data(), set.prefixPtr.data(),
                             set.prefixSize.data(), &set.info, poller.tick()),
            PROGRAM_MEDIA_SUCCESS);
  const ULONG firstReserved = avmp3::MediaStateFor(0)->FirstReservedBlock;
  ASSERT_EQ(AvMp3QuickFormatVexa(sizes, 0, 1, &set.info, poller.tick()), PROGRAM_MEDIA_SUCCESS);
  const std::vector<ULONG> phases = progtest::PhaseOrder(poller.Stop());
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(std::vector<ULONG>(phases.end() - 2, phases.end()),
            (std::vector<ULONG>{PHASE_ERASING_DATA, PHASE_CREATING_FAT}));

  // The firmware: every file in the reserved area, the first also after the CIS block, the
  // version words read back through the library.
  progtest::CheckProgrammedFlash(ReadFlashImage(), 2, firstReserved, progtest::ExpectedFiles(set, 7300), 'P');
  _BinaryFilesInformation read = set.info;
  ASSERT_EQ(AvMp3GetFileVersion(set.dataPtr.data(), set.size.data(), &read), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(AvMp3GetFirmwareVersion(sizes, 0, &read), PROGRAM_MEDIA_SUCCESS);
  for (ULONG i = 0; i < read.NumberOfBinaryFiles; ++i) {
    EXPECT_EQ(read.MediaVersionA[i].Major, read.FileVersionA[i].Major) << read.FileName[i];
    EXPECT_EQ(read.MediaVersionA[i].Minor, read.FileVersionA[i].Minor) << read.FileName[i];
    EXPECT_EQ(read.MediaVersionB[i].Major, read.FileVersionB[i].Major) << read.FileName[i];
    EXPECT_EQ(read.MediaVersionB[i].Minor, read.FileVersionB[i].Minor) << read.FileName[i];
  }
  // A new scan finds the reserved area whole.
  ASSERT_EQ(AvMp3BuildBlockStatus(sizes, 0, 1, &set.info, NULL), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(avmp3::MediaStateFor(0)->SystemBlockCount, kReservedBlocks);

  // The disk: the reader takes the reserve from the system blocks at the end.
  AvMp3FreeMemoryDevice(0);
  AvMp3CloseDriver();
  ReadFlashImage();
  LogicalFormatPlan plan{};
  ASSERT_EQ(PlanLogicalFormat(kRow, TRUE, kReservedBlocks, 0, &plan), FAT_LAYOUT_OK);
  e2e::DiskCheck check;
  ASSERT_TRUE(e2e::DiskPassesTools(FlashImagePath(), machine().Settings().stateDir / "disk", &check));
  EXPECT_EQ(check.cisBlock, 2u);
  EXPECT_EQ(check.volumeSectors, plan.VolumeSectors);
  EXPECT_EQ(check.fresh.clusters, plan.Clusters);
}

}  // namespace
