// Conversions between the machine clock, host times and FILETIME (100 ns since 1601).
#pragma once
#include <cstdint>

#include "minwinbase.h"

namespace avplat {

// The wall clock now, as a FILETIME count: the boot time of the machine plus its clock.
int64_t NowAsFileTime();
int64_t UnixTimeAtBoot();
FILETIME ToFileTime(int64_t fileTimeCount);
int64_t FromFileTime(const FILETIME& f);
// A host time (nanoseconds since 1970) as a FILETIME.
FILETIME FileTimeFromUnixNs(int64_t unixNs);

}  // namespace avplat
