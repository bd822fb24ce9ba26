/*
 * Checks the simulated NAND flash, mostly through command packets built by the helpers below. The
 * tests cover the rules of the medium: programming only clears bits, erasing works on whole
 * blocks, bad blocks are marked in the spare bytes, and failures can be ordered. One test compares
 * two NandFlash objects directly, and the last two check that the image file holds the same data
 * for a separate reader and after a replug.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "fake_host.h"

namespace avplayer::test {
namespace {

// Commands below are written out from the command layout: word, then the byte address
// (data bytes) in bytes 3-6, then the sizes, on firmware whose flash command set is 0x101
// (direction bytes present). The default flash is 16 MB: 1024 blocks of 32 pages.
Bytes Address(uint32_t block, uint32_t page, uint32_t ppb = 32) {
  // Counts only the 512 data bytes of a page, not its 16 spare bytes. Block 5, page 3 gives (5 *
  // 32 + 3) * 512 = 0x14600, sent as 00 46 01 00 with two zero bytes on top.
  uint32_t a = (block * ppb + page) * 512;
  return {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
          static_cast<uint8_t>(a >> 24), 0, 0};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
Bytes ReadPagesCmd(uint32_t block, uint32_t page, uint32_t count, uint32_t ppb = 32) {
  // Rounds up to whole packets: one page of 528 bytes needs 9, and 32 pages need exactly 264, sent
  // as 08 01. The page count has a single byte in this helper, so count must stay below 256.
  uint32_t packets = (count * 528 + 63) / 64;
  return Cat({{0x03, 0x01, 0x80}, Address(block, page, ppb), {0x10, 0x02, 0x00},
              {static_cast<uint8_t>(count), 0, 0}, {static_cast<uint8_t>(packets), static_cast<uint8_t>(packets >> 8), 0},
              {0, 0, 0}});
}
// The size 10 02 00 is 0x210, the 528 bytes of a page with its spare area. They follow as a
// transfer of their own.
Bytes WritePageCmd(uint32_t block, uint32_t page, uint32_t ppb = 32) {
  return Cat({{0x00, 0x01, 0x40}, Address(block, page, ppb), {0x10, 0x02, 0x00, 0x00, 0x00, 0x00}});
}
// Addresses the first page of the block; the size field is the number of pages in a block.
Bytes EraseCmd(uint32_t block, uint32_t ppb = 32) {
  return Cat({{0x04, 0x01, 0x40}, Address(block, 0, ppb), {static_cast<uint8_t>(ppb), 0x00, 0x00, 0x00, 0x00, 0x00}});
}
Bytes SparesCmd(uint32_t firstBlock, uint32_t ppb = 32) {
  // The block size goes into the packet in data bytes, 0x4000 for 32 pages. The command asks for
  // 256 blocks at 6 bytes each, 1536 bytes in all, hence the fixed packet count of 0x18 = 24.
  uint32_t bb = ppb * 512;
  return Cat({{0x0C, 0x01, 0x80}, Address(firstBlock, 0, ppb), {0x10, 0x02, 0x00}, {0x00, 0x01, 0x00},
              {static_cast<uint8_t>(bb), static_cast<uint8_t>(bb >> 8), static_cast<uint8_t>(bb >> 16)},
              {0x18, 0x00, 0x00}, {0x00, 0x00, 0x00}});
}

Bytes Page(uint8_t fill, uint8_t spareFill) {
  Bytes p(528, fill);
  std::fill(p.begin() + 512, p.end(), spareFill);
  return p;
}

// A failed ASSERT leaves only this helper, not the test that called it, so the test runs on with
// the page unwritten.
void Write(Rig& rig, uint32_t block, uint32_t page, const Bytes& data, uint32_t ppb = 32) {
  ASSERT_EQ(rig.Out(WritePageCmd(block, page, ppb)), Xfer::Ok);
  ASSERT_EQ(rig.Out(data), Xfer::Ok);
}

// The reply for a page is 576 bytes; the last 48 must be zero and are cut off, so callers can
// compare with Page directly.
Bytes ReadPage(Rig& rig, uint32_t block, uint32_t page, uint32_t ppb = 32) {
  Bytes r = rig.Exchange(ReadPagesCmd(block, page, 1, ppb), 576);
  EXPECT_TRUE(std::all_of(r.begin() + 528, r.end(), [](uint8_t v) { return v == 0; })) << "filler";
  r.resize(528);
  return r;
}

// Pins the packet builders to written-out bytes, since the other tests would not notice if a
// builder and the player changed together.
TEST(Nand, GoldenPacketsAreTaken) {
  Rig rig;
  // One page of block 5 read in full: 9 packets.
  EXPECT_EQ(ToHex(ReadPagesCmd(5, 3, 1)), "03 01 80 00 46 01 00 00 00 10 02 00 01 00 00 09 00 00 00 00 00");
  EXPECT_EQ(rig.Exchange(ReadPagesCmd(5, 3, 1), 576).size(), 576u);
  // A whole block: 32 pages, 264 packets, 16896 bytes.
  EXPECT_EQ(ToHex(ReadPagesCmd(5, 0, 32)), "03 01 80 00 40 01 00 00 00 10 02 00 20 00 00 08 01 00 00 00 00");
  EXPECT_EQ(rig.Exchange(ReadPagesCmd(5, 0, 32), 16896).size(), 16896u);
  EXPECT_EQ(ToHex(EraseCmd(1)), "04 01 40 00 40 00 00 00 00 20 00 00 00 00 00");
  // Three status bytes and the flash status C0, then zeros up to 64 bytes.
  EXPECT_EQ(ToHex(rig.Exchange(EraseCmd(1), 64)), ToHex(Cat({{0, 0, 0, 0xC0}, Bytes(60, 0)})));
  EXPECT_EQ(ToHex(SparesCmd(256)), "0C 01 80 00 00 40 00 00 00 10 02 00 00 01 00 00 40 00 18 00 00 00 00 00");
  EXPECT_EQ(rig.Exchange(SparesCmd(256), 1536).size(), 1536u);
}

TEST(Nand, ProgrammingOnlyClearsBits) {
  Rig rig;
  Write(rig, 7, 2, Page(0xF0, 0x3C));
  Write(rig, 7, 2, Page(0x5A, 0xFF));
  // A second write without an erase leaves the AND of both: F0 & 5A = 50 in the data and 3C & FF =
  // 3C in the spare bytes.
  EXPECT_EQ(ReadPage(rig, 7, 2), Page(0x50, 0x3C));
  // Neighbouring pages stay erased.
  EXPECT_EQ(ReadPage(rig, 7, 3), Page(0xFF, 0xFF));
}

TEST(Nand, EraseRestoresTheWholeBlock) {
  Rig rig;
  // The first and last page show that the erase covers the whole block, and block 10 shows that it
  // stops there.
  for (uint32_t p : {0u, 31u}) Write(rig, 9, p, Page(0x00, 0x00));
  Write(rig, 10, 0, Page(0x11, 0x22));
  rig.Exchange(EraseCmd(9), 64);
  EXPECT_EQ(ReadPage(rig, 9, 0), Page(0xFF, 0xFF));
  EXPECT_EQ(ReadPage(rig, 9, 31), Page(0xFF, 0xFF));
  EXPECT_EQ(ReadPage(rig, 10, 0), Page(0x11, 0x22));
}

TEST(Nand, SpareSummariesAndFactoryBadBlocks) {
  PlayerSettings s;
  s.factoryBadBlocks = {0, 1, 300};
  Rig rig(s);
  Bytes page = Page(0xA5, 0xFF);
  const Bytes spare = Hex("FF FF FF FF FF FF 17 CF AA AA 57 17 CF AA AA AB");
  std::copy(spare.begin(), spare.end(), page.begin() + 512);
  Write(rig, 2, 0, page);
  Bytes first = rig.Exchange(SparesCmd(0), 1536);
  // Each block is summarised by spare bytes 4 to 9 of its page 0. Blocks 0 and 1 carry the bad
  // mark 00 00; block 2 shows FF FF 17 CF AA AA from the spare area just written.
  EXPECT_EQ(ToHex(Bytes(first.begin(), first.begin() + 18)), "00 00 FF FF FF FF 00 00 FF FF FF FF FF FF 17 CF AA AA");
  EXPECT_EQ(ToHex(Bytes(first.begin() + 18, first.begin() + 24)), "FF FF FF FF FF FF");
  Bytes second = rig.Exchange(SparesCmd(256), 1536);
  // Block 300 is entry 300 - 256 = 44 of the second half.
  EXPECT_EQ(ToHex(Bytes(second.begin() + 44 * 6, second.begin() + 45 * 6)), "00 00 FF FF FF FF");
  // Page 1 of a factory-bad block is marked as well.
  EXPECT_EQ(ReadPage(rig, 300, 1)[517], 0x00);
}

TEST(Nand, SummariesPastTheEndReadErased) {
  PlayerSettings s;
  // With 300 blocks the request from 256 runs past the end. Entry 43 is the last real block, 299,
  // and the entries from 44 on must look erased.
  s.nandGeometry = NandGeometry{0, 32, 300};
  Rig rig(s);
  Write(rig, 299, 0, Page(0x00, 0x00));
  Bytes r = rig.Exchange(SparesCmd(256), 1536);
  EXPECT_EQ(ToHex(Bytes(r.begin() + 43 * 6, r.begin() + 44 * 6)), "00 00 00 00 00 00");
  EXPECT_TRUE(std::all_of(r.begin() + 44 * 6, r.begin() + 256 * 6, [](uint8_t v) { return v == 0xFF; }));
}

TEST(Nand, EraseAndProgramFailuresOnDemand) {
  Rig rig;
  // Makes one erase of block 4 fail with status 1. The flash status then reads C1 instead of C0,
  // its low bit marking the failure.
  rig.player->Flash().FailErase(4, 1, 0x000001);
  Write(rig, 4, 0, Page(0x00, 0xFF));
  Bytes failed = rig.Exchange(EraseCmd(4), 64);
  EXPECT_EQ(ToHex(Bytes(failed.begin(), failed.begin() + 4)), "01 00 00 C1");
  // The first erase fails and leaves the data; the second works.
  Write(rig, 4, 1, Page(0x00, 0xFF));
  EXPECT_EQ(ReadPage(rig, 4, 0), Page(0x00, 0xFF));
  Bytes ok = rig.Exchange(EraseCmd(4), 64);
  EXPECT_EQ(ToHex(Bytes(ok.begin(), ok.begin() + 4)), "00 00 00 C0");
  EXPECT_EQ(ReadPage(rig, 4, 0), Page(0xFF, 0xFF));
  // A stuck bit in the last data byte survives programming.
  rig.player->Flash().AddStuckBits(6 * 32 + 0, 511, 0x80);
  Write(rig, 6, 0, Page(0x00, 0xFF));
  Bytes back = ReadPage(rig, 6, 0);
  // The bit stays 1 although 0 was written, and that one mismatch is the program failure counted
  // below.
  EXPECT_EQ(back[511], 0x80);
  EXPECT_EQ(back[510], 0x00);
  EXPECT_EQ(rig.player->Flash().ProgramFailures(), 1u);
}

// Several pages of a block in one call act exactly as the pages one by one: a failing
// block whose countdown ends inside the run, stuck bits on a page in the middle, pages
// programmed twice, reads of unwritten blocks, across a block boundary and past the end.
TEST(Nand, PagesInOneCallActAsPageByPage) {
  const NandGeometry g{0, 32, 8};
  // Both start out the same and get the same faults, so a difference later can come only from
  // programming or reading in runs.
  NandFlash batch("", g, true, {}), single("", g, true, {});
  for (NandFlash* f : {&batch, &single}) {
    // The next three programs in block 2 are refused, so the countdown ends inside the first run
    // of eight pages.
    f->FailProgram(2, 3);
    f->AddStuckBits(3 * 32 + 5, 17, 0x81);
    f->AddStuckBits(3 * 32 + 5, 527, 0x01);
  }
  Bytes data(8 * kPageBytes);
  // Adding the page index varies the pattern, so pages that land in each other's place are
  // noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 528);
  struct Run {
    uint64_t page;
    uint32_t count;
  };
  // The second and third runs are the same, which programs pages twice and meets the stuck page 5
  // of block 3 both times. The last run ends on the final page of the flash.
  for (const Run& r : std::initializer_list<Run>{{2 * 32 + 1, 8}, {3 * 32 + 2, 8}, {3 * 32 + 2, 8}, {7 * 32 + 30, 2}}) {
    uint32_t failedOne = 0;
    for (uint32_t i = 0; i < r.count; ++i)
      if (!single.ProgramPage(r.page + i, std::span<const uint8_t>(data.data() + i * kPageBytes, kPageBytes)))
        ++failedOne;
    EXPECT_EQ(batch.ProgramPages(r.page, r.count, std::span<const uint8_t>(data.data(), r.count * kPageBytes)),
              failedOne)
        << "page " << r.page;
  }
  EXPECT_EQ(batch.ProgramFailures(), single.ProgramFailures());
  EXPECT_EQ(batch.PagesProgrammedTwice(), single.PagesProgrammedTwice());
  EXPECT_EQ(single.ProgramFailures(), 3u + 2u);  // three refused pages, the stuck page twice
  // The run from page 84 crosses into block 3 at page 96, and the run from page 252 goes past the
  // last page, 255.
  for (const Run& r : std::initializer_list<Run>{{0, 32}, {2 * 32, 32}, {3 * 32, 32}, {2 * 32 + 20, 20}, {7 * 32 + 28, 8}}) {
    Bytes got(r.count * kPageBytes), want(r.count * kPageBytes);
    batch.ReadPages(r.page, r.count, got);
    for (uint32_t i = 0; i < r.count; ++i)
      single.ReadPage(r.page + i, std::span<uint8_t>(want.data() + i * kPageBytes, kPageBytes));
    EXPECT_EQ(got, want) << "page " << r.page;
  }
  Bytes page(kPageBytes);
  batch.ReadPage(3 * 32 + 5, page);
  EXPECT_EQ(page[17] & 0x81, 0x81);
  batch.ReadPage(2 * 32 + 1, page);
  EXPECT_EQ(page, Bytes(kPageBytes, 0xFF));  // refused while the block failed
}

TEST(Nand, ImageFileReadsBackWithAnIndependentReader) {
  const std::string image = TempPath("flash.img");
  PlayerSettings s;
  s.nandGeometry = NandGeometry{0, 16, 8};
  s.flashImagePath = image;
  s.freshFlash = true;
  s.factoryBadBlocks = {7};
  Bytes expect(8 * 16 * 528, 0xFF);
  // A factory-bad block is marked in spare bytes 4 and 5 of its first two pages, at 516 and 517
  // within each 528-byte page.
  for (uint32_t p : {0u, 1u}) expect[(7 * 16 + p) * 528 + 516] = expect[(7 * 16 + p) * 528 + 517] = 0;
  {
    Rig rig(s);
    for (uint32_t b = 0; b < 6; ++b) {
      Bytes page(528);
      for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(b * 37 + i);
      // Page b of block b is written, so block and page numbers that get mixed up end in the wrong
      // place.
      Write(rig, b, b, page, 16);
      std::copy(page.begin(), page.end(), expect.begin() + (b * 16 + b) * 528);
    }
    rig.Exchange(EraseCmd(3, 16), 64);  // block 3 goes back to erased
    std::fill_n(expect.begin() + 3 * 16 * 528, 16 * 528, 0xFF);
    rig.player->FlushImages();
  }
  const std::string out = TempPath("flash.raw");
  // A Python script reads the image without the player's own code, prints the geometry and writes
  // the pages out raw.
  const std::string cmd = "python3 " AV_PLAYER_IMAGE_READER " " + image + " " + out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  // pclose waits for the script to end, so the raw file is complete before it is opened.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_STREQ(line, "blocks=8 pages_per_block=16\n");
  std::ifstream f(out, std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect);
}

TEST(Nand, FlashSurvivesUnplugAndReplug) {
  const std::string image = TempPath("flash.img");
  PlayerSettings s;
  s.flashImagePath = image;
  s.freshFlash = true;
  {
    Rig rig(s);
    Write(rig, 1000, 5, Page(0x42, 0x24));
  }
  // The first Rig is gone by now; the second must take the existing image instead of starting with
  // an erased one.
  s.freshFlash = false;
  Rig again(s);
  EXPECT_EQ(ReadPage(again, 1000, 5), Page(0x42, 0x24));
  // Another geometry on the same image is refused.
  PlayerSettings other = s;
  // A different device code implies another geometry, which must throw rather than reinterpret the
  // stored pages.
  other.nandDevice = 0x75;
  EXPECT_THROW(Player{other}, std::runtime_error);
}

}  // namespace
}  // namespace avplayer::test
