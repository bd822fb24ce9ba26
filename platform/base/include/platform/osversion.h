// The version each OS identity answers (GetVersionExA, the kernel's version queries).
#pragma once
#include "platform/machine.h"
#include "platform/wintypes.h"

namespace avplat {

struct OsVersion {
  DWORD platform;  // VER_PLATFORM_WIN32_WINDOWS (1) or VER_PLATFORM_WIN32_NT (2)
  DWORD major;
  DWORD minor;
  DWORD build;
  const char* csd;  // szCSDVersion
  DWORD servicePack;
};

OsVersion VersionOf(OsIdentity os);

// Whether the current user holds administrator rights: always on the 9x family, as the
// machine's setting says on the NT family.
bool IsAdministrator();

}  // namespace avplat
