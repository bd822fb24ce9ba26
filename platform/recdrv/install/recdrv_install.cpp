/*
 * Registers the recovery driver as a service under one constant name, which the load call also
 * uses, and builds the per-unit device names in their kernel and user forms.
 */
#include "recdrv_install.h"

#include "ntos/kernel.h"
#include "platform/registry.h"

namespace avrec {

void InstallRecoveryDriver(avplat::Machine& machine) {
  auto& r = machine.Registry();
  const std::string key = std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") + kRecoveryService;
  // Create leaves an existing key and its other values in place, so a repeated install only
  // rewrites these four values.
  r.Create(key);
  r.SetDword(key, "Type", 1);          // kernel driver
  r.SetDword(key, "Start", 1);         // system start: loaded at boot, not by Plug and Play
  r.SetDword(key, "ErrorControl", 1);  // normal
  r.SetString(key, "ImagePath", std::string("System32\\DRIVERS\\") + kRecoveryService + ".sys");
}

long StartRecoveryDriver() { return avplat::ntos::LoadDriver(kRecoveryService); }

std::string RecoveryKernelName(unsigned unit) { return "\\Device\\AvMp3RecDevice" + std::to_string(unit); }
std::string RecoveryUserName(unsigned unit) { return "\\\\.\\AvMp3RecDevice" + std::to_string(unit); }

}  // namespace avrec
