/*
 * Generates firmware files with fwgen and reads them back through the srecimage library, so the
 * generator is checked against an independent reader. ParseText turns S-record text into sections
 * and their data, and SVersions reads the version words; the parameterised tests use them on
 * single files, both good and deliberately broken. Later tests cover raw files and whole file
 * sets, whose contents must follow the chip, the options and the seed. The last test runs the
 * avfwgen program itself and inspects the files it leaves on disk.
 */
#include <fwgen/fwgen.h>
#include <srecimage/srecimage.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

using fwgen::Bytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The decoded header of one section in the parsed image. `words` counts 3-byte words, except under
// code 0x30, where it counts pairs of 6 bytes.
struct Section {
  uint16_t address;
  uint8_t code;
  uint16_t words;
};

struct Parsed {
  std::vector<Section> sections;
  Bytes data;  // every section's data, in order
};

// Returns nullopt when the parser refuses the text; otherwise walks the image section by section,
// each a 6-byte header followed by its data.
std::optional<Parsed> ParseText(const std::string& text) {
  // S-record text spends two characters on each byte, so a buffer a little longer than the text
  // has room for the image.
  Bytes image(text.size() + 16);
  ULONG length = 0;
  if (!ParseSRecords(text.data(), ULONG(text.size()), image.data(), &length, ULONG(image.size()))) return std::nullopt;
  Parsed p;
  for (size_t at = 0; at < length;) {
    // Address and word count are little-endian: bytes 0x25 0x01 give address 0x0125. The sixth
    // header byte is skipped.
    Section s{uint16_t(image[at] | (image[at + 1] << 8)), image[at + 2], uint16_t(image[at + 3] | (image[at + 4] << 8))};
    // Five units under code 0x30 take 30 bytes, under another code 15. A wrong size here would
    // make the next header be read from the middle of the data.
    const size_t bytes = s.code == 0x30 ? s.words * 6u : s.words * 3u;
    p.data.insert(p.data.end(), image.begin() + at + 6, image.begin() + at + 6 + bytes);
    p.sections.push_back(s);
    at += 6 + bytes;
  }
  return p;
}

// The arrays start at 0xEEEE so that a word the reader leaves unset shows up in the comparison
// instead of passing by chance. A failed read is recorded, but the values are still returned.
std::vector<USHORT> SVersions(const std::string& text) {
  USHORT a[2] = {0xEEEE, 0xEEEE}, b[2] = {0xEEEE, 0xEEEE};
  EXPECT_EQ(ReadSRecordVersion(text.data(), ULONG(text.size()), a, b), 1);
  return {a[0], a[1], b[0], b[1]};
}

// The four version words all differ, so a swapped pair cannot go unnoticed.
fwgen::DspFileOptions Options(const std::string& spaces, size_t words) {
  fwgen::DspFileOptions o;
  o.memorySpaces = spaces;
  o.words = words;
  o.versions = {3, 14, 15, 92};
  return o;
}

struct DspCase {
  const char* name;
  fwgen::DspFileOptions options;
  std::vector<uint8_t> codes;  // of the sections, first to last, each run collapsed
};

// GoogleTest finds this by argument type and prints the case name in place of a dump of the
// object's bytes.
void PrintTo(const DspCase& c, std::ostream* os) { *os << c.name; }

class DspFiles : public ::testing::TestWithParam<DspCase> {};

