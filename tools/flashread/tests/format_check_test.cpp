// The logical format, laid out on a flash image as the format routine writes it, read back by
// the reader and handed to tools nobody here wrote: fsck.fat must accept the partition and
// mtools must make a folder, copy a file in and read it back, over every flash size and several
// reserves.
#include <unistd.h>

#include <gtest/gtest.h>
#include <media/geometry.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "fatcheck/fatcheck.h"
#include "flashread/flashread.h"
#include "synthetic_flash.h"

namespace {

namespace fs = std::filesystem;

using fatcheck::CopyRangeSparse;
using fatcheck::FsckAccepts;
using fatcheck::FsckSummary;
using fatcheck::Quote;
using fatcheck::ReadAll;
using fatcheck::Shell;
using fatcheck::ShellResult;

class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::path(::testing::TempDir()) / ("avflashread_" + name + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string operator()(const std::string& file) const { return (dir_ / file).string(); }

 private:
  fs::path dir_;
};

struct FormatCase {
  FlashSizeIndex row;
  ULONG reserved;  // blocks
  SyntheticFlash::File file;
  std::vector<ULONG> factoryBad;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << "row " << c.row << ", " << c.reserved << " reserved blocks, " << c.factoryBad.size() << " bad blocks";
}

std::vector<FormatCase> AllCases() {
  std::vector<FormatCase> cases;
  for (FlashSizeIndex row = 3; row <= 35; ++row) {
    const ULONG blocks = GetNandGeometry(row)->PhysicalBlocks;
    for (ULONG reserved : {0u, 64u, 900u}) {
      FormatCase c{row, reserved, SyntheticFlash::File::Player, {}};
      if (row == 3) c.file = SyntheticFlash::File::Plain;
      if (row == 4 && reserved == 0) c.file = SyntheticFlash::File::PlainShort;
      // Bad blocks before the CIS block, among the format's blocks, inside the reserved area.
      if (row % 3 == 1) c.factoryBad = {0, 1};
      if (row % 3 == 2) c.factoryBad = {6};
      if (row % 5 == 0 && reserved > 0) c.factoryBad.push_back(blocks - 3);
      cases.push_back(c);
    }
  }
  return cases;
}

class FormatCheck : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatCheck, ReaderDiskPassesFsckAndMtools) {
  const FormatCase& c = GetParam();
  const Scratch at;
  SyntheticFlash flash(c.row);
  FormatLayout layout;
  ASSERT_EQ(LayOutFormat(flash, c.row, c.reserved, c.factoryBad, &layout), FAT_LAYOUT_OK);
  const LogicalFormatPlan& plan = layout.plan;
  flash.Write(at("flash.img"), c.file);

  std::string error;
  const auto geometry = flashread::GeometryForRow(c.row);
  auto image = flashread::FlashImage::Open(
      at("flash.img"), c.file == SyntheticFlash::File::Player ? std::nullopt : geometry, &error);
  ASSERT_NE(image, nullptr) << error;
  const flashread::ScanReport scan = flashread::ScanFlash(*image);
  ASSERT_TRUE(scan.problems.empty()) << scan.problems.front();
  EXPECT_EQ(scan.cisBlock, layout.cisBlock);
  EXPECT_TRUE(scan.cisPageValid);
  EXPECT_EQ(scan.trailingSystemBlocks, c.reserved);
  EXPECT_EQ(scan.systemBlocks, c.reserved + 3);
  ASSERT_EQ(scan.mappedBlocks, layout.formatBlocks.size());
  for (size_t n = 0; n < layout.formatBlocks.size(); ++n) EXPECT_EQ(scan.physicalOf[n], layout.formatBlocks[n]);

  // The disk holds the partition, and the sectors the format wrote read back as written.
  const flashread::LogicalDisk disk(*image, scan);
  EXPECT_EQ(disk.sectors(), uint64_t(geometry->logicalBlocks - c.reserved) * geometry->pagesPerBlock);
  const auto partition = disk.FindPartition();
  ASSERT_TRUE(partition.has_value());
  EXPECT_EQ(partition->type, plan.Fat16 ? 0x06 : 0x01);
  EXPECT_EQ(partition->firstSector, plan.HiddenSectors);
  EXPECT_EQ(partition->sectors, plan.VolumeSectors);
  EXPECT_LE(uint64_t(partition->firstSector) + partition->sectors, disk.sectors());
  for (ULONG s = 0; s <= plan.LastSectorWritten; ++s) {
    std::array<BYTE, 512> want, got;
    BuildLogicalSector(plan, s, want.data());
    ASSERT_TRUE(disk.ReadSector(s, got.data()));
    ASSERT_EQ(got, want) << "sector " << s;
  }

