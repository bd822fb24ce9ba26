// The reader's own codes against known values and against the host library's, and its scan
// of flash images with faults a sound format never has.
#include "flashread/flashread.h"

#include <gtest/gtest.h>
#include <media/ecc.h>
#include <media/page.h>
#include <media/redundant.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>
#include <string>

#include "synthetic_flash.h"

namespace {

using flashread::Ecc;

// A thin wrapper that gives the code back by value, so tests can compare it with ==. The input is
// one 256-byte half of a page's data, since each half has a code of its own.
std::array<uint8_t, 3> Code(const std::array<uint8_t, 256>& data) {
  std::array<uint8_t, 3> ecc;
  flashread::ComputeEcc(data.data(), ecc.data());
  return ecc;
}

// Each case sets one byte in otherwise zero data; index -1 sets none. One set bit flips exactly
// one bit of each pair in the code. The first two code bytes follow the byte's index: byte 1 turns
// 0xAA into 0xA9 in the first, byte 16 does the same in the second. The third follows the bit
// within the byte, so bit 7 gives 0x57 where bit 0 gives 0xAB.
TEST(ReaderEcc, KnownCodes) {
  struct Case {
    int index;
    uint8_t value;
    std::array<uint8_t, 3> ecc;
  };
  for (const Case& c : {Case{-1, 0, {0xFF, 0xFF, 0xFF}}, Case{0, 0x01, {0xAA, 0xAA, 0xAB}},
                        Case{1, 0x01, {0xA9, 0xAA, 0xAB}}, Case{16, 0x01, {0xAA, 0xA9, 0xAB}},
                        Case{0, 0x02, {0xAA, 0xAA, 0xA7}}, Case{0, 0x80, {0xAA, 0xAA, 0x57}},
                        Case{255, 0x01, {0x55, 0x55, 0xAB}}}) {
    std::array<uint8_t, 256> data{};
    if (c.index >= 0) data[c.index] = c.value;
    EXPECT_EQ(Code(data), c.ecc) << "byte " << c.index << " = " << int(c.value);
  }
  // Each parity group covers an even number of bits, so all ones give the same code as all zeros.
  // An erased half, data and code both 0xFF, therefore checks as good.
  std::array<uint8_t, 256> ones;
  ones.fill(0xFF);
  EXPECT_EQ(Code(ones), (std::array<uint8_t, 3>{0xFF, 0xFF, 0xFF}));
}

TEST(ReaderEcc, AgreesWithTheLibrary) {
  // The fixed seed repeats the same 200 blocks on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::array<uint8_t, 256> data;
    for (auto& b : data) b = uint8_t(rng());
    std::array<uint8_t, 3> theirs;
    EccCompute(data.data(), theirs.data());
    ASSERT_EQ(Code(data), theirs);
  }
}

TEST(ReaderEcc, CorrectsEverySingleBitAndRefusesTwo) {
  std::mt19937 rng(11);
  std::array<uint8_t, 256> data;
  for (auto& b : data) b = uint8_t(rng());
  const auto code = Code(data);
  for (int bit = 0; bit < 256 * 8; ++bit) {
    auto damaged = data;
    // Bits are numbered through the whole block: bit 13 is bit 5 of byte 1, mask 0x20.
    damaged[bit / 8] ^= uint8_t(1 << (bit % 8));
    ASSERT_EQ(flashread::CheckEcc(damaged.data(), code.data()), Ecc::Corrected) << bit;
    // CheckEcc repairs the caller's buffer in place, so Corrected alone is not enough: the data
    // must match the original again.
    ASSERT_EQ(damaged, data) << bit;
  }
  auto twice = data;
  twice[3] ^= 0x01;
  twice[200] ^= 0x10;
  // Two flipped bits must be refused without touching the buffer; the copy shows that no wrong
  // "repair" was written.
  const auto before = twice;
  EXPECT_EQ(flashread::CheckEcc(twice.data(), code.data()), Ecc::Uncorrectable);
  EXPECT_EQ(twice, before);
  auto stored = code;
  // One differing bit in the code cannot come from the data, where a single error changes one bit
  // of every pair. The reader must blame the code and leave the data alone.
  stored[1] ^= 0x04;
  auto same = data;
  EXPECT_EQ(flashread::CheckEcc(same.data(), stored.data()), Ecc::CodeDamaged);
  EXPECT_EQ(same, data);
  EXPECT_EQ(flashread::CheckEcc(same.data(), code.data()), Ecc::Good);
}

