// The storage stack's set-up: Install() registers the disk class driver (a built-in driver,
// service "Disk", bound to the units' "GenDisk" hardware id) on the running machine. Call
// it after ntos::Start() and before the first adapter starts.
#pragma once

namespace avplat::storage {
void Install();
}  // namespace avplat::storage
