// The player's NAND flash: 528-byte pages (512 data bytes and a 16-byte redundant area),
// 16 or 32 pages per block, erased to 0xFF, programming that only clears bits, block
// erase. Content lives in an image file (format in player/README.md).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "player/image_file.h"

namespace avplayer {

constexpr uint32_t kPageBytes = 528;
constexpr uint32_t kPageDataBytes = 512;
constexpr uint32_t kSpareBytes = 16;

struct NandGeometry {
  uint32_t sizeRow = 0;       // row of the flash size table (3..35), 0 when not from the table
  uint32_t pagesPerBlock = 0;  // 16 or 32
  uint32_t blocks = 0;         // physical blocks
  uint64_t Pages() const { return uint64_t{pagesPerBlock} * blocks; }
};

// The flash size table the player knows: row 3 is 8 MB (1024 blocks of 16 pages),
// row r from 4 to 35 is 1024 x (r - 3) blocks of 32 pages. Rows 0 to 2 (flash with
// 256-byte pages) are not offered.
std::optional<NandGeometry> NandGeometryForRow(uint32_t row);
// The geometry that an identification (maker code, device code) stands for: with a
// nonzero maker, device codes 0xE6, 0x73, 0x75, 0x76, 0x79 (8, 16, 32, 64, 128 MB);
// with maker 0, the device code is the size in 4 MB units (2, 4, 8, or a multiple of 4
// from 12 to 128). Nothing for any other pair.
std::optional<NandGeometry> NandGeometryForId(uint8_t maker, uint8_t device);
// An identification for a size of the table (maker 0xEC for the five classic sizes,
// maker 0 otherwise). Nothing for a size the table lacks.
std::optional<std::pair<uint8_t, uint8_t>> NandIdForMegabytes(uint32_t megabytes);

class NandFlash {
 public:
  // Opens the image at `path` (empty: an anonymous one). A new or `fresh` image is
  // factory state: erased, with the factory-bad blocks marked (redundant bytes 4 and 5
  // of pages 0 and 1 cleared). An existing image must have the same geometry, else
  // std::runtime_error.
  NandFlash(const std::string& path, NandGeometry geometry, bool fresh,
            const std::vector<uint32_t>& factoryBadBlocks);

  const NandGeometry& Geometry() const { return geo_; }
  const std::string& Path() const { return file_.Path(); }

  // `page` counts pages from the start of the flash (block x pages per block + page).
  void ReadPage(uint64_t page, std::span<uint8_t> out528) const;
  // ANDs the bytes into the page (bits only go from 1 to 0). Returns false when the
  // program failed (a failing block or stuck bits); the page then holds what the
  // failure left.
  bool ProgramPage(uint64_t page, std::span<const uint8_t> in528);
  // `count` consecutive pages of one block (out/in: count x 528 bytes), as that many
  // ReadPage / ProgramPage calls in one file access. ProgramPages answers how many of the
  // pages failed.
  void ReadPages(uint64_t page, uint32_t count, std::span<uint8_t> out) const;
  uint32_t ProgramPages(uint64_t page, uint32_t count, std::span<const uint8_t> in);
  // Returns 0 when the block is erased, else the failure status word (the block keeps
  // its content).
  uint32_t EraseBlock(uint32_t block);
  // Redundant bytes 4 to 9 of the block's page 0; all 0xFF for a block past the end.
  void ReadSpareSummary(uint32_t block, std::span<uint8_t> out6) const;

  // Failures on demand.
  // The next `times` erases of the block fail with `status` (times 0: every one).
  void FailErase(uint32_t block, uint32_t times = 0, uint32_t status = 1);
  // Programs into the block change nothing and report failure (times 0: always).
  void FailProgram(uint32_t block, uint32_t times = 0);
  // Bits of `mask` at byte `offset` (0..527) of the page stay 1 whatever is programmed.
  void AddStuckBits(uint64_t page, uint32_t offset, uint8_t mask);
  void ClearFailures();

  // Counters for diagnosis.
  uint64_t PagesProgrammedTwice() const { return reprograms_; }
  uint64_t ProgramFailures() const { return programFailures_; }
  void Flush() { file_.Flush(); }

 private:
  uint64_t BlockOffset(uint32_t block) const;
  void Materialise(uint32_t block);
  void SetMapEntry(uint32_t block, uint8_t v);

  NandGeometry geo_;
  ImageFile file_;
  uint64_t mapOffset_ = 0;
  std::vector<uint8_t> map_;  // 1 when the block's pages in the image hold its content
  struct Countdown { uint32_t left; uint32_t status; };
  std::map<uint32_t, Countdown> eraseFail_;
  std::map<uint32_t, uint32_t> programFail_;  // block -> remaining (0 = always)
  std::map<std::pair<uint64_t, uint32_t>, uint8_t> stuck_;
  uint64_t reprograms_ = 0;
  uint64_t programFailures_ = 0;
};

}  // namespace avplayer
