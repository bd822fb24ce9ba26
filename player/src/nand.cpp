/*
 * Keeps a simulated NAND flash in one file: the page area first, then a map with one byte per
 * block, then a 16-byte footer naming the format and geometry. A zero map byte means the block is
 * erased and reads as 0xFF whatever its page area holds, so a new image needs no page data.
 * Programming reads the old pages, clears bits in them and writes them back, filling the block
 * with 0xFF first if its map byte was zero. Erasing sets the byte back to zero where the file can
 * punch a hole. Armed failures are consulted on the way and change what program and erase report.
 */
#include "player/nand.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace avplayer {

namespace {
constexpr char kMagic[8] = {'A', 'V', 'N', 'A', 'N', 'D', '0', '1'};
constexpr uint32_t kFooterBytes = 16;
// Countdown value for a failure that never runs out: the decrement is skipped when this is found.
constexpr uint32_t kForever = std::numeric_limits<uint32_t>::max();

// Lowest byte first, so the footer reads the same on any host: 1024 is stored as 00 04 00 00.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint32_t Get16(const uint8_t* p) { return p[0] | p[1] << 8; }

// Exact file length. The constructor refuses an existing image of another length, so a change to
// this layout makes old images unusable.
uint64_t ImageBytes(const NandGeometry& g) { return g.Pages() * kPageBytes + g.blocks + kFooterBytes; }
}  // namespace

std::optional<NandGeometry> NandGeometryForRow(uint32_t row) {
  if (row == 3) return NandGeometry{3, 16, 1024};
  // From row 4 on, a block has 32 pages and each row adds 1024 blocks: row 4 gives 1024 blocks,
  // row 7 gives 4096, row 35 gives 32768.
  if (row >= 4 && row <= 35) return NandGeometry{row, 32, 1024 * (row - 3)};
  return std::nullopt;
}

std::optional<NandGeometry> NandGeometryForId(uint8_t maker, uint8_t device) {
  // A zero maker selects a second numbering, where the device byte is a quarter of the megabytes.
  // Device 12 gives row 3 + 12 / 4 = 6, thus 3072 blocks.
  if (maker != 0) {
    switch (device) {
      case 0xE6: return NandGeometryForRow(3);
      case 0x73: return NandGeometryForRow(4);
      case 0x75: return NandGeometryForRow(5);
      case 0x76: return NandGeometryForRow(7);
      case 0x79: return NandGeometryForRow(11);
      default: return std::nullopt;
    }
  }
  if (device == 2) return NandGeometryForRow(3);
  if (device == 4) return NandGeometryForRow(4);
  if (device == 8) return NandGeometryForRow(5);
  if (device >= 12 && device <= 128 && device % 4 == 0) return NandGeometryForRow(3 + device / 4);
  return std::nullopt;
}

// Inverse of NandGeometryForId. Sizes with a listed device code are answered by the switch, so 64
// and 128 do not reach the quarter rule below, although they would satisfy it.
std::optional<std::pair<uint8_t, uint8_t>> NandIdForMegabytes(uint32_t mb) {
  switch (mb) {
    case 8: return std::pair<uint8_t, uint8_t>{0xEC, 0xE6};
    case 16: return std::pair<uint8_t, uint8_t>{0xEC, 0x73};
    case 32: return std::pair<uint8_t, uint8_t>{0xEC, 0x75};
    case 64: return std::pair<uint8_t, uint8_t>{0xEC, 0x76};
    case 128: return std::pair<uint8_t, uint8_t>{0xEC, 0x79};
    default: break;
  }
  // 512 / 4 is 128, which still fits the device byte and is the largest value NandGeometryForId
  // accepts with maker 0.
  if (mb >= 48 && mb <= 512 && mb % 16 == 0) return std::pair<uint8_t, uint8_t>{0, static_cast<uint8_t>(mb / 4)};
  return std::nullopt;
}

