// The machine's identity, folders, debugger log, faults and life cycle.
#include "platform/machine_test.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/memory.h"
#include "platform/registry.h"

using namespace avplat;

namespace {

using MachineTest = avplat::testing::MachineTest;

// What one system must answer. platform is the dwPlatformId value: 1 for the Windows 9x family, 2
// for the NT family.
struct VersionRow {
  OsIdentity os;
  DWORD platform, major, minor, build;
  const char* windows;
  const char* system;
};

const VersionRow kRows[] = {
    {OsIdentity::Win95, 1, 4, 0, 950, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM"},
    {OsIdentity::Win98, 1, 4, 10, 2222, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM"},
    {OsIdentity::WinMe, 1, 4, 90, 3000, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM"},
    {OsIdentity::WinNT4, 2, 4, 0, 1381, "C:\\WINNT", "C:\\WINNT\\system32"},
    {OsIdentity::Win2000, 2, 5, 0, 2195, "C:\\WINNT", "C:\\WINNT\\system32"},
    {OsIdentity::WinXP, 2, 5, 1, 2600, "C:\\WINDOWS", "C:\\WINDOWS\\system32"},
};

class VersionTest : public avplat::testing::MachineTestWithOs {
 protected:
  const VersionRow& Row() {
    for (auto& r : kRows)
      if (r.os == GetParam()) return r;
    // A system without a row fails its test instead of being compared with another system's
    // values.
    throw std::logic_error("no row");
  }
};

TEST_P(VersionTest, AnswersTheMachinesIdentity) {
  const VersionRow& r = Row();
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof(v);
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, r.platform);
  EXPECT_EQ(v.dwMajorVersion, r.major);
  EXPECT_EQ(v.dwMinorVersion, r.minor);
  // Windows 9x keeps the major and minor version in the high word of the build number, so only the
  // low word is compared.
  EXPECT_EQ(v.dwBuildNumber & 0xFFFF, r.build);
  char buf[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryA(buf, MAX_PATH), strlen(r.windows));
  EXPECT_STREQ(buf, r.windows);
  GetSystemDirectoryA(buf, MAX_PATH);
  EXPECT_STREQ(buf, r.system);
  EXPECT_NE(GetFileAttributesA(buf), INVALID_FILE_ATTRIBUTES);  // the folder exists
  // With too small a buffer the call returns the size it needs, NUL included: "C:\WINNT" has 8
  // characters, so the answer is 9. The successful call above returned 8, without the NUL.
  EXPECT_EQ(GetWindowsDirectoryA(buf, 4), strlen(r.windows) + 1);
  // Rights matter only on the NT family.
  machine().EditSettings().administrator = false;
  // With administrator off, the 9x rows still expect TRUE and the NT rows FALSE.
  EXPECT_EQ(IsUserAnAdmin(), r.platform == 1 ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(Os, VersionTest, ::testing::ValuesIn(avplat::testing::kAllOs), avplat::testing::OsParamName);

TEST_F(MachineTest, FailingVersionQueryLeavesTheRecordAlone) {
  machine().EditSettings().failVersionQuery = true;
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof(v);
  EXPECT_FALSE(GetVersionExA(&v));
  // The record was zeroed above, so zeros here show that the failed call wrote neither field.
  EXPECT_EQ(v.dwPlatformId, 0u);
  EXPECT_EQ(v.dwMajorVersion, 0u);
  machine().EditSettings().failVersionQuery = false;
  v.dwOSVersionInfoSize = 12;  // no such record
  EXPECT_FALSE(GetVersionExA(&v));
}

TEST_F(MachineTest, DebugOutputIsCaptured) {
  OutputDebugStringA("Drives Found\n");
  OutputDebugStringA("E\n");
  EXPECT_EQ(machine().DebugLog(), "Drives Found\nE\n");
  machine().ClearDebugLog();
  EXPECT_EQ(machine().DebugLog(), "");
}

class AllocFaultTest : public avplat::testing::MachineTest {
 protected:
  // The limit is inclusive: the test's request for exactly 4096 bytes must fail.
  void ConfigureMachine(MachineSettings& s) override { s.allocFaults.failAtOrAbove = 4096; }
};

TEST_F(AllocFaultTest, AllocationFaultsAreMachineSettings) {
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
  // The same request is repeated after a boot with default fault settings, which shows that the
  // setting caused the failure.
  Machine::Shutdown();
  settings.allocFaults = {};
  Machine::Boot(settings);
  void* p = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
  EXPECT_NE(p, nullptr);
  VirtualFree(p, 0, MEM_RELEASE);
}

TEST_F(MachineTest, ShutdownHooksRunLastFirstAndTheMachineRestarts) {
  std::vector<int> order;
  machine().AddShutdownHook([&] { order.push_back(1); });
  machine().AddShutdownHook([&] { order.push_back(2); });
  // A machine is already running, so a second Boot must throw.
  EXPECT_THROW(Machine::Boot(settings), std::logic_error);
  // Moves the clock away from zero, so that the zero tick count after Reboot proves a restart.
  Sleep(5000);
  Reboot();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(GetTickCount(), 0u);  // a new boot, a new clock
  EXPECT_GT(machine().Registry().KeyCount(), 5u);
}

}  // namespace
