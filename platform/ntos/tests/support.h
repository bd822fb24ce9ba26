// Test fixture for kernel tests: boots a machine, starts the kernel, and fails the test
// for every driver-check finding it did not announce with ExpectFinding.
#pragma once
#include <windows.h>

#include <ntddk.h>

#include <string>
#include <vector>

#include "ntos/kernel.h"
#include "platform/machine_test.h"

namespace avtest {

class KernelTest : public avplat::testing::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Sets HKLM\SYSTEM\CurrentControlSet\Services\<service> and the hardware id that selects it.
  void InstallService(const std::string& service, const std::string& hardwareId, const std::string& imagePath = "");
};

class KernelTestWithOs : public KernelTest, public ::testing::WithParamInterface<avplat::OsIdentity> {
 protected:
  void ConfigureMachine(avplat::MachineSettings& s) override { s.os = GetParam(); }
};

// A counted UNICODE_STRING over a literal.
UNICODE_STRING Us(const char16_t* s);

}  // namespace avtest
