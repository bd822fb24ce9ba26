#include "avmp3_internal.h"

// The library keeps no per-process or per-thread setup of its own.
extern "C" AVMP3_API BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) { return TRUE; }
