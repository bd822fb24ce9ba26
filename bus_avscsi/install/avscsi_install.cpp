/*
 * Writes the service's registry key, an optional argument below it, and the entry that maps the
 * child's hardware id to the service.
 */
#include "avscsi_install.h"

#include "platform/registry.h"

namespace avscsi {

void InstallMiniport(avplat::Machine& machine, const std::optional<std::string>& argument) {
  auto& r = machine.Registry();
  const std::string key = std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") + kMiniportService;
  r.Create(key);
  r.SetDword(key, "Type", 1);
  r.SetDword(key, "Start", 3);
  r.SetDword(key, "ErrorControl", 1);
  r.SetString(key, "ImagePath", "System32\\DRIVERS\\avscsi.sys");
  // AvFindAdapter offers one target when there is no argument or it begins with '1', otherwise
  // two.
  if (argument) {
    r.Create(key + "\\Parameters\\Device");
    r.SetString(key + "\\Parameters\\Device", "DriverParameter", *argument);
  }
  const std::string map = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\HardwareIdServices";
  r.Create(map);
  r.SetString(map, kChildHardwareId, kMiniportService);
}

}  // namespace avscsi
