// SRecordImage builder. Freestanding on purpose: no allocation, no exceptions, no library
// calls, so the kernel build compiles the same file.
#include <srecimage/srecimage.h>

namespace {

// Fixed record text positions.
constexpr ULONG kCountPos = 2;
// Positions count characters from the record's 'S': the type is at 1, the count at 2 and the four
// address digits start here.
constexpr ULONG kAddressPos = 4;
// In "S0030004F8" this is the '4', the last of the four address digits.
constexpr ULONG kSpaceDigitPos = 7;
constexpr ULONG kDataPos = 8;
// 11 counted bytes: 2 of address, 8 of version words and 1 of checksum.
constexpr UCHAR kVersionRecordCount = 0x0B;
// The 7 tag characters below, followed by four 16-bit words.
constexpr ULONG kTrailerBytes = 15;
constexpr CHAR kTrailerTag[7] = {'V', 'e', 'r', 's', 'i', 'o', 'n'};

bool IsRecordStart(const CHAR* p) { return p[0] == 'S' && (p[1] == '0' || p[1] == '1' || p[1] == '9'); }

// Code of the memory space an S1 record loads into. The S0 digit is compared as a
// character, so lower-case or other characters fall back to the address's low nibble.
UCHAR MemorySpaceCode(CHAR digit, USHORT address) {
  switch (digit) {
    case '1': return 2;
    case '2': return 1;
    case '3': return 3;
    case '4': return 4;
    default: return static_cast<UCHAR>(address & 0x0F);
  }
}

ULONG GetWord(const UCHAR* p) { return p[0] | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16); }

void PutWord(UCHAR* p, ULONG w) {
  p[0] = static_cast<UCHAR>(w);
  p[1] = static_cast<UCHAR>(w >> 8);
  p[2] = static_cast<UCHAR>(w >> 16);
}

}  // namespace

// 'A' gives 10 but 'a' gives 0x2A, so a caller has to mask with 0x0F, as HexByte does. Nothing is
// rejected: a character that is no hex digit still yields a number.
int HexDigit(CHAR c) noexcept { return c > '9' ? c - 0x37 : c - 0x30; }

UCHAR HexByte(const CHAR* digits) noexcept {
  return static_cast<UCHAR>(((HexDigit(digits[0]) & 0x0F) << 4) | (HexDigit(digits[1]) & 0x0F));
}

USHORT HexWord16(const CHAR* digits) noexcept {
  return static_cast<USHORT>((HexByte(digits) << 8) | HexByte(digits + 2));
}

void HexToBytes(const CHAR* digits, UCHAR* bytes, ULONG count) noexcept {
  for (ULONG i = 0; i < count; ++i) bytes[i] = HexByte(digits + 2 * i);
}

// Adds up the count, address and data bytes; the low byte of the complement must equal the last
// counted byte. In "S9030000FC" the sum is 3 and its complement ends in 0xFC. `available` runs
// from the record's 'S' to the end of the text.
int SRecordChecksumOk(const CHAR* record, ULONG available) noexcept {
  if (record == nullptr || available < kAddressPos) return 0;
  const ULONG count = HexByte(record + kCountPos);
  // Address (2 bytes) and checksum must be there, and the whole record inside the text.
  if (count < 3 || available - kAddressPos < 2 * count) return 0;
  ULONG sum = count;
  for (ULONG i = 0; i + 1 < count; ++i) sum += HexByte(record + kAddressPos + 2 * i);
  const UCHAR checksum = HexByte(record + kAddressPos + 2 * (count - 1));
  return static_cast<UCHAR>(~sum) == checksum ? 1 : 0;
}

// Writes bytes 0 to 4 and leaves the header's last byte as the buffer had it, which is how the
// fill chosen in BuildSRecordImage gets into the image.
void PutRecordHeader(UCHAR* header, USHORT address, UCHAR code, USHORT words) noexcept {
  header[0] = static_cast<UCHAR>(address);
  header[1] = static_cast<UCHAR>(address >> 8);
  header[2] = static_cast<UCHAR>(code << 4);
  header[3] = static_cast<UCHAR>(words);
  header[4] = static_cast<UCHAR>(words >> 8);
}

