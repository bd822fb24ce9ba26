// GoogleTest fixture that boots a simulated machine for each test.
//
//   class MyTest : public avplat::testing::MachineTest {};
//   TEST_F(MyTest, Works) { ... machine().Registry() ..., CreateFileA("C:\\x", ...) ... }
//
// The machine boots in SetUp in a fresh temporary state folder, on the virtual clock,
// with `settings` (Windows 2000, administrator). To change the settings before boot,
// override ConfigureMachine() or set `settings` in the derived fixture's constructor;
// MachineTestWithOs boots the OS identity of its test parameter. Reboot() shuts the
// machine down and boots it again on the same state folder (the registry and drive C:
// survive). TearDown shuts the machine down; the state folder is removed unless the
// environment variable AV_KEEP_STATE is set.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace avplat::testing {

class MachineTest : public ::testing::Test {
 protected:
  MachineTest();
  ~MachineTest() override;
  virtual void ConfigureMachine(MachineSettings& s) {}
  void SetUp() override;
  void TearDown() override;

  Machine& machine() { return *Machine::Current(); }
  void Reboot();
  // Shuts down (if running) and boots again with `s` on the same state folder.
  void BootWith(const MachineSettings& s);

  // Host files behind Windows paths on drive C:, for arranging and checking a test.
  std::filesystem::path HostPath(const std::string& winPath) const;
  void WriteHostFile(const std::string& winPath, const std::string& content) const;
  std::string ReadHostFile(const std::string& winPath) const;

  // Values under HKEY_LOCAL_MACHINE\<path>, creating the key (failures fail the test).
  static void PutRegistryValue(const std::string& path, const char* name, unsigned long type, const void* data,
                  unsigned long size);
  static void PutRegistryString(const std::string& path, const char* name, const std::string& s);  // REG_SZ
  static void PutRegistryNumber(const std::string& path, const char* name, unsigned long v);       // REG_DWORD

  MachineSettings settings;
};

inline const std::vector<OsIdentity> kAllOs = {OsIdentity::Win95,  OsIdentity::Win98,   OsIdentity::WinMe,
                                               OsIdentity::WinNT4, OsIdentity::Win2000, OsIdentity::WinXP};
std::string OsParamName(const ::testing::TestParamInfo<OsIdentity>& info);

class MachineTestWithOs : public MachineTest, public ::testing::WithParamInterface<OsIdentity> {
 protected:
  void ConfigureMachine(MachineSettings& s) override { s.os = GetParam(); }
};

}  // namespace avplat::testing

namespace avplat {
// Test names and failure messages print the OS by name.
inline void PrintTo(OsIdentity os, std::ostream* out) { *out << OsName(os); }
}  // namespace avplat
