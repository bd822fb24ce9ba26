/*
 * Prepares a simulated player for the firmware programming tests and checks its flash afterwards.
 * PlugPrepared writes page marks straight into the simulated flash, then opens the driver and
 * leaves the wire log empty for the test. SampleSet loads firmware files into a FileSet, whose
 * pointer arrays feed the driver calls, while a Poller thread records progress during them.
 * Afterwards CheckProgrammedFlash walks the flash image, comparing it with what ExpectedFiles,
 * PackRaw and SRecordData work out from the same input files.
 */
#include "program_fixture.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "fwgen/fwgen.h"
#include "player/recovery_image.h"
#include "sysinfo/SysInfo.h"

namespace progtest {

// Page 0 carries V X and page 1 carries M and the tag, the same marks CheckMarks later expects, so
// a prepared block passes for one the driver wrote.
std::vector<PreparedPage> SystemBlock(uint32_t block, uint8_t tag) {
  return {{block, 0, {0x00, 0x00, 'V', 'X'}}, {block, 1, {0x00, 0x00, 'M', tag}}};
}

// With nullopt the registry value is removed. The result of that delete is ignored, because the
// value may already be absent.
void SetReservedKilobytes(std::optional<DWORD> kilobytes) {
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, PARAMS_KEY_PATH, 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                                           &key, NULL));
  if (kilobytes)
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, PARAMS_TOTAL_KILOBYTES_RESERVED, 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&*kilobytes), sizeof(DWORD)));
  else
    RegDeleteValueA(key, PARAMS_TOTAL_KILOBYTES_RESERVED);
  RegCloseKey(key);
}

// The pointers refer to the buffers inside data and prefix, so this must run again after either is
// changed and before the arrays are passed on. Slots without a file, and empty files, get a null
// pointer and size 0.
void FileSet::Arrays() {
  dataPtr.assign(MAX_BINARY_FILES, nullptr);
  prefixPtr.assign(MAX_BINARY_FILES, nullptr);
  size.assign(MAX_BINARY_FILES, 0);
  prefixSize.assign(MAX_BINARY_FILES, 0);
  for (size_t i = 0; i < data.size(); ++i) {
    dataPtr[i] = data[i].empty() ? nullptr : data[i].data();
    size[i] = ULONG(data[i].size());
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    prefixPtr[i] = prefix[i].empty() ? nullptr : prefix[i].data();
    prefixSize[i] = ULONG(prefix[i].size());
  }
}

std::string SampleDir(int chip) { return std::string(AV_SAMPLE_FIRMWARE_DIR) + "/" + std::to_string(chip); }