TEST(ReaderBlockAddress, DecodesWhatTheLibraryEncodes) {
  EXPECT_EQ(flashread::DecodeBlockAddress(0x10, 0x01), 0u);
  EXPECT_EQ(flashread::DecodeBlockAddress(0x10, 0x02), 1u);
  // The two bytes read as 0x17CF, high byte first. Dropping the lowest bit, which makes the number
  // of ones even, and keeping the next ten gives 0x3E7, which is 999.
  EXPECT_EQ(flashread::DecodeBlockAddress(0x17, 0xCF), 999u);
  EXPECT_EQ(flashread::DecodeBlockAddress(0x10, 0x00), std::nullopt);  // parity
  EXPECT_EQ(flashread::DecodeBlockAddress(0x00, 0x01), std::nullopt);  // fixed bits
  EXPECT_EQ(flashread::DecodeBlockAddress(0x30, 0x01), std::nullopt);
  EXPECT_EQ(flashread::DecodeBlockAddress(0x00, 0x00), std::nullopt);  // the CIS block's field
  // All ten-bit values must decode, even 1000 to 1023, which no zone can hold; that range is for
  // the scan to check. EncodeBlockAddress returns the first byte on flash in the low half of the
  // field.
  for (USHORT n = 0; n < 1024; ++n) {
    const USHORT field = EncodeBlockAddress(n);
    ASSERT_EQ(flashread::DecodeBlockAddress(uint8_t(field), uint8_t(field >> 8)), n);
    // Flipping one address bit leaves the parity odd, so the field must be refused and not read as
    // a neighbouring block.
    ASSERT_EQ(flashread::DecodeBlockAddress(uint8_t(field), uint8_t((field >> 8) ^ 0x02)), std::nullopt);
  }
}

// Small flash images with one fault each.
class ReaderScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // image.
    path_ = ::testing::TempDir() + "reader_scan_" + std::to_string(::getpid()) + ".flash";
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  // Row 3 formatted: CIS 0, boot region 1-3, logical blocks 0-3 in blocks 4-7.
  void Format(SyntheticFlash& flash) {
    FormatLayout layout;
    ASSERT_EQ(LayOutFormat(flash, 3, 0, {}, &layout), FAT_LAYOUT_OK);
    ASSERT_EQ(layout.formatBlocks, (std::vector<ULONG>{4, 5, 6, 7}));
  }
  // A data page of logical block n (within its zone) with the given first data byte.
  static SyntheticFlash::Page DataPage(USHORT n, uint8_t first) {
    std::array<uint8_t, 512> data{};
    data[0] = first;
    SyntheticFlash::Page page;
    AssembleDataPage(page.data(), data.data(), n);
    return page;
  }
  // Writes the flash to path_, opens it and scans it. The image stays in image_ so that a test can
  // build a LogicalDisk on it afterwards; the next call replaces both file and image. If opening
  // fails, the test is marked failed and an empty report comes back.
  flashread::ScanReport Scan(const SyntheticFlash& flash, FlashSizeIndex row,
                             SyntheticFlash::File kind = SyntheticFlash::File::PlainShort) {
    flash.Write(path_, kind);
    std::string error;
    image_ = flashread::FlashImage::Open(path_, flashread::GeometryForRow(row), &error);
    EXPECT_NE(image_, nullptr) << error;
    return image_ ? flashread::ScanFlash(*image_) : flashread::ScanReport{};
  }
  // Matches part of a message, so tests depend only on the words they name.
  static bool Mentions(const flashread::ScanReport& r, const std::string& text) {
    for (const auto& p : r.problems)
      if (p.find(text) != std::string::npos) return true;
    return false;
  }

  std::string path_;
  std::unique_ptr<flashread::FlashImage> image_;
};

