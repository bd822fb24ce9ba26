// A booted simulated machine for one test, on the virtual clock.
#pragma once

#include <string>
#include <vector>

#include "platform/machine_test.h"

namespace avmp3test {

class MachineFixture : public avplat::testing::MachineTest {
 protected:
  // Boots the machine again with `os`, starts its kernel and loads the test driver with
  // these devices.
  void BootWithDevices(avplat::OsIdentity os, const std::vector<std::string>& devices);
  std::string DebugLog() { return machine().DebugLog(); }
};

}  // namespace avmp3test