NandFlash::NandFlash(const std::string& path, NandGeometry geometry, bool fresh,
                     const std::vector<uint32_t>& factoryBadBlocks)
    : geo_(geometry), file_(path, 0, fresh) {
  if (geo_.blocks == 0 || (geo_.pagesPerBlock != 16 && geo_.pagesPerBlock != 32 && geo_.pagesPerBlock != 8))
    throw std::invalid_argument("unsupported flash geometry");
  mapOffset_ = geo_.Pages() * kPageBytes;
  const uint64_t want = ImageBytes(geo_);
  const uint64_t have = file_.Length();
  // An empty file counts as new; one with content must match in length and footer, or the
  // constructor throws.
  bool isNew = have == 0;
  if (!isNew) {
    if (have != want) throw std::runtime_error("flash image " + path + " does not match the flash geometry");
    std::array<uint8_t, kFooterBytes> footer{};
    file_.Read(want - kFooterBytes, footer);
    if (std::memcmp(footer.data(), kMagic, 8) != 0 || Get32(&footer[8]) != geo_.blocks ||
        Get16(&footer[12]) != geo_.pagesPerBlock || Get16(&footer[14]) != kPageBytes)
      throw std::runtime_error("flash image " + path + " has another format or geometry");
    map_.resize(geo_.blocks);
    file_.Read(mapOffset_, map_);
    // An existing image keeps the bad-block marks it already holds; factoryBadBlocks is applied to
    // new images only.
    return;
  }
  // A new image: sparse page area, empty map, footer.
  std::array<uint8_t, kFooterBytes> footer{};
  std::memcpy(footer.data(), kMagic, 8);
  Put32(&footer[8], geo_.blocks);
  Put16(&footer[12], geo_.pagesPerBlock);
  Put16(&footer[14], kPageBytes);
  file_.Write(want - kFooterBytes, footer);
  // The map must have its full size before the loop below, because ProgramPage looks up and sets
  // map entries.
  map_.assign(geo_.blocks, 0);
  for (uint32_t b : factoryBadBlocks) {
    if (b >= geo_.blocks) continue;
    std::array<uint8_t, kPageBytes> page;
    // The mark is two zero bytes in the spare area of the block's first two pages, the rest
    // staying 0xFF. ReadSpareSummary returns these bytes for the first page.
    for (uint32_t p = 0; p < 2 && p < geo_.pagesPerBlock; ++p) {
      page.fill(0xFF);
      page[kPageDataBytes + 4] = 0x00;
      page[kPageDataBytes + 5] = 0x00;
      ProgramPage(uint64_t{b} * geo_.pagesPerBlock + p, page);
    }
  }
}

uint64_t NandFlash::BlockOffset(uint32_t block) const {
  return uint64_t{block} * geo_.pagesPerBlock * kPageBytes;
}

// Memory and file are updated together, so the map read back at the next start agrees with the one
// in use.
void NandFlash::SetMapEntry(uint32_t block, uint8_t v) {
  map_[block] = v;
  file_.Write(mapOffset_ + block, std::span<const uint8_t>(&map_[block], 1));
}

// Gives a block real page data before its first program. The 0xFF fill comes before the map entry:
// once the entry is set, reads go to the file, and pages not yet programmed must read as erased
// there.
void NandFlash::Materialise(uint32_t block) {
  if (map_[block]) return;
  std::vector<uint8_t> ff(size_t{geo_.pagesPerBlock} * kPageBytes, 0xFF);
  file_.Write(BlockOffset(block), ff);
  SetMapEntry(block, 1);
}

void NandFlash::ReadPage(uint64_t page, std::span<uint8_t> out) const { ReadPages(page, 1, out); }

// Fills count pages; out must hold at least that many. Pages past the end or in unmapped blocks
// come back as 0xFF without touching the file. A run inside one block takes a single file read.
void NandFlash::ReadPages(uint64_t page, uint32_t count, std::span<uint8_t> out) const {
  const std::span<uint8_t> pages = out.first(size_t{count} * kPageBytes);
  const uint32_t block = static_cast<uint32_t>(page / geo_.pagesPerBlock);
  if (count == 0) return;
  if (page + count > geo_.Pages() || (page + count - 1) / geo_.pagesPerBlock != block) {
    // Past the end or across blocks: page by page.
    for (uint32_t i = 0; i < count; ++i) {
      const std::span<uint8_t> one = pages.subspan(size_t{i} * kPageBytes, kPageBytes);
      if (page + i >= geo_.Pages() || !map_[(page + i) / geo_.pagesPerBlock])
        std::fill(one.begin(), one.end(), 0xFF);
      else
        file_.Read((page + i) * kPageBytes, one);
    }
    return;
  }
  if (!map_[block]) {
    std::fill(pages.begin(), pages.end(), 0xFF);
    return;
  }
  file_.Read(page * kPageBytes, pages);
}

bool NandFlash::ProgramPage(uint64_t page, std::span<const uint8_t> in) { return ProgramPages(page, 1, in) == 0; }

