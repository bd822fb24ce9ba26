/*
 * Keeps a NAND flash as a sparse map of programmed pages, builds a formatted one and writes it out
 * as an image file. Page content comes from the library's builders and reaches the map through
 * Program, which can only clear bits. LayOutFormat works in a fixed order, bad blocks, CIS page,
 * system blocks, logical sectors, because each choice of a block reads the status map left by the
 * steps before. Write first lays down what erased pages need in the chosen file kind and then puts
 * the programmed pages on top.
 */
#include "synthetic_flash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include <media/geometry.h>
#include <media/media_state.h>
#include <media/page.h>

namespace {

// Writes at an absolute offset, so pieces may come in any order and gaps become holes. A short
// write counts as a failure.
void WriteAt(int fd, uint64_t offset, const uint8_t* data, size_t n) {
  if (::pwrite(fd, data, n, off_t(offset)) != ssize_t(n)) throw std::runtime_error("image write failed");
}

}  // namespace

SyntheticFlash::SyntheticFlash(FlashSizeIndex row) {
  const NandGeometry* g = GetNandGeometry(row);
  if (!g || !PageBuildersSupport(row)) throw std::invalid_argument("no NAND row");
  ppb_ = g->PagesPerBlock;
  blocks_ = g->PhysicalBlocks;
}

// Pages are keyed by number across the whole flash: with 32 pages per block, block 2 page 3 is 67.
// Neither argument is range-checked, so page must stay below ppb_ or it lands in a later block.
void SyntheticFlash::Program(ULONG block, ULONG page, const uint8_t* in) {
  const uint64_t n = uint64_t(block) * ppb_ + page;
  auto [it, fresh] = pages_.try_emplace(n);
  // A page starts erased on first use, so the AND below takes the input as it is. Later calls can
  // only clear more: 0xF0 followed by 0x3C leaves 0x30.
  if (fresh) it->second.fill(0xFF);
  for (size_t i = 0; i < 528; ++i) it->second[i] &= in[i];
}

SyntheticFlash::Page SyntheticFlash::Read(ULONG block, ULONG page) const {
  // Looks up without inserting, so reading an erased page does not make its block count as used.
  auto it = pages_.find(uint64_t(block) * ppb_ + page);
  if (it != pages_.end()) return it->second;
  Page erased;
  erased.fill(0xFF);
  return erased;
}

void SyntheticFlash::Write(const std::string& path, File kind) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const uint64_t pageArea = uint64_t(blocks_) * ppb_ * 528;
  Page erased;
  erased.fill(0xFF);
  if (kind == File::Plain) {
    std::vector<uint8_t> block(size_t(ppb_) * 528, 0xFF);
    for (ULONG b = 0; b < blocks_; ++b) WriteAt(fd, uint64_t(b) * block.size(), block.data(), block.size());
  }
  if (kind == File::Player) {
    // Pages of the blocks in use; their other pages erased. The rest of the page area stays a
    // hole, which the block map says is erased.
    std::vector<uint8_t> map(blocks_, 0);
    // One programmed page is enough to mark its whole block as used.
    for (const auto& [n, page] : pages_) map[n / ppb_] = 1;
    for (ULONG b = 0; b < blocks_; ++b)
      if (map[b])
        for (ULONG p = 0; p < ppb_; ++p) WriteAt(fd, (uint64_t(b) * ppb_ + p) * 528, erased.data(), 528);
    WriteAt(fd, pageArea, map.data(), map.size());
    uint8_t trailer[16] = {'A', 'V', 'N', 'A', 'N', 'D', '0', '1'};
    // Numbers are stored low byte first: 1024 blocks become 00 04 00 00, and the page size 528
    // becomes 10 02.
    for (int i = 0; i < 4; ++i) trailer[8 + i] = uint8_t(blocks_ >> (8 * i));
    trailer[12] = uint8_t(ppb_);
    trailer[13] = uint8_t(ppb_ >> 8);
    trailer[14] = 528 & 0xFF;
    trailer[15] = 528 >> 8;
    WriteAt(fd, pageArea + blocks_, trailer, sizeof trailer);
  }
  if (kind == File::PlainShort && !pages_.empty()) {
    // Everything up to the last programmed page, erased pages as 0xFF.
    const uint64_t last = pages_.rbegin()->first;
    for (uint64_t n = 0; n <= last; ++n) WriteAt(fd, n * 528, erased.data(), 528);
  }
  for (const auto& [n, page] : pages_) WriteAt(fd, n * 528, page.data(), 528);
  ::close(fd);
}

