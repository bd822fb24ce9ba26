// The logical format, laid out on a flash image as the format routine writes it, read back by
// the reader and handed to tools nobody here wrote: fsck.fat must accept the partition and
// mtools must make a folder, copy a file in and read it back, over every flash size and several
// reserves.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <media/geometry.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "flashread/flashread.h"
#include "synthetic_flash.h"

namespace {

namespace fs = std::filesystem;

struct ShellResult {
  int status;
  std::string output;
};

// Runs a shell command with its standard error folded into its output.
ShellResult Shell(const std::string& command) {
  ShellResult r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string FsckPath() {
  if (::access("/usr/sbin/fsck.fat", X_OK) == 0) return "/usr/sbin/fsck.fat";
  const ShellResult r = Shell("command -v fsck.fat");
  std::string path = r.output.substr(0, r.output.find('\n'));
  return r.status == 0 ? path : std::string();
}

// fsck.fat -n on a sound volume: exit 0, or exit 1 whose only complaint is the blank label
// field (dosfstools 4.2 reports a zero label even on a sound volume). Anything else fails.
// Returns the files and clusters of its summary line.
struct FsckSummary {
  unsigned files = 0, usedClusters = 0, clusters = 0;
};
::testing::AssertionResult FsckAccepts(const std::string& image, FsckSummary* summary) {
  const std::string fsck = FsckPath();
  if (fsck.empty()) return ::testing::AssertionFailure() << "fsck.fat is not installed (dosfstools)";
  const ShellResult r = Shell(Quote(fsck) + " -n " + Quote(image));
  const std::regex version(R"(fsck\.fat \d+\.\d+ \(.*\))");
  const std::regex total(".*: (\\d+) files, (\\d+)/(\\d+) clusters");
  bool label = false, haveSummary = false;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.empty() || line == "Leaving filesystem unchanged." || std::regex_match(line, version)) continue;
    if (line == "Label '' stored in boot sector is not valid." || line == "  Auto-removing label from boot sector.") {
      label = true;
      continue;
    }
    if (std::regex_match(line, m, total)) {
      summary->files = unsigned(std::stoul(m[1]));
      summary->usedClusters = unsigned(std::stoul(m[2]));
      summary->clusters = unsigned(std::stoul(m[3]));
      haveSummary = true;
      continue;
    }
    return ::testing::AssertionFailure() << "fsck.fat: " << line << "\n" << r.output;
  }
  if (!haveSummary || !(r.status == 0 || (r.status == 1 && label)))
    return ::testing::AssertionFailure() << "fsck.fat exit " << r.status << "\n" << r.output;
  return ::testing::AssertionSuccess();
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Copies [offset, offset + length) of a sparse file, leaving its holes holes.
void CopyRangeSparse(const std::string& from, uint64_t offset, uint64_t length, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::ftruncate(out, off_t(length)), 0);
  std::vector<char> buf(1 << 20);
  off_t pos = off_t(offset);
  const off_t end = off_t(offset + length);
  while (pos < end) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = std::min(::lseek(in, data, SEEK_HOLE), end);
    for (off_t at = data; at < hole;) {
      const ssize_t n = ::pread(in, buf.data(), size_t(std::min<off_t>(hole - at, off_t(buf.size()))), at);
      ASSERT_GT(n, 0);
      ASSERT_EQ(::pwrite(out, buf.data(), size_t(n), at - off_t(offset)), n);
      at += n;
    }
    pos = hole;
  }
  ::close(in);
  ::close(out);
}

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
  std::ofstream(at("track.bin"), std::ios::binary).write(payload.data(), std::streamsize(payload.size()));
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const std::string drive =
      " -i " + Quote(at("disk.img") + "@@" + std::to_string(uint64_t(partition->firstSector) * 512)) + " ";
  ShellResult r = Shell("mmd" + drive + "::/MUSIC");
  ASSERT_EQ(r.status, 0) << r.output;
  r = Shell("mcopy" + drive + Quote(at("track.bin")) + " ::/MUSIC/TRACK.MP3");
  ASSERT_EQ(r.status, 0) << r.output;
  r = Shell("mdir" + drive + "::/MUSIC");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("TRACK    MP3"), std::string::npos) << r.output;
  r = Shell("mcopy -n" + drive + "::/MUSIC/TRACK.MP3 " + Quote(at("back.bin")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ReadAll(at("back.bin")) == payload);

  // And the volume is still sound with the folder and the file on it.
  FsckSummary used;
  CopyRangeSparse(at("disk.img"), uint64_t(partition->firstSector) * 512, uint64_t(partition->sectors) * 512,
                  at("part.img"));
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