// Returns how many pages failed, 0 meaning success. A run that leaves its block is split into
// single pages, and those past the end count as failed.
uint32_t NandFlash::ProgramPages(uint64_t page, uint32_t count, std::span<const uint8_t> in) {
  if (count == 0) return 0;
  const uint32_t block = static_cast<uint32_t>(page / geo_.pagesPerBlock);
  if (page + count > geo_.Pages() || (page + count - 1) / geo_.pagesPerBlock != block) {
    uint32_t failed = 0;
    for (uint32_t i = 0; i < count; ++i)
      if (page + i >= geo_.Pages() || ProgramPages(page + i, 1, in.subspan(size_t{i} * kPageBytes, kPageBytes)))
        ++failed;
    return failed;
  }
  std::vector<uint8_t> cur(size_t{count} * kPageBytes);
  ReadPages(page, count, cur);
  // Stuck bits of these pages, if any.
  const auto stuckBegin = stuck_.lower_bound({page, 0});
  // stuck_ is ordered by page, then offset, so these two bounds enclose the entries for pages page
  // to page + count - 1.
  const auto stuckEnd = stuck_.lower_bound({page + count, 0});
  uint32_t failed = 0;
  bool changed = false;
  for (uint32_t i = 0; i < count; ++i) {
    // Looked up again for each page because the countdown runs per page. With 3 failures armed, a
    // 4-page program fails three pages, erases the entry and programs the fourth.
    if (auto it = programFail_.find(block); it != programFail_.end()) {
      // A failing block: the page keeps what it held.
      if (it->second != kForever && --it->second == 0) programFail_.erase(it);
      ++programFailures_;
      ++failed;
      continue;
    }
    uint8_t* c = cur.data() + size_t{i} * kPageBytes;
    const uint8_t* d = in.data() + size_t{i} * kPageBytes;
    bool wasErased = std::all_of(c, c + kPageBytes, [](uint8_t v) { return v == 0xFF; });
    // Counts programs onto a page that already held something other than 0xFF. They are carried
    // out all the same.
    if (!wasErased) ++reprograms_;
    uint8_t held[kPageBytes];
    std::copy_n(c, kPageBytes, held);
    // Programming can turn 1 into 0 but not back: 0xF0 programmed with 0x3C leaves 0x30.
    for (uint32_t b = 0; b < kPageBytes; ++b) c[b] &= d[b];
    bool ok = true;
    for (auto s = stuckBegin; s != stuckEnd; ++s) {
      if (s->first.first != page + i) continue;
      const uint32_t b = s->first.second;
      // With held 0xFF, data 0x0F and mask 0x80, c[b] is 0x0F and v becomes 0x8F, so the page
      // fails. A stuck bit that was already 0, or was meant to stay 1, causes no failure.
      const uint8_t v = c[b] | (s->second & held[b]);  // stuck bits keep the value they had
      if (v != c[b]) ok = false;
      c[b] = v;
    }
    if (!ok) {
      ++programFailures_;
      ++failed;
    }
    changed = true;
  }
  // If each page hit an armed failure, nothing is written and an erased block stays unmapped.
  if (!changed) return failed;
  Materialise(block);
  file_.Write(page * kPageBytes, cur);
  return failed;
}

// Returns 0 on success, 1 for a block out of range, or the armed status. An armed failure leaves
// the contents as they were.
uint32_t NandFlash::EraseBlock(uint32_t block) {
  if (block >= geo_.blocks) return 1;
  if (auto it = eraseFail_.find(block); it != eraseFail_.end()) {
    uint32_t status = it->second.status;
    if (it->second.left != kForever && --it->second.left == 0) eraseFail_.erase(it);
    return status;
  }
  if (!map_[block]) return 0;
  const uint64_t len = uint64_t{geo_.pagesPerBlock} * kPageBytes;
  // After a hole is punched the map entry supplies the 0xFF. Without hole support the 0xFF is
  // written out and the entry stays 1, so reads give the same result either way.
  if (file_.PunchHole(BlockOffset(block), len)) {
    SetMapEntry(block, 0);
  } else {
    std::vector<uint8_t> ff(len, 0xFF);
    file_.Write(BlockOffset(block), ff);
  }
  return 0;
}

// Reads six spare bytes of the block's first page, starting at the bad-block mark. out6 must have
// room for them.
void NandFlash::ReadSpareSummary(uint32_t block, std::span<uint8_t> out6) const {
  if (block >= geo_.blocks) {
    std::fill(out6.begin(), out6.end(), 0xFF);
    return;
  }
  if (!map_[block]) {
    std::fill(out6.begin(), out6.end(), 0xFF);
    return;
  }
  file_.Read(BlockOffset(block) + kPageDataBytes + 4, out6.first(6));
}

// Zero times means until cleared. A zero status is replaced by 1, since EraseBlock returns 0 for
// success.
void NandFlash::FailErase(uint32_t block, uint32_t times, uint32_t status) {
  eraseFail_[block] = Countdown{times == 0 ? kForever : times, status == 0 ? 1u : status};
}
void NandFlash::FailProgram(uint32_t block, uint32_t times) { programFail_[block] = times == 0 ? kForever : times; }
void NandFlash::AddStuckBits(uint64_t page, uint32_t offset, uint8_t mask) {
  // Masks for the same byte add up: 0x01 followed by 0x80 leaves both bits stuck.
  if (offset < kPageBytes) stuck_[{page, offset}] |= mask;
}
void NandFlash::ClearFailures() {
  eraseFail_.clear();
  programFail_.clear();
  stuck_.clear();
}

}  // namespace avplayer
