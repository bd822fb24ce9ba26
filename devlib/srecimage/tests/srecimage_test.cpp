/*
 * Checks the S-record parser, the version readers and the image builders against hand-written
 * bytes and against a second, independent way of computing the finish step. Small helpers assemble
 * record text with a correct or deliberately wrong checksum, and Parse and Build wrap the calls so
 * that a refusal becomes an empty optional. Most cases sit in parameterized tables whose first
 * field is the case name. Output variables and buffers start with marker values such as 0xEE or
 * 12345, so that a byte left alone, or a length that was not reset, shows up in the comparison.
 */
#include <srecimage/srecimage.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;

// The value a hex digit character stands for, as the loaders read it: letters are taken by
// their low nibble after subtracting 0x37, so lower case reads like upper case.
int Nibble(char c) { return (c > '9' ? c - 0x37 : c - 0x30) & 0x0F; }

// Upper-case digits of the low byte; higher bits are dropped.
std::string Hex2(unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// A record from the characters after the count (address and data digits, any characters),
// with its count and a checksum computed the way the loaders read those characters.
std::string RecordFromDigits(char type, const std::string& body, int checksumDelta = 0) {
  // Every two characters make one byte, plus one for the checksum. The field holds a single byte,
  // so a body can have at most 254 pairs.
  const unsigned count = static_cast<unsigned>(body.size() / 2 + 1);
  unsigned sum = count;
  for (size_t i = 0; i + 1 < body.size(); i += 2) sum += Nibble(body[i]) * 16 + Nibble(body[i + 1]);
  // A delta of 1 makes the checksum wrong by one while the rest of the record stays well formed.
  return std::string("S") + type + Hex2(count) + body + Hex2((~sum + checksumDelta) & 0xFF);
}

// Record('1', 0x0010, {0x56, 0x34, 0x12}) gives "S10600105634124D": the bytes add up to 0xB2,
// whose complement is 0x4D.
std::string Record(char type, uint16_t address, const Bytes& data, int checksumDelta = 0) {
  std::string body = Hex2(address >> 8) + Hex2(address & 0xFF);
  for (uint8_t b : data) body += Hex2(b);
  return RecordFromDigits(type, body, checksumDelta);
}

// The digit ends up at position 7 of the record, where the parser looks for the memory space.
// S0('4') is "S0030004F8".
std::string S0(char digit) { return RecordFromDigits('0', std::string("000") + digit); }

// An S9 with a zero address and no data: its count is 3 instead of 11, so the version reads as
// zeros.
const char* kNoVersionEnd = "S9030000FC";

// Parses into a buffer pre-filled with 0xEE so that untouched bytes show.
std::optional<Bytes> Parse(const std::string& text, size_t capacity = 4096) {
  Bytes image(capacity, 0xEE);
  // A marker that a failing parse has to replace with 0.
  ULONG length = 12345;
  if (!ParseSRecords(text.data(), static_cast<ULONG>(text.size()), image.data(), &length,
                     static_cast<ULONG>(image.size()))) {
    EXPECT_EQ(length, 0u);
    return std::nullopt;
  }
  image.resize(length);
  return image;
}

// Without an explicit capacity the buffer gets exactly the size SRecordImageBound suggests, so
// these calls test the bound as well. An empty prefix is passed as null with length 0.
std::optional<Bytes> Build(SRECORD_BUILDER builder, const std::string& text, const Bytes& prefix = {},
                           std::optional<size_t> capacity = std::nullopt) {
  Bytes buffer(capacity ? *capacity : SRecordImageBound(static_cast<ULONG>(text.size()), static_cast<ULONG>(prefix.size())));
  ULONG length = 12345;
  if (!BuildSRecordImage(builder, text.data(), static_cast<ULONG>(text.size()), prefix.empty() ? nullptr : prefix.data(),
                         static_cast<ULONG>(prefix.size()), buffer.data(), static_cast<ULONG>(buffer.size()), &length)) {
    EXPECT_EQ(length, 0u);
    return std::nullopt;
  }
  buffer.resize(length);
  return buffer;
}

// The finish step computed another way: the little-endian byte stream of S, 512 and the
// image is one long number; shift it right by one bit byte by byte and put the bit that
// falls out in front as a 3-byte word of its own.
Bytes ReferenceFinish(const Bytes& image) {
  // The sum may wrap at 32 bits without changing the 24 bits kept below.
  uint32_t s = 512;
  for (size_t i = 0; i + 2 < image.size(); i += 3) s += image[i] | (image[i + 1] << 8) | (image[i + 2] << 16);
  s &= 0xFFFFFF;
  // The sum comes first, then 512 as the bytes 00 02 00, then the whole words of the image.
  Bytes stream = {uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), 0x00, 0x02, 0x00};
  stream.insert(stream.end(), image.begin(), image.begin() + (image.size() / 3) * 3);
  // The lowest bit of the stream is the sum's lowest bit, the one the shift pushes out.
  Bytes out = {uint8_t(s & 1), 0, 0};
  for (size_t i = 0; i < stream.size(); ++i) {
    // Bit 0 of the next byte moves into bit 7 of this one; the last byte takes in a zero.
    const uint8_t high = i + 1 < stream.size() ? stream[i + 1] : 0;
    out.push_back(uint8_t((stream[i] >> 1) | (high << 7)));
  }
  return out;
}

