// The user-mode Windows interface of the simulated machine.
#pragma once
#include "platform/wintypes.h"
#include "windef.h"
#include "winerror.h"
#include "winnt.h"
#include "minwinbase.h"
#include "winbase.h"
#if __has_include("winreg.h")
#include "winreg.h"
#endif
// Headers of the other layers of the platform, as they come.
#if __has_include("winuser.h")
#include "wingdi.h"
#include "winuser.h"
#endif
