/*
 * Checks that an image file reads as zeros where nothing was written and keeps its length, and
 * that a path that cannot be opened throws.
 */
#include <gtest/gtest.h>

#include "fake_host.h"
#include "player/image_file.h"

namespace avplayer::test {
namespace {

TEST(ImageFile, SparseReadsZeroAndKeepsItsLength) {
  ImageFile f("", 1 << 20, false);
  EXPECT_EQ(f.Length(), 1u << 20);
  Bytes b(16, 0xAA);
  f.Read(12345, b);
  EXPECT_EQ(b, Bytes(16, 0));
  f.Write(1000, Bytes{1, 2, 3});
  // Not every file system can punch holes, so the zeros are expected only on success, but the
  // length must hold either way.
  if (f.PunchHole(0, 4096)) {
    f.Read(1000, b);
    EXPECT_EQ(b, Bytes(16, 0));
  }
  EXPECT_EQ(f.Length(), 1u << 20);
}

TEST(ImageFile, UnopenablePathThrows) {
  EXPECT_THROW(ImageFile("/nonexistent-dir/x/flash.img", 10, false), std::system_error);
}

}  // namespace
}  // namespace avplayer::test
