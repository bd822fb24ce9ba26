// The simulated PC: booted from settings, it holds the clock, the registry, the named
// objects, the debugger log and the drive map. One machine per process. Later layers
// (the kernel stand-in, the USB bus, players) attach to the running machine and hear its
// shutdown through shutdown hooks, last registered first.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
};

namespace reg {
class Registry;
}

class Machine {
 public:
  // Boots a machine (the process's only one); the registry is loaded from the state
  // folder when it holds one. A second Boot while one runs is an error.
  static Machine& Boot(const MachineSettings& settings);
  // The running machine, or null.
  static Machine* Current();
  // Saves the registry, runs the shutdown hooks and stops the machine.
  static void Shutdown();

  const MachineSettings& Settings() const { return settings_; }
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

 private:
  explicit Machine(const MachineSettings& s);
  MachineSettings settings_;
  std::unique_ptr<reg::Registry> registry_;
  mutable std::mutex logMu_;
  std::string debugLog_;
  std::vector<std::function<void()>> shutdownHooks_;
};

}  // namespace avplat
