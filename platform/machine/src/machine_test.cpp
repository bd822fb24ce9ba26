#include "platform/machine_test.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace avplat::testing {

MachineTest::MachineTest() {
  const char* base = getenv("TEST_TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/avmachine-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a temporary state folder");
  settings.stateDir = buf.data();
  settings.clock = ClockMode::Virtual;
}

MachineTest::~MachineTest() {
  if (Machine::Current()) Machine::Shutdown();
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

void MachineTest::BootWith(const MachineSettings& s) {
  if (Machine::Current()) Machine::Shutdown();
  settings = s;
  Machine::Boot(settings);
}

std::filesystem::path MachineTest::HostPath(const std::string& winPath) const {
  return Machine::Current() ? Machine::Current()->MapDosPath(winPath) : std::filesystem::path();
}

void MachineTest::WriteHostFile(const std::string& winPath, const std::string& content) const {
  auto p = HostPath(winPath);
  if (p.empty()) throw std::runtime_error("no host path for " + winPath);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string MachineTest::ReadHostFile(const std::string& winPath) const {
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