// data[i] belongs to info.FileName[i]; the two must stay in step because ExpectedFiles pairs them
// by index. A file that cannot be opened fails the test and leaves an empty entry.
FileSet SampleSet(int chip) {
  FileSet set;
  SetDefaultBinaryFiles(DWORD(chip), &set.info);
  for (ULONG i = 0; i < set.info.NumberOfBinaryFiles; ++i) {
    const std::string path = SampleDir(chip) + "/" + set.info.FileName[i];
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    set.data.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  set.Arrays();
  return set;
}

Poller::Poller(std::function<void(ULONG)> onPhase) : onPhase_(std::move(onPhase)) {
  // Auto-reset and initially unsignalled: each SetEvent releases at most one wait.
  tick_ = CreateEventA(NULL, FALSE, FALSE, NULL);
  thread_ = CreateThread(NULL, 0, Run, this, 0, NULL);
}

Poller::~Poller() {
  // The thread signals tick_, so it must have ended before the handle is closed.
  if (thread_ != NULL) Stop();
  CloseHandle(tick_);
}

DWORD WINAPI Poller::Run(LPVOID self) {
  Poller* p = static_cast<Poller*>(self);
  while (InterlockedCompareExchange(&p->stop_, 0, 0) == 0) {
    ProgressSample s = {};
    AvMp3GetProgress(&s.percent, &s.phase);
    // Worked out before the push below, after which the last sample would already have the current
    // phase.
    const bool newPhase = p->samples_.empty() || p->samples_.back().phase != s.phase;
    if (newPhase || p->samples_.back().percent != s.percent) p->samples_.push_back(s);
    // Runs on the poller thread and before the tick is set, so a change the callback makes is in
    // place when a waiter on that tick resumes.
    if (newPhase && p->onPhase_) p->onPhase_(s.phase);
    SetEvent(p->tick_);
    Sleep(1);
  }
  return 0;
}

std::vector<ProgressSample> Poller::Stop() {
  InterlockedExchange(&stop_, 1);
  // Only the thread writes samples_, so waiting for it to end makes the read below free of races.
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = NULL;
  return samples_;
}

// Only consecutive repeats collapse; a phase that is returned to later appears twice.
std::vector<ULONG> PhaseOrder(const std::vector<ProgressSample>& samples) {
  std::vector<ULONG> order;
  for (const ProgressSample& s : samples)
    if (order.empty() || order.back() != s.phase) order.push_back(s.phase);
  return order;
}

avplayer::Player& ProgramTest::PlugPrepared(uint32_t row, const std::vector<PreparedPage>& pages,
                                            const std::vector<uint32_t>& factoryBad,
                                            const std::function<void(avplayer::PlayerSettings&)>& adjust) {
  avplayer::PlayerSettings s = rig::PlayerForRow(row);
  s.freshFlash = true;
  s.factoryBadBlocks = factoryBad;
  // Comes after the defaults, so a caller can override the fresh flash and the bad blocks too.
  if (adjust) adjust(s);
  avplayer::Player& p = PlugPlayer(s);
  const uint32_t ppb = p.Flash().Geometry().pagesPerBlock;
  for (const PreparedPage& pp : pages) {
    // Bytes left at 0xFF stay as erased; only redundant bytes 4 to 7 are programmed.
    Bytes page(rig::kPageBytes, 0xFF);
    page[512 + 4] = pp.marks.dataStatus;
    page[512 + 5] = pp.marks.blockStatus;
    page[512 + 6] = pp.marks.b6;
    page[512 + 7] = pp.marks.b7;
    EXPECT_TRUE(p.Flash().ProgramPage(uint64_t{pp.block} * ppb + pp.page, page));
  }
  EXPECT_EQ(1, AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
  AtTearDown([] {
    AvMp3FreeMemoryDevice(0);
    AvMp3CloseDriver();
  });
  ULONG failed = 1;
  EXPECT_EQ(ACCESS_DEVICE_SUCCESS, AvMp3GetFlashSizes(sizes, &failed));
  EXPECT_EQ(row, sizes[0]);
  // Drops the traffic of opening and size detection, so that a test counts only its own commands.
  ClearWireLog();
  return p;
}

// ---------------------------------------------------------------------------------------

namespace {

// Expects a hex digit and does not check for one. Clearing bit 0x20 folds lower case to upper: 'a'
// becomes 'A' and gives 10.
int Hex(char c) { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; }

// Every "S1" record of the text: its data bytes.
std::vector<Bytes> S1Records(const Bytes& text) {
  std::vector<Bytes> records;
  std::string s(text.begin(), text.end());
  std::istringstream lines(s);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 4 || line[0] != 'S' || line[1] != '1') continue;
    const int count = Hex(line[2]) * 16 + Hex(line[3]);
    Bytes data;
    // The count covers two address bytes and one checksum byte besides the data: 0x13 is 19,
    // leaving 16 data bytes. Data starts at column 8, after the type, count and four address
    // digits. The line must be as long as its count says.
    for (int k = 0; k < count - 3; ++k) data.push_back(uint8_t(Hex(line[8 + 2 * k]) * 16 + Hex(line[9 + 2 * k])));
    records.push_back(data);
  }
  return records;
}

bool IsZeroMark(const rig::FlashImage& image, uint32_t block) {
  for (uint32_t p = 0; p < 2; ++p)
    if (image.Page(block, p) != Bytes(rig::kPageBytes, 0x00)) return false;
  return true;
}

// Redundant bytes 4-7 of a system block page and the marks of its place in the block.
void CheckMarks(const rig::FlashImage& image, uint32_t block, uint32_t pages, uint8_t tag, bool versionPages) {
  for (uint32_t p = 0; p < pages; ++p) {
    const Bytes spare = image.Spare(block, p);
    SCOPED_TRACE("block " + std::to_string(block) + " page " + std::to_string(p));
    EXPECT_EQ(spare[4], 0x00);
    EXPECT_EQ(spare[5], 0x00);
    if (p == 0) {
      EXPECT_EQ(spare[6], 'V');
      EXPECT_EQ(spare[7], 'X');
    } else if (p == 1) {
      EXPECT_EQ(spare[6], 'M');
      EXPECT_EQ(spare[7], tag);
    } else if (!versionPages || p > 5) {
      // Pages 2 to 5 are left out when they hold version words, which CheckFileCopy compares
      // itself.
      EXPECT_EQ(spare[6], 0xFF);
      EXPECT_EQ(spare[7], 0xFF);
    }
  }
}

}  // namespace

