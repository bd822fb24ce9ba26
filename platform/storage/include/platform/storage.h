// The storage stack's set-up: Install() registers the disk class driver (a built-in driver,
// service "Disk", bound to the units' "GenDisk" hardware id) on the running machine. Call
// it after ntos::Start() and before the first adapter starts.
#pragma once
#include <string>

#include <wdm.h>

namespace avplat::storage {
void Install();
// Registers a linked-in driver under `service` with its service key (ImagePath
// "System32\DRIVERS\<image>") and binds the hardware or compatible id `boundId` to it.
void InstallBuiltinService(const std::string& service, PDRIVER_INITIALIZE entry, const std::string& image,
                           const std::string& boundId);
}  // namespace avplat::storage
