// FAT volumes checked with tools nobody here wrote: fsck.fat -n (Debian's dosfstools) and
// mtools (Debian's mtools), run through the shell. For tests; failures come back as
// ::testing::AssertionResult with the tool's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace fatcheck {

struct ShellResult {
  int status = -1;     // the exit status, -1 if the command did not exit normally
  std::string output;  // standard output and standard error
};
// Runs a shell command with its standard error folded into its output.
ShellResult Shell(const std::string& command);

// `s` in single quotes, for a shell command line (paths here hold no single quote).
std::string Quote(const std::string& s);

// The path of fsck.fat, or "" if it is not installed.
std::string FsckPath();

// What fsck.fat's summary line says.
struct FsckSummary {
  unsigned files = 0, usedClusters = 0, clusters = 0;
};
// fsck.fat -n on a partition image: exit 0, or exit 1 whose only complaint is the blank label
// field (dosfstools 4.2 reports the zero label bytes even of a sound volume). Any other line or
// status, or no summary line, fails.
::testing::AssertionResult FsckAccepts(const std::string& partitionImage, FsckSummary* summary);

// Copies [offset, offset + length) of `from` into a new file `to` of `length` bytes, leaving
// the holes of a sparse source holes. False if a file cannot be opened, read or written.
bool CopyRangeSparse(const std::string& from, uint64_t offset, uint64_t length, const std::string& to);

// The whole file; "" if it cannot be read.
std::string ReadAll(const std::string& path);

// mtools on the FAT volume that starts `offset` bytes into `image` (MTOOLS_SKIP_CHECK=1):
// makes the folder MUSIC, writes `payload` to `scratch` and copies it in as MUSIC/`name`,
// lists MUSIC into `*listing` (if given), copies the file back out into `scratch` and requires
// it to be `payload`. A command that fails comes back with its output.
::testing::AssertionResult MtoolsRoundTrip(const std::string& image, uint64_t offset,
                                           const std::filesystem::path& scratch, const std::string& payload,
                                           const std::string& name, std::string* listing);

}  // namespace fatcheck
