/*
 * Gives each test its own simulated machine in a temporary state folder, with helpers that put
 * files and registry values into it and read files back. The constructor makes the folder and
 * chooses the virtual clock, SetUp passes the settings through ConfigureMachine and boots,
 * TearDown shuts down, and the destructor removes the folder. A reboot uses the same settings, so
 * the next machine finds the files and the registry its predecessor saved.
 */
#include "platform/machine_test.h"

#include <stdlib.h>
#include <windows.h>

#include <fstream>
#include <sstream>

namespace avplat::testing {

MachineTest::MachineTest() {
  const char* base = getenv("TEST_TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/avmachine-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
  // terminating null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a temporary state folder");
  settings.stateDir = buf.data();
  settings.clock = ClockMode::Virtual;
}

MachineTest::~MachineTest() {
  if (Machine::Current()) Machine::Shutdown();
  // Setting AV_KEEP_STATE to any value, even an empty one, leaves the folder for a look after the
  // test.
  if (!getenv("AV_KEEP_STATE")) {
    std::error_code ec;
    std::filesystem::remove_all(settings.stateDir, ec);
  }
}

void MachineTest::SetUp() {
  ConfigureMachine(settings);
  Machine::Boot(settings);
}

void MachineTest::TearDown() {
  if (Machine::Current()) Machine::Shutdown();
}

void MachineTest::Reboot() { BootWith(settings); }

// Reboot passes the settings member itself, so the assignment may be to itself.
void MachineTest::BootWith(const MachineSettings& s) {
  if (Machine::Current()) Machine::Shutdown();
  settings = s;
  Machine::Boot(settings);
}

// The path is empty when no machine runs; WriteHostFile turns that into an exception.
std::filesystem::path MachineTest::HostPath(const std::string& winPath) const {
  return Machine::Current() ? Machine::Current()->MapDosPath(winPath) : std::filesystem::path();
}

void MachineTest::WriteHostFile(const std::string& winPath, const std::string& content) const {
  auto p = HostPath(winPath);
  if (p.empty()) throw std::runtime_error("no host path for " + winPath);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The path is below HKEY_LOCAL_MACHINE, and a missing key is created. A failed ASSERT_EQ returns
// at once, so no value is written through a null key.
void MachineTest::PutRegistryValue(const std::string& path, const char* name, unsigned long type, const void* data,
                      unsigned long size) {
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size));
  RegCloseKey(key);
}

void MachineTest::PutRegistryString(const std::string& path, const char* name, const std::string& s) {
  // The size of a REG_SZ value counts its terminating null, hence the added 1.
  PutRegistryValue(path, name, REG_SZ, s.c_str(), static_cast<DWORD>(s.size() + 1));
}

void MachineTest::PutRegistryNumber(const std::string& path, const char* name, unsigned long v) {
  const DWORD d = static_cast<DWORD>(v);
  PutRegistryValue(path, name, REG_DWORD, &d, sizeof d);
}

std::string MachineTest::ReadHostFile(const std::string& winPath) const {
  // A file that cannot be opened reads as an empty string.
  std::ifstream is(HostPath(winPath), std::ios::binary);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

std::string OsParamName(const ::testing::TestParamInfo<OsIdentity>& info) {
  switch (info.param) {
    case OsIdentity::Win95:
      return "Win95";
    case OsIdentity::Win98:
      return "Win98";
    case OsIdentity::WinMe:
      return "WinMe";
    case OsIdentity::WinNT4:
      return "WinNT4";
    case OsIdentity::Win2000:
      return "Win2000";
    case OsIdentity::WinXP:
      return "WinXP";
  }
  return "Unknown";
}

}  // namespace avplat::testing