TEST_P(DspFiles, ParseBackToTheirWordsAndVersions) {
  const auto& c = GetParam();
  const std::string text = fwgen::MakeDspFile(c.options);
  auto parsed = ParseText(text);
  // Stops the test here, since `parsed` is dereferenced from now on.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data, fwgen::DspFileData(c.options));
  // At least, not exactly: 7 words are 21 bytes, but space 3 stores whole 6-byte pairs and so
  // needs 24.
  EXPECT_GE(parsed->data.size(), c.options.words * 3);
  std::vector<uint8_t> codes;
  // A space may be split over many records, so repeated codes count once and only the order of the
  // spaces is compared.
  for (const auto& s : parsed->sections)
    if (codes.empty() || codes.back() != s.code) codes.push_back(s.code);
  EXPECT_THAT(codes, ElementsAreArray(c.codes));
  EXPECT_EQ(parsed->sections.front().address, c.options.loadAddress);
  // A file without version words still reads successfully and gives four zeros.
  const std::vector<USHORT> expected =
      c.options.withVersions ? std::vector<USHORT>(c.options.versions.begin(), c.options.versions.end())
                             : std::vector<USHORT>{0, 0, 0, 0};
  EXPECT_THAT(SVersions(text), ElementsAreArray(expected));
}

// Works on its own copy of the options, so one expression can build a case. The change is a plain
// function pointer, which means the lambdas passed in cannot capture anything.
fwgen::DspFileOptions With(fwgen::DspFileOptions o, void (*change)(fwgen::DspFileOptions&)) {
  change(o);
  return o;
}

// The section code is not always the digit shifted left by four: 3 and 4 give 0x30 and 0x40, but 1
// gives 0x20 and 2 gives 0x10. The load address 0xFFF8 leaves eight addresses below the 16-bit
// limit, fewer than the 20 words of that case.
INSTANTIATE_TEST_SUITE_P(
    Options, DspFiles,
    ::testing::Values(
        DspCase{"OneSpace", Options("4", 100), {0x40}},
        DspCase{"FourSpaces", Options("4123", 1001), {0x40, 0x20, 0x10, 0x30}},
        DspCase{"PairSpaceRoundsUp", Options("3", 7), {0x30}},
        DspCase{"LowerCaseAndLineFeeds", With(Options("41", 50), [](auto& o) { o.lowerCase = true; o.lineEnd = "\n"; }), {0x40, 0x20}},
        DspCase{"NoiseAndHeader", With(Options("4", 40), [](auto& o) { o.noise = true; o.header = "Kerlo"; }), {0x40}},
        DspCase{"LongRecords", With(Options("4", 500), [](auto& o) { o.wordsPerRecord = 84; }), {0x40}},
        DspCase{"OneWordRecordsAtTheTopOfMemory",
                With(Options("2", 20), [](auto& o) { o.wordsPerRecord = 1; o.loadAddress = 0xFFF8; }), {0x10}},
        DspCase{"NoVersions", With(Options("4", 3), [](auto& o) { o.withVersions = false; }), {0x40}}),
    [](const auto& info) { return std::string(info.param.name); });

// Parsing and reading the versions are separate expectations, because a fault can stop one and not
// the other.
struct FaultCase {
  const char* name;
  char badChecksum;
  bool truncate;
  bool parses;
  bool versionsRead;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DspFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DspFaults, AreWhatTheParserSees) {
  auto o = Options("41", 30);
  o.badChecksum = GetParam().badChecksum;
  o.truncateEnd = GetParam().truncate;
  const std::string text = fwgen::MakeDspFile(o);
  EXPECT_EQ(ParseText(text).has_value(), GetParam().parses);
  USHORT a[2], b[2];
  EXPECT_EQ(ReadSRecordVersion(text.data(), ULONG(text.size()), a, b) == 1, GetParam().versionsRead);
}

