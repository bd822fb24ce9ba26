#include "machine_fixture.h"
#include "platform/sched.h"
#include "test_player_driver.h"

namespace avmp3test {

void MachineFixture::BootWithDevices(avplat::OsIdentity os, const std::vector<std::string>& devices) {
  if (machine().Os() != os) {
    avplat::MachineSettings s = settings;
    s.os = os;
    BootWith(s);
  }
  // The test's thread belongs to the machine before the kernel's threads start, so the
  // watchdog never sees only the kernel's idle threads.
  avplat::Scheduler::Get().Current();
  SetTestDevices(devices);
  LoadTestPlayerDriver();
}

}  // namespace avmp3test
