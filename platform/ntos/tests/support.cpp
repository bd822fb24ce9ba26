/*
 * Prepares a running kernel for each test and, after the machine has shut down, turns every
 * unexpected driver-check finding into a failure. Services are written straight to the registry,
 * where drivers and hardware IDs are looked up later, so a test installs them before it loads a
 * driver or adds a device.
 */
#include "support.h"

#include "platform/registry.h"

namespace avtest {

void KernelTest::SetUp() {
  MachineTest::SetUp();
  avplat::ntos::SetFindingSink([](const avplat::ntos::Finding&) {});
  avplat::ntos::Start();
}

void KernelTest::TearDown() {
  MachineTest::TearDown();  // the machine's shutdown stops the kernel and runs its checks
  for (auto& f : avplat::ntos::UnexpectedFindings()) ADD_FAILURE() << "driver check: " << f.kind << ": " << f.text;
}

void KernelTest::InstallService(const std::string& service, const std::string& hardwareId,
                                const std::string& imagePath) {
  auto& r = machine().Registry();
  std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + service;
  r.Create(key);
  r.SetDword(key, "Type", 1);
  r.SetDword(key, "Start", 3);
  r.SetString(key, "ImagePath", imagePath.empty() ? "System32\\DRIVERS\\" + service + ".sys" : imagePath, REG_EXPAND_SZ);
  if (!hardwareId.empty()) {
    std::string map = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\HardwareIdServices";
    r.Create(map);
    r.SetString(map, hardwareId, service);
  }
}

// Only points at the characters, so they must outlive the result.
UNICODE_STRING Us(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, (PCWSTR)s);
  return u;
}

}  // namespace avtest
