// Boot and shutdown of the simulated machine.
#include <ctime>
#include <stdexcept>

#include "platform/machine.h"
#include "platform/machine_server.h"
#include "platform/osversion.h"
#include "platform/registry.h"
#include "platform/volume.h"
#include "platform/winpath.h"
#include "winerror.h"

namespace avplat {

namespace {

// Machines that have shut down stay allocated: a thread of the old machine that still
// holds a pointer to it must not reach freed memory.
std::vector<Machine*>& Retired() {
  // The list itself is allocated and never deleted, so static destruction at process exit cannot
  // take it away while a thread still runs.
  static auto* v = new std::vector<Machine*>();
  return *v;
}

// Empty parts are dropped, so doubled and trailing backslashes do no harm: "C:\Program Files\"
// gives the single part "Program Files". The path must have at least its three drive characters,
// or substr throws.
std::vector<std::string> SplitWin(const std::string& p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p.substr(3)) {  // below "C:\"
    if (c == '\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Makes the parents first, one level at a time: for "C:\A\B" it makes A, then A\B.
void MakeFolders(fs::Volume& c, const std::string& winPath) {
  auto parts = SplitWin(winPath);
  fs::VolPath p;
  for (auto& s : parts) {
    p.push_back(s);
    c.MakeDir(p);
  }
}

// The keys every installation of this OS identity has, for a machine's first boot.
void DefaultRegistry(reg::Registry& r, const Machine& m) {
  const OsIdentity os = m.Os();
  const OsVersion v = VersionOf(os);
  const std::string cv = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  r.SetString(cv, "ProgramFilesDir", "C:\\Program Files");
  r.SetString(cv, "CommonFilesDir", "C:\\Program Files\\Common Files");
  r.Create(cv + "\\Uninstall");
  r.Create(cv + "\\Run");
  r.Create("HKLM\\SOFTWARE\\Classes");
  r.Create("HKCU\\Software\\Microsoft");
  r.Create("HKLM\\SYSTEM\\CurrentControlSet\\Services");
  // The two families keep their version and device keys in different places, so a machine gets one
  // set or the other.
  if (IsNtFamily(os)) {
    const std::string nt = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    r.SetString(nt, "CurrentVersion", std::to_string(v.major) + "." + std::to_string(v.minor));
    r.SetString(nt, "CurrentBuildNumber", std::to_string(v.build));
    r.SetString(nt, "CSDVersion", v.csd);
    r.SetString(nt, "SystemRoot", m.WindowsDirectory());
    r.Create("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class");
    r.Create("HKLM\\SYSTEM\\CurrentControlSet\\Enum");
    if (os != OsIdentity::WinNT4) r.Create("HKLM\\SYSTEM\\MountedDevices");
  } else {
    char num[32];
    // The minor number is padded to two digits: 4, 0 and 950 give "4.00.950".
    snprintf(num, sizeof(num), "%u.%02u.%u", v.major, v.minor, v.build);
    r.SetString(cv, "VersionNumber", num);
    r.SetString(cv, "Version", OsName(os));
    r.SetString(cv, "SystemRoot", m.WindowsDirectory());
    r.Create("HKLM\\System\\CurrentControlSet\\Services\\Class");
    r.Create("HKLM\\Enum");
  }
}

}  // namespace

// The registry starts empty. Boot fills it from the file or the defaults; Join leaves it empty.
Machine::Machine(const MachineSettings& s) : settings_(s), registry_(std::make_unique<reg::Registry>()) {}

Machine::~Machine() = default;

// Works on a copy of the settings, in which an empty state folder becomes "state" below the host's
// current folder. The machine is published last, so a thread that finds it through Current() finds
// its volume, registry and process hosting in place.
Machine& Machine::Boot(const MachineSettings& settings) {
  if (Current()) throw std::logic_error("a machine is already running in this process");
  MachineSettings s = settings;
  if (s.stateDir.empty()) s.stateDir = std::filesystem::current_path() / "state";
  // Only a real clock takes the host's time here; a virtual clock keeps the 0 it was given.
  if (s.clock == ClockMode::Real && s.bootUnixTime == 0) s.bootUnixTime = int64_t(time(nullptr));
  std::error_code ec;
  std::filesystem::create_directories(s.stateDir, ec);
  if (ec) throw std::runtime_error("cannot create the state folder " + s.stateDir.string() + ": " + ec.message());

  Scheduler::Get().Configure(s.clock, 0);
  auto* m = new Machine(s);

  auto c = std::make_shared<fs::HostFolderVolume>(m->DriveCRoot());
  fs::UnmountAllVolumes();
  fs::MountVolume('C', c);
  for (const std::string& dir :
       {m->WindowsDirectory(), m->SystemDirectory(), m->TempDirectory(), std::string("C:\\Program Files\\")})
    MakeFolders(*c, dir);
  MakeFolders(*c, m->WindowsDirectory() + "\\INF");
  if (IsNtFamily(s.os)) MakeFolders(*c, m->SystemDirectory() + "\\drivers");
  fs::SetCurrentDirectoryPath(fs::WinPath{fs::WinPath::Kind::Drive, 'C', {}, {}});

  reg::Registry& r = *m->registry_;
  // An existing registry file is used instead of the defaults, even when parts of it are bad: the
  // problems are logged and the boot goes on.
  if (std::filesystem::exists(m->RegistryFile())) {
    std::vector<std::string> problems;
    if (!r.Load(m->RegistryFile(), &problems)) problems.insert(problems.begin(), "the registry file is unreadable");
    for (auto& p : problems) m->DebugPrint("registry: " + p + "\n");
  } else {
    DefaultRegistry(r, *m);
  }
  r.SetBackingFile(m->RegistryFile());
  for (auto& f : s.registryReadFaults) r.SetReadFault(f.key, f.value, LONG(f.error));

  // One nonzero setting is enough to turn the failure policy on.
  if (s.allocFaults.failAtOrAbove || s.allocFaults.failCall)
    mem::SetFailurePolicy(s.allocFaults);
  else
    mem::ClearFailurePolicy();

  InstallProcessHosting(*m);
  current_.store(m, std::memory_order_release);
  return *m;
}

// Enters a machine that another process has booted, with the clock starting at startAt. It mounts
// the same drive C: from the state folder but makes no folders and loads no registry.
Machine& Machine::Join(const MachineSettings& settings, Nanos startAt) {
  if (Current()) throw std::logic_error("a machine is already running in this process");
  Scheduler::Get().Configure(settings.clock, startAt);
  auto* m = new Machine(settings);
  // Keeps Shutdown from writing this process's empty registry over the machine's file.
  m->joined_ = true;
  fs::UnmountAllVolumes();
  fs::MountVolume('C', std::make_shared<fs::HostFolderVolume>(m->DriveCRoot()));
  fs::SetCurrentDirectoryPath(fs::WinPath{fs::WinPath::Kind::Drive, 'C', {}, {}});
  current_.store(m, std::memory_order_release);
  return *m;
}

// Does nothing when no machine runs. The hooks and the registry save need the machine, so it stays
// current until the end.
void Machine::Shutdown() {
  Machine* m = Current();
  if (!m) return;
  std::vector<std::function<void()>> hooks;
  {
    // The hooks are taken out under the lock but run without it, so a hook may itself use what
    // logMu_ guards.
    std::lock_guard<std::mutex> g(m->logMu_);
    hooks.swap(m->shutdownHooks_);
  }
  // The hook added last runs first, so later parts stop before those they were built on.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  if (!m->joined_ && !m->registry_->Save(m->RegistryFile())) m->DebugPrint("registry: could not be saved\n");
  fs::UnmountAllVolumes();
  mem::ClearFailurePolicy();
  Scheduler::Get().Shutdown();
  current_.store(nullptr, std::memory_order_release);
  Retired().push_back(m);
}

}  // namespace avplat
