/*
 * Backs a card of 512-byte blocks with an image file and supplies its identification and
 * card-specific data registers. The constructor sizes the file and fills in a register that the
 * settings leave all zero. Block and byte accesses are checked against the card's size before they
 * reach the file, so a refused range returns false with the file untouched. Erase tries a hole in
 * the file first and otherwise writes the fill byte.
 */
#include "player/card.h"

#include <algorithm>
#include <vector>

namespace avplayer {

namespace {
// CRC-7 with polynomial x^7 + x^3 + 1, returned as the registers store it: checksum in bits 7 to
// 1, end bit 1 in bit 0. For 40 00 00 00 00 the checksum is 0x4A and the result 0x95.
uint8_t Crc7(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    for (int i = 7; i >= 0; --i) {
      uint8_t bit = ((b >> i) & 1) ^ ((crc >> 6) & 1);
      crc = static_cast<uint8_t>((crc << 1) & 0x7F);
      if (bit) crc ^= 0x09;
    }
  }
  return static_cast<uint8_t>(crc << 1 | 1);
}

void SetBits(std::array<uint8_t, 16>& r, int hi, int width, uint32_t v) {
  // Register bit 127 is the top bit of byte 0.
  for (int i = 0; i < width; ++i) {
    // The field's low bit lands at hi - width + 1, and a field may straddle bytes: hi 73 with
    // width 12 covers bits 62 to 73, in bytes 8 down to 6.
    int bit = hi - width + 1 + i;
    int byte = 15 - bit / 8;
    uint8_t m = static_cast<uint8_t>(1u << (bit % 8));
    if ((v >> i) & 1) r[byte] |= m; else r[byte] &= static_cast<uint8_t>(~m);
  }
}

// A version 1.x card-specific data register for a card of `sectors` blocks:
// capacity = (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN.
std::array<uint8_t, 16> DefaultCsd(uint32_t sectors) {
  std::array<uint8_t, 16> r{};
  uint32_t readBlLen = 9, mult = 0;
  auto unit = [&] { return (uint64_t{1} << (readBlLen - 9)) << (mult + 2); };
  // Doubles the step size until the count fits the 12-bit C_SIZE. For 256000 blocks the step grows
  // from 4 to 64 (mult 4), giving 4000 steps and C_SIZE 3999.
  while (sectors / unit() > 4096) {
    if (mult < 7) ++mult;
    else if (readBlLen < 11) ++readBlLen;
    else break;
  }
  // At least one step, so that units - 1 below cannot wrap for a tiny card.
  const uint64_t units = std::max<uint64_t>(sectors / unit(), 1);
  SetBits(r, 127, 2, 1);                      // CSD structure 1.1
  SetBits(r, 125, 4, 2);                      // spec version 2.x
  SetBits(r, 119, 8, 0x26);                   // TAAC
  SetBits(r, 111, 8, 0x00);                   // NSAC
  SetBits(r, 103, 8, 0x2A);                   // TRAN_SPEED 20 Mbit/s
  SetBits(r, 95, 12, 0x0F5);                  // CCC
  SetBits(r, 83, 4, readBlLen);
  SetBits(r, 73, 12, static_cast<uint32_t>(std::min<uint64_t>(units - 1, 4095)));
  SetBits(r, 49, 3, mult);
  SetBits(r, 25, 4, 9);                       // WRITE_BL_LEN 512
  // Must come last, since it covers the 15 bytes set above.
  r[15] = Crc7(std::span<const uint8_t>(r.data(), 15));
  return r;
}
}  // namespace

Card::Card(const CardSettings& s) : s_(s) {
  file_ = std::make_unique<ImageFile>(s.imagePath, uint64_t{s.sectors} * 512, s.freshImage);
  cid_ = s.cid;
  if (std::all_of(cid_.begin(), cid_.end(), [](uint8_t v) { return v == 0; })) {
    const uint8_t def[18] = {0x15, 0x00, 0x00, 'P', 'L', 'A', 'Y', 'C', 'D', 0x10,
                             0x12, 0x34, 0x56, 0x78, 0x41, 0x00, 0x00, 0x00};
    std::copy(std::begin(def), std::end(def), cid_.begin());
    cid_[15] = Crc7(std::span<const uint8_t>(cid_.data(), 15));
  }
  csd_ = s.csd;
  if (std::all_of(csd_.begin(), csd_.end(), [](uint8_t v) { return v == 0; })) csd_ = DefaultCsd(s.sectors);
}

// Needs at least 16 bytes; they are stored as given, without recomputing the checksum in the last
// byte.
void Card::SetCsd(std::span<const uint8_t> csd16) { std::copy_n(csd16.begin(), 16, csd_.begin()); }

bool Card::Read(uint64_t block, std::span<uint8_t> out) const {
  uint64_t n = out.size() / 512;
  if (block + n > s_.sectors) return false;
  file_->Read(block * 512, out);
  return true;
}

bool Card::Write(uint64_t block, std::span<const uint8_t> in) {
  uint64_t n = in.size() / 512;
  if (block + n > s_.sectors) return false;
  file_->Write(block * 512, in);
  return true;
}

bool Card::ReadAt(uint64_t off, std::span<uint8_t> out) const {
  if (off + out.size() > uint64_t{s_.sectors} * 512) return false;
  file_->Read(off, out);
  return true;
}

bool Card::WriteAt(uint64_t off, std::span<const uint8_t> in) {
  if (off + in.size() > uint64_t{s_.sectors} * 512) return false;
  file_->Write(off, in);
  return true;
}

// Both ends are inclusive. A hole reads back as zeros, so it can only stand in for a fill byte of
// 0; if punching fails, the fill is written in runs of up to 64 blocks.
bool Card::Erase(uint64_t first, uint64_t last) {
  if (last < first || last >= s_.sectors) return false;
  const uint64_t off = first * 512, len = (last - first + 1) * 512;
  if (s_.eraseFill == 0 && file_->PunchHole(off, len)) return true;
  std::vector<uint8_t> fill(64 * 512, s_.eraseFill);
  for (uint64_t b = first; b <= last; b += 64) {
    uint64_t n = std::min<uint64_t>(64, last - b + 1);
    file_->Write(b * 512, std::span<const uint8_t>(fill.data(), n * 512));
  }
  return true;
}

}  // namespace avplayer
