// The parts of the machine that the base library itself needs: the running machine, its
// debugger log, its folders and the drive map. Booting and shutting down (which need the
// registry) live in the machine library.
#include <cstdio>

#include "internal.h"
#include "platform/link.h"
#include "winerror.h"
#include "platform/machine.h"
#include "platform/volume.h"
#include "platform/winpath.h"

namespace avplat {

std::atomic<Machine*> Machine::current_{nullptr};

// Null while no machine is set, so callers must check.
Machine* Machine::Current() { return current_.load(std::memory_order_acquire); }

// Dereferences without a check: the registry must exist before anyone asks for it.
reg::Registry& Machine::Registry() { return *registry_; }

const char* OsName(OsIdentity os) {
  switch (os) {
    case OsIdentity::Win95:
      return "Windows 95";
    case OsIdentity::Win98:
      return "Windows 98";
    case OsIdentity::WinMe:
      return "Windows Me";
    case OsIdentity::WinNT4:
      return "Windows NT 4.0";
    case OsIdentity::Win2000:
      return "Windows 2000";
    case OsIdentity::WinXP:
      return "Windows XP";
  }
  return "?";
}

std::filesystem::path Machine::DriveCRoot() const { return settings_.stateDir / "C"; }

// An empty path is the one failure answer: for text that does not parse, a path that is not on a
// drive letter, or a drive without a volume.
std::filesystem::path Machine::MapDosPath(const std::string& winPath) const {
  fs::WinPath wp;
  if (fs::ParseWinPath(winPath, &wp) != ERROR_SUCCESS || wp.kind != fs::WinPath::Kind::Drive) return {};
  auto vol = fs::VolumeAt(wp.drive);
  return vol ? vol->HostPath(wp.parts) : std::filesystem::path();
}

// Windows XP takes the default branch: although of the NT family, it uses WINDOWS and not WINNT.
std::string Machine::WindowsDirectory() const {
  switch (settings_.os) {
    case OsIdentity::WinNT4:
    case OsIdentity::Win2000:
      return "C:\\WINNT";
    default:
      return "C:\\WINDOWS";
  }
}

// Windows 2000 gives C:\WINNT\system32, Windows 98 gives C:\WINDOWS\SYSTEM.
std::string Machine::SystemDirectory() const {
  return WindowsDirectory() + (IsNtFamily(settings_.os) ? "\\system32" : "\\SYSTEM");
}

// Ends in a backslash, unlike the two directories above, so a file name can be appended directly.
std::string Machine::TempDirectory() const {
  return IsNtFamily(settings_.os) ? "C:\\TEMP\\" : "C:\\WINDOWS\\TEMP\\";
}

// With a link the text goes to both logs, the machine's and this process's own.
void Machine::DebugPrint(const std::string& text) {
  if (MachineLink* l = Link()) {
    // The machine's log is kept by the machine, in the other process.
    Frame f;
    f.PutStr(text);
    l->Post(Op::DebugPrint, f);
  }
  {
    std::lock_guard<std::mutex> g(logMu_);
    debugLog_ += text;
  }
  // Echoed after the lock is released, so a slow stderr does not block other threads; lines from
  // two threads may therefore appear in another order than in the log.
  if (settings_.echoDebugLog) {
    fputs(text.c_str(), stderr);
    fflush(stderr);
  }
}

std::string Machine::DebugLog() const {
  std::lock_guard<std::mutex> g(logMu_);
  return debugLog_;
}

void Machine::ClearDebugLog() {
  std::lock_guard<std::mutex> g(logMu_);
  debugLog_.clear();
}

// logMu_ guards the hooks and the component list as well as the log. Hooks are just stored here.
void Machine::AddShutdownHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(logMu_);
  shutdownHooks_.push_back(std::move(hook));
}

// The name is the key: attaching it again replaces the detail and keeps its place in the list.
void Machine::AttachComponent(std::string name, std::string detail) {
  std::lock_guard<std::mutex> g(logMu_);
  for (auto& c : components_)
    if (c.name == name) {
      c.detail = std::move(detail);
      return;
    }
  components_.push_back({std::move(name), std::move(detail)});
}

// An unknown name is ignored.
void Machine::DetachComponent(const std::string& name) {
  std::lock_guard<std::mutex> g(logMu_);
  std::erase_if(components_, [&](const Component& c) { return c.name == name; });
}

// Returns a snapshot that later changes do not touch.
std::vector<Component> Machine::Components() const {
  std::lock_guard<std::mutex> g(logMu_);
  return components_;
}

}  // namespace avplat
