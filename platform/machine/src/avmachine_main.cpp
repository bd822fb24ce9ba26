// avmachine: boots the simulated machine with its built-in defaults, shows what it holds,
// and shuts it down.
//
//   avmachine [--state DIR] [--os 95|98|me|nt4|2000|xp] [--user] [--virtual-clock]
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/machine.h"
#include "platform/osversion.h"
#include "platform/registry.h"

using namespace avplat;

namespace {

// Matches without regard to case, so "XP" and "xp" both give WinXP. On an unknown name *os is left
// untouched.
bool ParseOs(const std::string& s, OsIdentity* os) {
  static const struct {
    const char* name;
    OsIdentity os;
  } kNames[] = {{"95", OsIdentity::Win95},   {"98", OsIdentity::Win98},     {"me", OsIdentity::WinMe},
                {"nt4", OsIdentity::WinNT4}, {"2000", OsIdentity::Win2000}, {"xp", OsIdentity::WinXP}};
  for (auto& n : kNames)
    if (lstrcmpiA(s.c_str(), n.name) == 0) {
      *os = n.os;
      return true;
    }
  return false;
}

// Returns the exit code for a bad command line, 2, which main passes on; a failed boot gives 1.
int Usage() {
  fprintf(stderr, "usage: avmachine [--state DIR] [--os 95|98|me|nt4|2000|xp] [--user] [--virtual-clock]\n");
  return 2;
}

// The later layers attach here: the kernel stand-in and its drivers, the USB bus and the
// players plugged into it. Each names itself with Machine::AttachComponent.
void AttachComponents(Machine& m) { (void)m; }

}  // namespace

int main(int argc, char** argv) {
  MachineSettings s;
  // MachineSettings defaults to the virtual clock at a fixed date. Both fields are changed
  // together, as zero stands for the host's time on the real clock.
  s.clock = ClockMode::Real;
  s.bootUnixTime = 0;
  s.stateDir = std::filesystem::current_path() / "state";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The bound on i makes a trailing "--state" with no folder fall through to Usage instead of
    // reading past the arguments.
    if (a == "--state" && i + 1 < argc) {
      s.stateDir = argv[++i];
    } else if (a == "--os" && i + 1 < argc) {
      if (!ParseOs(argv[++i], &s.os)) return Usage();
    } else if (a == "--user") {
      s.administrator = false;
    } else if (a == "--virtual-clock") {
      s.clock = ClockMode::Virtual;
      // Has to be set again because the zero stored above would otherwise become the virtual
      // clock's boot time.
      s.bootUnixTime = 1054555200;
    } else {
      return Usage();
    }
  }

  Machine* m;
  try {
    // Boot reports failure by throwing. Nothing is running then, so the handler returns without
    // calling Shutdown.
    m = &Machine::Boot(s);
  } catch (const std::exception& e) {
    fprintf(stderr, "avmachine: %s\n", e.what());
    return 1;
  }
  AttachComponents(*m);

  OSVERSIONINFOA v{};
  // GetVersionExA uses this size to tell which structure it was given and fails if it is not set
  // first.
  v.dwOSVersionInfoSize = sizeof(v);
  GetVersionExA(&v);
  SYSTEMTIME now;
  GetLocalTime(&now);
  char windir[MAX_PATH], sysdir[MAX_PATH];
  GetWindowsDirectoryA(windir, MAX_PATH);
  GetSystemDirectoryA(sysdir, MAX_PATH);

  printf("Simulated machine\n");
  // On the 9x family the high word of the build number repeats the version: 0x040A07CE & 0xFFFF is
  // 0x07CE, build 1998. A service pack text that is empty or starts with a space is left out,
  // together with its comma.
  printf("  OS:          %s (%s family, version %u.%u, build %u%s%s)\n", OsName(m->Os()),
         IsNtFamily(m->Os()) ? "NT" : "9x", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber & 0xFFFF,
         v.szCSDVersion[0] > ' ' ? ", " : "", v.szCSDVersion[0] > ' ' ? v.szCSDVersion : "");
  printf("  User:        %s\n", IsUserAnAdmin() ? "administrator" : "user without administrator rights");
  printf("  Clock:       %s, %04u-%02u-%02u %02u:%02u:%02u, tick count %u ms\n",
         m->Settings().clock == ClockMode::Real ? "real" : "virtual", now.wYear, now.wMonth, now.wDay, now.wHour,
         now.wMinute, now.wSecond, GetTickCount());
  printf("  State:       %s\n", m->Settings().stateDir.string().c_str());
  printf("  Drive C:     %s\n", m->DriveCRoot().string().c_str());
  printf("  Windows:     %s, system folder %s\n", windir, sysdir);
  printf("  Registry:    %zu keys (%s)\n", m->Registry().KeyCount(), m->RegistryFile().string().c_str());
  printf("  Components:\n");
  auto components = m->Components();
  if (components.empty()) printf("    (none attached)\n");
  for (auto& c : components) printf("    %-14s %s\n", c.name.c_str(), c.detail.c_str());

  // Everything that asks the machine, through m or the Windows calls, has to come before this.
  Machine::Shutdown();
  return 0;
}
