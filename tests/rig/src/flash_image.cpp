// The player's flash image file, read from its documented layout: the raw pages in physical
// order, one block-map byte per block, and a 16-byte footer.
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "rig/rig.h"

namespace rig {
namespace {

// Finds its way through an image from the tail: the constructor checks the footer's magic, the
// page size and the total length, and after that loads the block map. Page() opens the file again
// for each read of a written block, and Data() and Spare() cut their part out of its result. So
// page bytes come from the file as it is at the call, while the block map stays as it was at
// construction.
constexpr size_t kFooterBytes = 16;
constexpr char kMagic[] = "AVNAND01";

// Little-endian, least significant byte first: 10 02 gives 0x0210 = 528. n may be at most 4, the
// size of the result.
uint32_t Le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

void ReadAt(const std::filesystem::path& path, uint64_t offset, uint8_t* out, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  // A read that ends early also fails the stream, so a short file throws here.
  if (!in) throw std::runtime_error("cannot read " + path.string());
}

}  // namespace

FlashImage::FlashImage(const std::filesystem::path& path) : path_(path) {
  const uint64_t size = std::filesystem::file_size(path);
  // Keeps size - kFooterBytes below from wrapping around.
  if (size < kFooterBytes) throw std::runtime_error(path.string() + ": too short for a flash image");
  uint8_t footer[kFooterBytes];
  ReadAt(path, size - kFooterBytes, footer, sizeof footer);
  if (std::memcmp(footer, kMagic, 8) != 0) throw std::runtime_error(path.string() + ": no flash image footer");
  blocks_ = Le(footer + 8, 4);
  pagesPerBlock_ = Le(footer + 12, 2);
  if (Le(footer + 14, 2) != kPageBytes) throw std::runtime_error(path.string() + ": page size is not 528");
  // Widened before multiplying, so the product is formed in 64 bits. 1024 blocks of 32 pages give
  // 17,301,504 bytes.
  const uint64_t pageArea = uint64_t{blocks_} * pagesPerBlock_ * kPageBytes;
  if (size != pageArea + blocks_ + kFooterBytes) throw std::runtime_error(path.string() + ": wrong length");
  blockMap_.resize(blocks_);
  ReadAt(path, pageArea, blockMap_.data(), blockMap_.size());
}

bool FlashImage::BlockWritten(uint32_t block) const { return block < blocks_ && blockMap_[block] != 0; }

Bytes FlashImage::Page(uint32_t block, uint32_t page) const {
  if (block >= blocks_ || page >= pagesPerBlock_) throw std::out_of_range("page outside the flash");
  Bytes out(kPageBytes, 0xFF);
  if (BlockWritten(block))
    ReadAt(path_, (uint64_t{block} * pagesPerBlock_ + page) * kPageBytes, out.data(), out.size());
  return out;
}

Bytes FlashImage::Data(uint32_t block, uint32_t page) const {
  Bytes p = Page(block, page);
  return Bytes(p.begin(), p.begin() + kDataBytes);
}

Bytes FlashImage::Spare(uint32_t block, uint32_t page) const {
  Bytes p = Page(block, page);
  return Bytes(p.begin() + kDataBytes, p.end());
}

}  // namespace rig
