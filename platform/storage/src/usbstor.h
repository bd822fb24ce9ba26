// The USB mass-storage class driver's installation (built-in driver "USBSTOR", bound to the
// bulk-only mass-storage interface's compatible id).
#pragma once

namespace avplat::storage {
void InstallUsbMassStorage();
}  // namespace avplat::storage
