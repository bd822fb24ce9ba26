// The shell's program and document starter.
#pragma once
#include "windows.h"

#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

extern "C" {
// Opens `lpFile`: a program is started with `lpParameters`, a folder is opened in a folder
// window (recorded in the debugger log). Answers a value above 32 on success, else one of
// the SE_ERR_ codes (or 0 when out of resources).
HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                               INT nShowCmd);
}
#define ShellExecute ShellExecuteA
