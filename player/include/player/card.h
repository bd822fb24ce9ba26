// The player's card slot: an MMC-style card with identity registers and 512-byte blocks
// kept in a sparse image file of raw blocks (never-written blocks read as zeros).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "player/image_file.h"

namespace avplayer {

struct CardSettings {
  bool present = false;
  uint32_t sectors = 65536;        // capacity in 512-byte blocks
  std::array<uint8_t, 18> cid{};   // as the detect path hands it out; zero: a default is made
  std::array<uint8_t, 16> csd{};   // zero: one describing `sectors` is made
  uint32_t ocr = 0x80FF8000;       // powered up, 2.7-3.6 V
  uint16_t status = 0x0900;        // ready for data, transfer state
  uint8_t info = 0;                // detect reply byte 9
  uint8_t eraseUnit = 32;          // sectors per erase step, detect reply byte 12
  uint8_t serialFlag = 0;          // detect reply byte 15
  std::string serial = "MMC0001";
  uint8_t eraseFill = 0x00;        // what erased blocks read as
  std::string imagePath;           // empty: an anonymous image
  bool freshImage = false;         // empty the image at start
};

class Card {
 public:
  explicit Card(const CardSettings& s);
  const CardSettings& Settings() const { return s_; }
  CardSettings& MutableSettings() { return s_; }
  bool Present() const { return s_.present; }
  uint32_t Sectors() const { return s_.sectors; }
  const std::array<uint8_t, 18>& Cid() const { return cid_; }
  const std::array<uint8_t, 16>& Csd() const { return csd_; }
  void SetCsd(std::span<const uint8_t> csd16);
  // Byte address (block x 512) based; false when outside the card.
  bool Read(uint64_t block, std::span<uint8_t> out) const;
  bool Write(uint64_t block, std::span<const uint8_t> in);
  bool Erase(uint64_t firstBlock, uint64_t lastBlock);
  // Any byte range inside the card.
  bool ReadAt(uint64_t byteOffset, std::span<uint8_t> out) const;
  bool WriteAt(uint64_t byteOffset, std::span<const uint8_t> in);
  void Flush() { file_->Flush(); }

 private:
  CardSettings s_;
  std::array<uint8_t, 18> cid_{};
  std::array<uint8_t, 16> csd_{};
  std::unique_ptr<ImageFile> file_;
};

}  // namespace avplayer
