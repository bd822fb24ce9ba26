// The simulated PC: booted from settings, it holds the clock, the registry, the named
// objects, the debugger log and the drive map. One machine per process. Later layers
// (the kernel stand-in, the USB bus, players) attach to the running machine and hear its
// shutdown through shutdown hooks, last registered first.
#pragma once
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/sched.h"

namespace avplat {

enum class OsIdentity { Win95, Win98, WinMe, WinNT4, Win2000, WinXP };

// The family the system branches on: Windows 95, 98 and Me are the 9x family.
inline bool IsNtFamily(OsIdentity os) {
  return os == OsIdentity::WinNT4 || os == OsIdentity::Win2000 || os == OsIdentity::WinXP;
}
const char* OsName(OsIdentity os);

struct MachineSettings {
  OsIdentity os = OsIdentity::Win2000;
  bool administrator = true;
  // Where the machine keeps its state: the registry file, drive C:'s folder, images.
  std::filesystem::path stateDir;
  ClockMode clock = ClockMode::Virtual;
  // Echo the debugger log to stderr as it is written.
  bool echoDebugLog = false;
  // Wall-clock time at boot (seconds since 1970, UTC) and the local time zone's offset.
  // On the real clock a zero bootUnixTime means the host's time.
  int64_t bootUnixTime = 1054555200;  // 2 June 2003, 12:00 UTC
  int utcOffsetMinutes = 0;
  // The running program's path, as GetModuleFileNameA(NULL) answers it.
  std::string programPath = "C:\\Program Files\\Generic\\QRV5170\\program.exe";

  // Injected faults.
  bool failVersionQuery = false;      // GetVersionExA fails, leaving the record untouched
  mem::FailurePolicy allocFaults;     // allocation failures from boot on
  struct RegistryReadFault {
    std::string key;    // "HKLM\SOFTWARE\..." (any root spelling the registry accepts)
    std::string value;  // value name; "" is the unnamed default value
    long error;         // what the read answers, e.g. ERROR_ACCESS_DENIED
  };
  std::vector<RegistryReadFault> registryReadFaults;
};

// What `avmachine` and tests see attached to the machine: the kernel, the USB bus, players.
struct Component {
  std::string name;
  std::string detail;
};

namespace reg {
class Registry;
}

class Machine {
 public:
  // Boots a machine (the process's only one); the registry is loaded from the state
  // folder when it holds one. A second Boot while one runs is an error.
  static Machine& Boot(const MachineSettings& settings);
  // A program process joins the machine that runs in its machine server (see
  // platform/machine_server.h): the same settings and drive C:, with the registry, named
  // objects, devices and the clock reached through the link. Nothing is saved at Shutdown.
  static Machine& Join(const MachineSettings& settings, Nanos startAt);
  bool Joined() const { return joined_; }
  // The running machine, or null.
  static Machine* Current();
  // Saves the registry, runs the shutdown hooks and stops the machine.
  static void Shutdown();

  const MachineSettings& Settings() const { return settings_; }
  // For tests: settings that are read at each use (faults, administrator, echo, program
  // path) may be changed on the running machine. The OS identity and folders may not.
  MachineSettings& EditSettings() { return settings_; }
  OsIdentity Os() const { return settings_.os; }
  reg::Registry& Registry();

  // Host path of a Windows path on drive C: ("C:\WINDOWS\x.sys", "c:/a/b"): case-folded
  // to the names that exist, refusing paths that escape the drive's folder. Empty path
  // when refused or not on a mapped drive.
  std::filesystem::path MapDosPath(const std::string& winPath) const;
  std::filesystem::path DriveCRoot() const;

  // The debugger log (OutputDebugStringA, DbgPrint).
  void DebugPrint(const std::string& text);
  std::string DebugLog() const;
  void ClearDebugLog();

  // `hook` runs at Shutdown, hooks registered later running first.
  void AddShutdownHook(std::function<void()> hook);

  // Later layers name themselves here when they attach (shown by avmachine).
  void AttachComponent(std::string name, std::string detail);
  void DetachComponent(const std::string& name);
  std::vector<Component> Components() const;

  // The Windows folder and the system folder of this OS identity ("C:\WINDOWS",
  // "C:\WINDOWS\SYSTEM" on the 9x family; "C:\WINNT", "C:\WINNT\system32" on NT 4.0
  // and 2000; "C:\WINDOWS", "C:\WINDOWS\system32" on XP) and the temporary folder.
  std::string WindowsDirectory() const;
  std::string SystemDirectory() const;
  std::string TempDirectory() const;  // with the trailing backslash
  // Where the registry is kept between boots.
  std::filesystem::path RegistryFile() const { return settings_.stateDir / "registry.txt"; }

  ~Machine();

 private:
  explicit Machine(const MachineSettings& s);
  static std::atomic<Machine*> current_;
  std::vector<Component> components_;
  MachineSettings settings_;
  std::unique_ptr<reg::Registry> registry_;
  mutable std::mutex logMu_;
  std::string debugLog_;
  std::vector<std::function<void()>> shutdownHooks_;
  bool joined_ = false;
};

}  // namespace avplat
