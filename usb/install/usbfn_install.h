// What an installed INF leaves in the registry for the player's USB function drivers: the
// two service keys and the binding of the player's hardware ids to the service that drives
// it on this system (PlayUsb on Windows 95 and 98, AvMscDrv on Windows Me and the NT
// family). The INF itself is not part of the system; tests and the machine's set-up call
// this in its place.
#pragma once
#include <string>

#include "platform/machine.h"

namespace avusb {

inline constexpr const char* kPlayUsbService = "PlayUsb";
inline constexpr const char* kAvMscDrvService = "AvMscDrv";

// The service the player's USB function gets on `os`.
const char* FunctionServiceFor(avplat::OsIdentity os);

struct InstallOptions {
  // Written as the service's "Parameters\BreakOnEntry" when set.
  bool writeBreakOnEntry = false;
  unsigned breakOnEntry = 0;
};

// Writes both service keys and binds "USB\VID_A7C3&PID_7300" and "USB\VID_A7C3&PID_7310"
// to FunctionServiceFor(machine OS). Idempotent.
void InstallDrivers(avplat::Machine& machine, const InstallOptions& options = {});

// The device names of a unit: "\Device\QRV5170u0" and "\\.\QRV5170u0" (PlayUsb) or the
// "QRV5170r" ones (AvMscDrv).
std::string KernelDeviceName(const char* service, unsigned unit);
std::string UserDeviceName(const char* service, unsigned unit);

}  // namespace avusb
