// Last error, debugger output, version and user queries, string helpers.
#include <cstdio>

#include "internal.h"
#include "platform/machine.h"
#include "platform/osversion.h"
#include "winbase.h"

namespace avplat {

// Both version queries read this table, so they agree on every identity. A value outside the cases
// gives a zeroed OsVersion.
OsVersion VersionOf(OsIdentity os) {
  switch (os) {
    case OsIdentity::Win95:
      return {VER_PLATFORM_WIN32_WINDOWS, 4, 0, 950, "", 0};
    case OsIdentity::Win98:
      return {VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222, " A ", 0};
    case OsIdentity::WinMe:
      return {VER_PLATFORM_WIN32_WINDOWS, 4, 90, 3000, " ", 0};
    case OsIdentity::WinNT4:
      return {VER_PLATFORM_WIN32_NT, 4, 0, 1381, "Service Pack 6", 6};
    case OsIdentity::Win2000:
      return {VER_PLATFORM_WIN32_NT, 5, 0, 2195, "Service Pack 4", 4};
    case OsIdentity::WinXP:
      return {VER_PLATFORM_WIN32_NT, 5, 1, 2600, "Service Pack 2", 2};
  }
  return {};
}

}  // namespace avplat

using namespace avplat;
using detail::SetErr;

extern "C" {

// The error lives in the scheduler's ThreadCtx, so each thread has its own. Current() registers a
// thread it has not met, so the first call from one also makes it count as running.
DWORD WINAPI GetLastError(void) { return Scheduler::Get().Current()->lastError; }
VOID WINAPI SetLastError(DWORD e) { Scheduler::Get().Current()->lastError = e; }

VOID WINAPI OutputDebugStringA(LPCSTR s) {
  if (!s) return;
  if (Machine* m = Machine::Current())
    m->DebugPrint(s);
  else
    fputs(s, stderr);
}

// Without a machine the answers are those of Windows 2000. The failing checks all return before
// the first write, so the caller's structure then stays as it was.
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
  Machine* m = Machine::Current();
  OsIdentity os = m ? m->Os() : OsIdentity::Win2000;
  if (!info) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (m && m->Settings().failVersionQuery) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
    SetErr(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // For Win98 the build number below becomes 4 << 24 | 10 << 16 | 2222, or 0x040A08AE; for WinXP
  // it is plain 2600.
  OsVersion v = VersionOf(os);
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwPlatformId = v.platform;
  // The 9x family keeps the major and minor version in the high word of the build number.
  info->dwBuildNumber = v.platform == VER_PLATFORM_WIN32_NT ? v.build : (v.major << 24) | (v.minor << 16) | v.build;
  memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  strncpy(info->szCSDVersion, v.csd, sizeof(info->szCSDVersion) - 1);
  // These fields lie beyond the end of the shorter structure, so they are written only when the
  // caller announced the longer one.
  if (size == sizeof(OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
    ex->wServicePackMajor = WORD(v.servicePack);
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = v.platform == VER_PLATFORM_WIN32_NT ? VER_NT_WORKSTATION : 0;
    ex->wReserved = 0;
  }
  return TRUE;
}

// WinXP gives 0x0A280105: major 5 in the low byte, minor 1 in the next, build 2600 on top. Win98
// gives 0x80000A04, where the high bit marks the 9x family and the build is left out.
DWORD WINAPI GetVersion(void) {
  Machine* m = Machine::Current();
  OsVersion v = VersionOf(m ? m->Os() : OsIdentity::Win2000);
  DWORD low = v.major | (v.minor << 8);
  if (v.platform == VER_PLATFORM_WIN32_NT) return low | (v.build << 16);
  return low | 0x80000000u;
}

BOOL WINAPI IsUserAnAdmin(void) { return IsAdministrator() ? TRUE : FALSE; }

int WINAPI lstrlenA(LPCSTR s) { return s ? int(strlen(s)) : 0; }
LPSTR WINAPI lstrcpyA(LPSTR d, LPCSTR s) { return (d && s) ? strcpy(d, s) : nullptr; }
LPSTR WINAPI lstrcatA(LPSTR d, LPCSTR s) { return (d && s) ? strcat(d, s) : nullptr; }
// n counts the terminator: with n = 4, "abcdef" becomes "abc". With a null pointer or n below 1
// nothing is written.
LPSTR WINAPI lstrcpynA(LPSTR d, LPCSTR s, int n) {
  if (!d || !s || n <= 0) return d;
  int i = 0;
  for (; i < n - 1 && s[i]; ++i) d[i] = s[i];
  d[i] = 0;
  return d;
}
int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) {
  int r = strcmp(a ? a : "", b ? b : "");
  return r < 0 ? -1 : r > 0;
}
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
  a = a ? a : "";
  b = b ? b : "";
  for (;; ++a, ++b) {
    char x = detail::Fold(*a), y = detail::Fold(*b);
    if (x != y) return (unsigned char)x < (unsigned char)y ? -1 : 1;
    if (!x) return 0;
  }
}
int WINAPI MulDiv(int n, int num, int den) {
  if (den == 0) return -1;
  int64_t p = int64_t(n) * num;
  // Rounds half away from zero, as Windows does.
  int64_t q = p / den, r = p % den;
  // The sign comes from p and den because q may be 0: for -1 * 1 / 2, q is 0 and r is -1, so the
  // result is -1.
  if (2 * (r < 0 ? -r : r) >= (den < 0 ? -int64_t(den) : den)) q += ((p < 0) != (den < 0)) ? -1 : 1;
  if (q > INT32_MAX || q < INT32_MIN) return -1;
  return int(q);
}

// out needs room for the text and its terminator, up to 1025 bytes. vsnprintf returns the length
// of the uncut text, hence the clamp.
int WINAPI wvsprintfA(LPSTR out, LPCSTR format, va_list args) {
  // Windows caps the output at 1024 characters.
  char buf[1025];
  int n = vsnprintf(buf, sizeof(buf), format, args);
  if (n < 0) return -1;
  if (n > 1024) n = 1024;
  memcpy(out, buf, size_t(n));
  out[n] = 0;
  return n;
}

int WINAPIV wsprintfA(LPSTR out, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = wvsprintfA(out, format, args);
  va_end(args);
  return n;
}

}  // extern "C"

namespace avplat {

bool IsAdministrator() {
  Machine* m = Machine::Current();
  if (!m) return true;
  // The 9x family has no accounts with rights: every user may do everything.
  return !IsNtFamily(m->Os()) || m->Settings().administrator;
}

}  // namespace avplat
