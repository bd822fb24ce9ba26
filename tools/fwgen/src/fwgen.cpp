/*
 * Builds firmware files whose content depends only on the options and a seed. For an S-record file
 * the words are split into groups by memory-space digit, drawn from the generator and cut into
 * records, with requested faults put in as the text grows. Raw files are random bytes with an
 * optional version trailer over the end. MakeFileSet starts from a default set, applies overrides
 * by file name, derives a seed from each name and sends each file to one of these two builders.
 */
#include <fwgen/fwgen.h>

#include <algorithm>

namespace fwgen {
namespace {

// Small deterministic generator (xorshift32); the content only has to be reproducible.
class Random {
 public:
  // Xorshift never leaves a zero state, so seed 0 is replaced by a fixed nonzero value.
  explicit Random(uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  uint32_t state_;
};

std::string Hex2(unsigned v, bool lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// Replaces the checksum of the record that ends at `end` (exclusive) in `text`.
void BreakChecksumAt(std::string& text, size_t end) {
  // Swaps the last digit for another valid hex digit, so the record stays well formed and only its
  // checksum is wrong. Call it before the line end is appended.
  const char c = text[end - 1];
  text[end - 1] = c == '0' ? '1' : '0';
}

struct Group {
  char digit;
  size_t words;
};

// The remainder goes to the first group: 5 words over "43" give 3 and 2. Rounding a '3' group up
// to whole pairs can raise the total: 6 words over "43" give 3 and 4. DspFileData and MakeDspFile
// both rely on this same split.
std::vector<Group> SplitWords(const DspFileOptions& o) {
  std::vector<Group> groups;
  const std::string spaces = o.memorySpaces.empty() ? std::string("4") : o.memorySpaces;
  const size_t share = o.words / spaces.size();
  for (size_t g = 0; g < spaces.size(); ++g) {
    size_t words = share + (g == 0 ? o.words % spaces.size() : 0);
    if (spaces[g] == '3' && words % 2) ++words;  // this space loads pairs of words
    groups.push_back({spaces[g], words});
  }
  return groups;
}

size_t RecordWords(const DspFileOptions& o, char digit) {
  // 84 words are 252 bytes; with two address bytes and the checksum that makes 255, the most the
  // count byte can hold.
  size_t per = std::clamp<size_t>(o.wordsPerRecord, 1, 84);
  // Pairs must not be split between records, so an odd size is rounded down, 15 to 14, but never
  // below 2.
  if (digit == '3') per = std::max<size_t>(2, per & ~size_t(1));
  return per;
}

}  // namespace

// The count covers address, data and checksum, hence the 3 added. The checksum is the complement
// of the low byte of the sum: type '9', address 0 and no data sum to 3, giving S9030000FC. Data
// must not exceed 252 bytes, or the count no longer fits its two digits.
std::string SRecord(char type, uint16_t address, const Bytes& data, bool lowerCase) {
  const unsigned count = static_cast<unsigned>(data.size() + 3);
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  std::string r = std::string("S") + type + Hex2(count, lowerCase) + Hex2(address >> 8, lowerCase) +
                  Hex2(address & 0xFF, lowerCase);
  for (uint8_t b : data) {
    sum += b;
    r += Hex2(b, lowerCase);
  }
  return r + Hex2(~sum & 0xFF, lowerCase);
}

Bytes DspFileData(const DspFileOptions& o) {
  // One generator runs through all groups, so each word depends on the seed and its place in the
  // file.
  Random random(o.seed);
  Bytes data;
  for (const Group& g : SplitWords(o)) {
    for (size_t w = 0; w < g.words; ++w) {
      const uint32_t word = random.Next() & 0xFFFFFF;
      // The low byte comes first: 0x123456 is stored as 56 34 12.
      data.push_back(uint8_t(word));
      data.push_back(uint8_t(word >> 8));
      data.push_back(uint8_t(word >> 16));
    }
  }
  return data;
}

std::string MakeDspFile(const DspFileOptions& o) {
  const Bytes data = DspFileData(o);
  const Bytes header(o.header.begin(), o.header.end());
  std::string text;
  if (o.noise) text += "; dsp test image" + o.lineEnd;
  bool brokeS0 = false, brokeS1 = false;
  size_t offset = 0, records = 0;
  for (const Group& g : SplitWords(o)) {
    // The memory-space digit is the last hex digit of the S0 address field.
    const uint16_t space = static_cast<uint16_t>(g.digit <= '9' ? g.digit - '0' : (g.digit & ~0x20) - 'A' + 10);
    text += SRecord('0', space, header, o.lowerCase);
    if (o.badChecksum == '0' && !brokeS0) {
      BreakChecksumAt(text, text.size());
      brokeS0 = true;
    }
    text += o.lineEnd;
    const size_t per = RecordWords(o, g.digit);
    for (size_t w = 0; w < g.words; w += per) {
      const size_t n = std::min(per, g.words - w);
      const Bytes chunk(data.begin() + offset + 3 * w, data.begin() + offset + 3 * (w + n));
      // Addresses count words and start again at loadAddress in each group: with 16 words per
      // record they run 0, 16, 32. The data offset counts bytes and runs on across groups.
      text += SRecord('1', static_cast<uint16_t>(o.loadAddress + w), chunk, o.lowerCase);
      if (o.badChecksum == '1' && !brokeS1) {
        BreakChecksumAt(text, text.size());
        brokeS1 = true;
      }
      text += o.lineEnd;
      ++records;
    }
    offset += 3 * g.words;
  }
  // The S5 address field carries the number of S1 records written.
  if (o.noise) text += SRecord('5', static_cast<uint16_t>(records), {}, o.lowerCase) + o.lineEnd;
  if (o.badChecksum == '5' || o.badChecksum == '7') {
    text += o.badChecksum == '5' ? SRecord('5', static_cast<uint16_t>(records), {}, o.lowerCase)
                                 : SRecord('7', 0, {0, 0}, o.lowerCase);
    BreakChecksumAt(text, text.size());
    text += o.lineEnd;
  }
  if (o.withVersions) {
    Bytes words;
    for (uint16_t v : o.versions) {
      // Version words go high byte first here, unlike in the raw trailer. Four of them make 8 data
      // bytes, so the count is 0x0B.
      words.push_back(uint8_t(v >> 8));
      words.push_back(uint8_t(v));
    }
    text += SRecord('9', 0, words, o.lowerCase);
  } else {
    text += SRecord('9', 0, {}, o.lowerCase);
  }
  // Both faults must come before the final line end, while the text still ends with the S9 record.
  // Truncation removes the two checksum digits and the digit before them.
  if (o.badChecksum == '9') BreakChecksumAt(text, text.size());
  if (o.truncateEnd) text.resize(text.size() - 3);
  text += o.lineEnd;
  return text;
}

Bytes MakeRawFile(size_t bytes, uint32_t seed, bool withTrailer, const Versions& versions) {
  Random random(seed);
  Bytes data(bytes);
  for (auto& b : data) b = uint8_t(random.Next() >> 24);
  // The trailer overwrites the last 15 bytes and does not extend the file, so the total length
  // stays as asked. At exactly 15 bytes the file is all trailer.
  if (withTrailer && bytes >= 15) {
    static const char tag[] = "Version";
    uint8_t* t = data.data() + bytes - 15;
    // Copies seven letters without the terminating zero; the version words follow directly at
    // offset 7.
    std::copy(tag, tag + 7, t);
    for (int i = 0; i < 4; ++i) {
      t[7 + 2 * i] = uint8_t(versions[i]);
      t[8 + 2 * i] = uint8_t(versions[i] >> 8);
    }
  }
  return data;
}

// The changed seed keeps a companion from repeating the bytes of a raw file made with the same
// seed.
Bytes MakePpdFile(size_t bytes, uint32_t seed) { return MakeRawFile(bytes, seed ^ 0x5050D000u, false); }

uint32_t FileSeed(const std::string& name, uint32_t seed) {
  uint32_t h = 2166136261u;  // FNV-1a
  // Taking the characters as unsigned keeps bytes above 0x7F from being sign-extended into the
  // hash.
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  // Seed 0 leaves the plain name hash. The odd multiplier gives every other seed a different
  // result for the same name.
  return h ^ (seed * 0x9E3779B1u);
}

std::vector<SetFile> DefaultFileSet(int chipModel) {
  if (chipModel == 7310) {
    return {
        {"Kerlo_7310.s", true, "41", 3072, {2, 0, 2, 1}},
        {"Vexasys_7310.s", true, "4123", 12288, {2, 20, 2, 21}},
        {"usbmsc.s", true, "41", 9216, {2, 5, 2, 6}},
        {"resource_7310.bin", false, "", 8192, {2, 10, 2, 11}},
        {"dcc_7310.s", true, "4", 4608, {2, 2, 2, 3}},
    };
  }
  return {
      {"Kerlo.s", true, "41", 3072, {1, 0, 1, 1}},
      {"Vexasys.s", true, "4123", 12288, {1, 20, 1, 21}},
      {"dcc.s", true, "4", 4608, {1, 2, 1, 3}},
      {"resource.bin", false, "", 8192, {1, 10, 1, 11}},
  };
}

// An unknown name in any override list gives an empty result and a message in error, if one was
// passed. On success error is left as it was. When a name occurs twice in sizes or versions, the
// later entry wins.
std::vector<std::pair<std::string, Bytes>> MakeFileSet(const SetOptions& options, std::string* error) {
  std::vector<SetFile> files = DefaultFileSet(options.chipModel);
  // Returns a pointer into files, which the companion list keeps. That list must not grow or be
  // reordered after this point.
  auto find = [&](const std::string& name) -> SetFile* {
    for (auto& f : files)
      if (f.name == name) return &f;
    if (error) *error = "no file \"" + name + "\" in the " + std::to_string(options.chipModel == 7310 ? 7310 : 7300) + " set";
    return nullptr;
  };
  for (const auto& [name, size] : options.sizes) {
    SetFile* f = find(name);
    if (!f) return {};
    f->size = size;
  }
  for (const auto& [name, v] : options.versions) {
    SetFile* f = find(name);
    if (!f) return {};
    f->versions = v;
  }
  std::vector<std::pair<SetFile*, size_t>> companions;
  for (const auto& [name, size] : options.ppd) {
    if (name == "all") {
      for (auto& f : files)
        if (f.srecord) companions.emplace_back(&f, size);
      continue;
    }
    SetFile* f = find(name);
    if (!f) return {};
    companions.emplace_back(f, size);
  }

  std::vector<std::pair<std::string, Bytes>> out;
  for (const SetFile& f : files) {
    const uint32_t seed = FileSeed(f.name, options.seed);
    if (f.srecord) {
      DspFileOptions o;
      o.memorySpaces = f.memorySpaces;
      // Rounds up to whole 24-bit words: 3072 bytes give 1024 words, 3073 give 1025.
      o.words = (f.size + 2) / 3;
      o.seed = seed;
      o.versions = f.versions;
      // The module name is the part before the first dot, "Kerlo" for "Kerlo.s".
      o.header = f.name.substr(0, f.name.find('.'));
      const std::string text = MakeDspFile(o);
      out.emplace_back(f.name, Bytes(text.begin(), text.end()));
    } else {
      out.emplace_back(f.name, MakeRawFile(f.size, seed, true, f.versions));
    }
    for (const auto& [file, size] : companions) {
      // Compares addresses, which works because f refers to the element itself. Each companion
      // thus follows directly after its file.
      if (file == &f) out.emplace_back(f.name + ".ppd", MakePpdFile(size, seed));
    }
  }
  return out;
}

}  // namespace fwgen
