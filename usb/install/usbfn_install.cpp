/*
 * Writes the registry state from which Plug and Play loads the USB function drivers, and spells
 * the device names they create. InstallDrivers sets up both services on every system; the hardware
 * id map alone decides which one runs, through FunctionServiceFor. The name prefixes repeat those
 * in variant.h and must change with them.
 */
#include "usbfn_install.h"

#include "platform/registry.h"

namespace avusb {

const char* FunctionServiceFor(avplat::OsIdentity os) {
  return (os == avplat::OsIdentity::Win95 || os == avplat::OsIdentity::Win98) ? kPlayUsbService : kAvMscDrvService;
}

void InstallDrivers(avplat::Machine& machine, const InstallOptions& options) {
  auto& r = machine.Registry();
  const std::string services = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
  for (const char* svc : {kPlayUsbService, kAvMscDrvService}) {
    const std::string key = services + svc;
    r.Create(key);
    r.SetDword(key, "Type", 1);          // kernel driver
    r.SetDword(key, "Start", 3);         // on demand, when Plug and Play finds its device
    r.SetDword(key, "ErrorControl", 1);  // normal
    r.SetString(key, "ImagePath", std::string("System32\\DRIVERS\\") + svc + ".sys");
    r.Create(key + "\\Parameters");
    if (options.writeBreakOnEntry) r.SetDword(key + "\\Parameters", "BreakOnEntry", options.breakOnEntry);
  }
  const std::string map = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\HardwareIdServices";
  r.Create(map);
  for (const char* id : {"USB\\VID_A7C3&PID_7300", "USB\\VID_A7C3&PID_7310"})
    r.SetString(map, id, FunctionServiceFor(machine.Os()));
}

// The service is compared by its text, not by pointer, and a name other than PlayUsb gets the
// AvMscDrv prefix: PlayUsb with unit 3 gives \Device\QRV5170u3.
std::string KernelDeviceName(const char* service, unsigned unit) {
  return std::string("\\Device\\") + (std::string(service) == kPlayUsbService ? "QRV5170u" : "QRV5170r") +
         std::to_string(unit);
}

std::string UserDeviceName(const char* service, unsigned unit) {
  return std::string("\\\\.\\") + (std::string(service) == kPlayUsbService ? "QRV5170u" : "QRV5170r") +
         std::to_string(unit);
}

}  // namespace avusb
