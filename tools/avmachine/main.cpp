// avmachine: boots the simulated machine with its built-in defaults, starts the kernel with
// the player's USB drivers, plugs a simulated player, reaches it through the device library
// as the programs do, shows what it all holds, and shuts down. The player's flash stays in
// the state folder, so a second run finds what the first one wrote.
//
//   avmachine [--state DIR] [--os 95|98|me|nt4|2000|xp] [--user] [--virtual-clock] [--no-player]
//   avmachine COMMAND ...    a machine that stays up, driven from outside (avmachine help)
#include <windows.h>

#include "AvMp3.h"
#include "commands.h"
#include "ntos/kernel.h"
#include "player/player.h"
#include "usbfn_install.h"
#include "platform/usbhost.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/machine.h"
#include "platform/osversion.h"
#include "platform/registry.h"

using namespace avplat;

namespace {

// Matching ignores case, so "XP" and "xp" both give WinXP. *os is written only on a match, so a
// failed parse leaves the caller's setting as it was. main uses this for --os and also hands it to
// RunCommand.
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

// For a bad command line: the text goes to stderr and main returns the result as its exit status.
int Usage() { return avmachine::Usage(stderr, 2); }

// The kernel with the player's USB function drivers installed, and one player on the bus.
std::shared_ptr<avplayer::Player> AttachComponents(Machine& m, bool withPlayer) {
  // The kernel and the function drivers come before the Plug below, so that a driver is already
  // installed when the player appears on the bus.
  ntos::Start();
  avusb::InstallDrivers(m);
  m.AttachComponent("kernel", std::string("drivers ") + avusb::FunctionServiceFor(m.Os()));
  // The null pointer is what later tells main to skip both the player's report and the unplugging.
  if (!withPlayer) return nullptr;
  avplayer::PlayerSettings ps;
  ps.flashImagePath = (m.Settings().stateDir / "player0-flash.img").string();
  ps.card.imagePath = (m.Settings().stateDir / "player0-card.img").string();
  ps.diskImagePath = (m.Settings().stateDir / "player0-disk.img").string();
  auto player = std::make_shared<avplayer::Player>(ps);
  uint32_t port = usb::UsbBus::Get().Plug(player);
  // Plugging sets off device work in the kernel; waiting here lets it settle before ShowPlayer
  // tries to open the device.
  ntos::WaitForPnpIdle();
  // snprintf cuts the text at 159 characters, so a long flash path is shortened in the component
  // list only; ps keeps the full path.
  char detail[160];
  snprintf(detail, sizeof detail, "player %04X:%04X on port %u, flash image %s", ps.vendorId, ps.productId, port,
           ps.flashImagePath.c_str());
  m.AttachComponent("usb", detail);
  return player;
}

// What the device library sees of the player, as a program would ask it.
void ShowPlayer() {
  printf("Player, through the device library\n");
  // A device that does not open is reported but is no error for the run: main still unplugs,
  // flushes and shuts down. AvMp3CloseDriver pairs with a successful open, so this early return
  // skips it.
  if (!AvMp3OpenDriver(DEVICE_STATUS_NORMAL)) {
    printf("  (the player's device does not open)\n");
    return;
  }
  ULONG version = 0, power = 0;
  AvMp3GetDeviceVersion(&version);
  printf("  Device:      status %d, USB release %04X, chip id %06X (model %u)\n", int(AvMp3GetDeviceStatus()),
         unsigned(version), unsigned(AvMp3GetChipId(0)), unsigned(AvMp3GetChipId(1)));
  // From here a line is printed only if its query succeeds, so a missing line means a failed
  // query. AvMp3GetStatus is tested as true or false, the two before it against
  // ACCESS_DEVICE_SUCCESS.
  if (AvMp3GetPowerStatus(&power) == ACCESS_DEVICE_SUCCESS) printf("  Battery:     word %u\n", unsigned(power));
  ULONG sizes[2] = {0, 0}, failed = 0;
  if (AvMp3GetFlashSizes(sizes, &failed) == ACCESS_DEVICE_SUCCESS)
    printf("  Flash:       geometry row %u\n", unsigned(sizes[0]));
  _USER_DATA u{};
  if (AvMp3GetStatus(&u))
    printf("  Driver data: HostLock %u, FormatStatus %u, RemovalAllowed %u\n", unsigned(u.HostLock),
           unsigned(u.FormatStatus), unsigned(u.RemovalAllowed));
  AvMp3CloseDriver();
}

}  // namespace

// Exit status is 0 after a full run and 1 when booting or attaching throws; bad arguments return
// through Usage.
int main(int argc, char** argv) {
  MachineSettings s;
  s.clock = ClockMode::Real;
  s.bootUnixTime = 0;
  s.stateDir = std::filesystem::current_path() / "state";
  bool withPlayer = true;
  // Tested before the options are read, so a command must be the first word and gets the defaults
  // set above, untouched by any option.
  if (argc > 1 && avmachine::IsCommand(argv[1])) return avmachine::RunCommand(argc, argv, s, ParseOs);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but stands last fails the i + 1 < argc test and falls through
    // to Usage: with "avmachine --state", i is 1 and argc is 2.
    if (a == "--state" && i + 1 < argc) {
      s.stateDir = argv[++i];
    } else if (a == "--os" && i + 1 < argc) {
      if (!ParseOs(argv[++i], &s.os)) return Usage();
    } else if (a == "--user") {
      s.administrator = false;
    } else if (a == "--no-player") {
      withPlayer = false;
    } else if (a == "--virtual-clock") {
      s.clock = ClockMode::Virtual;
      // A fixed boot time makes virtual-clock runs start from the same moment.
      s.bootUnixTime = 1054555200;
    } else {
      return Usage();
    }
  }

  Machine* m;
  try {
    m = &Machine::Boot(s);
  } catch (const std::exception& e) {
    fprintf(stderr, "avmachine: %s\n", e.what());
    return 1;
  }
  std::shared_ptr<avplayer::Player> player;
  try {
    player = AttachComponents(*m, withPlayer);
  } catch (const std::exception& e) {
    fprintf(stderr, "avmachine: %s\n", e.what());
    // The machine is already up at this point, unlike in the handler above, so it has to be shut
    // down before leaving.
    Machine::Shutdown();
    return 1;
  }

  OSVERSIONINFOA v{};
  // GetVersionExA requires the caller to fill in the structure's size first and fails without it.
  v.dwOSVersionInfoSize = sizeof(v);
  GetVersionExA(&v);
  SYSTEMTIME now;
  GetLocalTime(&now);
  char windir[MAX_PATH], sysdir[MAX_PATH];
  GetWindowsDirectoryA(windir, MAX_PATH);
  GetSystemDirectoryA(sysdir, MAX_PATH);

  printf("Simulated machine\n");
  // On the 9x family the high word of dwBuildNumber repeats the version, so only the low word is
  // printed: 0x040A08AE gives 2222. The service pack text is left out when it is empty or starts
  // with a blank, as the " A" of a 9x release does.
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

  if (player) {
    ShowPlayer();
    // The port number stayed behind in AttachComponents, so it is read back from the bus, where
    // this program plugged one player. Unplugging comes before the flush so that the images are
    // written once the host has let go of the device; the shared pointer keeps the player alive
    // until then.
    usb::UsbBus::Get().Unplug(usb::UsbBus::Get().Attached().front().port);
    player->FlushImages();
  }
  Machine::Shutdown();
  return 0;
}
