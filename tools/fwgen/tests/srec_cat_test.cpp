// Checks against Debian's srec_cat (package srecord): generated files are valid S-records
// to it, and a file it writes from known data builds the image that data must give.
#include <fwgen/fwgen.h>
#include <srecimage/srecimage.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using fwgen::Bytes;
using ::testing::ElementsAreArray;

std::string SrecCat() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "srec_cat";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

class SrecCatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = SrecCat();
    ASSERT_FALSE(tool_.empty()) << "srec_cat not found in PATH: install the Debian package srecord";
    dir_ = fs::path(testing::TempDir()) / ("srec_cat_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // srec_cat's exit status for the command line after its name; its messages are kept
  // for a failure message.
  int Run(const std::string& arguments) {
    const std::string command = tool_ + " " + arguments + " 2>" + (dir_ / "stderr").string();
    const int status = std::system(command.c_str());
    std::ifstream err(dir_ / "stderr");
    messages_.assign(std::istreambuf_iterator<char>(err), {});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Accepts the file when every record is well formed and passes its checksum; several
  // memory spaces load the same addresses, which srec_cat is told to allow.
  int Validate(const fs::path& file) { return Run("-multiple " + file.string() + " -motorola -o /dev/null"); }

  fs::path Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }

  std::string tool_;
  fs::path dir_;
  std::string messages_;
};

TEST_F(SrecCatTest, AcceptsTheDefaultSets) {
  for (int chip : {7300, 7310}) {
    std::string error;
    for (const auto& [name, content] : fwgen::MakeFileSet({chip, {}, {}, {}, 0}, &error)) {
      if (name.ends_with(".bin")) continue;
      EXPECT_EQ(Validate(Write(name, std::string(content.begin(), content.end()))), 0) << name << ": " << messages_;
    }
  }
}

TEST_F(SrecCatTest, AcceptsEveryFileShapeAndRejectsTheBrokenOnes) {
  struct Case {
    const char* name;
    void (*change)(fwgen::DspFileOptions&);
    bool valid;
  };
  const Case cases[] = {
      {"plain", [](fwgen::DspFileOptions&) {}, true},
      {"four_spaces", [](fwgen::DspFileOptions& o) { o.memorySpaces = "4123"; }, true},
      {"lower_lf", [](fwgen::DspFileOptions& o) { o.lowerCase = true; o.lineEnd = "\n"; }, true},
      {"noise_header", [](fwgen::DspFileOptions& o) { o.noise = true; o.header = "Vexasys"; }, true},
      {"long_records", [](fwgen::DspFileOptions& o) { o.wordsPerRecord = 84; }, true},
      {"no_versions", [](fwgen::DspFileOptions& o) { o.withVersions = false; }, true},
      {"bad_s0", [](fwgen::DspFileOptions& o) { o.badChecksum = '0'; }, false},
      {"bad_s1", [](fwgen::DspFileOptions& o) { o.badChecksum = '1'; }, false},
      {"bad_s9", [](fwgen::DspFileOptions& o) { o.badChecksum = '9'; }, false},
      {"truncated", [](fwgen::DspFileOptions& o) { o.truncateEnd = true; }, false},
  };
  for (const Case& c : cases) {
    fwgen::DspFileOptions o;
    o.words = 300;
    o.seed = 42;
    c.change(o);
    const int status = Validate(Write(std::string(c.name) + ".s", fwgen::MakeDspFile(o)));
    EXPECT_EQ(status == 0, c.valid) << c.name << ": " << messages_;
  }
}

// The finish step written as a one-bit right shift of a bit string: the image words as
// one little-endian number behind S and 512.
Bytes Finished(const Bytes& image) {
  uint32_t s = 512;
  for (size_t i = 0; i + 2 < image.size(); i += 3) s += image[i] | (image[i + 1] << 8) | (image[i + 2] << 16);
  s &= 0xFFFFFF;
  std::vector<bool> bits;
  auto push = [&](uint32_t word) {
    for (int b = 0; b < 24; ++b) bits.push_back((word >> b) & 1);
  };
  push(s);
  push(512);
  for (size_t i = 0; i + 2 < image.size(); i += 3) push(image[i] | (image[i + 1] << 8) | (image[i + 2] << 16));
  bits.push_back(false);
  Bytes out = {uint8_t(bits[0]), 0, 0};
  for (size_t byte = 0; 8 * byte + 9 <= bits.size(); ++byte) {
    uint8_t v = 0;
    for (int b = 0; b < 8; ++b) v |= uint8_t(bits[1 + 8 * byte + b]) << b;
    out.push_back(v);
  }
  return out;
}

TEST_F(SrecCatTest, ItsFileOfKnownDataBuildsTheExpectedImage) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
  std::ofstream(dir_ / "data.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());

  struct Case {
    const char* name;
    const char* options;  // srec_cat output options
    std::string s0;       // S0 record put in front of its output
    int digit;            // memory-space digit in effect, 0 for srec_cat's own header
  };
  const Case cases[] = {
      {"own_header", "", "", 0},
      {"space_4", "-disable=header", "S0030004F8\n", 4},
      {"space_3", "-disable=header", "S0030003F9\n", 3},
  };
  const uint16_t base = 0x0125;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / (std::string(c.name) + ".s");
    ASSERT_EQ(Run((dir_ / "data.bin").string() + " -binary -offset " + std::to_string(base) + " -o " + out.string() +
                  " -motorola -address-length=2 -obs=30 " + c.options),
              0)
        << messages_;
    std::ifstream in(out, std::ios::binary);
    const std::string text = c.s0 + std::string(std::istreambuf_iterator<char>(in), {});

    // Ten records of 30 bytes from the offset on; their sections in order, then the terminator.
    Bytes expected;
    for (uint16_t k = 0; k < 10; ++k) {
      const uint16_t address = uint16_t(base + 30 * k);
      const uint8_t code = c.digit == 0 ? (address & 0xF) : c.digit;
      const uint16_t words = c.digit == 3 ? 5 : 10;
      expected.insert(expected.end(), {uint8_t(address), uint8_t(address >> 8), uint8_t(code << 4), uint8_t(words), 0, 0});
      expected.insert(expected.end(), data.begin() + 30 * k, data.begin() + 30 * (k + 1));
    }
    expected.insert(expected.end(), {0xFF, 0xFF, 0xFF, 0, 0, 0});

    Bytes buffer(SRecordImageBound(ULONG(text.size()), 0));
    ULONG length = 0;
    ASSERT_EQ(BuildSRecordImage(SRECORD_BUILDER_MINIPORT, text.data(), ULONG(text.size()), nullptr, 0, buffer.data(),
                                ULONG(buffer.size()), &length),
              1);
    buffer.resize(length);
    EXPECT_THAT(buffer, ElementsAreArray(Finished(expected)));
  }
}

}  // namespace
