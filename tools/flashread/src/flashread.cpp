// Flash image access, the block scan and the logical disk.
#include "flashread/flashread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace flashread {

namespace {

constexpr uint32_t kSpare = kDataBytes;  // offset of the redundant area in a page
// Each half page has its own code: kEcc1 covers bytes 0-255 and kEcc2 bytes 256-511, although
// kEcc2 comes first in the redundant area. The two copies of the block address, at 6-7 and 11-12,
// sit on either side of kEcc2.
constexpr uint32_t kDataStatus = 4, kBlockStatus = 5, kAddress1 = 6, kEcc2 = 8, kAddress2 = 11, kEcc1 = 13;
constexpr char kPlayerMagic[8] = {'A', 'V', 'N', 'A', 'N', 'D', '0', '1'};
constexpr uint32_t kPlayerTrailer = 16;

// The card information structure that page 0 of the CIS block carries at offsets 0 and 256.
constexpr uint8_t kCis[112] = {
    0x01, 0x03, 0xD9, 0x01, 0xFF, 0x18, 0x02, 0xDF, 0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21,
    0x02, 0x04, 0x01, 0x22, 0x02, 0x01, 0x01, 0x22, 0x03, 0x02, 0x04, 0x07, 0x1A, 0x05, 0x01, 0x03,
    0x00, 0x02, 0x0F, 0x1B, 0x08, 0xC0, 0xC0, 0xA1, 0x01, 0x55, 0x08, 0x00, 0x20, 0x1B, 0x0A, 0xC1,
    0x41, 0x99, 0x01, 0x55, 0x64, 0xF0, 0xFF, 0xFF, 0x20, 0x1B, 0x0C, 0x82, 0x41, 0x18, 0xEA, 0x61,
    0xF0, 0x01, 0x07, 0xF6, 0x03, 0x01, 0xEE, 0x1B, 0x0C, 0x83, 0x41, 0x18, 0xEA, 0x61, 0x70, 0x01,
    0x07, 0x76, 0x03, 0x01, 0xEE, 0x15, 0x14, 0x05, 0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x00, 0x20, 0x20, 0x20, 0x20, 0x00, 0x30, 0x2E, 0x30, 0x00, 0xFF, 0x14, 0x00, 0xFF, 0x00, 0x00,
};

// The top byte is widened before its shift because a promoted int would be shifted into its sign
// bit for values from 0x80 up.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint32_t Le16(const uint8_t* p) { return p[0] | p[1] << 8; }
bool AllFF(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t v) { return v == 0xFF; });
}
int ZeroBits(uint8_t v) { return 8 - std::popcount(v); }
std::string Num(uint64_t v) { return std::to_string(v); }

// 22 meaningful bits of a stored code: line parities in bits 0-15, column parities in 16-21.
uint32_t CodeBits(const uint8_t* ecc) { return ecc[0] | ecc[1] << 8 | uint32_t(ecc[2] >> 2) << 16; }

// BeforeCis is the starting value of each block. Bad also takes in blocks whose status is good but
// whose address cannot be used, so only Mapped blocks are reachable through physicalOf.
enum class Kind : uint8_t { BeforeCis, Cis, Bad, System, Free, Mapped };

}  // namespace

// Row 3 is the one row with 16 pages per block. From row 4 on the row number gives the zone count
// as row - 3, so row 7 has 4 zones and row 35 has 32.
std::optional<Geometry> GeometryForRow(uint32_t row) {
  if (row == 3) return Geometry{16, 1024, 1000};
  if (row >= 4 && row <= 35) return Geometry{32, kZoneBlocks * (row - 3), kZoneLogicalBlocks * (row - 3)};
  return std::nullopt;
}

// Only whole zones pass, because the logical block count is derived per zone. Zero is refused
// separately, since it would pass the remainder test.
std::optional<Geometry> GeometryForSize(uint32_t pagesPerBlock, uint32_t blocks) {
  if (pagesPerBlock != 8 && pagesPerBlock != 16 && pagesPerBlock != 32) return std::nullopt;
  if (blocks == 0 || blocks % kZoneBlocks != 0 || blocks > 64 * kZoneBlocks) return std::nullopt;
  return Geometry{pagesPerBlock, blocks, blocks / kZoneBlocks * kZoneLogicalBlocks};
}