  FsckSummary fresh;
  ASSERT_TRUE(disk.WriteImage(at("part.img"), partition->firstSector, partition->sectors, true, &error)) << error;
  ASSERT_TRUE(FsckAccepts(at("part.img"), &fresh));
  EXPECT_EQ(fresh.files, 0u);
  EXPECT_EQ(fresh.clusters, plan.Clusters);
  fs::remove(at("part.img"));

  // mtools on the whole disk at the partition's offset: a folder, a file in it, and back.
  ASSERT_TRUE(disk.WriteImage(at("disk.img"), 0, disk.sectors(), true, &error)) << error;
  std::string payload(3 * plan.Row->SectorsPerCluster * 512 + 1234, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 131 + c.row);
  std::string listing;
  ASSERT_TRUE(fatcheck::MtoolsRoundTrip(at("disk.img"), uint64_t(partition->firstSector) * 512, at(""), payload,
                                        "TRACK.MP3", &listing));
  EXPECT_NE(listing.find("TRACK    MP3"), std::string::npos) << listing;

  // And the volume is still sound with the folder and the file on it.
  FsckSummary used;
  ASSERT_TRUE(CopyRangeSparse(at("disk.img"), uint64_t(partition->firstSector) * 512,
                              uint64_t(partition->sectors) * 512, at("part.img")));
  ASSERT_TRUE(FsckAccepts(at("part.img"), &used));
  EXPECT_EQ(used.files, 2u);
  EXPECT_EQ(used.usedClusters, 5u);  // the folder's cluster and the file's four
  EXPECT_EQ(used.clusters, plan.Clusters);
}

std::string FileName(SyntheticFlash::File f) {
  return f == SyntheticFlash::File::Player ? "Player" : f == SyntheticFlash::File::Plain ? "Plain" : "PlainShort";
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatCheck, ::testing::ValuesIn(AllCases()), [](const auto& info) {
  const FormatCase& c = info.param;
  return "Row" + std::to_string(c.row) + "Reserve" + std::to_string(c.reserved) + FileName(c.file) +
         (c.factoryBad.empty() ? "" : "BadBlocks");
});

// The executable: the same disk as the library writes, a status of 1 for a flash with
// problems, 2 for a plain image without a geometry.
TEST(FlashReadCommand, WritesTheDiskAndReportsProblems) {
  const Scratch at;
  SyntheticFlash flash(7);
  FormatLayout layout;
  ASSERT_EQ(LayOutFormat(flash, 7, 64, {0, 1, 9}, &layout), FAT_LAYOUT_OK);
  flash.Write(at("flash.img"), SyntheticFlash::File::Player);
  const std::string tool = AVFLASHREAD_PATH;

  ShellResult r = Shell(Quote(tool) + " --sparse -o " + Quote(at("disk.img")) + " -p " + Quote(at("part.img")) + " " +
                Quote(at("flash.img")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("cis block: 2 (card information page valid)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("partition: type 0x01, first sector 55, 125897 sectors"), std::string::npos) << r.output;

  std::string error;
  auto image = flashread::FlashImage::Open(at("flash.img"), std::nullopt, &error);
  ASSERT_NE(image, nullptr);
  const auto scan = flashread::ScanFlash(*image);
  const flashread::LogicalDisk disk(*image, scan);
  ASSERT_TRUE(disk.WriteImage(at("lib.img"), 0, disk.sectors(), true, &error));
  EXPECT_TRUE(ReadAll(at("disk.img")) == ReadAll(at("lib.img")));
  EXPECT_EQ(fs::file_size(at("part.img")), uint64_t(layout.plan.VolumeSectors) * 512);

  // An erased flash: a CIS block without its page, no partition table.
  SyntheticFlash erased(3);
  erased.Write(at("erased.img"), SyntheticFlash::File::Plain);
  r = Shell(Quote(tool) + " -q --row 3 " + Quote(at("erased.img")));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("is not the card information page"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("no partition table"), std::string::npos) << r.output;

  r = Shell(Quote(tool) + " " + Quote(at("erased.img")));
  EXPECT_EQ(r.status, 2) << r.output;
  r = Shell(Quote(tool) + " --row 2 " + Quote(at("erased.img")));
  EXPECT_EQ(r.status, 2) << r.output;
}

}  // namespace
