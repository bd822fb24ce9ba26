/*
 * Checks a recovery image that may still be incomplete and splits it into sections. The input is
 * little-endian 24-bit words with the whole bit stream shifted right by one, so a word is rebuilt
 * from two neighbours. Section headers are walked up to the terminator before length and checksum
 * are judged. Input that merely ends too soon returns the default result, not Bad.
 */
#include "player/recovery_image.h"

namespace avplayer {

namespace {
constexpr uint32_t kMask24 = 0xFFFFFF;
constexpr uint32_t kHeaderWord = 512;

uint32_t Word(std::span<const uint8_t> b, size_t i) {
  return b[3 * i] | b[3 * i + 1] << 8 | uint32_t{b[3 * i + 2]} << 16;
}
}  // namespace

ImageCheckResult CheckRecoveryImage(std::span<const uint8_t> bytes, size_t maxBytes) {
  ImageCheckResult r;
  auto bad = [&](std::string why) {
    r.state = ImageState::Bad;
    r.reason = std::move(why);
    r.sections.clear();
    return r;
  };
  if (bytes.size() > maxBytes) return bad("image larger than the loader takes");
  const size_t words = bytes.size() / 3;
  if (words < 3) return r;
  const uint32_t f0 = Word(bytes, 0), f1 = Word(bytes, 1), f2 = Word(bytes, 2);
  if (f0 > 1) return bad("first word is not a shifted-out bit");
  if (f1 >> 23) return bad("checksum word has its top bit set");
  // The top bit of f2 belongs to the first body word, so it is masked off; the rest must be 256.
  if ((f2 & 0x7FFFFF) != (kHeaderWord >> 1)) return bad("header word is not 512");
  // Body word k: its own bits 1..23 from output word 3 + k, bit 0 from output word 2 + k.
  auto body = [&](size_t k) { return ((Word(bytes, 3 + k) << 1) & kMask24) | (Word(bytes, 2 + k) >> 23); };
  const size_t bodyAvail = words - 3;
  size_t k = 0;
  std::vector<ImageSection> sections;
  for (;;) {
    if (k + 2 > bodyAvail) {
      if (9 + 3 * (k + 2) > maxBytes) return bad("image larger than the loader takes");
      return r;  // incomplete
    }
    const uint32_t h0 = body(k), h1 = body(k + 1);
    if (h0 == kMask24 && h1 == 0) break;  // terminator
    ImageSection s;
    s.address = static_cast<uint16_t>(h0 & 0xFFFF);
    s.space = static_cast<uint8_t>(h0 >> 20);
    s.wordCount = static_cast<uint16_t>(h1 & 0xFFFF);
    // Space 3 takes two 24-bit words per counted word: a count of 10 means 20 payload words, 60
    // data bytes.
    const size_t payload = s.space == 3 ? size_t{s.wordCount} * 2 : s.wordCount;
    // Tested before completeness and with the terminator's two words included, so an oversized
    // section is refused from its header alone.
    if (9 + 3 * (k + 2 + payload + 2) > maxBytes) return bad("image larger than the loader takes");
    if (k + 2 + payload > bodyAvail) return r;  // incomplete
    for (size_t i = 0; i < payload; ++i) {
      uint32_t w = body(k + 2 + i);
      s.data.push_back(static_cast<uint8_t>(w));
      s.data.push_back(static_cast<uint8_t>(w >> 8));
      s.data.push_back(static_cast<uint8_t>(w >> 16));
    }
    sections.push_back(std::move(s));
    k += 2 + payload;
  }
  const size_t n = k + 2;  // body words including the terminator
  r.imageBytes = 9 + 3 * n;
  if (bytes.size() != r.imageBytes) return bad("bytes after the terminator");
  if (Word(bytes, 3 + n - 1) >> 23) return bad("last word carries a shifted-in bit");
  uint32_t sum = kHeaderWord;
  // The terminator is summed too: an image with no sections gives 512 + 0xFFFFFF + 0 = 511 modulo
  // 2^24, stated as f0 = 1, f1 = 255.
  for (size_t i = 0; i < n; ++i) sum = (sum + body(i)) & kMask24;
  const uint32_t stated = ((f1 << 1) | f0) & kMask24;
  if (sum != stated) return bad("checksum mismatch");
  r.state = ImageState::Good;
  r.sections = std::move(sections);
  return r;
}

}  // namespace avplayer