// The stored code is the inverted parity, so 256 bytes of 0xFF, whose parities are all zero, give
// FF FF FF. An erased half page therefore agrees with its erased code.
void ComputeEcc(const uint8_t* data, uint8_t* ecc) {
  uint32_t line = 0;  // bit 2k: parity of the bytes whose index has bit k clear, 2k+1: set
  uint8_t columns = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    columns ^= data[i];
    if (std::popcount(data[i]) & 1) {
      // A byte of even parity cancels out of every line parity, so only odd ones get here, and
      // each flips one member of all eight pairs. Index 5 (binary 101) flips bits 1, 2 and 5 for
      // its low three index bits, then the even bits 6 to 14.
      for (uint32_t k = 0; k < 8; ++k) line ^= 1u << (2 * k + ((i >> k) & 1));
    }
  }
  auto parity = [&](uint8_t mask) { return uint32_t(std::popcount(uint8_t(columns & mask)) & 1); };
  // The masks come in pairs in the same order as the lines: first the bit positions with a given
  // position bit clear, then those with it set. CheckEcc relies on this to read the odd member as
  // a 1.
  const uint32_t cp = parity(0x55) | parity(0xAA) << 1 | parity(0x33) << 2 | parity(0xCC) << 3 |
                      parity(0x0F) << 4 | parity(0xF0) << 5;
  ecc[0] = uint8_t(~line);
  ecc[1] = uint8_t(~(line >> 8));
  ecc[2] = uint8_t((~cp & 0x3F) << 2 | 0x03);
}

// Repairs the caller's buffer in place when a single data bit is wrong, and leaves the data alone
// in every other case. The stored code is not rewritten.
Ecc CheckEcc(uint8_t* data, const uint8_t* stored) {
  uint8_t computed[3];
  ComputeEcc(data, computed);
  const uint32_t diff = CodeBits(computed) ^ CodeBits(stored);
  if (diff == 0) return Ecc::Good;
  // One flipped data bit changes exactly one parity of each of the 11 pairs; the odd member
  // of each pair spells the byte index (lines) and the bit position (columns).
  bool single = true;
  for (uint32_t k = 0; k < 11; ++k) single = single && (((diff >> (2 * k)) ^ (diff >> (2 * k + 1))) & 1);
  if (single) {
    uint32_t index = 0, bit = 0;
    for (uint32_t k = 0; k < 8; ++k) index |= ((diff >> (2 * k + 1)) & 1) << k;
    // For a flip in bit 3 (binary 011) the differing column parities are 17, 19 and 20. The odd
    // members of the first two pairs are set and that of the third is clear, which gives 3 again.
    for (uint32_t k = 0; k < 3; ++k) bit |= ((diff >> (16 + 2 * k + 1)) & 1) << k;
    data[index] ^= uint8_t(1u << bit);
    return Ecc::Corrected;
  }
  // A lone differing parity cannot come from one data bit, which would change eleven, so it is
  // taken as damage to the stored code and the data stands.
  return std::popcount(diff) == 1 ? Ecc::CodeDamaged : Ecc::Uncorrectable;
}