// A bad S0 or S1 checksum or a truncated end makes the parser refuse the file, yet with the bad S0
// or S1 the versions can still be read. A bad S9 stops both, and a bad S5 or S7 stops neither. The
// 0 in the last case means that no checksum is spoiled.
INSTANTIATE_TEST_SUITE_P(Faults, DspFaults,
                         ::testing::Values(FaultCase{"BadS0", '0', false, false, true},
                                           FaultCase{"BadS1", '1', false, false, true},
                                           FaultCase{"BadS9", '9', false, false, false},
                                           FaultCase{"BadS5", '5', false, true, true},
                                           FaultCase{"BadS7", '7', false, true, true},
                                           FaultCase{"TruncatedEnd", 0, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RawFiles, CarryTheirVersionsInTheTrailer) {
  const Bytes raw = fwgen::MakeRawFile(4000, 7, true, {5, 6, 7, 8});
  // The requested size is that of the whole file, trailer included.
  ASSERT_EQ(raw.size(), 4000u);
  USHORT a[2], b[2];
  ReadTrailerVersion(raw.data(), ULONG(raw.size()), a, b);
  EXPECT_THAT((std::vector<USHORT>{a[0], a[1], b[0], b[1]}), ElementsAre(5, 6, 7, 8));
  // The same size and seed without a trailer must read as zeros, not as leftover data.
  const Bytes bare = fwgen::MakeRawFile(4000, 7, false);
  ReadTrailerVersion(bare.data(), ULONG(bare.size()), a, b);
  EXPECT_THAT((std::vector<USHORT>{a[0], a[1], b[0], b[1]}), ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(fwgen::MakeRawFile(10, 7).size(), 10u);
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, Bytes>>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.first);
  return names;
}

// The braces fill the options in the order chip, sizes, versions, companions, seed.
TEST(FileSets, HoldTheDefaultNamesWithOptionalCompanions) {
  std::string error;
  EXPECT_THAT(Names(fwgen::MakeFileSet({7300, {}, {}, {}, 0}, &error)),
              ElementsAre("Kerlo.s", "Vexasys.s", "dcc.s", "resource.bin"));
  // "all" gives each S-record file a companion, placed right after it; the .bin file gets none.
  EXPECT_THAT(Names(fwgen::MakeFileSet({7310, {}, {}, {{"all", 6}}, 0}, &error)),
              ElementsAre("Kerlo_7310.s", "Kerlo_7310.s.ppd", "Vexasys_7310.s", "Vexasys_7310.s.ppd", "usbmsc.s",
                          "usbmsc.s.ppd", "resource_7310.bin", "dcc_7310.s", "dcc_7310.s.ppd"));
  const auto one = fwgen::MakeFileSet({7300, {}, {}, {{"Kerlo.s", 7}}, 0}, &error);
  ASSERT_THAT(Names(one), ElementsAre("Kerlo.s", "Kerlo.s.ppd", "Vexasys.s", "dcc.s", "resource.bin"));
  EXPECT_EQ(one[1].second.size(), 7u);
  // usbmsc.s belongs to the 7310 set only, so for 7300 the whole set is refused and the error
  // names the file.
  EXPECT_TRUE(fwgen::MakeFileSet({7300, {{"usbmsc.s", 10}}, {}, {}, 0}, &error).empty());
  EXPECT_THAT(error, ::testing::HasSubstr("usbmsc.s"));
}

TEST(FileSets, AreDeterministicAndDifferByFileAndSeed) {
  std::string error;
  const auto a = fwgen::MakeFileSet({7310, {}, {}, {}, 0}, &error);
  EXPECT_EQ(a, fwgen::MakeFileSet({7310, {}, {}, {}, 0}, &error));
  EXPECT_NE(a, fwgen::MakeFileSet({7310, {}, {}, {}, 1}, &error));
  // Two files of one set must differ in their data even though they share the seed.
  EXPECT_NE(ParseText(std::string(a[0].second.begin(), a[0].second.end()))->data,
            ParseText(std::string(a[1].second.begin(), a[1].second.end()))->data);
}

// Every file of both default sets builds an image (S-record files) or carries a trailer
// (raw files) with the versions the set gives it, and sizes follow the options.
TEST(FileSets, BuildImagesWithTheirVersions) {
  for (int chip : {7300, 7310}) {
    std::string error;
    const auto defaults = fwgen::DefaultFileSet(chip);
    // File 0 gets its own versions and file 1 a size of 90000 bytes; the rest keep their defaults,
    // which shows that an option touches only the file it names.
    const auto files = fwgen::MakeFileSet({chip, {{defaults[1].name, 3 * 30000}}, {{defaults[0].name, {9, 8, 7, 6}}}, {}, 0}, &error);
    ASSERT_EQ(files.size(), defaults.size());
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].first);
      const Bytes& content = files[i].second;
      const std::vector<USHORT> expected = i == 0 ? std::vector<USHORT>{9, 8, 7, 6}
                                                  : std::vector<USHORT>(defaults[i].versions.begin(), defaults[i].versions.end());
      if (defaults[i].srecord) {
        const std::string text(content.begin(), content.end());
        // The bound's second argument is 0 to match the null, zero-length input passed to the
        // build call below.
        Bytes buffer(SRecordImageBound(ULONG(text.size()), 0));
        ULONG length = 0;
        ASSERT_EQ(BuildSRecordImage(SRECORD_BUILDER_LIBRARY, text.data(), ULONG(text.size()), nullptr, 0, buffer.data(),
                                    ULONG(buffer.size()), &length), 1);
        // A lower bound, since S-record data may be rounded up; the raw files below must match
        // their size exactly.
        EXPECT_GE(ParseText(text)->data.size(), i == 1 ? 3u * 30000 : defaults[i].size);
        EXPECT_THAT(SVersions(text), ElementsAreArray(expected));
      } else {
        EXPECT_EQ(content.size(), defaults[i].size);
        USHORT a[2], b[2];
        ReadTrailerVersion(content.data(), ULONG(content.size()), a, b);
        EXPECT_THAT((std::vector<USHORT>{a[0], a[1], b[0], b[1]}), ElementsAreArray(expected));
      }
    }
  }
}

