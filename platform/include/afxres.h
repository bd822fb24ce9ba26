// MFC's name for the header of resource constants. The constants a resource script uses (window, dialog and control styles, ids), for
// scripts compiled by windres with RC_INVOKED defined.
#pragma once
#include "commctrl.h"
#include "winuser.h"
