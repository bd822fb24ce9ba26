// Damaged volumes: a boot sector that does not describe a volume inside the device is
// refused; a FAT chain that loops or leaves the volume, an entry that points past it, a
// folder that loops, all answer an error, and nothing reads outside the device.
#include <fatcheck/fatcheck.h>
#include <fatfs/fatfs.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>

namespace avplat::fat {
namespace {

namespace stdfs = std::filesystem;
using fatcheck::Quote;
using fatcheck::Shell;

// A small volume made by mkfs.fat with a folder and files written by mtools.
std::vector<uint8_t> MakeVolume(const std::string& args, unsigned kb) {
  const stdfs::path dir = stdfs::path(::testing::TempDir()) / ("fatfs_corrupt_" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  const std::string img = (dir / "v.img").string(), host = (dir / "f.bin").string();
  stdfs::remove(img);
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  std::string data(5000, 'd');
  std::ofstream(host, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  const std::string drive = " -i " + Quote(img) + " ";
  for (const std::string& c : {"mkfs.fat -C " + args + " " + Quote(img) + " " + std::to_string(kb),
                               "mmd" + drive + "::/SUB", "mcopy" + drive + Quote(host) + " ::/FILE.BIN",
                               "mcopy" + drive + Quote(host) + " '::/SUB/A long name.bin'"}) {
    auto r = Shell(c);
    EXPECT_EQ(r.status, 0) << c << r.output;
  }
  std::string s = fatcheck::ReadAll(img);
  stdfs::remove_all(dir);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

Layout LayoutOf(const std::vector<uint8_t>& bytes) {
  Layout l;
  EXPECT_EQ(ReadLayout(bytes.data(), 512, bytes.size() / 512, &l), DWORD(ERROR_SUCCESS));
  return l;
}

// The byte offset of the short entry named `name11` in the root folder.
size_t RootEntry(const std::vector<uint8_t>& b, const char* name11) {
  const Layout l = LayoutOf(b);
  for (uint32_t i = 0; i < l.rootEntries; ++i) {
    const size_t at = l.rootStart * 512 + i * 32;
    if (std::memcmp(&b[at], name11, 11) == 0) return at;
  }
  ADD_FAILURE() << "no entry " << name11;
  return 0;
}

// FAT16 entries in every copy.
void SetFat16(std::vector<uint8_t>& b, uint32_t cluster, uint32_t value) {
  const Layout l = LayoutOf(b);
  for (uint32_t k = 0; k < l.fatCount; ++k) Put16(b, (l.reservedSectors + k * l.fatSectors) * 512 + cluster * 2, value);
}

struct BootCase {
  const char* what;
  size_t offset;
  int size;  // 1, 2 or 4 bytes; 0: cut the device to `value` sectors
  uint32_t value;
};

TEST(FatCorrupt, BootSectorsThatDoNotDescribeAVolumeInsideTheDeviceAreRefused) {
  const auto good = MakeVolume("-F 16 -s 1", 4096);
  const Layout l = LayoutOf(good);
  const BootCase cases[] = {
      {"no jump", 0, 1, 0x00},
      {"bytes per sector 0", 11, 2, 0},
      {"bytes per sector 333", 11, 2, 333},
      {"bytes per sector unlike the device's", 11, 2, 1024},
      {"sectors per cluster 0", 13, 1, 0},
      {"sectors per cluster 3", 13, 1, 3},
      {"reserved sectors 0", 14, 2, 0},
      {"no FAT", 16, 1, 0},
      {"root entries 0 on FAT16", 17, 2, 0},
      {"media byte 0x12", 21, 1, 0x12},
      {"no sectors", 19, 2, 0},
      {"total past the device", 32, 4, uint32_t(good.size() / 512 + 1)},
      {"FAT larger than the volume", 22, 2, 0xFFFF},
      {"device cut short", 0, 0, uint32_t(l.totalSectors - 1)},
      {"device of one sector", 0, 0, 1},
  };
  for (const auto& c : cases) {
    auto b = good;
    if (c.size == 1) b[c.offset] = uint8_t(c.value);
    if (c.size == 2) Put16(b, c.offset, c.value);
    if (c.size == 4) {
      Put16(b, 19, 0);  // the 32-bit count is the one that holds
      Put32(b, c.offset, c.value);
    }
    if (c.size == 0) b.resize(size_t(c.value) * 512);
    MemoryDevice dev(b);
    FileSystem fs(dev);
    EXPECT_EQ(fs.Mount(), DWORD(ERROR_UNRECOGNIZED_VOLUME)) << c.what;
    EXPECT_FALSE(fs.Mounted()) << c.what;
    std::vector<Entry> list;
    EXPECT_EQ(fs.List({}, &list), DWORD(ERROR_NOT_READY)) << c.what;
    EXPECT_EQ(dev.outOfRange, 0u) << c.what;
  }
  // A FAT16 boot sector over a data area of more clusters than FAT16 counts is refused; a
  // FAT one entry short of the data area serves only the clusters it can address.
  auto b = good;
  b[13] = 1;
  Put16(b, 19, 0);
  Put32(b, 32, 70000);
  b.resize(70000 * 512);
  MemoryDevice big(b);
  FileSystem fsBig(big);
  EXPECT_EQ(fsBig.Mount(), DWORD(ERROR_UNRECOGNIZED_VOLUME));
  b = good;
  Put16(b, 19, uint32_t(l.totalSectors + 64 * 2));
  b.resize(size_t(l.totalSectors + 64 * 2) * 512);
  Layout wide;
  ASSERT_EQ(ReadLayout(b.data(), 512, b.size() / 512, &wide), DWORD(ERROR_SUCCESS));
  EXPECT_LE(uint64_t(wide.clusters + 2) * 2, uint64_t(wide.fatSectors) * 512);
}

TEST(FatCorrupt, ChainsThatLoopOrLeaveTheVolumeAnswerAnError) {
  const auto good = MakeVolume("-F 16 -s 1", 4096);
  const size_t file = RootEntry(good, "FILE    BIN");
  const uint32_t first = uint32_t(good[file + 26] | (good[file + 27] << 8));
  const Layout l = LayoutOf(good);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool soundChain = false;  // a chain that holds together is freed when the file is deleted
  } cases[] = {
      {"a chain that loops", [&](auto& b) { SetFat16(b, first + 3, first); }},
      {"a chain onto itself", [&](auto& b) { SetFat16(b, first, first); }},
      {"a chain into a free cluster", [&](auto& b) { SetFat16(b, first + 1, 0); }},
      {"a chain past the volume", [&](auto& b) { SetFat16(b, first + 1, l.clusters + 10); }},
      {"a chain into a bad cluster", [&](auto& b) { SetFat16(b, first + 1, 0xFFF7); }},
      {"a chain into cluster 1", [&](auto& b) { SetFat16(b, first + 1, 1); }},
      {"an entry past the volume", [&](auto& b) { Put16(b, file + 26, l.clusters + 2); }},
      {"an entry at cluster 1", [&](auto& b) { Put16(b, file + 26, 1); }},
      {"a size past the chain", [&](auto& b) { Put32(b, file + 28, 50000); }, true},
  };
  for (auto& c : cases) {
    auto b = good;
    c.damage(b);
    MemoryDevice dev(b);
    FileSystem fs(dev);
    ASSERT_EQ(fs.Mount(), DWORD(ERROR_SUCCESS)) << c.what;
    std::shared_ptr<File> f;
    bool existed;
    ASSERT_EQ(fs.Open({"FILE.BIN"}, {.read = true, .write = true}, &f, &existed), DWORD(ERROR_SUCCESS)) << c.what;
    std::vector<char> buf(60000);
    uint32_t done;
    EXPECT_EQ(fs.Read(*f, 0, buf.data(), uint32_t(buf.size()), &done), DWORD(ERROR_FILE_CORRUPT)) << c.what;
    EXPECT_EQ(fs.Write(*f, 0, "x", 1, &done), DWORD(ERROR_FILE_CORRUPT)) << c.what;
    uint32_t free0, free1, total;
    ASSERT_EQ(fs.FreeSpace(&free0, &total), DWORD(ERROR_SUCCESS));
    f.reset();
    // Deleting it frees nothing of a chain that does not hold together.
    EXPECT_EQ(fs.Delete({"FILE.BIN"}), DWORD(ERROR_SUCCESS)) << c.what;
    ASSERT_EQ(fs.FreeSpace(&free1, &total), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(free1, c.soundChain ? free0 + 10 : free0) << c.what;
    // The rest of the volume still reads.
    std::vector<Entry> list;
    EXPECT_EQ(fs.List({"SUB"}, &list), DWORD(ERROR_SUCCESS)) << c.what;
    EXPECT_EQ(dev.outOfRange, 0u) << c.what;
  }
}

TEST(FatCorrupt, FoldersThatLoopOrPointPastTheVolume) {
  const auto good = MakeVolume("-F 16 -s 1", 4096);
  const size_t sub = RootEntry(good, "SUB        ");
  const uint32_t first = uint32_t(good[sub + 26] | (good[sub + 27] << 8));
  const Layout l = LayoutOf(good);
  for (int k = 0; k < 3; ++k) {
    auto b = good;
    if (k == 0) SetFat16(b, first, first);         // the folder's chain loops
    if (k == 1) Put16(b, sub + 26, l.clusters + 5);  // past the volume
    if (k == 2) Put16(b, sub + 26, 0);               // a folder with no cluster
    MemoryDevice dev(b);
    FileSystem fs(dev);
    ASSERT_EQ(fs.Mount(), DWORD(ERROR_SUCCESS));
    std::vector<Entry> list;
    EXPECT_EQ(fs.List({"SUB"}, &list), DWORD(ERROR_FILE_CORRUPT)) << k;
    std::shared_ptr<File> f;
    bool existed;
    EXPECT_EQ(fs.Open({"SUB", "new.txt"}, {.write = true, .disposition = CREATE_NEW}, &f, &existed),
              DWORD(ERROR_FILE_CORRUPT))
        << k;
    EXPECT_EQ(fs.RemoveDir({"SUB"}), DWORD(ERROR_FILE_CORRUPT)) << k;
    EXPECT_EQ(fs.List({}, &list), DWORD(ERROR_SUCCESS)) << k;
    EXPECT_EQ(dev.outOfRange, 0u) << k;
  }
}

// Long-name entries whose checksum or sequence does not match are ignored: the short name
// shows instead.
TEST(FatCorrupt, BrokenLongNamesFallBackToTheShortName) {
  const auto good = MakeVolume("-F 12 -s 1", 1024);
  const Layout l = LayoutOf(good);
  MemoryDevice probe(good);
  FileSystem fs0(probe);
  ASSERT_EQ(fs0.Mount(), DWORD(ERROR_SUCCESS));
  Entry sub;
  ASSERT_EQ(fs0.Stat({"SUB"}, &sub), DWORD(ERROR_SUCCESS));
  const size_t dir = (l.dataStart + (sub.firstCluster - 2) * l.sectorsPerCluster) * 512;
  // Slots: ".", "..", then the two long-name entries (the name has 15 characters), then the short one.
  for (int k = 0; k < 3; ++k) {
    auto b = good;
    ASSERT_EQ(b[dir + 64 + 11], 0x0F);
    ASSERT_EQ(b[dir + 64], 0x42);
    if (k == 0) b[dir + 64 + 13] ^= 1;  // checksum
    if (k == 1) b[dir + 64] = 0x43;     // sequence: three parts said, two there
    if (k == 2) b[dir + 64] = 0x02;     // the last part's flag missing
    MemoryDevice dev(b);
    FileSystem fs(dev);
    ASSERT_EQ(fs.Mount(), DWORD(ERROR_SUCCESS));
    std::vector<Entry> list;
    ASSERT_EQ(fs.List({"SUB"}, &list), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, list[0].shortName) << k;
    EXPECT_EQ(list[0].shortName, "ALONGN~1.BIN");
  }
}

}  // namespace
}  // namespace avplat::fat
