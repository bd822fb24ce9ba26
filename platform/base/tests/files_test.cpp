// Files and folders on drive C: of a booted machine.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/handles.h"
#include "platform/machine_test.h"

using namespace avplat;

namespace {

// Runs on the machine that MachineTest provides; Open fixes the security, flag and template
// arguments so that a test states only what it varies.
class FilesTest : public avplat::testing::MachineTest {
 protected:
  HANDLE Open(const char* path, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Returns the names in the order the search delivers them. A failed search gives an empty list,
  // so a missing folder and a pattern without matches look alike here;
  // FindReportsMissingFolderAndNoMatch tells them apart by the last error.
  std::vector<std::string> Find(const char* pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) return names;
    do names.push_back(d.cFileName);
    while (FindNextFileA(h, &d));
    // Read before FindClose, which could change the last error. It proves that the loop stopped
    // because the list was exhausted and not on some other failure.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    FindClose(h);
    return names;
  }
};

TEST_F(FilesTest, WriteThenReadBackWithWindowsNameRules) {
  HANDLE h = Open("C:\\Data\\Log.TXT", GENERIC_WRITE, 0, CREATE_NEW);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);  // the folder does not exist
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(CreateDirectoryA("C:\\Data", nullptr));
  h = Open("C:\\Data\\Log.TXT", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  CloseHandle(h);
  EXPECT_EQ(ReadHostFile("C:\\Data\\Log.TXT"), "hello world");

  // Other case, forward slashes, a relative path from the current directory.
  ASSERT_TRUE(SetCurrentDirectoryA("c:/data"));
  // The trailing dot is dropped and the name is joined to the current directory, giving
  // C:\data\log.txt, which must find Data\Log.TXT whatever the case.
  h = Open("log.txt.", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);
  // Offset 6 is just past "hello ", so the 16-byte read below returns only the 5 bytes that
  // remain.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(n, 0u);  // end of file: success, nothing read
  // The position is 11 after the reads, so moving back 100 would land at -89. The call must fail
  // instead of stopping at the start.
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
  CloseHandle(h);

  EXPECT_EQ(Open("C:\\DATA\\LOG.TXT", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  // OPEN_ALWAYS succeeds on an existing file but still sets a last error, which is how a caller
  // learns that the file was not created.
  h = Open("C:\\DATA\\LOG.TXT", GENERIC_WRITE, 0, OPEN_ALWAYS);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, cwd);
  EXPECT_STREQ(cwd, "C:\\data");  // as it was set
}

// Two kinds of escape are tried. Paths with too many ".." are stopped by the parser, while the
// host links have ordinary names that parse well and must be refused when the name is mapped to
// the host.
TEST_F(FilesTest, PathsThatLeaveDriveCAreRefused) {
  WriteHostFile("C:\\inside.txt", "x");
  std::filesystem::path outside = settings.stateDir / "outside.txt";
  std::ofstream(outside) << "secret";
  // A host link inside the drive's folder that points out of it.
  std::filesystem::create_symlink(outside, machine().DriveCRoot() / "link.txt");
  std::filesystem::create_directory_symlink(settings.stateDir, machine().DriveCRoot() / "up");

  for (const char* path : {"C:\\..\\outside.txt", "C:\\WINNT\\..\\..\\outside.txt", "..\\outside.txt",
                           "C:\\link.txt", "C:\\up\\outside.txt"}) {
    SCOPED_TRACE(path);
    // Cleared so that an error left by the previous path cannot satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    DWORD e = GetLastError();
    // Either code is accepted because the paths are refused for different reasons; ParseWinPath
    // answers ERROR_ACCESS_DENIED for a ".." above the root.
    EXPECT_TRUE(e == ERROR_ACCESS_DENIED || e == ERROR_PATH_NOT_FOUND) << e;
    EXPECT_EQ(GetFileAttributesA(path), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(DeleteFileA(path));
    EXPECT_TRUE(machine().MapDosPath(path).empty());
  }
  // Shows that none of the refused deletes reached the target through a link.
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(Open("D:\\x.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);  // no drive D:
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open("C:\\a<b", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
  // Inside the drive, ".." is fine.
  EXPECT_NE(GetFileAttributesA("C:\\WINNT\\..\\inside.txt"), INVALID_FILE_ATTRIBUTES);
}

// The names are compared as a whole list, so their order counts as well as their presence.
struct FindCase {
  const char* pattern;
  std::vector<std::string> names;
};
class FindTest : public FilesTest, public ::testing::WithParamInterface<FindCase> {};

// The folder holds five files and one subfolder. Names differ in case, and README has no
// extension, so that matching and ordering can both be checked.
TEST_P(FindTest, WildcardsMatchWithoutCase) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Music", nullptr));
  for (const char* f : {"C:\\Music\\song.mp3", "C:\\Music\\Song2.MP3", "C:\\Music\\notes.txt",
                        "C:\\Music\\README", "C:\\Music\\a.b.c"})
    WriteHostFile(f, "x");
  ASSERT_TRUE(CreateDirectoryA("C:\\Music\\Album", nullptr));
  EXPECT_EQ(Find(GetParam().pattern), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FindTest,
    ::testing::Values(
        FindCase{"C:\\Music\\*", {".", "..", "a.b.c", "Album", "notes.txt", "README", "song.mp3", "Song2.MP3"}},
        FindCase{"C:\\Music\\*.*", {".", "..", "a.b.c", "Album", "notes.txt", "README", "song.mp3", "Song2.MP3"}},
        FindCase{"C:\\music\\*.MP3", {"song.mp3", "Song2.MP3"}},
        FindCase{"C:\\Music\\song?.mp3", {"Song2.MP3"}},
        FindCase{"C:\\Music\\????.txt", {}},
        FindCase{"C:\\Music\\?????.txt", {"notes.txt"}},
        FindCase{"C:\\Music\\readme.*", {"README"}},
        FindCase{"C:\\Music\\*.c", {"a.b.c"}},
        FindCase{"C:\\Music\\album", {"Album"}},
        FindCase{"C:\\Music\\nothing*", {}},
        FindCase{"C:\\*.mp3", {}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The two failures need different codes: a missing folder is ERROR_PATH_NOT_FOUND, while an
// existing folder without a match is ERROR_FILE_NOT_FOUND.
TEST_F(FilesTest, FindReportsMissingFolderAndNoMatch) {
  WIN32_FIND_DATAA d;
  EXPECT_EQ(FindFirstFileA("C:\\NoSuch\\*", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FindFirstFileA("C:\\*.nothing", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, SharingAndAttributesGuardFiles) {
  HANDLE h = Open("C:\\busy.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The first handle shares reading only, so a second opener that wants to write is refused,
  // however generous its own share mode is.
  EXPECT_EQ(Open("C:\\busy.dat", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  // Sharing is checked both ways. This reader asks only for what the first handle shares, and it
  // must itself allow writing because the first handle has write access.
  HANDLE r = Open("C:\\busy.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  // Neither open handle was opened with FILE_SHARE_DELETE, so the delete is a sharing violation;
  // the read-only case below fails with ERROR_ACCESS_DENIED instead.
  EXPECT_FALSE(DeleteFileA("C:\\busy.dat"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  CloseHandle(r);
  CloseHandle(h);

  ASSERT_TRUE(SetFileAttributesA("C:\\busy.dat", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesA("C:\\busy.dat"), (DWORD)FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteFileA("C:\\busy.dat"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetFileAttributesA("C:\\busy.dat", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("C:\\busy.dat"));
  EXPECT_FALSE(DeleteFileA("C:\\busy.dat"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Shows that the refused opens left no handle behind.
  EXPECT_EQ(OpenHandleCount(), 0u);
}

TEST_F(FilesTest, FoldersCopyAndMove) {
  EXPECT_FALSE(CreateDirectoryA("C:\\a\\b", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(CreateDirectoryA("C:\\a", nullptr));
  EXPECT_FALSE(CreateDirectoryA("C:\\A", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  WriteHostFile("C:\\a\\f.bin", "data");
  // The last argument, TRUE, means fail if the target exists, so the same call succeeds once and
  // then fails.
  EXPECT_TRUE(CopyFileA("C:\\a\\f.bin", "C:\\g.bin", TRUE));
  EXPECT_FALSE(CopyFileA("C:\\a\\f.bin", "C:\\g.bin", TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  // The target differs from f.bin only in case and so counts as existing. A move reports
  // ERROR_ALREADY_EXISTS where the copy above reported ERROR_FILE_EXISTS.
  EXPECT_FALSE(MoveFileA("C:\\g.bin", "C:\\a\\F.BIN"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileA("C:\\g.bin", "C:\\h.bin"));
  EXPECT_EQ(ReadHostFile("C:\\h.bin"), "data");
  // The folder still holds f.bin; removal works only after that file is deleted.
  EXPECT_FALSE(RemoveDirectoryA("C:\\a"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(DeleteFileA("C:\\a\\f.bin"));
  EXPECT_TRUE(RemoveDirectoryA("C:\\a"));
}

TEST_F(FilesTest, DevicePathsGoToTheDeviceHook) {
  WIN32_FIND_DATAA unused;
  (void)unused;
  // With no hook installed, a device path is answered like a missing file.
  EXPECT_EQ(Open("\\\\.\\QRV5170u0", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  std::string seen;
  // The hook receives the name without its "\\.\" prefix, along with the flags of the call. The
  // last error it sets and the handle it returns must reach the caller of CreateFileA unchanged.
  SetDeviceOpenHook([&](const char* name, DWORD, DWORD, DWORD flags) -> HANDLE {
    seen = name;
    EXPECT_EQ(flags, (DWORD)FILE_FLAG_OVERLAPPED);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  });
  EXPECT_EQ(CreateFileA("\\\\.\\QRV5170u0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(seen, "QRV5170u0");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // The hook holds a reference to the local string, so it has to be removed before this test
  // returns.
  SetDeviceOpenHook(nullptr);
}

TEST_F(FilesTest, ReadFileExCompletesInAnAlertableWait) {
  WriteHostFile("C:\\x.bin", "0123456789");
  HANDLE h = CreateFileA("C:\\x.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Static because the completion routine is a plain function pointer, and a lambda converts to
  // one only when it captures nothing.
  static DWORD s_bytes, s_error;
  // 99 is a value that neither result can have, so it shows whether the routine has run.
  s_bytes = s_error = 99;
  OVERLAPPED ov{};
  // The read position comes from the OVERLAPPED: four bytes from offset 4 of "0123456789" are
  // "4567".
  ov.Offset = 4;
  ov.hEvent = (HANDLE)(uintptr_t)7;  // callers may keep their own data here
  char buf[4];
  ASSERT_TRUE(ReadFileEx(h, buf, 4, &ov, [](DWORD e, DWORD n, LPOVERLAPPED) {
    s_error = e;
    s_bytes = n;
  }));
  EXPECT_EQ(s_bytes, 99u);  // not before an alertable wait
  EXPECT_EQ(SleepEx(100, TRUE), (DWORD)WAIT_IO_COMPLETION);
  EXPECT_EQ(s_error, 0u);
  EXPECT_EQ(s_bytes, 4u);
  EXPECT_EQ(std::string(buf, 4), "4567");
  EXPECT_EQ(ov.hEvent, (HANDLE)(uintptr_t)7);
  CloseHandle(h);
}

TEST_F(FilesTest, FoldersOfTheMachine) {
  char buf[MAX_PATH];
  // On success the result is the length without the terminating null, 8 here; when the buffer is
  // too small it includes the null, hence 9 below.
  EXPECT_EQ(GetTempPathA(MAX_PATH, buf), 8u);
  EXPECT_STREQ(buf, "C:\\TEMP\\");
  EXPECT_NE(GetFileAttributesA(buf) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(GetTempPathA(3, buf), 9u);  // too small: the size needed
  machine().EditSettings().programPath = "C:\\Program Files\\Av\\AvMp3Upgrade.exe";
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  EXPECT_STREQ(buf, "C:\\Program Files\\Av\\AvMp3Upgrade.exe");
  EXPECT_EQ(n, strlen(buf));
  // A short buffer gets a truncated name: seven characters and a null fill the 8 bytes, and the
  // return value is the buffer size, not the full length.
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, 8), 8u);
  EXPECT_STREQ(buf, "C:\\Prog");
  EXPECT_EQ(GetDriveTypeA("C:\\"), (UINT)DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("Q:\\"), (UINT)DRIVE_NO_ROOT_DIR);
  // Bit 0 stands for A:, so bit 2 alone means that C: is the only drive.
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
}

}  // namespace