Bytes SRecordData(const Bytes& text) {
  Bytes all;
  for (const Bytes& r : S1Records(text)) all.insert(all.end(), r.begin(), r.end());
  return all;
}

size_t SRecordImageBytes(const Bytes& text) {
  // One record of 16 data bytes gives 15 + 6 + 16 = 37.
  size_t n = 6 + 9;  // terminator; checksum, header and shifted-out words
  for (const Bytes& r : S1Records(text)) n += 6 + r.size();
  return n;
}

Bytes PackRaw(const Bytes& file) {
  Bytes out;
  for (size_t at = 0; at < file.size(); at += 510) {
    // Each 512-byte page takes 510 file bytes and ends in at least two zeros. A 600-byte file
    // becomes 510 + 2, then 90 + 422, 1024 bytes in all.
    const size_t n = std::min<size_t>(510, file.size() - at);
    out.insert(out.end(), file.begin() + at, file.begin() + at + n);
    out.resize(out.size() + (512 - n), 0);
  }
  return out;
}

std::vector<ExpectedFile> ExpectedFiles(const FileSet& set, int chip) {
  std::vector<ExpectedFile> files;
  const std::vector<fwgen::SetFile> defaults = fwgen::DefaultFileSet(chip);
  for (ULONG i = 0; i < set.info.NumberOfBinaryFiles; ++i) {
    // Versions stay zero for a file whose name is not in the default set.
    std::array<uint16_t, 4> v = {};
    for (const fwgen::SetFile& f : defaults)
      if (f.name == set.info.FileName[i]) v = {f.versions[0], f.versions[1], f.versions[2], f.versions[3]};
    files.push_back({set.info.FileTag[i], set.info.FileFormatType[i] == FILE_FORMAT_SRECORD, set.data[i], v});
  }
  return files;
}