// A file that cannot be opened gives an empty string, which then fails the caller's checks.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Avfwgen, WritesASetAndSingleFiles) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "avfwgen_cli";
  // Clears what an earlier run left, so old files cannot satisfy the checks; the set command has
  // to create the directory again.
  std::filesystem::remove_all(dir);
  const std::string tool = AVFWGEN_PATH;
  // Mixes hex and decimal to exercise the number parsing: 0x100 is 256 bytes and the version word
  // 0x10 reads back as 16.
  const std::string set = tool + " set --chip 7310 --out " + dir.string() +
                          " --ppd dcc_7310.s=9 --size resource_7310.bin=0x100 --versions usbmsc.s=1,2,3,0x10";
  ASSERT_EQ(std::system(set.c_str()), 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "resource_7310.bin"), 0x100u);
  EXPECT_EQ(std::filesystem::file_size(dir / "dcc_7310.s.ppd"), 9u);
  // Naming one file for --ppd must not give the others a companion.
  EXPECT_FALSE(std::filesystem::exists(dir / "usbmsc.s.ppd"));
  EXPECT_THAT(SVersions(ReadAll(dir / "usbmsc.s")), ElementsAre(1, 2, 3, 16));

  // Writes into the directory made by the set command, so it must run after it. Ten words in space
  // 3 are five pairs, hence the 30 bytes expected below.
  const std::string srec = tool + " srec --out " + (dir / "x.s").string() + " --spaces 3 --words 10 --versions 4,3,2,1";
  ASSERT_EQ(std::system(srec.c_str()), 0);
  auto parsed = ParseText(ReadAll(dir / "x.s"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data.size(), 30u);
  EXPECT_THAT(SVersions(ReadAll(dir / "x.s")), ElementsAre(4, 3, 2, 1));

  const std::string raw = tool + " raw --out " + (dir / "r.bin").string() + " --bytes 64 --versions 1,1,2,2";
  ASSERT_EQ(std::system(raw.c_str()), 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "r.bin"), 64u);

  // 7400 is a valid number but not a known chip, so the tool must exit with a non-zero status. The
  // redirection keeps the usage text out of the test log.
  const std::string bad = tool + " set --chip 7400 --out " + dir.string() + " 2>/dev/null";
  EXPECT_NE(std::system(bad.c_str()), 0);
}

}  // namespace
