// The multimedia timer the system's programs may read: the machine's millisecond clock.
#pragma once
#include "platform/wintypes.h"

extern "C" DWORD WINAPI timeGetTime(void);
