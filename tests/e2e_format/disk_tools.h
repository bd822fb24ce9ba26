// The disk a formatted flash holds, checked with tools nobody here wrote: the flash image
// read back by the independent reader (av_flashread), the partition handed to fsck.fat, and
// mtools making a folder, copying a file in and reading it back on the whole disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fatcheck/fatcheck.h"

namespace e2e {

// What the disk of a flash image held, for the checks of a test.
struct DiskCheck {
  uint32_t cisBlock = 0;
  uint32_t partitionType = 0, firstSector = 0, volumeSectors = 0;
  fatcheck::FsckSummary fresh;  // fsck.fat on the volume as formatted
};

// Reads the flash image with the independent reader (no problems allowed), writes the disk and
// its partition into `scratch`, requires fsck.fat to accept the fresh volume, makes a folder
// with mtools, copies a file of a few clusters in, reads it back, and requires fsck.fat to
// accept the volume again with the two files on it.
::testing::AssertionResult DiskPassesTools(const std::filesystem::path& flashImage,
                                           const std::filesystem::path& scratch, DiskCheck* check);

}  // namespace e2e
