// Reader of the player's flash image: finds the CIS block and the system blocks, builds the
// logical-to-physical block map from the block address fields of the redundant areas, zone by
// zone, and reads the logical disk the player's host disk driver presents (partition table,
// boot sector, FATs, data area). It carries its own geometry, ECC and address decoding, so that
// it checks what the host software writes rather than repeating it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flashread {

constexpr uint32_t kPageBytes = 528;   // 512 data bytes and a 16-byte redundant area
constexpr uint32_t kDataBytes = 512;
constexpr uint32_t kZoneBlocks = 1024;  // physical blocks per zone
constexpr uint32_t kZoneLogicalBlocks = 1000;
constexpr uint32_t kNone = 0xFFFFFFFF;

struct Geometry {
  uint32_t pagesPerBlock = 0;
  uint32_t blocks = 0;         // physical blocks
  uint32_t logicalBlocks = 0;  // 1000 per zone of 1024
};
// Flash sizes of the player: row 3 is 1024 blocks of 16 pages, row r from 4 to 35 is
// 1024 x (r - 3) blocks of 32 pages.
std::optional<Geometry> GeometryForRow(uint32_t row);
// Any whole number of zones of 8, 16 or 32-page blocks.
std::optional<Geometry> GeometryForSize(uint32_t pagesPerBlock, uint32_t blocks);

// ECC of 256 data bytes: 3 bytes, line parities in bytes 0-1 and column parities in bits 2-7
// of byte 2, all inverted.
void ComputeEcc(const uint8_t* data256, uint8_t* ecc3);
enum class Ecc { Good, Corrected, CodeDamaged, Uncorrectable };
// Checks data256 against its stored code and flips a single wrong data bit back.
Ecc CheckEcc(uint8_t* data256, const uint8_t* stored3);

// Block number within its zone from a block address field as stored (first byte 0x10 | bits
// 9-7, second byte bits 6-0 << 1 | parity, even parity over both bytes); nothing when the fixed
// bits or the parity are wrong.
std::optional<uint32_t> DecodeBlockAddress(uint8_t first, uint8_t second);

// A flash image: raw 528-byte pages in physical order, page p of block b at offset
// (b x pages per block + p) x 528. Either plain (bytes past the end of the file read as
// erased, 0xFF) or the simulated player's own file, which adds a byte per block (0: the
// block is erased, whatever the file holds there) and a 16-byte trailer "AVNAND01", blocks
// (LE32), pages per block (LE16), page bytes (LE16); its geometry comes from the trailer.
class FlashImage {
 public:
  // geometry is required for a plain image and checked against a player image's trailer.
  static std::unique_ptr<FlashImage> Open(const std::string& path, std::optional<Geometry> geometry,
                                          std::string* error);
  ~FlashImage();
  const Geometry& geometry() const { return geometry_; }
  bool playerFile() const { return !blockMap_.empty(); }
  // Throws std::runtime_error on a read error.
  void ReadPage(uint32_t block, uint32_t page, uint8_t* out528) const;

 private:
  FlashImage() = default;
  int fd_ = -1;
  uint64_t fileBytes_ = 0;
  Geometry geometry_;
  std::vector<uint8_t> blockMap_;
};

struct ScanReport {
  uint32_t cisBlock = kNone;
  bool cisPageValid = false;       // card information page as the format writes it
  uint32_t blocksBeforeCis = 0;    // all unusable
  uint32_t badBlocks = 0;          // after the CIS block
  uint32_t systemBlocks = 0;       // block status 0 with the "VX" mark on page 0
  uint32_t trailingSystemBlocks = 0;  // the reserved area: system blocks counted from the last
                                      // block down to the first good block that is not one
  uint32_t freeBlocks = 0;         // good blocks without a block address
  uint32_t mappedBlocks = 0;
  uint32_t eccCorrected = 0;       // pages of mapped blocks with one bit corrected
  std::vector<uint32_t> physicalOf;  // per logical block: its physical block, or kNone
  std::vector<std::string> problems;  // everything that does not look like a sound format
};
ScanReport ScanFlash(const FlashImage& flash);

struct Partition {
  uint8_t type = 0;
  uint32_t firstSector = 0;
  uint32_t sectors = 0;
};

// The logical disk: (logical blocks - reserved blocks) x pages per block sectors, sector s
// at page s mod pages-per-block of the block that holds logical block s / pages-per-block.
class LogicalDisk {
 public:
  // reservedBlocks: kNone takes the scan's trailing system blocks.
  LogicalDisk(const FlashImage& flash, const ScanReport& scan, uint32_t reservedBlocks = kNone);
  uint64_t sectors() const { return sectors_; }
  // Data of sector s, ECC-corrected; false (and 0xFF bytes) when no block holds it.
  bool ReadSector(uint64_t s, uint8_t* out512) const;
  // The first entry of the partition table in sector 0; nothing without a table signature or
  // an entry.
  std::optional<Partition> FindPartition() const;
  // Writes sectors [first, first + count) to a new file at path. Sectors no block holds are
  // written as 0xFF, or left as holes of the file (reading zero) when sparse.
  bool WriteImage(const std::string& path, uint64_t first, uint64_t count, bool sparse,
                  std::string* error) const;

 private:
  const FlashImage& flash_;
  const ScanReport& scan_;
  uint64_t sectors_ = 0;
};

}  // namespace flashread