TEST_F(ReaderScan, SoundFormatHasNoProblems) {
  SyntheticFlash flash(3);
  Format(flash);
  const auto r = Scan(flash, 3);
  // The streamed front() is evaluated only when the check fails, which means the list has an
  // entry.
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  EXPECT_EQ(r.cisBlock, 0u);
  EXPECT_TRUE(r.cisPageValid);
  EXPECT_EQ(r.systemBlocks, 3u);
  EXPECT_EQ(r.trailingSystemBlocks, 0u);
  EXPECT_EQ(r.mappedBlocks, 4u);
  EXPECT_EQ(r.physicalOf[3], 7u);
  // The format fills logical blocks 0 to 3 only, so the next one must have no physical block.
  EXPECT_EQ(r.physicalOf[4], flashread::kNone);
}

TEST_F(ReaderScan, SecondBlockOfALogicalBlockIsReportedAndTheFirstKept) {
  SyntheticFlash flash(3);
  Format(flash);
  const auto page = DataPage(1, 0x42);
  // Block 20 is still erased after the format, so this page makes it a second claimant of logical
  // block 1, which the format put in block 5.
  flash.Program(20, 0, page.data());
  const auto r = Scan(flash, 3);
  EXPECT_TRUE(Mentions(r, "logical block 1 is in blocks 5 and 20"));
  EXPECT_EQ(r.physicalOf[1], 5u);
}

TEST_F(ReaderScan, SingleBitErrorIsCorrectedTwoAreReported) {
  SyntheticFlash flash(3);
  Format(flash);
  // Logical sector 0 (the partition table) is page 0 of block 4: clear one data bit.
  auto page = flash.Read(4, 0);
  page[0x1BE] &= 0x7F;  // the active flag 0x80 becomes 0x00
  SyntheticFlash damaged = flash;
  // Programming ANDs the page onto itself with one bit cleared, so nothing else changes and the
  // stored code still describes the old data.
  damaged.Program(4, 0, page.data());
  auto r = Scan(damaged, 3);
  EXPECT_TRUE(r.problems.empty());
  // A corrected bit is counted but is no problem entry. The file keeps the damaged byte;
  // ReadSector below has to correct it again to return 0x80.
  EXPECT_EQ(r.eccCorrected, 1u);
  flashread::LogicalDisk disk(*image_, r);
  std::array<uint8_t, 512> sector;
  ASSERT_TRUE(disk.ReadSector(0, sector.data()));
  EXPECT_EQ(sector[0x1BE], 0x80);

  // Offsets 0x1BE and 0x1FE both lie in the upper 256 bytes and share one code. In different
  // halves, each error would be corrected by itself. The step needs bit 0 of this byte to be set
  // beforehand.
  page[0x1FE] &= 0xFE;  // a second bit in the same half
  damaged.Program(4, 0, page.data());
  r = Scan(damaged, 3);
  EXPECT_TRUE(Mentions(r, "block 4 page 0: uncorrectable"));
}

TEST_F(ReaderScan, DamagedFirstAddressFieldIsReadFromTheSecondAndReported) {
  SyntheticFlash flash(3);
  Format(flash);
  auto page = flash.Read(6, 0);
  // Spare byte 6 opens the first address field. Zeroing it turns 0x1004, the field of logical
  // block 2, into 0x0004, which lacks the fixed bits. The second field stays intact.
  page[512 + 6] = 0x00;
  flash.Program(6, 0, page.data());
  const auto r = Scan(flash, 3);
  EXPECT_EQ(r.physicalOf[2], 6u);
  EXPECT_TRUE(Mentions(r, "block 6 page 0: block address fields"));
}

TEST_F(ReaderScan, LaterZonesCountFromAThousandPerZone) {
  SyntheticFlash flash(5);  // 2048 blocks: two zones
  FormatLayout layout;
  ASSERT_EQ(LayOutFormat(flash, 5, 0, {}, &layout), FAT_LAYOUT_OK);
  // Block 1027 lies in the second zone, where addresses start again at 0, so address 7 means
  // logical block 1000 + 7 = 1007.
  flash.Program(1024 + 3, 0, DataPage(7, 1).data());
  flash.Program(1024 + 4, 0, DataPage(1000 & 0x3FF, 1).data());  // beyond the zone's 1000
  const auto r = Scan(flash, 5);
  EXPECT_EQ(r.physicalOf[1007], 1027u);
  EXPECT_TRUE(Mentions(r, "block 1028: block address 1000 is outside its zone"));
  // Only block 1027 adds to the blocks of the format; the one with the out-of-zone address is
  // reported but not mapped.
  EXPECT_EQ(r.mappedBlocks, layout.formatBlocks.size() + 1);
}

