// What the installation of the player's recovery-mode driver leaves in the registry, and its
// start. The driver (service "AvMp3Rec", image AvMp3Rec.sys) is a system-start driver: it is
// bound to no hardware id, because the player in recovery mode keeps the USB identity of
// normal mode and stays on its USB function driver; it serves "\\.\AvMp3RecDevice<n>" on
// top of that driver's unit n while that unit reports a recovery-mode interface.
#pragma once
#include <string>

#include "platform/machine.h"

namespace avrec {

inline constexpr const char* kRecoveryService = "AvMp3Rec";

// Writes the service key (kernel driver, system start). Idempotent.
void InstallRecoveryDriver(avplat::Machine& machine);

// Loads the installed driver, as the system's start does for a system-start driver. Call
// after the kernel has started. Returns the NTSTATUS of the load (0 on success).
long StartRecoveryDriver();

// "\Device\AvMp3RecDevice<n>" and "\\.\AvMp3RecDevice<n>".
std::string RecoveryKernelName(unsigned unit);
std::string RecoveryUserName(unsigned unit);

}  // namespace avrec