// Adds the 6 bytes a build places after its last section, before the finish step.
Bytes WithTerminator(Bytes image) {
  image.insert(image.end(), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00});
  return image;
}

// ---- known images ----

struct KnownImage {
  const char* name;
  std::string text;
  // Written out as literals, so these cases do not depend on ReferenceFinish.
  Bytes finished;
};

// Lets a failing case print its name instead of a dump of the whole struct.
void PrintTo(const KnownImage& c, std::ostream* os) { *os << c.name; }

class KnownImages : public ::testing::TestWithParam<KnownImage> {};

TEST_P(KnownImages, LibraryBuilderGivesTheImage) {
  EXPECT_THAT(Build(SRECORD_BUILDER_LIBRARY, GetParam().text).value_or(Bytes{}), ElementsAreArray(GetParam().finished));
}

// Traced for OneWordAt0010: the section is 10 00 40 01 00 00 56 34 12, and with the terminator and
// 512 its words add up to 0x523666. The low bit gives 00 00 00 and the half, 0x291B33, gives 33 1B
// 29. The header word becomes 00 01 00. The first section word 0x400010 turns into 0xA00008,
// written 08 00 A0, because the word after it is odd.
INSTANTIATE_TEST_SUITE_P(
    Images, KnownImages,
    ::testing::Values(
        KnownImage{"EmptyText", "", {0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00}},
        KnownImage{"OneWordAt0010",
                   "S0030004F8\r\nS10600105634124D\r\n" + std::string(kNoVersionEnd),
                   {0x00, 0x00, 0x00, 0x33, 0x1B, 0x29, 0x00, 0x01, 0x00, 0x08, 0x00, 0xA0,
                    0x00, 0x00, 0x00, 0x2B, 0x1A, 0x89, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00}},
        KnownImage{"OneWordAt0000",
                   S0('4') + Record('1', 0x0000, {0x56, 0x34, 0x12}),
                   {0x00, 0x00, 0x00, 0x2B, 0x1B, 0x29, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0,
                    0x00, 0x00, 0x00, 0x2B, 0x1A, 0x89, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00}},
        KnownImage{"TwoSpacesWithVersions",
                   "S0030004F8\r\nS10600105634124D\r\nS0030001FB\r\nS1090100AABBCC1122335E\r\n"
                   "S90B00000001000200030004EA\r\n",
                   {0x01, 0x00, 0x00, 0x91, 0x0A, 0x39, 0x00, 0x01, 0x00, 0x08, 0x00, 0xA0,
                    0x00, 0x00, 0x00, 0x2B, 0x1A, 0x09, 0x80, 0x00, 0x10, 0x01, 0x00, 0x00,
                    0xD5, 0x5D, 0xE6, 0x08, 0x91, 0x99, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sections: memory-space codes and word counts ----

struct SectionCase {
  const char* name;
  std::string text;  // exactly one S1 record
  uint8_t code;      // header byte 2
  uint16_t words;    // header bytes 3-4
  // Can be more than the word count covers, as PartialWordIsCopiedWhole shows.
  size_t dataBytes;
};

void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

class Sections : public ::testing::TestWithParam<SectionCase> {};

// Uses the parser alone, not a build, so the 0xEE fill is still visible in header byte 5.
TEST_P(Sections, HeaderCarriesCodeAndWordCount) {
  const auto& c = GetParam();
  auto image = Parse(c.text);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), 6 + c.dataBytes);
  EXPECT_EQ((*image)[2], c.code);
  EXPECT_EQ((*image)[3] | ((*image)[4] << 8), c.words);
  EXPECT_EQ((*image)[5], 0xEE) << "header byte 5 keeps the work buffer's fill";
}

// Twelve bytes separate the two ways of counting: 2 pairs for digit '3', 4 words for the others.
const Bytes k12(12, 0x5A);

// The code sits in the upper nibble of its byte, so digit '1' with code 2 shows as 0x20. Where the
// digit is not listed, or no S0 came before, the low nibble of the address decides: 0x1234 gives
// 0x40 and 0x010B gives 0xB0.
INSTANTIATE_TEST_SUITE_P(
    Codes, Sections,
    ::testing::Values(
        SectionCase{"BeforeAnyS0UsesAddressNibble", Record('1', 0x1234, {1, 2, 3}), 0x40, 1, 3},
        SectionCase{"Digit1", S0('1') + Record('1', 0x1235, {1, 2, 3}), 0x20, 1, 3},
        SectionCase{"Digit2", S0('2') + Record('1', 0x1235, {1, 2, 3}), 0x10, 1, 3},
        SectionCase{"Digit3CountsPairsOfWords", S0('3') + Record('1', 0x1235, k12), 0x30, 2, 12},
        SectionCase{"Digit4", S0('4') + Record('1', 0x1235, k12), 0x40, 4, 12},
        SectionCase{"UnlistedDigit", S0('7') + Record('1', 0x010B, {1, 2, 3}), 0xB0, 1, 3},
        SectionCase{"LowerCaseDigitIsUnlisted", RecordFromDigits('0', "000a") + Record('1', 0x0106, {1, 2, 3}), 0x60, 1, 3},
        SectionCase{"UpperCaseLetterIsUnlisted", RecordFromDigits('0', "000A") + Record('1', 0x0106, {1, 2, 3}), 0x60, 1, 3},
        SectionCase{"LaterS0Wins", S0('1') + S0('4') + Record('1', 0x0001, {1, 2, 3}), 0x40, 1, 3},
        SectionCase{"PartialWordIsCopiedWhole", S0('4') + Record('1', 0x0000, {1, 2, 3, 4}), 0x40, 1, 4},
        SectionCase{"NoData", S0('4') + Record('1', 0x0000, {}), 0x40, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The lower-case "s1" in the text must not start a record, while the lower-case digits inside the
// real record must be read. Address AB12 is stored low byte first, as 12 AB.
TEST(ParseSRecords, SectionCopiesAddressAndDataAsTheyStand) {
  // Lower-case hex digits read the same as upper case; text between records is skipped.
  auto image = Parse("junk\n" + S0('4') + " s1 " + RecordFromDigits('1', "ab12fedcba") + "\n");
  ASSERT_TRUE(image);
  EXPECT_THAT(*image, ElementsAreArray(Bytes{0x12, 0xAB, 0x40, 0x01, 0x00, 0xEE, 0xFE, 0xDC, 0xBA}));
}

// ---- checksums and truncation ----

struct ChecksumCase {
  const char* name;
  std::string record;
  // Expected of both the parser and a full library build.
  bool parses;
  // Differs from `parses` where the damaged record is an S0 or S1, since the version reader looks
  // at S9 records only.
  bool versionReads;
};

void PrintTo(const ChecksumCase& c, std::ostream* os) { *os << c.name; }

class Checksums : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(Checksums, OnlyS0S1S9RejectTheFile) {
  const auto& c = GetParam();
  // The record under test stands between good records, so a refusal can only come from that
  // record.
  const std::string text = S0('4') + Record('1', 0x0010, {1, 2, 3}) + c.record + "\n" + kNoVersionEnd;
  EXPECT_EQ(Parse(text).has_value(), c.parses);
  USHORT first[2] = {7, 7}, second[2] = {7, 7};
  EXPECT_EQ(ReadSRecordVersion(text.data(), ULONG(text.size()), first, second) == 1, c.versionReads);
  EXPECT_EQ(Build(SRECORD_BUILDER_LIBRARY, text).has_value(), c.parses);
}

// The bad records are off by one in the checksum. S2, S3, S5, S7 and S8 do not count as record
// starts, so the scan walks past them; the two short counts leave no room for both an address and
// a checksum.
INSTANTIATE_TEST_SUITE_P(
    Records, Checksums,
    ::testing::Values(
        ChecksumCase{"GoodRecords", Record('5', 0x0001, {}) + S0('1') + Record('9', 0, {}), true, true},
        ChecksumCase{"BadS0", Record('0', 0x0004, {}, 1), false, true},
        ChecksumCase{"BadS1", Record('1', 0x0000, {1, 2, 3}, 1), false, true},
        ChecksumCase{"BadS9", Record('9', 0x0000, {}, 1), false, false},
        ChecksumCase{"BadS2", Record('2', 0x0000, {1, 2, 3, 4}, 1), true, true},
        ChecksumCase{"BadS3", Record('3', 0x0000, {1, 2, 3, 4, 5}, 1), true, true},
        ChecksumCase{"BadS5", Record('5', 0x0001, {}, 1), true, true},
        ChecksumCase{"BadS7", Record('7', 0x0000, {0, 0}, 1), true, true},
        ChecksumCase{"BadS8", Record('8', 0x0000, {0}, 1), true, true},
        ChecksumCase{"S1CountBelowThree", "S1020000FD", false, true},
        ChecksumCase{"S9CountBelowThree", "S9020000FD", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSRecords, RecordCutOffByTheEndOfTheTextFails) {
  const std::string whole = S0('4') + Record('1', 0x0000, {1, 2, 3});
  // The last record has 16 characters, so every cut leaves its "S1" and count in place but too few
  // characters for that count.
  for (size_t cut = 1; cut <= 9; ++cut) {
    EXPECT_FALSE(Parse(whole.substr(0, whole.size() - cut))) << "cut " << cut;
  }
  // A cut-off record of a type that is not checked is skipped.
  EXPECT_TRUE(Parse(whole + Record('5', 0x0001, {}).substr(0, 6)));
  // "S1" is a record start with no room for a count, so it fails. A lone "S" is too short for the
  // scan to look at.
  EXPECT_FALSE(Parse("S1"));
  EXPECT_TRUE(Parse("S"));
}

// ---- the buffer capacity ----

// Records nested in the data digits of others: each level is a valid record whose data
// characters are the next level's record. The scan finds all of them, so the sections
// outgrow the text.
std::string NestedRecords(int depth) {
  // The innermost record has 16 characters, and each level around it adds 10: type, count, address
  // and checksum.
  std::string inner = Record('1', 0x0000, {0x11, 0x22, 0x33});
  for (int level = 1; level < depth; ++level) inner = RecordFromDigits('1', "0000" + inner);
  return inner;
}

// With four levels the text has 46 characters, but the sections need 66 bytes. The bound gives 46
// + 15 = 61, so a build in a buffer of that size must be refused, not overrun.
TEST(ParseSRecords, NestedRecordsThatOutgrowTheBufferFailCleanly) {
  const std::string text = NestedRecords(4);
  ASSERT_EQ(text.size(), 46u);
  // Four section headers of 6 bytes with 3, 8, 13 and 18 data bytes, innermost first.
  const size_t needed = 9 + 14 + 19 + 24;
  ASSERT_GT(needed, text.size());

  auto exact = Parse(text, needed);
  ASSERT_TRUE(exact) << "a buffer large enough takes every section";
  EXPECT_EQ(exact->size(), needed);
  EXPECT_FALSE(Parse(text, needed - 1));
  for (auto builder : {SRECORD_BUILDER_LIBRARY, SRECORD_BUILDER_RECOVERY_DOWNLOAD, SRECORD_BUILDER_MINIPORT}) {
    EXPECT_FALSE(Build(builder, text)) << builder;
    // The 15 extra bytes are 6 for the terminator and 9 for the finish step; one byte less must
    // fail.
    EXPECT_TRUE(Build(builder, text, {}, needed + 15)) << builder;
    EXPECT_FALSE(Build(builder, text, {}, needed + 14)) << builder;
  }
}

// S0 and S9 records write nothing, so a null image with capacity 0 is accepted until an S1 turns
// up.
TEST(ParseSRecords, NullImageOnlyForTextWithoutData) {
  ULONG length = 1;
  const std::string header = S0('4') + kNoVersionEnd;
  EXPECT_EQ(ParseSRecords(header.data(), ULONG(header.size()), nullptr, &length, 0), 1);
  EXPECT_EQ(length, 0u);
  const std::string data = Record('1', 0, {1, 2, 3});
  EXPECT_EQ(ParseSRecords(data.data(), ULONG(data.size()), nullptr, &length, 0), 0);
}

// ---- versions ----

struct SVersionCase {
  const char* name;
  std::string text;
  int result;
  std::vector<USHORT> words;  // first pair, second pair
};

void PrintTo(const SVersionCase& c, std::ostream* os) { *os << c.name; }

class SRecordVersions : public ::testing::TestWithParam<SVersionCase> {};

TEST_P(SRecordVersions, ReadFromS9) {
  const auto& c = GetParam();
  // Four different markers, so that a word left alone or put in the wrong place can be told apart.
  USHORT first[2] = {0xAAAA, 0xBBBB}, second[2] = {0xCCCC, 0xDDDD};
  EXPECT_EQ(ReadSRecordVersion(c.text.data(), ULONG(c.text.size()), first, second), c.result);
  EXPECT_THAT((std::vector<USHORT>{first[0], first[1], second[0], second[1]}), ElementsAreArray(c.words));
}

// A version record has count 0B and four words after the address. For 1, 2, 3, 4 the bytes add up
// to 0x15, which makes the checksum EA. The bad and the truncated record must leave the markers,
// because the checksum is tested before anything is stored.
INSTANTIATE_TEST_SUITE_P(
    S9, SRecordVersions,
    ::testing::Values(
        SVersionCase{"FourWords", "S90B00000001000200030004EA", 1, {1, 2, 3, 4}},
        SVersionCase{"NoVersionWords", kNoVersionEnd, 1, {0, 0, 0, 0}},
        SVersionCase{"NoS9LeavesPairs", S0('4') + Record('1', 0, {1, 2, 3}), 1, {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD}},
        SVersionCase{"LastS9Wins", "S90B00000001000200030004EA\n" + std::string(kNoVersionEnd), 1, {0, 0, 0, 0}},
        SVersionCase{"HexLettersInAnyCase", RecordFromDigits('9', "0000ABCDabcd0100FFFF"), 1, {0xABCD, 0xABCD, 0x0100, 0xFFFF}},
        SVersionCase{"BadS9", "S90B00000001000200030004EB", 0, {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD}},
        SVersionCase{"TruncatedS9", "S90B0000000100020003", 0, {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD}}),
    [](const auto& info) { return std::string(info.param.name); });

// The words are given as raw bytes, low byte first, so {0x34, 0x12} reads as 0x1234.
Bytes Trailer(const std::string& tag, std::vector<uint8_t> words) {
  Bytes b(tag.begin(), tag.end());
  b.insert(b.end(), words.begin(), words.end());
  return b;
}

struct TrailerCase {
  const char* name;
  Bytes data;
  std::vector<USHORT> words;
};

void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

class TrailerVersions : public ::testing::TestWithParam<TrailerCase> {};

// The result is 1 in every case, with or without a trailer. The starting 9s must be replaced by
// zeros when none is found.
TEST_P(TrailerVersions, ReadFromTheLast15Bytes) {
  const auto& c = GetParam();
  USHORT first[2] = {9, 9}, second[2] = {9, 9};
  EXPECT_EQ(ReadTrailerVersion(c.data.data(), ULONG(c.data.size()), first, second), 1);
  EXPECT_THAT((std::vector<USHORT>{first[0], first[1], second[0], second[1]}), ElementsAreArray(c.words));
}

Bytes Prepend(Bytes body, Bytes tail) {
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

// Only the last 15 bytes count: one byte after the trailer moves the comparison off the tag, and
// "ersion" makes 14 bytes, one too few. The tag is compared with case, so "version" does not
// match.
INSTANTIATE_TEST_SUITE_P(
    Trailer, TrailerVersions,
    ::testing::Values(
        TrailerCase{"Exactly15Bytes", Trailer("Version", {1, 0, 2, 0, 3, 0, 4, 0}), {1, 2, 3, 4}},
        TrailerCase{"AfterData", Prepend(Bytes(1000, 0x77), Trailer("Version", {0x34, 0x12, 0, 1, 0xFF, 0xFF, 0, 0})),
                    {0x1234, 0x0100, 0xFFFF, 0}},
        TrailerCase{"OtherTag", Trailer("version", {1, 0, 2, 0, 3, 0, 4, 0}), {0, 0, 0, 0}},
        TrailerCase{"TagNotAtTheEnd", Prepend(Trailer("Version", {1, 0, 2, 0, 3, 0, 4, 0}), {0}), {0, 0, 0, 0}},
        TrailerCase{"ShorterThanTrailer", Trailer("ersion", {1, 0, 2, 0, 3, 0, 4, 0}), {0, 0, 0, 0}},
        TrailerCase{"Empty", Bytes{}, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- helpers ----

TEST(SwapWordBytes, SwapsOuterBytesOfWholeWordsOnly) {
  Bytes six = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(SwapWordBytes(six.data(), 6), 1);
  EXPECT_THAT(six, ElementsAreArray(Bytes{3, 2, 1, 6, 5, 4}));
  // Four bytes are not a whole number of words; the length is checked before the first swap, so
  // nothing moves.
  Bytes four = {1, 2, 3, 4};
  EXPECT_EQ(SwapWordBytes(four.data(), 4), 0);
  EXPECT_THAT(four, ElementsAreArray(Bytes{1, 2, 3, 4}));
  EXPECT_EQ(SwapWordBytes(nullptr, 0), 1);
}

// ReferenceFinish and the known images are built on this value.
TEST(GetImageHeaderWord, Is512) {
  ULONG word = 0;
  EXPECT_EQ(GetImageHeaderWord(&word), 1);
  EXPECT_EQ(word, 512u);
}

// ---- the finish step ----

TEST(FinishSRecordImage, MatchesTheShiftOfTheWholeNumber) {
  // A fixed seed gives the same images on every run.
  std::mt19937 random(1234);
  // Length 0 leaves just the sum and the header word to shift; the other lengths are whole words
  // too.
  for (size_t length : {0, 3, 6, 9, 30, 300, 3000}) {
    for (int round = 0; round < 8; ++round) {
      Bytes image(length);
      for (auto& b : image) b = uint8_t(random());
      if (round == 1) std::fill(image.begin(), image.end(), 0xFF);  // sum wraps, every low bit set
      Bytes buffer = image;
      // Room for the 9 added bytes, marked so that one left unwritten would show.
      buffer.resize(length + 9, 0xEE);
      ULONG finished = ULONG(length);
      ASSERT_EQ(FinishSRecordImage(buffer.data(), &finished, ULONG(buffer.size())), 1);
      ASSERT_EQ(finished, length + 9);
      EXPECT_THAT(buffer, ElementsAreArray(ReferenceFinish(image))) << "length " << length << " round " << round;
    }
  }
}

// Six bytes of image need 6 + 9 = 15, so capacity 14 is refused before any byte moves.
TEST(FinishSRecordImage, RefusesABufferWithoutRoomAndChangesNothing) {
  Bytes buffer(15, 0x42);
  ULONG length = 6;
  EXPECT_EQ(FinishSRecordImage(buffer.data(), &length, 14), 0);
  EXPECT_EQ(length, 6u);
  EXPECT_THAT(buffer, ElementsAreArray(Bytes(15, 0x42)));
  EXPECT_EQ(FinishSRecordImage(buffer.data(), &length, 15), 1);
  EXPECT_EQ(length, 15u);
  // A length already beyond the capacity must be refused as well, not wrap in the subtraction that
  // follows.
  length = 20;
  EXPECT_EQ(FinishSRecordImage(buffer.data(), &length, 14), 0);
}

// ---- the three builders ----

const std::string kTwoSections = S0('4') + Record('1', 0x0010, {0x56, 0x34, 0x12}) + "\r\n" + S0('1') +
                                 Record('1', 0x0100, {0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33}) + "\r\n" + kNoVersionEnd;

// The sections as they stand before terminator and finish: address low byte first, code, word
// count, `byte5`, data. Digit '4' gives 0x40 with one word, digit '1' gives 0x20 with two.
Bytes TwoSectionBytes(uint8_t byte5) {
  return {0x10, 0x00, 0x40, 0x01, 0x00, byte5, 0x56, 0x34, 0x12,
          0x00, 0x01, 0x20, 0x02, 0x00, byte5, 0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33};
}

// The recovery builder fills its buffer with the character '0', which stays in header byte 5 as
// 0x30; the other two fill with zero.
TEST(BuildSRecordImage, BuildersDifferInHeaderByte5) {
  EXPECT_THAT(Build(SRECORD_BUILDER_LIBRARY, kTwoSections).value_or(Bytes{}),
              ElementsAreArray(ReferenceFinish(WithTerminator(TwoSectionBytes(0x00)))));
  EXPECT_THAT(Build(SRECORD_BUILDER_MINIPORT, kTwoSections).value_or(Bytes{}),
              ElementsAreArray(ReferenceFinish(WithTerminator(TwoSectionBytes(0x00)))));
  EXPECT_THAT(Build(SRECORD_BUILDER_RECOVERY_DOWNLOAD, kTwoSections).value_or(Bytes{}),
              ElementsAreArray(ReferenceFinish(WithTerminator(TwoSectionBytes(0x30)))));
}

// The prefix is swapped word by word, {1, 2, 3} to {3, 2, 1}, while the section data keeps its
// order.
TEST(BuildSRecordImage, LibraryPutsTheSwappedPrefixInFront) {
  Bytes expected = {3, 2, 1, 6, 5, 4};
  const Bytes sections = TwoSectionBytes(0x00);
  expected.insert(expected.end(), sections.begin(), sections.end());
  EXPECT_THAT(Build(SRECORD_BUILDER_LIBRARY, kTwoSections, {1, 2, 3, 4, 5, 6}).value_or(Bytes{}),
              ElementsAreArray(ReferenceFinish(WithTerminator(expected))));
  // Seven bytes are not whole words, and the other two builders accept no prefix at all.
  EXPECT_FALSE(Build(SRECORD_BUILDER_LIBRARY, kTwoSections, {1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(Build(SRECORD_BUILDER_RECOVERY_DOWNLOAD, kTwoSections, {1, 2, 3}));
  EXPECT_FALSE(Build(SRECORD_BUILDER_MINIPORT, kTwoSections, {1, 2, 3}));
}

TEST(BuildSRecordImage, NeedsRoomForTerminatorAndFinish) {
  // 21 bytes of sections plus 15 make 36.
  const size_t exact = TwoSectionBytes(0).size() + 15;
  EXPECT_TRUE(Build(SRECORD_BUILDER_MINIPORT, kTwoSections, {}, exact));
  EXPECT_FALSE(Build(SRECORD_BUILDER_MINIPORT, kTwoSections, {}, exact - 1));
  // The prefix alone is larger than the buffer.
  EXPECT_FALSE(Build(SRECORD_BUILDER_LIBRARY, kTwoSections, {1, 2, 3}, 2));
  // 0xFFFFFFF0 + 15 is the largest 32-bit value and still fits; one byte more gives 0.
  EXPECT_EQ(SRecordImageBound(0xFFFFFFF0u, 0), 0xFFFFFFFFu);
  EXPECT_EQ(SRecordImageBound(0xFFFFFFF0u, 1), 0u);
}

}  // namespace