// The first byte must be 00010 followed by the top three address bits; the second holds the low
// seven above a bit that makes the parity of the pair even. 0x11 0x0A has four bits set and
// decodes to 128 + 5 = 133. Ten bits reach 1023, so the caller must still check the range.
std::optional<uint32_t> DecodeBlockAddress(uint8_t first, uint8_t second) {
  if ((first & 0xF8) != 0x10) return std::nullopt;
  if ((std::popcount(first) + std::popcount(second)) & 1) return std::nullopt;
  return uint32_t(first & 0x07) << 7 | second >> 1;
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<FlashImage> FlashImage::Open(const std::string& path, std::optional<Geometry> geometry,
                                             std::string* error) {
  // The image is owned from the start so that each early return below closes the descriptor
  // through the destructor.
  std::unique_ptr<FlashImage> image(new FlashImage);
  image->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (image->fd_ < 0 || ::fstat(image->fd_, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  image->fileBytes_ = uint64_t(st.st_size);

  std::array<uint8_t, kPlayerTrailer> trailer{};
  bool player = false;
  // The length is tested first because the subtraction for the offset would wrap on a shorter
  // file.
  if (image->fileBytes_ >= kPlayerTrailer &&
      ::pread(image->fd_, trailer.data(), kPlayerTrailer, off_t(image->fileBytes_ - kPlayerTrailer)) ==
          ssize_t(kPlayerTrailer)) {
    player = std::memcmp(trailer.data(), kPlayerMagic, 8) == 0;
  }
  if (player) {
    // After the eight magic bytes the trailer holds the block count at 8, the pages per block at
    // 12 and the page size at 14, all little-endian.
    const auto own = GeometryForSize(Le16(&trailer[12]), Le32(&trailer[8]));
    if (!own || Le16(&trailer[14]) != kPageBytes) {
      *error = path + ": the player image's trailer names a geometry this reader does not know";
      return nullptr;
    }
    const uint64_t pageArea = uint64_t(own->blocks) * own->pagesPerBlock * kPageBytes;
    // A player image is the page area, then one map byte per block, then the trailer. An exact
    // match is required, because the map is located from the geometry alone.
    if (image->fileBytes_ != pageArea + own->blocks + kPlayerTrailer) {
      *error = path + ": the player image's length does not match its trailer";
      return nullptr;
    }
    // A geometry from the caller serves only as a cross-check here; the trailer's own is what gets
    // stored.
    if (geometry && (geometry->blocks != own->blocks || geometry->pagesPerBlock != own->pagesPerBlock)) {
      *error = path + ": the player image holds " + Num(own->blocks) + " blocks of " + Num(own->pagesPerBlock) +
               " pages, not the geometry given";
      return nullptr;
    }
    image->geometry_ = *own;
    image->blockMap_.resize(own->blocks);
    if (::pread(image->fd_, image->blockMap_.data(), own->blocks, off_t(pageArea)) != ssize_t(own->blocks)) {
      *error = path + ": cannot read the player image's block map";
      return nullptr;
    }
    return image;
  }
  if (!geometry) {
    *error = path + ": a plain flash image needs its geometry (--row, or --pages-per-block and --blocks)";
    return nullptr;
  }
  const uint64_t pageArea = uint64_t(geometry->blocks) * geometry->pagesPerBlock * kPageBytes;
  // A shorter plain file is accepted: ReadPage supplies 0xFF for whatever lies past its end. Its
  // blockMap_ stays empty, which tells ReadPage that there is no map to consult.
  if (image->fileBytes_ > pageArea) {
    *error = path + ": the file is larger than a flash of " + Num(geometry->blocks) + " blocks of " +
             Num(geometry->pagesPerBlock) + " pages";
    return nullptr;
  }
  image->geometry_ = *geometry;
  return image;
}

FlashImage::~FlashImage() {
  if (fd_ >= 0) ::close(fd_);
}

void FlashImage::ReadPage(uint32_t block, uint32_t page, uint8_t* out) const {
  // Filling first makes each early return below deliver an erased page, and gives a page cut off
  // by the end of the file a 0xFF tail. The buffer must hold kPageBytes.
  std::memset(out, 0xFF, kPageBytes);
  if (block >= geometry_.blocks || page >= geometry_.pagesPerBlock) return;
  // A zero map byte makes the whole block read as erased, whatever the page area holds at its
  // place.
  if (!blockMap_.empty() && blockMap_[block] == 0) return;
  const uint64_t offset = (uint64_t(block) * geometry_.pagesPerBlock + page) * kPageBytes;
  if (offset >= fileBytes_) return;
  const size_t want = size_t(std::min<uint64_t>(kPageBytes, fileBytes_ - offset));
  size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fd_, out + done, want - done, off_t(offset + done));
    // An interrupted read is retried and a short one continues where it stopped. The end of the
    // file counts as a failure here, since want was already limited to the size seen by Open.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("flash image read failed: ") + std::strerror(errno));
    done += size_t(n);
  }
}

// ---------------------------------------------------------------------------------------

ScanReport ScanFlash(const FlashImage& flash) {
  // The first pass sorts the blocks by the redundant area of page 0 alone. The later steps depend
  // on its result: the CIS page check, the count of the reserve and the check of all pages in
  // mapped blocks.
  const Geometry& g = flash.geometry();
  ScanReport r;
  r.physicalOf.assign(g.logicalBlocks, kNone);
  std::vector<Kind> kind(g.blocks, Kind::BeforeCis);
  std::vector<uint32_t> zoneBlock(g.blocks, kNone);  // block number within its zone, mapped blocks
  std::array<uint8_t, kPageBytes> page{};
  // This points into the page buffer, so it shows the redundant area of whichever page was read
  // last.
  const uint8_t* ra = page.data() + kSpare;

  for (uint32_t b = 0; b < g.blocks; ++b) {
    flash.ReadPage(b, 0, page.data());
    if (r.cisBlock == kNone) {
      // The first block whose block status is good and whose data status is readable.
      if (ra[kBlockStatus] == 0xFF && ZeroBits(ra[kDataStatus]) < 4) {
        // Up to three cleared bits in the data status are tolerated: 0xF8 passes and 0xF0 does
        // not. An erased block passes too, so on an erased flash block 0 is chosen and the fault
        // shows up only in the page check below.
        r.cisBlock = b;
        kind[b] = Kind::Cis;
      } else {
        ++r.blocksBeforeCis;
      }
      continue;
    }
    if (ra[kBlockStatus] != 0xFF) {
      if (ra[kBlockStatus] == 0 && ra[kAddress1] == 'V' && ra[kAddress1 + 1] == 'X') {
        kind[b] = Kind::System;
        ++r.systemBlocks;
      } else {
        kind[b] = Kind::Bad;
        ++r.badBlocks;
      }
      continue;
    }
    // This has to come before the decoding, which refuses FF FF and would have every free block
    // listed as a problem.
    if (AllFF(ra + kAddress1, 2) && AllFF(ra + kAddress2, 2)) {
      kind[b] = Kind::Free;
      ++r.freeBlocks;
      continue;
    }
    const auto a1 = DecodeBlockAddress(ra[kAddress1], ra[kAddress1 + 1]);
    const auto a2 = DecodeBlockAddress(ra[kAddress2], ra[kAddress2 + 1]);
    const auto n = a1 ? a1 : a2;  // the second field stands in for a damaged first
    // Bad is set in advance so that the three rejections below need only count and report; a block
    // that passes them all becomes Mapped.
    kind[b] = Kind::Bad;
    if (!n) {
      r.problems.push_back("block " + Num(b) + ": no readable block address field");
      ++r.badBlocks;
      continue;
    }
    const uint32_t zone = b / kZoneBlocks;
    // Addresses are relative to the zone of the physical block. Block 2050 lies in zone 2, so
    // address 5 there means the sixth logical block of that zone's range.
    const uint32_t logical = zone * kZoneLogicalBlocks + *n;
    // The first test keeps an address from spilling into the next zone's range, the second keeps
    // the index inside physicalOf.
    if (*n >= kZoneLogicalBlocks || logical >= g.logicalBlocks) {
      r.problems.push_back("block " + Num(b) + ": block address " + Num(*n) + " is outside its zone");
      ++r.badBlocks;
      continue;
    }
    // Blocks are visited in ascending order, so the lowest physical block keeps the logical number
    // and later claimants stay Bad.
    if (r.physicalOf[logical] != kNone) {
      r.problems.push_back("logical block " + Num(logical) + " is in blocks " + Num(r.physicalOf[logical]) +
                           " and " + Num(b) + "; the first is used");
      ++r.badBlocks;
      continue;
    }
    kind[b] = Kind::Mapped;
    zoneBlock[b] = *n;
    r.physicalOf[logical] = b;
    ++r.mappedBlocks;
  }

  if (r.cisBlock == kNone) {
    r.problems.push_back("no CIS block: every block is bad");
    return r;
  }

  // The card information page: the structure at 0 and 256, zeros elsewhere, no block address.
  flash.ReadPage(r.cisBlock, 0, page.data());
  {
    std::array<uint8_t, kDataBytes> want{};
    std::memcpy(want.data(), kCis, sizeof kCis);
    std::memcpy(want.data() + 256, kCis, sizeof kCis);
    uint8_t ecc1[3], ecc2[3];
    ComputeEcc(page.data(), ecc1);
    ComputeEcc(page.data() + 256, ecc2);
    // The page is compared as stored, without correction, so even one flipped bit that CheckEcc
    // could repair makes it invalid.
    r.cisPageValid = std::memcmp(page.data(), want.data(), kDataBytes) == 0 && ra[kAddress1] == 0 &&
                     ra[kAddress1 + 1] == 0 && ra[kAddress2] == 0 && ra[kAddress2 + 1] == 0 &&
                     std::memcmp(ra + kEcc1, ecc1, 3) == 0 && std::memcmp(ra + kEcc2, ecc2, 3) == 0;
    if (!r.cisPageValid)
      r.problems.push_back("block " + Num(r.cisBlock) + ": page 0 is not the card information page");
  }

  // The reserved area: system blocks from the end of the flash, bad blocks passed over,
  // up to the first good block that is not a system block.
  for (uint32_t b = g.blocks - 1; b > r.cisBlock; --b) {
    // A tail of System, Bad, System after a Free block counts 2. System blocks below the stopping
    // point appear in systemBlocks but not here, and LogicalDisk takes only this count as its
    // default reserve.
    if (kind[b] == Kind::System) {
      ++r.trailingSystemBlocks;
    } else if (kind[b] != Kind::Bad) {
      break;
    }
  }

  // Every written page of a mapped block: a data page of the same logical block whose codes
  // hold.
  for (uint32_t b = 0; b < g.blocks; ++b) {
    if (kind[b] != Kind::Mapped) continue;
    for (uint32_t p = 0; p < g.pagesPerBlock; ++p) {
      flash.ReadPage(b, p, page.data());
      // An erased page inside a mapped block is normal and has no address fields to check, so it
      // must be skipped before the tests below.
      if (AllFF(page.data(), kPageBytes)) continue;
      const std::string where = "block " + Num(b) + " page " + Num(p) + ": ";
      if (ra[kBlockStatus] != 0xFF || ZeroBits(ra[kDataStatus]) >= 4)
        r.problems.push_back(where + "status bytes of a page that is not data");
      const auto a1 = DecodeBlockAddress(ra[kAddress1], ra[kAddress1 + 1]);
      const auto a2 = DecodeBlockAddress(ra[kAddress2], ra[kAddress2 + 1]);
      // This is stricter than the first pass: a block mapped through its second field alone is
      // still reported here.
      if (!a1 || !a2 || *a1 != zoneBlock[b] || *a2 != zoneBlock[b])
        r.problems.push_back(where + "block address fields do not both name the block's logical block");
      // Corrections touch only the local buffer; the image file is opened read-only, so
      // LogicalDisk repeats them for each sector it reads.
      const Ecc e1 = CheckEcc(page.data(), ra + kEcc1);
      const Ecc e2 = CheckEcc(page.data() + 256, ra + kEcc2);
      if (e1 == Ecc::Uncorrectable || e2 == Ecc::Uncorrectable) {
        r.problems.push_back(where + "uncorrectable data");
      } else if (e1 != Ecc::Good || e2 != Ecc::Good) {
        // Counts pages, not halves, and includes pages where only the code was damaged. No problem
        // is recorded, so corrected pages leave the scan's problem list unchanged.
        ++r.eccCorrected;
      }
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------

LogicalDisk::LogicalDisk(const FlashImage& flash, const ScanReport& scan, uint32_t reservedBlocks)
    : flash_(flash), scan_(scan) {
  const Geometry& g = flash.geometry();
  const uint32_t reserved = reservedBlocks == kNone ? scan.trailingSystemBlocks : reservedBlocks;
  // A page holds one sector, so 1000 logical blocks of 16 pages with 64 reserved give 936 * 16 =
  // 14976 sectors. A reserve that takes all blocks or more gives an empty disk instead of wrapping
  // around.
  sectors_ = reserved < g.logicalBlocks ? uint64_t(g.logicalBlocks - reserved) * g.pagesPerBlock : 0;
}

// Returns false for a sector past the end or in a logical block that no physical block holds, with
// the buffer still filled with 0xFF. An erased page in a mapped block returns true with the same
// bytes.
bool LogicalDisk::ReadSector(uint64_t s, uint8_t* out) const {
  std::memset(out, 0xFF, kDataBytes);
  const uint32_t ppb = flash_.geometry().pagesPerBlock;
  if (s >= sectors_) return false;
  // With 32 pages per block, sector 70 is page 6 of logical block 2. The check against sectors_
  // keeps this index inside the table.
  const uint32_t block = scan_.physicalOf[size_t(s / ppb)];
  if (block == kNone) return false;
  std::array<uint8_t, kPageBytes> page;
  flash_.ReadPage(block, uint32_t(s % ppb), page.data());
  if (!AllFF(page.data(), kPageBytes)) {
    // The verdict is not passed on: a half page beyond correction is returned as stored, and
    // ScanFlash is where it gets reported.
    CheckEcc(page.data(), page.data() + kSpare + kEcc1);
    CheckEcc(page.data() + 256, page.data() + kSpare + kEcc2);
  }
  std::memcpy(out, page.data(), kDataBytes);
  return true;
}

std::optional<Partition> LogicalDisk::FindPartition() const {
  std::array<uint8_t, kDataBytes> s;
  if (!ReadSector(0, s.data()) || s[510] != 0x55 || s[511] != 0xAA) return std::nullopt;
  // These offsets belong to the first entry of a master boot record's table: the type, the first
  // sector and the sector count. The other three entries are not looked at.
  Partition p{s[0x1C2], Le32(&s[0x1C6]), Le32(&s[0x1CA])};
  if (p.type == 0 || p.sectors == 0) return std::nullopt;
  return p;
}

bool LogicalDisk::WriteImage(const std::string& path, uint64_t first, uint64_t count, bool sparse,
                             std::string* error) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Setting the full length at once keeps the file size right even when the last sectors are left
  // as holes.
  if (fd < 0 || ::ftruncate(fd, off_t(count * kDataBytes)) != 0) {
    *error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Runs of consecutive sectors go out in one write.
  std::vector<uint8_t> run;
  uint64_t runStart = 0;
  bool ok = true;
  // Writes the collected run at its own offset and empties it; with nothing collected it does
  // nothing. After a failure ok stays false, which also ends the sector loop.
  auto flush = [&] {
    size_t done = 0;
    while (ok && done < run.size()) {
      const ssize_t n = ::pwrite(fd, run.data() + done, run.size() - done, off_t(runStart * kDataBytes + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += size_t(n);
    }
    run.clear();
  };
  std::array<uint8_t, kDataBytes> sector;
  for (uint64_t i = 0; i < count && ok; ++i) {
    const bool held = ReadSector(first + i, sector.data());
    if (!held && sparse) {
      // The run must go out before the gap, because its sectors are written to one unbroken range
      // starting at runStart.
      flush();
      continue;
    }
    if (run.empty()) runStart = i;
    run.insert(run.end(), sector.begin(), sector.end());
    // Caps the buffer at 1 MiB, or 2048 sectors; the next sector then starts a new run.
    if (run.size() >= (1u << 20)) flush();
  }
  flush();
  // Closing can report a write error that was held back until then, so its result counts as well.
  if (::close(fd) != 0) ok = false;
  if (!ok) *error = path + ": " + std::strerror(errno);
  return ok;
}

}  // namespace flashread
