// Files on the player's drive letter: a mass-storage player whose disk mkfs.fat laid out,
// the Win32 file calls through the FAT file system, unplug and plug again, and the disk
// image read by fsck.fat and mtools.
#include <fatcheck/fatcheck.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include <ntdddisk.h>

#include "platform/blockvolume.h"
#include "platform/usbhost.h"
#include "player/player.h"
#include "storage_fixture.h"

using namespace avtest;
using avplat::OsIdentity;
namespace ntos = avplat::ntos;

namespace {

// Runs Win32 file calls against an emulated mass-storage player on drive D: and checks the result
// both through the drive letter and with outside tools reading the disk image. The fixture takes
// an operating system and a disk layout as parameters. Format must come before Plug, because Plug
// attaches a player to the image that Format made. Unplug flushes that image, so fsck.fat and
// mtools are run only after it. Put and Get do whole-file writes and reads and return a Win32
// error code, so tests compare one value for both success and failure.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // The i * 37 term repeats every 256 bytes, so without i >> 9 each 512-byte sector would be the
  // same and a swapped sector would go unnoticed. With seed 1, byte 0 is 11 and byte 512 is 12.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 37 + seed * 11 + (i >> 9)) & 0xFF);
  return s;
}

struct Layout {
  const char* mkfs;      // mkfs.fat options
  uint32_t sectors;      // the player's disk
  // Must equal the -s value in mkfs times 512, as -s 4 gives 2048; the first test compares it with
  // what GetDiskFreeSpaceA reports.
  uint32_t clusterBytes;
};

class PlayerFiles : public StorageTest, public ::testing::WithParamInterface<std::tuple<OsIdentity, Layout>> {
 protected:
  void ConfigureMachine(avplat::MachineSettings& s) override { s.os = std::get<0>(GetParam()); }
  void TearDown() override {
    // A nonzero port_ means the player is still plugged in, either because an ASSERT ended the
    // test early or because the test leaves the unplug to this place. It has to go before the base
    // fixture tears down the machine.
    if (port_) Unplug();
    StorageTest::TearDown();
  }
  std::string Image() { return (machine().Settings().stateDir / "player-disk.img").string(); }
  // Lays the disk out with mkfs.fat (a superfloppy: the volume is the whole disk).
  void Format() {
    const Layout& l = std::get<1>(GetParam());
    // mkfs.fat -C creates the image itself and refuses a file that already exists.
    std::remove(Image().c_str());
    // mkfs.fat counts in blocks of 1024 bytes, hence half the sector count: 4096 sectors become
    // 2048 blocks.
    auto r = fatcheck::Shell("mkfs.fat -C " + std::string(l.mkfs) + " " + fatcheck::Quote(Image()) + " " +
                             std::to_string(l.sectors / 2));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void Plug() {
    avplayer::PlayerSettings s;
    s.mode = avplayer::PlayerMode::MassStorage;
    s.diskSectors = std::get<1>(GetParam()).sectors;
    s.diskImagePath = Image();
    // The image already holds the volume from Format, or the files of an earlier plug, and its
    // contents have to survive.
    s.freshDisk = false;
    s.inquiryRevision = "1   ";
    s.inquiryVendorBytes[4] = 17;
    s.timing = false;
    // A new Player is built over the same image at each plug, so files read after a replug must
    // have come from the image and not from the former object.
    player_ = std::make_shared<avplayer::Player>(s);
    port_ = avplat::usb::UsbBus::Get().Plug(player_);
    // Tests use D: straight after this returns, so device arrival has to be finished by then.
    ntos::WaitForPnpIdle();
  }
  void Unplug() {
    avplat::usb::UsbBus::Get().Unplug(port_);
    port_ = 0;
    ntos::WaitForPnpIdle();
    // player_ outlives the unplug so that its image can be flushed here, once removal has settled;
    // the outside tools read the file, not the Player.
    player_->FlushImages();
  }
  std::shared_ptr<avplayer::Player> player_;
  uint32_t port_ = 0;
};

DWORD Put(const char* path, const std::string& bytes, DWORD disposition = CREATE_NEW) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD e = ERROR_SUCCESS, n = 0;
  // OPEN_ALWAYS serves as append mode: it creates a missing file, and for an existing one the
  // pointer must move to the end, or the write would overwrite the start.
  if (disposition == OPEN_ALWAYS && SetFilePointer(h, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER) e = GetLastError();
  if (!e && !WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr)) e = GetLastError();
  // A short write that reports success is still turned into an error. The first error is kept, and
  // the handle is closed either way.
  if (!e && n != bytes.size()) e = ERROR_WRITE_FAULT;
  CloseHandle(h);
  return e;
}

