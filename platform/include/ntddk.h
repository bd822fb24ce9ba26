// The kernel-mode interface for drivers: everything in <wdm.h>, which holds the whole of
// the kernel stand-in's driver interface.
#pragma once
#include "wdm.h"