TEST_F(ReaderScan, BadBlocksBeforeTheCisBlockAndNoCisAtAll) {
  SyntheticFlash flash(3);
  FormatLayout layout;
  ASSERT_EQ(LayOutFormat(flash, 3, 0, {0, 1}, &layout), FAT_LAYOUT_OK);
  auto r = Scan(flash, 3);
  // Blocks 0 and 1 are zero-marked, so the search passes over them to block 2 and reports no
  // problem.
  EXPECT_EQ(r.cisBlock, 2u);
  EXPECT_EQ(r.blocksBeforeCis, 2u);
  EXPECT_TRUE(r.problems.empty());

  SyntheticFlash dead(3);
  std::array<uint8_t, 512> zero{};
  SyntheticFlash::Page mark;
  AssembleZeroSparePage(mark.data(), zero.data());
  // Marking page 0 of every block leaves none that can hold the CIS page.
  for (ULONG b = 0; b < dead.Blocks(); ++b) dead.Program(b, 0, mark.data());
  r = Scan(dead, 3);
  EXPECT_EQ(r.cisBlock, flashread::kNone);
  EXPECT_TRUE(Mentions(r, "no CIS block"));
}

TEST_F(ReaderScan, PlayerFileBlockMapSaysWhatIsErased) {
  SyntheticFlash flash(4);
  FormatLayout layout;
  ASSERT_EQ(LayOutFormat(flash, 4, 8, {}, &layout), FAT_LAYOUT_OK);
  flash.Write(path_, SyntheticFlash::File::Player);
  {
    // Stale bytes in the page area of a block whose map entry says erased.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both in and out keeps the existing content. The enclosing scope ends before the
    // image is opened, so the stream is flushed and closed by then. The offset is 100 * 32 * 528 =
    // 1689600, the start of block 100.
    f.seekp(std::streamoff(100) * 32 * 528);
    const std::string junk(528, '\0');
    f.write(junk.data(), junk.size());
  }
  std::string error;
  // No geometry is passed: the trailer of a player file supplies it.
  auto image = flashread::FlashImage::Open(path_, std::nullopt, &error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_TRUE(image->playerFile());
  EXPECT_EQ(image->geometry().blocks, 1024u);
  const auto r = flashread::ScanFlash(*image);
  EXPECT_TRUE(r.problems.empty());
  EXPECT_EQ(r.trailingSystemBlocks, 8u);
  // The zero page in block 100 would look like a bad mark if it were read, so this count shows
  // that the block map is obeyed.
  EXPECT_EQ(r.badBlocks, 0u);
  // The wrong geometry for a player file is refused.
  EXPECT_EQ(flashread::FlashImage::Open(path_, flashread::GeometryForRow(5), &error), nullptr);
  EXPECT_NE(error.find("not the geometry given"), std::string::npos);
}

TEST_F(ReaderScan, PlainImageNeedsItsGeometryAndMustFit) {
  SyntheticFlash flash(4);
  flash.Write(path_, SyntheticFlash::File::Plain);
  std::string error;
  // A plain file has no trailer to take a geometry from, so opening it without one must fail.
  EXPECT_EQ(flashread::FlashImage::Open(path_, std::nullopt, &error), nullptr);
  EXPECT_EQ(flashread::FlashImage::Open(path_, flashread::GeometryForRow(3), &error), nullptr);
  EXPECT_NE(error.find("larger than a flash"), std::string::npos);
  EXPECT_NE(flashread::FlashImage::Open(path_, flashread::GeometryForRow(4), &error), nullptr);
  EXPECT_EQ(flashread::FlashImage::Open(path_ + ".missing", flashread::GeometryForRow(4), &error), nullptr);
}

}  // namespace
