// The recovery ROM's check of a downloaded firmware image. The image is a stream of
// little-endian 24-bit words: a shifted-out bit, the shifted checksum, the shifted
// header word, then the body (sections and terminator), every word shifted right by one
// bit with the next word's low bit carried into bit 23.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace avplayer {

enum class ImageState { Incomplete, Good, Bad };

struct ImageSection {
  uint16_t address = 0;
  uint8_t space = 0;        // memory-space code (header byte 2 >> 4)
  uint16_t wordCount = 0;   // as the header states it
  std::vector<uint8_t> data;  // the payload bytes
};

struct ImageCheckResult {
  ImageState state = ImageState::Incomplete;
  std::string reason;          // why it is bad
  size_t imageBytes = 0;       // length of the whole image once known
  std::vector<ImageSection> sections;  // filled when good
};

// Checks the bytes received so far. Incomplete: a valid prefix of an image (more bytes
// needed); Good: exactly one complete image whose words carry a valid shift, header word
// and checksum, and whose sections end in the terminator; Bad: anything else, including
// bytes after the terminator and an image that would exceed `maxBytes`.
ImageCheckResult CheckRecoveryImage(std::span<const uint8_t> bytes, size_t maxBytes);

}  // namespace avplayer
