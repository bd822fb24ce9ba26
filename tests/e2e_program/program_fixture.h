// Shared pieces of the block map, version and programming tests: a rig with one player
// whose flash is prepared page by page before the library opens it, the reserve setting,
// the sample firmware sets, a progress poller, and an independent reading of what the
// flash holds.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AvMp3.h"
#include "rig/rig.h"

namespace progtest {

using rig::Bytes;

// Redundant-area bytes 4 to 7 of a prepared page: data status, block status, bytes 6-7.
struct SpareMarks {
  uint8_t dataStatus = 0xFF;
  uint8_t blockStatus = 0xFF;
  uint8_t b6 = 0xFF;
  uint8_t b7 = 0xFF;
};

// One prepared page: its block, page in the block and redundant bytes (data left 0xFF).
struct PreparedPage {
  uint32_t block;
  uint32_t page;
  SpareMarks marks;
};

// A system block as the library writes one: page 0 "VX", page 1 'M' and the tag.
std::vector<PreparedPage> SystemBlock(uint32_t block, uint8_t tag);

// "TotalKiloBytesReserved": a value, or none (the value removed).
void SetReservedKilobytes(std::optional<DWORD> kilobytes);

// One firmware file set: the record and the file contents.
struct FileSet {
  _BinaryFilesInformation info = {};
  std::vector<Bytes> data;
  std::vector<Bytes> prefix;
  // Pointer arrays for the exports, refreshed by Arrays().
  std::vector<unsigned char*> dataPtr, prefixPtr;
  std::vector<ULONG> size, prefixSize;
  void Arrays();
};
// The sample set of chip 7300 or 7310 written by the build (avfwgen), with the built-in
// record of the set.
FileSet SampleSet(int chip);
std::string SampleDir(int chip);

// The progress the poller saw: every change of phase or percent, in order.
struct ProgressSample {
  ULONG phase;
  double percent;
};

// Polls the mailbox every millisecond of machine time, setting its tick event after each
// poll as the programs' pollers do; onPhase runs in the poller's thread when it first sees a
// phase, before it lets the worker go on.
class Poller {
 public:
  explicit Poller(std::function<void(ULONG)> onPhase = {});
  ~Poller();
  HANDLE tick() const { return tick_; }
  std::vector<ProgressSample> Stop();

 private:
  static DWORD WINAPI Run(LPVOID self);
  HANDLE tick_ = NULL;
  HANDLE thread_ = NULL;
  volatile LONG stop_ = 0;
  std::function<void(ULONG)> onPhase_;
  std::vector<ProgressSample> samples_;
};
// The phases in the order first seen, repeats of the same phase folded.
std::vector<ULONG> PhaseOrder(const std::vector<ProgressSample>& samples);

class ProgramTest : public rig::RigTest {
 protected:
  // Plugs a fresh player of `row` (or of the given geometry) with the factory-bad blocks,
  // programs the prepared pages into its flash while the bus is idle, opens the library's
  // connection and reads the flash size into sizes[0].
  avplayer::Player& PlugPrepared(uint32_t row, const std::vector<PreparedPage>& pages = {},
                                 const std::vector<uint32_t>& factoryBad = {},
                                 const std::function<void(avplayer::PlayerSettings&)>& adjust = {});
  ULONG sizes[1] = {FLASH_SIZE_UNSUPPORTED};
  // Bulk transfers since the last ClearWireLog.
  size_t BulkCount() { return rig::BulkTraffic(WireLog()).size(); }
};

// ---------------------------------------------------------------------------------------
// Independent reading of a programmed flash
// ---------------------------------------------------------------------------------------

// The data words of an S-record text's S1 records, in file order; the four words of its
// S9 version record (zeros when it has none).
Bytes SRecordData(const Bytes& text);
// Bytes of the image built from a text without prefix: its sections, terminator and the
// finish words.
size_t SRecordImageBytes(const Bytes& text);
// A raw file packed 510 bytes to a 512-byte sector.
Bytes PackRaw(const Bytes& file);

// What a file's blocks should hold: the bytes of the image on the flash and how to check
// them (an S-record image is decoded and its sections compared with the file's data).
struct ExpectedFile {
  uint8_t tag;
  bool srecord;
  Bytes file;
  std::array<uint16_t, 4> versions;
};
std::vector<ExpectedFile> ExpectedFiles(const FileSet& set, int chip);

// Checks the flash as the programming leaves it, from the image file only:
// - every block in `retired` and every block before `cis` carries the zero bad mark on pages
//   0-1; blocks in `bad` and `retired` hold no file;
// - the first file's image in the first good block after the CIS block;
// - from `firstReserved` on, every file in set order on consecutive good blocks, each with
//   its marks and data, its first block's pages 2-5 carrying its version words;
// - every later good block marked as a filler block with `fillerTag` and 0xFF data.
// Failures are reported through GoogleTest.
void CheckProgrammedFlash(const rig::FlashImage& image, uint32_t cis, uint32_t firstReserved,
                          const std::vector<ExpectedFile>& files, uint8_t fillerTag,
                          const std::vector<uint32_t>& bad = {}, const std::vector<uint32_t>& retired = {});

}  // namespace progtest
