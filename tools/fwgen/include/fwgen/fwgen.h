// Firmware file generator for tests and for the simulated machine's built-in defaults:
// DSP S-record files, raw files with a "Version" trailer, ".ppd" companions, and the two
// default firmware file sets. All content is synthetic and deterministic (a seed).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fwgen {

using Bytes = std::vector<uint8_t>;
using Versions = std::array<uint16_t, 4>;

// One S-record with its count and checksum; hex digits upper case unless lowerCase.
std::string SRecord(char type, uint16_t address, const Bytes& data, bool lowerCase = false);

struct DspFileOptions {
  // One S0 group per memory-space digit (hex digits), in order; each group loads its share of the words from
  // loadAddress on (addresses count words). Digit '3' groups carry whole pairs of words.
  std::string memorySpaces = "4";
  uint16_t loadAddress = 0;
  size_t words = 1024;        // 24-bit words in all groups together
  size_t wordsPerRecord = 16; // 1 to 84 (a record holds at most 252 data bytes)
  uint32_t seed = 1;
  bool withVersions = true;   // S9 with count 0x0B and the four words, else S9030000FC
  Versions versions = {1, 0, 1, 0};
  std::string header;         // data of every S0 record (e.g. the module name)
  std::string lineEnd = "\r\n";
  bool lowerCase = false;     // a-f as lower-case hex digits
  // Faults and noise for the parser's tests:
  char badChecksum = 0;       // '0', '1' or '9': that type's first record gets a wrong checksum;
                              // '5' or '7': such a record with a wrong checksum is added before S9
  bool truncateEnd = false;   // the final record loses its last three characters
  bool noise = false;         // a text line before the first record and an S5 record count
};

std::string MakeDspFile(const DspFileOptions& options);

// The data words a DSP file of these options carries, in file order, 3 bytes each as they
// stand in the text.
Bytes DspFileData(const DspFileOptions& options);

// A raw file of `bytes` bytes in total; with a trailer its last 15 bytes are "Version" and
// the four words (little-endian). `bytes` below 15 gives no room for the trailer: the file
// then has no trailer.
Bytes MakeRawFile(size_t bytes, uint32_t seed, bool withTrailer = true, const Versions& versions = {1, 0, 1, 0});

// A ".ppd" companion of `bytes` bytes.
Bytes MakePpdFile(size_t bytes, uint32_t seed);

// Files of the built-in sets.
struct SetFile {
  std::string name;
  bool srecord;               // S-record text (else raw)
  std::string memorySpaces;   // S-record files only
  size_t size;                // payload bytes: data words x 3, or the raw file's length
  Versions versions;
};

// The default set of chip model 7300 or 7310 (any other model gives the 7300 set), with
// the default sizes and versions.
std::vector<SetFile> DefaultFileSet(int chipModel);

struct SetOptions {
  int chipModel = 7300;
  std::vector<std::pair<std::string, size_t>> sizes;      // per file name: payload bytes
  std::vector<std::pair<std::string, Versions>> versions; // per file name
  std::vector<std::pair<std::string, size_t>> ppd;        // per file name ("all": every S-record file)
  uint32_t seed = 0;                                      // mixed into every file's seed
};

// The files of a set as name and content, ".ppd" companions included (named after their
// file with ".ppd" appended).
std::vector<std::pair<std::string, Bytes>> MakeFileSet(const SetOptions& options, std::string* error);

// Seed of a named file: a hash of its name mixed with `seed`.
uint32_t FileSeed(const std::string& name, uint32_t seed);

}  // namespace fwgen