int ParseSRecords(const CHAR* text, ULONG textLength, UCHAR* image, ULONG* imageLength, ULONG capacity) noexcept {
  if (imageLength == nullptr) return 0;
  *imageLength = 0;
  if (text == nullptr && textLength != 0) return 0;
  CHAR spaceDigit = 0;  // none until the first S0
  ULONG used = 0;
  // Every position is a candidate: records may start anywhere, even inside another
  // record's characters, so the output is bounded by the capacity, not by the text.
  for (ULONG i = 0; i + 1 < textLength; ++i) {
    const CHAR* record = text + i;
    if (!IsRecordStart(record)) continue;
    // A failure here leaves the reported length at 0, though sections found earlier may already
    // stand in `image`.
    if (!SRecordChecksumOk(record, textLength - i)) return 0;
    if (record[1] == '0') {
      spaceDigit = record[kSpaceDigitPos];
    } else if (record[1] == '1') {
      // Takes off the two address bytes and the checksum. It cannot wrap, because the checksum
      // test has refused counts below 3.
      const ULONG dataBytes = HexByte(record + kCountPos) - 3u;
      const USHORT address = HexWord16(record + kAddressPos);
      // Digit '3' counts pairs of words: 12 data bytes give 2 there and 4 otherwise. The division
      // drops a remainder, but the copy below still takes every data byte.
      const USHORT words = static_cast<USHORT>(spaceDigit == '3' ? dataBytes / 6 : dataBytes / 3);
      // `used` grows only after this check and so stays within `capacity`, which keeps the
      // subtraction from wrapping.
      if (image == nullptr || capacity - used < SRECORD_SECTION_HEADER_BYTES + dataBytes) return 0;
      PutRecordHeader(image + used, address, MemorySpaceCode(spaceDigit, address), words);
      HexToBytes(record + kDataPos, image + used + SRECORD_SECTION_HEADER_BYTES, dataBytes);
      used += SRECORD_SECTION_HEADER_BYTES + dataBytes;
    }
  }
  *imageLength = used;
  return 1;
}

int SwapWordBytes(UCHAR* data, ULONG length) noexcept {
  if (length % 3 != 0 || (data == nullptr && length != 0)) return 0;
  for (ULONG i = 0; i < length; i += 3) {
    const UCHAR b = data[i];
    data[i] = data[i + 2];
    data[i + 2] = b;
  }
  return 1;
}

// Puts the sum and the header word in front of the image and shifts the whole little-endian bit
// string right by one. The bit that falls out becomes a word of its own at the start, so the image
// grows by 9 bytes in place.
int FinishSRecordImage(UCHAR* image, ULONG* length, ULONG capacity) noexcept {
  if (image == nullptr || length == nullptr) return 0;
  const ULONG len = *length;
  if (len > capacity || capacity - len < SRECORD_FINISH_BYTES) return 0;
  const ULONG n = len / 3;
  // Only the low 24 bits are kept, so a wrap of the running sum does no harm.
  ULONG sum = SRECORD_IMAGE_HEADER_WORD;
  for (ULONG k = 0; k < n; ++k) sum += GetWord(image + 3 * k);
  sum &= 0xFFFFFF;
  // Output word 3 + k comes from source words k and k + 1 and lands 9 bytes after source
  // word k, so walking backwards never overwrites a word before it is read.
  ULONG next = 0;
  for (ULONG k = n; k-- > 0;) {
    const ULONG w = GetWord(image + 3 * k);
    // The following word's low bit becomes bit 23 here: w = 0x400010 with an odd `next` gives
    // 0xA00008. The last word has no follower and takes in a zero.
    PutWord(image + 3 * k + SRECORD_FINISH_BYTES, (w >> 1) | ((next & 1) << 23));
    next = w;
  }
  PutWord(image + 6, (SRECORD_IMAGE_HEADER_WORD >> 1) | ((next & 1) << 23));
  PutWord(image + 3, sum >> 1);
  PutWord(image, sum & 1);
  *length = len + SRECORD_FINISH_BYTES;
  return 1;
}

