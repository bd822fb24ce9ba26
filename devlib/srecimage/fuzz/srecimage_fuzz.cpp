// Fuzz target: S-record text through every builder with a range of buffer capacities,
// the version readers, and the finish step on arbitrary bytes. Checks that nothing reads
// or writes outside its buffer (the sanitizers) and that every finished image decodes
// back to the words it was made from.
#include <srecimage/srecimage.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

ULONG Word(const UCHAR* p) { return p[0] | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16); }

// Undoes the finish step and compares with the words it was given.
void CheckDecodes(const UCHAR* finished, ULONG finishedLength, const UCHAR* source, ULONG sourceLength) {
  Check(finishedLength == sourceLength + 9);
  const ULONG n = sourceLength / 3;
  ULONG sum = 512;
  for (ULONG k = 0; k < n; ++k) sum += Word(source + 3 * k);
  sum &= 0xFFFFFF;
  Check(Word(finished) <= 1);
  Check(((Word(finished + 3) << 1) | Word(finished)) == sum);
  Check((Word(finished + 6) & 0x7FFFFF) == 256);
  for (ULONG k = 0; k < n; ++k) {
    const ULONG w = ((Word(finished + 9 + 3 * k) << 1) & 0xFFFFFF) | (Word(finished + 6 + 3 * k) >> 23);
    Check(w == Word(source + 3 * k));
  }
  Check((Word(finished + 6 + 3 * n) >> 23) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0 chooses the builder, the prefix and the capacity; the rest is the text.
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t select = data[0];
  const CHAR* text = reinterpret_cast<const CHAR*>(data + 1);
  const ULONG textLength = static_cast<ULONG>(size - 1);

  const auto builder = static_cast<SRECORD_BUILDER>(select % 3);
  const ULONG prefixLength = builder == SRECORD_BUILDER_LIBRARY ? 3u * ((select >> 2) & 3) : 0;
  std::vector<UCHAR> prefix(prefixLength);
  for (ULONG i = 0; i < prefixLength; ++i) prefix[i] = static_cast<UCHAR>(i * 7 + 1);
  const ULONG bound = SRecordImageBound(textLength, prefixLength);
  // Capacities around the bound, well below it, and far above it (for nested records).
  ULONG capacity = bound;
  switch ((select >> 4) & 3) {
    case 0: break;
    case 1: capacity = bound / 2; break;
    case 2: capacity = bound > 20 ? bound - 20 + (select >> 6) : bound; break;
    case 3: capacity = bound * 4; break;
  }

  // Exact-size heap buffers, so that the address sanitizer sees any overrun.
  auto* buffer = static_cast<UCHAR*>(std::malloc(capacity ? capacity : 1));
  ULONG length = 1;
  const int built = BuildSRecordImage(builder, text, textLength, prefix.data(), prefixLength, buffer, capacity, &length);
  if (built) {
    Check(length >= 15 && length <= capacity);
    // The same text parsed on its own gives the words the finished image must decode to.
    const ULONG parseCapacity = capacity;
    auto* sections = static_cast<UCHAR*>(std::malloc(parseCapacity ? parseCapacity : 1));
    std::memset(sections, builder == SRECORD_BUILDER_RECOVERY_DOWNLOAD ? '0' : 0, parseCapacity);
    ULONG parsed = 0;
    Check(ParseSRecords(text, textLength, sections + prefixLength, &parsed, parseCapacity - prefixLength) == 1);
    Check(prefixLength + parsed + 15 == length);
    if (prefixLength) std::memcpy(sections, prefix.data(), prefixLength);
    Check(SwapWordBytes(sections, prefixLength) == 1);
    std::memcpy(sections + prefixLength + parsed, SRECORD_TERMINATOR, SRECORD_TERMINATOR_BYTES);
    CheckDecodes(buffer, length, sections, length - 9);
    std::free(sections);
  } else {
    Check(length == 0);
  }
  std::free(buffer);

  USHORT first[2] = {0, 0}, second[2] = {0, 0};
  ReadSRecordVersion(text, textLength, first, second);
  Check(ReadTrailerVersion(data, static_cast<ULONG>(size), first, second) == 1);

  // The finish step on the input taken as an image.
  auto* image = static_cast<UCHAR*>(std::malloc(size + 9));
  std::memcpy(image, data, size);
  ULONG imageLength = static_cast<ULONG>(size);
  Check(FinishSRecordImage(image, &imageLength, static_cast<ULONG>(size + 8)) == 0);
  Check(FinishSRecordImage(image, &imageLength, static_cast<ULONG>(size + 9)) == 1);
  CheckDecodes(image, imageLength, data, static_cast<ULONG>(size));
  std::free(image);
  return 0;
}
