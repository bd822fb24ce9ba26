// What the miniport's installed INF leaves in the registry: the "avscsi" service and the
// binding of PlayUsb's child device id to it; the adapter's argument string when given.
#pragma once
#include <optional>
#include <string>

#include "platform/machine.h"

namespace avscsi {

inline constexpr const char* kMiniportService = "avscsi";
inline constexpr const char* kChildHardwareId = "QRV5170\\VEN_A7C3&DEV_8035";

// `argument`: the DriverParameter string of the adapters (none: no argument string).
void InstallMiniport(avplat::Machine& machine, const std::optional<std::string>& argument = std::nullopt);

}  // namespace avscsi
