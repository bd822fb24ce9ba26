// Test helper: a flash image in memory, laid out by the host library's own page assembly and
// format layout the way the media format routine writes it, and written to a file the way the
// simulated player keeps its flash.
#pragma once

#include <fatlayout/fatlayout.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class SyntheticFlash {
 public:
  using Page = std::array<uint8_t, 528>;
  explicit SyntheticFlash(FlashSizeIndex row);

  ULONG PagesPerBlock() const { return ppb_; }
  ULONG Blocks() const { return blocks_; }
  // Programs a page: bits only go from 1 to 0, as on the flash.
  void Program(ULONG block, ULONG page, const uint8_t* page528);
  Page Read(ULONG block, ULONG page) const;

  enum class File {
    Plain,         // every page, erased ones as 0xFF
    PlainShort,    // ends after the last programmed page
    Player,        // the simulated player's file: pages of used blocks, block map, trailer
  };
  void Write(const std::string& path, File kind) const;

 private:
  ULONG ppb_, blocks_;
  std::map<uint64_t, Page> pages_;  // programmed pages by page number
};

// What LayOutFormat put where.
struct FormatLayout {
  LogicalFormatPlan plan{};
  ULONG cisBlock = NO_FORMAT_BLOCK;
  std::vector<ULONG> formatBlocks;  // physical block of logical block n
  std::vector<BYTE> statusMap;
};

// A flash after a firmware programming and a format: the blocks in factoryBad bad (zero-marked
// when they come before the CIS block, as the block scan leaves them; the factory mark
// otherwise), the CIS page, a boot-manager region of 3 system blocks after it, a reserved area
// of reservedBlocks system blocks at the end, and the logical format in the first free blocks of
// the first zone. Returns the plan's status; nothing of the format is written on a refusal.
FAT_LAYOUT_STATUS LayOutFormat(SyntheticFlash& flash, FlashSizeIndex row, ULONG reservedBlocks,
                               const std::vector<ULONG>& factoryBad, FormatLayout* layout);