FAT_LAYOUT_STATUS LayOutFormat(SyntheticFlash& flash, FlashSizeIndex row, ULONG reservedBlocks,
                               const std::vector<ULONG>& factoryBad, FormatLayout* layout) {
  const ULONG ppb = flash.PagesPerBlock();
  const ULONG blocks = flash.Blocks();
  const FAT_LAYOUT_STATUS status = PlanLogicalFormat(row, TRUE, reservedBlocks, 0, &layout->plan);
  if (status != FAT_LAYOUT_OK) return status;

  std::vector<BYTE>& map = layout->statusMap;
  map.assign(blocks, BLOCK_FREE);
  const FileTagList tags{(const BYTE*)"P", 1};
  SyntheticFlash::Page page;
  std::array<uint8_t, 512> data;

  // Factory-bad blocks: the scan zero-marks those before the first good block.
  const std::set<ULONG> bad(factoryBad.begin(), factoryBad.end());
  // With blocks 0 and 1 bad this ends at 2, and both get zeros on all pages. With only block 5 bad
  // it stays 0, and block 5 gets the factory mark on its first two pages.
  ULONG firstGood = 0;
  while (bad.count(firstGood)) ++firstGood;
  for (ULONG b : bad) {
    map[b] = BLOCK_BAD;
    for (ULONG p = 0; p < (b < firstGood ? ppb : 2); ++p) {
      if (b < firstGood) {
        data.fill(0);
        AssembleZeroSparePage(page.data(), data.data());
      } else {
        page.fill(0xFF);
        page[512 + 4] = page[512 + 5] = 0;
      }
      flash.Program(b, p, page.data());
    }
  }

  // System blocks of the firmware: the marks of pages 0 and 1 are what readers look at.
  auto markSystem = [&](ULONG b) {
    map[b] = BLOCK_SYSTEM;
    data.fill(0xFF);
    for (ULONG p = 0; p < 2; ++p) {
      AssembleMarkerPage(page.data(), data.data(), p, BLOCK_SYSTEM, tags);
      flash.Program(b, p, page.data());
    }
  };

  layout->cisBlock = ChooseCisBlock(map.data(), blocks, row);
  if (layout->cisBlock == NO_FORMAT_BLOCK) return FAT_LAYOUT_VOLUME_TOO_SMALL;
  map[layout->cisBlock] = BLOCK_CIS;
  BuildCisPage(data.data());
  // The CIS page carries no logical block number, so a reader does not map its block.
  AssembleDataPage(page.data(), data.data(), LOGICAL_BLOCK_NONE);
  flash.Program(layout->cisBlock, 0, page.data());

  // Takes the next three free blocks and steps over bad ones: with the CIS in block 0 and block 2
  // bad, they are 1, 3 and 4.
  for (ULONG b = layout->cisBlock + 1, n = 0; b < blocks && n < 3; ++b)
    if (map[b] == BLOCK_FREE) markSystem(b), ++n;
  // Counts down from the end. Stopping above the CIS block also keeps the unsigned index from
  // wrapping.
  for (ULONG b = blocks - 1, n = 0; b > layout->cisBlock && n < reservedBlocks; --b)
    if (map[b] == BLOCK_FREE) markSystem(b), ++n;

  ULONG block = NO_FORMAT_BLOCK;
  for (ULONG s = 0; s <= layout->plan.LastSectorWritten; ++s) {
    // A new block is taken at every block boundary, the first at sector 0. Marking it in the map
    // at once makes the next choice a different block. With 32 pages per block, sector 70 goes to
    // logical block 2, page 6.
    if (s % ppb == 0) {
      block = ChooseFormatBlock(map.data(), blocks, row);
      if (block == NO_FORMAT_BLOCK) return FAT_LAYOUT_VOLUME_TOO_SMALL;
      map[block] = BLOCK_LOGICAL_FORMAT;
      layout->formatBlocks.push_back(block);
    }
    BuildLogicalSector(layout->plan, s, data.data());
    AssembleDataPage(page.data(), data.data(), USHORT(s / ppb));
    flash.Program(block, s % ppb, page.data());
  }
  return FAT_LAYOUT_OK;
}
