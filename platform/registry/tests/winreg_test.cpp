// The Win32 registry functions on booted machines.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "platform/handles.h"
#include "platform/machine_test.h"
#include "platform/registry.h"

using namespace avplat;

namespace {

// The path has no root, so it serves the Win32 calls beside a root handle and the store's own
// calls behind an HKLM prefix.
const char* const kParams = "SOFTWARE\\Generic\\QRV5170 Digital Audio Player\\Params";

class WinRegTest : public avplat::testing::MachineTest {
 protected:
  // The base set-up goes first because the value is written into the registry of the machine it
  // provides. The write bypasses the Win32 functions under test.
  void SetUp() override {
    MachineTest::SetUp();
    machine().Registry().SetString(std::string("HKLM\\") + kParams, "Install Folder", "C:\\Program Files\\Av");
  }
};

TEST_F(WinRegTest, QueryReportsTheSizeItNeeds) {
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  const DWORD stored = DWORD(strlen("C:\\Program Files\\Av") + 1);  // with its terminator
  DWORD type = 0, size = 0;
  // A null data pointer with a size pointer asks for the size alone, and that counts as success.
  EXPECT_EQ(RegQueryValueExA(k, "install folder", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, stored);
  EXPECT_EQ(type, (DWORD)REG_SZ);

  char buf[64];
  memset(buf, 'x', sizeof(buf));
  // The text has 19 characters, so 20 bytes are stored and 19 are offered. The call must report 20
  // and write nothing, which the x filling shows.
  size = stored - 1;  // one byte short
  EXPECT_EQ(RegQueryValueExA(k, "Install Folder", nullptr, &type, (LPBYTE)buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, stored);
  EXPECT_EQ(buf[0], 'x');  // untouched
  size = stored;
  EXPECT_EQ(RegQueryValueExA(k, "Install Folder", nullptr, &type, (LPBYTE)buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "C:\\Program Files\\Av");

  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, &type, (LPBYTE)buf, &size), ERROR_FILE_NOT_FOUND);
  HKEY none;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", 0, KEY_QUERY_VALUE, &none), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // The second close finds the handle already gone. The count of zero after it also shows that the
  // failed open above left no handle behind.
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenHandleCount(), 0u);
}

TEST_F(WinRegTest, EnumerationReportsShortBuffersAndTheEnd) {
  HKEY k;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
  HKEY sub;
  ASSERT_EQ(RegCreateKeyA(k, "Longer Name", &sub), ERROR_SUCCESS);
  RegCloseKey(sub);
  ASSERT_EQ(RegSetValueExA(k, "Value", 0, REG_BINARY, (const BYTE*)"\1\2\3", 3), ERROR_SUCCESS);

  char name[8];
  DWORD cch = sizeof(name);
  // The name has 11 characters and needs 12 bytes with its terminator, but the buffer holds 8.
  EXPECT_EQ(RegEnumKeyExA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  char longName[32];
  EXPECT_EQ(RegEnumKeyA(k, 0, longName, sizeof(longName)), ERROR_SUCCESS);
  EXPECT_STREQ(longName, "Longer Name");
  EXPECT_EQ(RegEnumKeyA(k, 1, longName, sizeof(longName)), ERROR_NO_MORE_ITEMS);

  BYTE data[2];
  DWORD cb = sizeof(data), type = 0;
  // The length is both input and output, so it is set to the buffer size again before each call
  // that reuses it.
  cch = sizeof(name);
  // The name fits in its buffer but the three data bytes do not fit in two. The call fails, yet it
  // still delivers the name and the size needed.
  EXPECT_EQ(RegEnumValueA(k, 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 3u);
  EXPECT_STREQ(name, "Value");
  cch = sizeof(name);
  EXPECT_EQ(RegEnumValueA(k, 1, name, &cch, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
}

// RegDeleteKeyA of a key that has subkeys: the 9x family deletes the tree, the NT family
// refuses.
class DeleteKeyTest : public avplat::testing::MachineTestWithOs {};

// On 9x the first delete takes Sub along, so both later deletes find nothing. On NT it is refused,
// and the tree goes leaf first: Sub, then Player.
TEST_P(DeleteKeyTest, KeyWithSubkeysFollowsTheFamily) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\Player\\Sub", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  const bool nt = IsNtFamily(GetParam());
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\Player"), nt ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
  EXPECT_EQ(machine().Registry().KeyExists("HKLM\\SOFTWARE\\Old\\Player\\Sub"), nt);
  // A leaf goes on both.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\Player\\Sub"),
            nt ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\Player"), nt ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  // A subkey path with a leading backslash: refused on NT, taken as written on 9x.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Lead", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Lead", &k), nt ? ERROR_BAD_PATHNAME : ERROR_SUCCESS);
  // On NT the open failed and gave no handle, so there is nothing to close.
  if (!nt) RegCloseKey(k);
}

// The test runs once for each system in kAllOs, and the parameter decides which family's answers
// it expects.
INSTANTIATE_TEST_SUITE_P(Os, DeleteKeyTest, ::testing::ValuesIn(avplat::testing::kAllOs), avplat::testing::OsParamName);

TEST_F(WinRegTest, SurvivesARestart) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", &k), ERROR_SUCCESS);
  DWORD v = 0x7310;
  ASSERT_EQ(RegSetValueExA(k, "Model", 0, REG_DWORD, (const BYTE*)&v, 4), ERROR_SUCCESS);
  // RegFlushKey writes the registry file at once.
  ASSERT_EQ(RegFlushKey(k), ERROR_SUCCESS);
  // The file is read while the machine still runs, so the value can only have got there through
  // the flush.
  std::ifstream is(machine().RegistryFile());
  std::stringstream ss;
  ss << is.rdbuf();
  EXPECT_NE(ss.str().find("\"Model\"=dword:00007310"), std::string::npos);
  // This value is set after the flush, so the restart itself has to keep it. The length 12 is 11
  // characters and the terminator.
  ASSERT_EQ(RegSetValueExA(k, "Later", 0, REG_SZ, (const BYTE*)"after flush", 12), ERROR_SUCCESS);
  RegCloseKey(k);

  Reboot();
  EXPECT_EQ(machine().Registry().GetDword("HKLM\\SOFTWARE\\Kept", "Model"), 0x7310u);
  EXPECT_EQ(machine().Registry().GetString("HKLM\\SOFTWARE\\Kept", "Later"), "after flush");
  EXPECT_EQ(machine().Registry().GetString(std::string("HKLM\\") + kParams, "Install Folder"),
            "C:\\Program Files\\Av");
}

class NonAdminTest : public avplat::testing::MachineTest {
 protected:
  // An NT family system is chosen together with the missing administrator right, since the test
  // expects access checks on the keys.
  void ConfigureMachine(MachineSettings& s) override {
    s.os = OsIdentity::WinXP;
    s.administrator = false;
  }
};

TEST_F(NonAdminTest, MayReadButNotChangeTheLocalMachine) {
  HKEY k;
  // Asking for more than the user may have fails as a whole; the open is not cut down to read
  // rights.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &k), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE", &k), ERROR_SUCCESS);  // read rights only
  EXPECT_EQ(RegSetValueExA(k, "x", 0, REG_SZ, (const BYTE*)"", 1), ERROR_ACCESS_DENIED);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyA(k, "New", &sub), ERROR_ACCESS_DENIED);
  RegCloseKey(k);
  // The user's own branch stays writable, so the refusals above come from the key's place and not
  // from the calls.
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Mine", &k), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, "x", 0, REG_SZ, (const BYTE*)"", 1), ERROR_SUCCESS);
  RegCloseKey(k);
}

class ReadFaultTest : public WinRegTest {
 protected:
  // The fault names one value of one key. The value itself is still written by the inherited
  // SetUp.
  void ConfigureMachine(MachineSettings& s) override {
    s.registryReadFaults.push_back({std::string("HKLM\\") + kParams, "Install Folder", ERROR_ACCESS_DENIED});
  }
};

// Opening the key must still work; the chosen error appears when the value is read.
TEST_F(ReadFaultTest, NamedValueReadFails) {
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  char buf[260];
  DWORD size = sizeof(buf);
  EXPECT_EQ(RegQueryValueExA(k, "Install Folder", nullptr, nullptr, (LPBYTE)buf, &size), ERROR_ACCESS_DENIED);
  RegCloseKey(k);
}

}  // namespace