// Checks S9 records alone, so a damaged S0 or S1 does not matter here. A later S9 overwrites an
// earlier one, and without any S9 the caller's values stay.
int ReadSRecordVersion(const CHAR* text, ULONG textLength, USHORT first[2], USHORT second[2]) noexcept {
  if (first == nullptr || second == nullptr || (text == nullptr && textLength != 0)) return 0;
  for (ULONG i = 0; i + 1 < textLength; ++i) {
    const CHAR* record = text + i;
    if (record[0] != 'S' || record[1] != '9') continue;
    if (!SRecordChecksumOk(record, textLength - i)) return 0;
    if (HexByte(record + kCountPos) == kVersionRecordCount) {
      first[0] = HexWord16(record + kDataPos);
      first[1] = HexWord16(record + kDataPos + 4);
      second[0] = HexWord16(record + kDataPos + 8);
      second[1] = HexWord16(record + kDataPos + 12);
    } else {
      first[0] = first[1] = second[0] = second[1] = 0;
    }
  }
  return 1;
}

// A missing trailer is not an error: the answer is 1 with four zeros. Only a null output gives 0.
int ReadTrailerVersion(const UCHAR* data, ULONG length, USHORT first[2], USHORT second[2]) noexcept {
  if (first == nullptr || second == nullptr) return 0;
  first[0] = first[1] = second[0] = second[1] = 0;
  if (data == nullptr || length < kTrailerBytes) return 1;
  const UCHAR* trailer = data + length - kTrailerBytes;
  for (ULONG i = 0; i < sizeof kTrailerTag; ++i) {
    if (trailer[i] != static_cast<UCHAR>(kTrailerTag[i])) return 1;
  }
  const UCHAR* words = trailer + sizeof kTrailerTag;
  first[0] = static_cast<USHORT>(words[0] | (words[1] << 8));
  first[1] = static_cast<USHORT>(words[2] | (words[3] << 8));
  second[0] = static_cast<USHORT>(words[4] | (words[5] << 8));
  second[1] = static_cast<USHORT>(words[6] | (words[7] << 8));
  return 1;
}

int GetImageHeaderWord(ULONG* word) noexcept {
  if (word == nullptr) return 0;
  *word = SRECORD_IMAGE_HEADER_WORD;
  return 1;
}

// An S1 record with count n takes 2n + 4 characters and gives n + 3 bytes, so the text length
// covers records that do not overlap. Nested ones can need more, and the build then fails. 0 means
// the bound does not fit in 32 bits.
ULONG SRecordImageBound(ULONG textLength, ULONG prefixLength) noexcept {
  const ULONGLONG bound =
      ULONGLONG(textLength) + prefixLength + SRECORD_TERMINATOR_BYTES + SRECORD_FINISH_BYTES;
  return bound > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(bound);
}

int BuildSRecordImage(SRECORD_BUILDER builder, const CHAR* text, ULONG textLength, const UCHAR* prefix,
                      ULONG prefixLength, UCHAR* buffer, ULONG capacity, ULONG* imageLength) noexcept {
  if (imageLength == nullptr) return 0;
  *imageLength = 0;
  if (buffer == nullptr) return 0;
  UCHAR fill = 0;
  switch (builder) {
    case SRECORD_BUILDER_LIBRARY: break;
    case SRECORD_BUILDER_RECOVERY_DOWNLOAD: fill = '0'; break;
    case SRECORD_BUILDER_MINIPORT: break;
    default: return 0;
  }
  if (prefixLength != 0) {
    if (builder != SRECORD_BUILDER_LIBRARY || prefix == nullptr || prefixLength % 3 != 0) return 0;
    // Keeps `capacity - prefixLength` below from wrapping.
    if (prefixLength > capacity) return 0;
  }
  // Has to run before the parse, because the fill shows through in each section header's last
  // byte.
  for (ULONG i = 0; i < capacity; ++i) buffer[i] = fill;

  ULONG parsed = 0;
  if (!ParseSRecords(text, textLength, buffer + prefixLength, &parsed, capacity - prefixLength)) return 0;
  for (ULONG i = 0; i < prefixLength; ++i) buffer[i] = prefix[i];
  if (!SwapWordBytes(buffer, prefixLength)) return 0;

  ULONG length = prefixLength + parsed;
  if (capacity - length < SRECORD_TERMINATOR_BYTES + SRECORD_FINISH_BYTES) return 0;
  for (ULONG i = 0; i < SRECORD_TERMINATOR_BYTES; ++i) buffer[length + i] = SRECORD_TERMINATOR[i];
  length += SRECORD_TERMINATOR_BYTES;
  // Comes last, since the sum and the shift must cover the swapped prefix, the sections and the
  // terminator.
  if (!FinishSRecordImage(buffer, &length, capacity)) return 0;
  *imageLength = length;
  return 1;
}