namespace {

// Reads `blocks` good blocks' data from `first` on (passing over the bad ones), returns the
// blocks used.
std::vector<uint32_t> FileBlocks(const rig::FlashImage& image, uint32_t first, size_t count,
                                 const std::vector<uint32_t>& bad) {
  // Comes back shorter than count when the image ends first; CheckFileCopy reports that.
  std::vector<uint32_t> used;
  for (uint32_t b = first; used.size() < count && b < image.Blocks(); ++b)
    if (std::find(bad.begin(), bad.end(), b) == bad.end()) used.push_back(b);
  return used;
}

// Checks one file's copy from block `first`; returns the block after its last one.
uint32_t CheckFileCopy(const rig::FlashImage& image, uint32_t first, const ExpectedFile& f, bool versions,
                       const std::vector<uint32_t>& bad) {
  const uint32_t ppb = image.PagesPerBlock();
  const size_t blockBytes = size_t{ppb} * 512;
  const size_t length = f.srecord ? SRecordImageBytes(f.file) : PackRaw(f.file).size();
  // Both divisions round up: with 32 pages per block, 20000 bytes need 40 pages and so 2 blocks.
  const size_t pages = (length + 511) / 512;
  const size_t blocks = (pages + ppb - 1) / ppb;
  const std::vector<uint32_t> used = FileBlocks(image, first, blocks, bad);
  EXPECT_EQ(used.size(), blocks);
  Bytes data;
  for (size_t i = 0; i < used.size(); ++i) {
    // The last block is checked only as far as its data reaches, 8 pages in the example above, but
    // at least 2, since pages 0 and 1 carry marks even when the data fills just one.
    const uint32_t n = i + 1 == blocks ? std::max<uint32_t>(2, uint32_t(pages - i * ppb)) : ppb;
    CheckMarks(image, used[i], n, f.tag, versions && i == 0);
    for (uint32_t p = 0; p < ppb; ++p) {
      const Bytes d = image.Data(used[i], p);
      data.insert(data.end(), d.begin(), d.end());
    }
  }
  EXPECT_GE(data.size(), blocks * blockBytes);
  // Whole blocks were gathered, so the unused tail is cut off before comparing.
  data.resize(length);
  if (f.srecord) {
    const avplayer::ImageCheckResult check = avplayer::CheckRecoveryImage(data, 1 << 24);
    EXPECT_EQ(check.state, avplayer::ImageState::Good) << check.reason;
    Bytes payload;
    // Sections are joined before the comparison, so how the records were grouped into sections
    // does not matter, only the bytes and their order.
    for (const avplayer::ImageSection& s : check.sections) payload.insert(payload.end(), s.data.begin(), s.data.end());
    EXPECT_EQ(payload, SRecordData(f.file)) << "tag " << int(f.tag);
  } else {
    EXPECT_EQ(data, PackRaw(f.file)) << "tag " << int(f.tag);
  }
  if (versions && !used.empty())
    for (uint32_t k = 0; k < 4; ++k) {
      const Bytes spare = image.Spare(used[0], 2 + k);
      // Low byte first: 0x34, 0x12 reads as 0x1234.
      EXPECT_EQ(spare[6] | spare[7] << 8, f.versions[k]) << "version word " << k << " of tag " << int(f.tag);
    }
  return used.empty() ? first : used.back() + 1;
}

}  // namespace

void CheckProgrammedFlash(const rig::FlashImage& image, uint32_t cis, uint32_t firstReserved,
                          const std::vector<ExpectedFile>& files, uint8_t fillerTag, const std::vector<uint32_t>& bad,
                          const std::vector<uint32_t>& retired) {
  for (uint32_t b = 0; b < cis; ++b) EXPECT_TRUE(IsZeroMark(image, b)) << "block " << b << " before the CIS block";
  for (uint32_t b : retired) EXPECT_TRUE(IsZeroMark(image, b)) << "retired block " << b;
  // File placement passes over both kinds, but only retired blocks must hold the zero mark; the
  // contents of bad ones are not looked at.
  std::vector<uint32_t> skip = bad;
  skip.insert(skip.end(), retired.begin(), retired.end());
  ASSERT_FALSE(files.empty());
  // The boot manager's first copy, without version pages of its own.
  CheckFileCopy(image, cis + 1, files[0], false, skip);
  // Each file starts at the block after the previous one's last. With firstReserved 1006, block
  // 1007 retired and four one-block files, they lie in 1006, 1008, 1009 and 1010, and filler
  // starts at 1011.
  uint32_t b = firstReserved;
  for (const ExpectedFile& f : files) b = CheckFileCopy(image, b, f, true, skip);
  for (; b < image.Blocks(); ++b) {
    if (std::find(skip.begin(), skip.end(), b) != skip.end()) continue;
    CheckMarks(image, b, image.PagesPerBlock(), fillerTag, false);
    for (uint32_t p = 0; p < image.PagesPerBlock(); ++p)
      if (image.Data(b, p) != Bytes(512, 0xFF)) {
        ADD_FAILURE() << "filler block " << b << " page " << p << " holds data";
        // One failure per block is enough; further pages would only repeat it.
        break;
      }
  }
}

}  // namespace progtest
