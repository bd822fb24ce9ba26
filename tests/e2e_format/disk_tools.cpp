#include "disk_tools.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <vector>

#include "flashread/flashread.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string FsckPath() {
  if (::access("/usr/sbin/fsck.fat", X_OK) == 0) return "/usr/sbin/fsck.fat";
  const ShellResult r = Shell("command -v fsck.fat");
  return r.status == 0 ? r.output.substr(0, r.output.find('\n')) : std::string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Copies [offset, offset + length) of a sparse file, leaving its holes holes.
bool CopyRangeSparse(const std::string& from, uint64_t offset, uint64_t length, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0 && ::ftruncate(out, off_t(length)) == 0;
  std::vector<char> buf(1 << 20);
  const off_t end = off_t(offset + length);
  for (off_t pos = off_t(offset); ok && pos < end;) {
    const off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0 || data >= end) break;
    const off_t hole = std::min(::lseek(in, data, SEEK_HOLE), end);
    for (off_t at = data; ok && at < hole;) {
      const ssize_t n = ::pread(in, buf.data(), size_t(std::min<off_t>(hole - at, off_t(buf.size()))), at);
      ok = n > 0 && ::pwrite(out, buf.data(), size_t(n), at - off_t(offset)) == n;
      at += n;
    }
    pos = hole;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

}  // namespace

ShellResult Shell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

::testing::AssertionResult FsckAccepts(const std::string& image, FsckSummary* summary) {
  const std::string fsck = FsckPath();
  if (fsck.empty()) return ::testing::AssertionFailure() << "fsck.fat is not installed (dosfstools)";
  const ShellResult r = Shell(Quote(fsck) + " -n " + Quote(image));
  const std::regex version(R"(fsck\.fat \d+\.\d+ \(.*\))");
  const std::regex total(R"(.*: (\d+) files, (\d+)/(\d+) clusters)");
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

::testing::AssertionResult DiskPassesTools(const fs::path& flashImage, const fs::path& scratch, DiskCheck* check) {
  fs::create_directories(scratch);
  const std::string diskImg = (scratch / "disk.img").string(), partImg = (scratch / "part.img").string();
  std::string error;
  auto image = flashread::FlashImage::Open(flashImage.string(), std::nullopt, &error);
  if (!image) return ::testing::AssertionFailure() << "flash image: " << error;
  const flashread::ScanReport scan = flashread::ScanFlash(*image);
  if (!scan.problems.empty()) return ::testing::AssertionFailure() << "reader: " << scan.problems.front();
  if (!scan.cisPageValid) return ::testing::AssertionFailure() << "no card information page";
  check->cisBlock = scan.cisBlock;
  const flashread::LogicalDisk disk(*image, scan);
  const auto partition = disk.FindPartition();
  if (!partition) return ::testing::AssertionFailure() << "no partition table";
  check->partitionType = partition->type;
  check->firstSector = partition->firstSector;
  check->volumeSectors = partition->sectors;
  if (uint64_t(partition->firstSector) + partition->sectors > disk.sectors())
    return ::testing::AssertionFailure() << "the partition ends beyond the disk of " << disk.sectors() << " sectors";
  uint8_t boot[512];
  disk.ReadSector(partition->firstSector, boot);
  const unsigned clusterBytes = boot[0x0D] * 512u;

  if (!disk.WriteImage(partImg, partition->firstSector, partition->sectors, true, &error))
    return ::testing::AssertionFailure() << error;
  if (auto ok = FsckAccepts(partImg, &check->fresh); !ok) return ok << " (fresh volume)";
  if (check->fresh.files != 0) return ::testing::AssertionFailure() << "a fresh volume holds files";

  // mtools on the whole disk at the partition's offset.
  if (!disk.WriteImage(diskImg, 0, disk.sectors(), true, &error)) return ::testing::AssertionFailure() << error;
  std::string payload(3 * clusterBytes + 1234, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 131 + 7);
  const std::string track = (scratch / "track.bin").string(), back = (scratch / "back.bin").string();
  std::ofstream(track, std::ios::binary).write(payload.data(), std::streamsize(payload.size()));
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const std::string drive = " -i " + Quote(diskImg + "@@" + std::to_string(uint64_t(partition->firstSector) * 512)) + " ";
  for (const std::string& command : {"mmd" + drive + "::/MUSIC", "mcopy" + drive + Quote(track) + " ::/MUSIC/TRACK.MP3",
                                     "mcopy -n" + drive + "::/MUSIC/TRACK.MP3 " + Quote(back)}) {
    const ShellResult r = Shell(command);
    if (r.status != 0) return ::testing::AssertionFailure() << command << ": exit " << r.status << "\n" << r.output;
  }
  if (ReadAll(back) != payload) return ::testing::AssertionFailure() << "the file read back differs";

  // The volume with the folder and the file on it, cut out of the disk again.
  if (!CopyRangeSparse(diskImg, uint64_t(partition->firstSector) * 512, uint64_t(partition->sectors) * 512, partImg))
    return ::testing::AssertionFailure() << "cannot copy the partition out of " << diskImg;
  FsckSummary used;
  if (auto ok = FsckAccepts(partImg, &used); !ok) return ok << " (after mtools)";
  if (used.files != 2 || used.usedClusters != 5)
    return ::testing::AssertionFailure() << "after mtools: " << used.files << " files, " << used.usedClusters
                                         << " clusters used";
  std::error_code ec;
  fs::remove(diskImg, ec);
  fs::remove(partImg, ec);
  return ::testing::AssertionSuccess();
}

}  // namespace e2e