DWORD Get(const char* path, std::string* out) {
  // Sharing only reads makes this fail while another handle has the file open for writing. If the
  // open fails, *out keeps its old contents.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD size = GetFileSize(h, nullptr), n = 0, e = ERROR_SUCCESS;
  out->assign(size, '\0');
  if (!ReadFile(h, out->data(), size, &n, nullptr)) e = GetLastError();
  if (!e && n != size) e = ERROR_HANDLE_EOF;
  CloseHandle(h);
  return e;
}

// Files written through the drive letter (8.3 and long names, a subfolder, one byte, one
// cluster, several clusters, appended) read back after the player is unplugged and plugged
// again, and fsck.fat and mtools read the same names and bytes from the disk image.
TEST_P(PlayerFiles, WrittenFilesReadBackAfterReplugAndByTheOutsideTools) {
  Format();
  Plug();
  ASSERT_EQ(avplat::storage::VolumeLetters(), std::vector<char>{'D'});
  const uint32_t cluster = std::get<1>(GetParam()).clusterBytes;
  DWORD spc, bps, free0, total;
  ASSERT_TRUE(GetDiskFreeSpaceA("D:\\", &spc, &bps, &free0, &total));
  EXPECT_EQ(spc * bps, cluster);
  ASSERT_TRUE(CreateDirectoryA("D:\\Music", nullptr));
  ASSERT_TRUE(CreateDirectoryA("D:\\Music\\Albums of 2001", nullptr));
  std::map<std::string, std::string> files = {
      {"ONE.TXT", Pattern(1, 1)},
      {"Music\\Exactly one cluster.bin", Pattern(cluster, 2)},
      {"Music\\Albums of 2001\\Several clusters.mp3", Pattern(3 * cluster + 17, 3)},
      {"Music\\TRACK01.MP3", Pattern(cluster + 1, 4)},
  };
  for (auto& [p, b] : files) ASSERT_EQ(Put(("D:\\" + p).c_str(), b), DWORD(ERROR_SUCCESS)) << p;
  std::string appended;
  for (int k = 0; k < 3; ++k) {
    // The three parts add up to slightly more than a cluster: with 2048 bytes they are 682, 683
    // and 684, 2049 in all. The last append therefore starts inside the first cluster and runs
    // into a second.
    const std::string part = Pattern(cluster / 3 + k, 10 + k);
    ASSERT_EQ(Put("D:\\Music\\appended log.txt", part, OPEN_ALWAYS), DWORD(ERROR_SUCCESS));
    appended += part;
  }
  // Adding it to the map puts the appended file through the same replug and mcopy checks as the
  // others.
  files["Music\\appended log.txt"] = appended;
  DWORD free1;
  ASSERT_TRUE(GetDiskFreeSpaceA("D:\\", &spc, &bps, &free1, &total));
  // This comes to 12 clusters: one for each folder, 1 for the single byte, 1 for the exact
  // cluster, 4 for 3 * cluster + 17, and 2 each for TRACK01.MP3 and the log. The root directory of
  // FAT12 and FAT16 lies outside the clusters and costs nothing. Music needs 12 directory entries
  // with its long names, which still fit the 16 of a 512-byte cluster.
  EXPECT_EQ(free0 - free1, 2u + 1 + 1 + 4 + 2 + 2);  // folders, then the files by size

  Unplug();
  EXPECT_EQ(GetFileAttributesA("D:\\ONE.TXT"), INVALID_FILE_ATTRIBUTES);
  Plug();
  for (auto& [p, b] : files) {
    std::string got;
    ASSERT_EQ(Get(("D:\\" + p).c_str(), &got), DWORD(ERROR_SUCCESS)) << p;
    EXPECT_EQ(got, b) << p;
  }
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA("D:\\Music\\*", &fd);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::string> names{fd.cFileName};
  while (FindNextFileA(find, &fd)) names.push_back(fd.cFileName);
  // Checked before FindClose, which could change the last error.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
  FindClose(find);
  // This is also the order of creation: the folder first, then the map's files in byte order, then
  // the log.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Albums of 2001", "Exactly one cluster.bin", "TRACK01.MP3",
                                             "appended log.txt"}));
  // The label mkfs.fat wrote, then one of ours, read back as mtools reads it below.
  char label[32], fsName[16];
  DWORD serial = 0, maxName = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationA("D:\\", label, sizeof label, &serial, &maxName, &flags, fsName, sizeof fsName));
  // The layout without -n has no label, so an empty string is expected there.
  EXPECT_EQ(std::string(label), std::string(std::get<1>(GetParam()).mkfs).find("PLAYER") != std::string::npos ? "PLAYER" : "");
  EXPECT_EQ(std::string(fsName), "FAT");
  EXPECT_EQ(maxName, 255u);
  EXPECT_NE(serial, 0u);
  ASSERT_TRUE(SetVolumeLabelA("D:\\", "My Player"));
  ASSERT_TRUE(GetVolumeInformationA("D:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::string(label), "MY PLAYER");
  // "MY PLAYER" has 9 characters and needs 10 bytes with its terminator, so this buffer is one
  // byte too small.
  char tiny[9];
  EXPECT_FALSE(GetVolumeInformationA("D:\\", tiny, sizeof tiny, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_LENGTH));
  // A FAT label holds at most 11 characters; this one has 12.
  EXPECT_FALSE(SetVolumeLabelA("D:\\", "TWELVE CHARS"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_LABEL_TOO_LONG));
  EXPECT_EQ(GetFileAttributesA("D:\\Music"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("D:\\ONE.TXT"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
  Unplug();

  fatcheck::FsckSummary summary;
  ASSERT_TRUE(fatcheck::FsckAccepts(Image(), &summary));
  EXPECT_NE(fatcheck::Shell("MTOOLS_SKIP_CHECK=1 mlabel -s -i " + fatcheck::Quote(Image()) + " ::").output.find("MY PLAYER"),
            std::string::npos);
  const auto dir = machine().Settings().stateDir;
  for (auto& [p, b] : files) {
    std::string unix = p;
    for (char& c : unix)
      if (c == '\\') c = '/';
    const std::string back = (dir / "back.bin").string();
    // Removing the previous copy ensures that the comparison below can't pass on a leftover file.
    std::remove(back.c_str());
    auto r = fatcheck::Shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + fatcheck::Quote(Image()) + " " +
                             fatcheck::Quote("::/" + unix) + " " + fatcheck::Quote(back));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fatcheck::ReadAll(back), b) << p;
  }
}

// The errors of the file calls on the drive, and the volume lock against open files.
TEST_P(PlayerFiles, ErrorsAndTheVolumeLock) {
  Format();
  Plug();
  ASSERT_EQ(avplat::storage::VolumeLetters(), std::vector<char>{'D'});
  std::string s;
  EXPECT_EQ(Get("D:\\missing.txt", &s), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Get("D:\\nofolder\\x.txt", &s), DWORD(ERROR_PATH_NOT_FOUND));
  ASSERT_EQ(Put("D:\\file.txt", "abc"), DWORD(ERROR_SUCCESS));
  HANDLE h = CreateFileA("D:\\file.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The handle h shares reading but not deletion, so the delete has to fail.
  EXPECT_FALSE(DeleteFileA("D:\\file.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  // A volume lock fails while a file is open, and succeeds once it is closed (the NT
  // family's raw volume; 9x locks through vwin32).
  if (std::get<0>(GetParam()) == OsIdentity::Win98) {
    // Both branches must close h, or the DeleteFileA after them would still hit the sharing
    // violation.
    CloseHandle(h);
  } else {
    HANDLE vol = CreateFileA("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(vol, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_FALSE(DeviceIoControl(vol, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(h);
    ASSERT_TRUE(DeviceIoControl(vol, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(Get("D:\\file.txt", &s), DWORD(ERROR_ACCESS_DENIED));  // no file opens while it is held
    ASSERT_TRUE(DeviceIoControl(vol, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(vol);
  }
  ASSERT_TRUE(DeleteFileA("D:\\file.txt"));
  ASSERT_EQ(Put("D:\\ro.txt", "abc"), DWORD(ERROR_SUCCESS));
  ASSERT_TRUE(SetFileAttributesA("D:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFileA("D:\\ro.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // The read-only attribute blocks deletion and must be cleared first.
  ASSERT_TRUE(SetFileAttributesA("D:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("D:\\ro.txt"));
  ASSERT_TRUE(CreateDirectoryA("D:\\dir", nullptr));
  ASSERT_EQ(Put("D:\\dir\\in.txt", "x"), DWORD(ERROR_SUCCESS));
  EXPECT_FALSE(RemoveDirectoryA("D:\\dir"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
  // Moving the only file out empties the folder, so the removal that just failed can now succeed.
  // The move also changes a short name to a long one.
  ASSERT_TRUE(MoveFileA("D:\\dir\\in.txt", "D:\\moved name.txt"));
  EXPECT_TRUE(RemoveDirectoryA("D:\\dir"));
  ASSERT_TRUE(CopyFileA("D:\\moved name.txt", "D:\\copy.txt", TRUE));
  EXPECT_EQ(Get("D:\\copy.txt", &s), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(s, "x");
  // One character over the 255 that the volume reports as its longest name.
  EXPECT_EQ(Put(("D:\\" + std::string(256, 'n')).c_str(), "x"), DWORD(ERROR_FILENAME_EXCED_RANGE));
}

// A handle opened before an unplug fails cleanly after it, also once the player is back;
// what was closed before the unplug is all there.
TEST_P(PlayerFiles, HandlesOpenedBeforeAnUnplugFail) {
  Format();
  Plug();
  ASSERT_EQ(Put("D:\\closed.bin", Pattern(5000, 1)), DWORD(ERROR_SUCCESS));
  HANDLE h = CreateFileA("D:\\open.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n;
  // This handle isn't closed before the unplug, yet "early" is expected in the file later, so both
  // the data and the file size must reach the disk without CloseHandle.
  ASSERT_TRUE(WriteFile(h, "early", 5, &n, nullptr));
  Unplug();
  EXPECT_FALSE(WriteFile(h, "late", 4, &n, nullptr));
  Plug();
  char buf[8];
  // D: is back, but h belongs to the mount that went away and must not come alive again on the new
  // one.
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_INVALID));
  CloseHandle(h);
  std::string got;
  ASSERT_EQ(Get("D:\\closed.bin", &got), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(got, Pattern(5000, 1));
  ASSERT_EQ(Get("D:\\open.bin", &got), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(got, "early");
  Unplug();
  fatcheck::FsckSummary summary;
  EXPECT_TRUE(fatcheck::FsckAccepts(Image(), &summary));
}

// Two systems times three layouts give six runs of each test, including the TEST_P defined further
// down, since GoogleTest instantiates a suite's tests wherever they are defined. The 65536-sector
// disk is one sector beyond what the 16-bit sector count in a FAT boot sector can hold.
INSTANTIATE_TEST_SUITE_P(
    Drives, PlayerFiles,
    ::testing::Combine(::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
                       ::testing::Values(Layout{"-F 12 -s 4 -n PLAYER", 4096, 2048},
                                         Layout{"-F 16 -s 1 -n PLAYER", 16384, 512},
                                         Layout{"-F 16 -s 8", 65536, 4096})),
    [](const auto& info) {
      const Layout& l = std::get<1>(info.param);
      // GoogleTest needs unique names made of letters, digits and underscores; 16384 sectors with
      // 512-byte clusters on Windows 98 give "Win98_8MB_512".
      return std::string(std::get<0>(info.param) == OsIdentity::Win98 ? "Win98" : "Win2000") + "_" +
             std::to_string(l.sectors / 2048) + "MB_" + std::to_string(l.clusterBytes);
    });

}  // namespace

namespace {

// A format through the raw volume (lock, sectors written, dismount, unlock): a handle
// opened before the dismount fails, and the next call on the drive mounts the new volume.
TEST_P(PlayerFiles, AFormatThroughTheRawVolumeIsMountedAtTheNextCall) {
  // Skipping before Plug leaves port_ at 0, so TearDown has nothing to unplug. The largest disk is
  // left out: 65536 sectors at 8 per cluster make about 8192 clusters, more than FAT12 can
  // address, while 16384 sectors make about 2048.
  if (std::get<0>(GetParam()) == OsIdentity::Win98 || std::get<1>(GetParam()).sectors > 16384) GTEST_SKIP();
  Format();
  Plug();
  ASSERT_EQ(Put("D:\\old.txt", "old"), DWORD(ERROR_SUCCESS));
  HANDLE old = CreateFileA("D:\\old.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(old, INVALID_HANDLE_VALUE);
  // The new volume, made by the outside tools.
  const std::string fresh = (machine().Settings().stateDir / "fresh.img").string();
  const std::string host = (machine().Settings().stateDir / "new.bin").string();
  // The temporary stream is closed at the end of this statement, so the contents are on disk
  // before mcopy reads them.
  std::ofstream(host) << "new contents";
  for (const std::string& c :
       {"mkfs.fat -C -F 12 -s 8 -n NEWVOL " + fatcheck::Quote(fresh) + " " + std::to_string(std::get<1>(GetParam()).sectors / 2),
        "MTOOLS_SKIP_CHECK=1 mcopy -i " + fatcheck::Quote(fresh) + " " + fatcheck::Quote(host) + " '::/A new file.txt'"}) {
    auto r = fatcheck::Shell(c);
    ASSERT_EQ(r.status, 0) << c << r.output;
  }
  const std::string bytes = fatcheck::ReadAll(fresh);
  HANDLE vol = CreateFileA("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(vol, INVALID_HANDLE_VALUE);
  DWORD n;
  // Dismounting without a lock works even with old.txt open, and it is what invalidates the old
  // handle.
  ASSERT_TRUE(DeviceIoControl(vol, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  char buf[4];
  EXPECT_FALSE(ReadFile(old, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_INVALID));
  CloseHandle(old);
  // The lock comes after old is closed, since an open file makes it fail.
  ASSERT_TRUE(DeviceIoControl(vol, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  // The handle is new and still at offset 0, and the image was made with the disk's own size, so
  // this one write replaces the entire volume.
  ASSERT_TRUE(WriteFile(vol, bytes.data(), DWORD(bytes.size()), &n, nullptr));
  // The second dismount drops what is known of the old volume, so that the next call reads the new
  // boot sector and FAT.
  ASSERT_TRUE(DeviceIoControl(vol, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  ASSERT_TRUE(DeviceIoControl(vol, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(vol);
  EXPECT_EQ(GetFileAttributesA("D:\\old.txt"), INVALID_FILE_ATTRIBUTES);
  std::string got;
  ASSERT_EQ(Get("D:\\A new file.txt", &got), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(got, "new contents");
}

}  // namespace
