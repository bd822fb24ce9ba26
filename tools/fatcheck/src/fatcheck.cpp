/*
 * Runs the FAT tools as shell commands and turns their exit status and output into test results.
 * FsckAccepts and MtoolsRoundTrip both build their command lines with Quote and run them through
 * Shell. The checker gets an image that begins with the volume, which CopyRangeSparse can cut out
 * of a larger one, while mtools is given the volume's byte offset within the whole image.
 */
#include "fatcheck/fatcheck.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <vector>

namespace fatcheck {

// The redirection is appended to the end of the text, so it covers a single command; in a list
// such as "a; b" it would apply to b alone.
ShellResult Shell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  // The output is read to its end first, so the command cannot block on a full pipe while pclose
  // waits for it. A command the shell cannot find arrives as status 127, not -1.
  const int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string FsckPath() {
  // The fixed path is tried first because /usr/sbin is often missing from an ordinary user's PATH.
  if (::access("/usr/sbin/fsck.fat", X_OK) == 0) return "/usr/sbin/fsck.fat";
  const ShellResult r = Shell("command -v fsck.fat");
  return r.status == 0 ? r.output.substr(0, r.output.find('\n')) : std::string();
}

::testing::AssertionResult FsckAccepts(const std::string& image, FsckSummary* summary) {
  const std::string fsck = FsckPath();
  if (fsck.empty()) return ::testing::AssertionFailure() << "fsck.fat is not installed (dosfstools)";
  const ShellResult r = Shell(Quote(fsck) + " -n " + Quote(image));
  const std::regex version(R"(fsck\.fat \d+\.\d+ \(.*\))");
  // regex_match needs the whole line to fit: "a.img: 3 files, 12/2000 clusters" gives 3 files, 12
  // used clusters and 2000 in total.
  const std::regex total(R"(.*: (\d+) files, (\d+)/(\d+) clusters)");
  bool label = false, haveSummary = false;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.empty() || line == "Leaving filesystem unchanged." || std::regex_match(line, version)) continue;
    if (line == "Label '' stored in boot sector is not valid." || line == "  Auto-removing label from boot sector.") {
      // Remembered because this complaint is the one thing that excuses exit status 1 below.
      label = true;
      continue;
    }
    if (std::regex_match(line, m, total)) {
      // The summary must not be null, and it is filled before the exit status is judged, so it may
      // hold numbers even when the check fails.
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

bool CopyRangeSparse(const std::string& from, uint64_t offset, uint64_t length, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Setting the full length up front means ranges that are never written read as zeros and stay
  // holes, including one at the very end.
  bool ok = in >= 0 && out >= 0 && ::ftruncate(out, off_t(length)) == 0;
  std::vector<char> buf(1 << 20);
  const off_t end = off_t(offset + length);
  for (off_t pos = off_t(offset); ok && pos < end;) {
    const off_t data = ::lseek(in, pos, SEEK_DATA);
    // SEEK_DATA fails when nothing but a hole is left in the file; there is then nothing more to
    // copy, and ok stays true.
    if (data < 0 || data >= end) break;
    const off_t hole = std::min(::lseek(in, data, SEEK_HOLE), end);
    for (off_t at = data; ok && at < hole;) {
      const ssize_t n = ::pread(in, buf.data(), size_t(std::min<off_t>(hole - at, off_t(buf.size()))), at);
      // Positions in the copy count from the start of the range: with offset 32256, the byte at
      // 36352 lands at 4096. A read of 0 bytes or a short write ends both loops with false.
      ok = n > 0 && ::pwrite(out, buf.data(), size_t(n), at - off_t(offset)) == n;
      at += n;
    }
    pos = hole;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

::testing::AssertionResult MtoolsRoundTrip(const std::string& image, uint64_t offset,
                                           const std::filesystem::path& scratch, const std::string& payload,
                                           const std::string& name, std::string* listing) {
  const std::string track = (scratch / "track.bin").string(), back = (scratch / "back.bin").string();
  // The temporary stream is destroyed with the condition, so the file is closed and complete
  // before mcopy reads it.
  if (!std::ofstream(track, std::ios::binary).write(payload.data(), std::streamsize(payload.size())))
    return ::testing::AssertionFailure() << "cannot write " << track;
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const std::string drive = " -i " + Quote(image + "@@" + std::to_string(offset)) + " ";
  // Each command relies on the ones before it, so the order matters. The name goes in unquoted and
  // must be a plain word to the shell. With -n, mcopy overwrites a back.bin from an earlier run
  // without asking.
  const std::string commands[] = {"mmd" + drive + "::/MUSIC", "mcopy" + drive + Quote(track) + " ::/MUSIC/" + name,
                                  "mdir" + drive + "::/MUSIC", "mcopy -n" + drive + "::/MUSIC/" + name + " " + Quote(back)};
  for (const std::string& command : commands) {
    const ShellResult r = Shell(command);
    if (r.status != 0) return ::testing::AssertionFailure() << command << ": exit " << r.status << "\n" << r.output;
    if (listing && command.starts_with("mdir")) *listing = r.output;
  }
  // Exit status 0 from every command does not prove the contents, so the bytes are compared as
  // well.
  if (ReadAll(back) != payload) return ::testing::AssertionFailure() << "the file read back differs";
  return ::testing::AssertionSuccess();
}

}  // namespace fatcheck
