// The player side of the adapter search: the link, flash and card objects are created, the
// link opened, and a player in recovery mode given its recovery image.
#pragma once
#include <wdm.h>

#include "avscsi/records.h"

namespace avscsi {
enum class SearchResult { Found, NotFound, Error };
}

// Creates the objects and runs the device check. Found: ready, with the objects registered
// with PlayUsb. NotFound: an object could not be created (nothing is left). Error: the player
// was not found ready; objects PlayUsb holds are left to it and forget the adapter, others are
// freed. PASSIVE_LEVEL.
avscsi::SearchResult AvSearchAdapter(PAvDeviceExtension extension);

// Opens the link, reads the device status, and downloads the recovery image to a player in
// recovery mode (which leaves ready clear). `poll` is 0.
VOID AvCheckDevice(PAvDeviceExtension extension, ULONG poll);
