// The Win32 clock, all read from the machine's scheduler clock.
#include <ctime>

#include "internal.h"
#include "mmsystem.h"
#include "platform/machine.h"
#include "platform/wintime.h"
#include "winbase.h"

namespace avplat {

namespace {
// Derives wall time by adding the scheduler's nanosecond count to the machine's boot time and
// carrying the result as a signed 64-bit count of 100 ns steps. The FILETIME helpers pack and
// unpack that count, and the calendar functions take it apart or build it through CivilFromDays
// and DaysFromCivil. Tick and performance counters leave out the boot time and only scale the
// scheduler count.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
}  // namespace

int64_t UnixTimeAtBoot() {
  Machine* m = Machine::Current();
  return m ? m->Settings().bootUnixTime : 1054555200;
}

// The division drops what is below 100 ns, so 1,550 ns on the scheduler clock add 15 steps to the
// boot time.
int64_t NowAsFileTime() {
  const int64_t ns = int64_t(Scheduler::Get().Now());
  return kUnixEpochAsFileTime + UnixTimeAtBoot() * 10000000LL + ns / 100;
}

FILETIME ToFileTime(int64_t t) {
  FILETIME f;
  f.dwLowDateTime = DWORD(uint64_t(t));
  f.dwHighDateTime = DWORD(uint64_t(t) >> 32);
  return f;
}

// The high half is widened before the shift; the low half is unsigned, so it joins without sign
// extension.
int64_t FromFileTime(const FILETIME& f) { return int64_t((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime); }

FILETIME FileTimeFromUnixNs(int64_t unixNs) { return ToFileTime(kUnixEpochAsFileTime + unixNs / 100); }

}  // namespace avplat

using namespace avplat;

extern "C" {

// Wraps to 0 after 2^32 ms, about 49.7 days of scheduler time; GetTickCount64 keeps the full
// count.
DWORD WINAPI GetTickCount(void) { return DWORD(Scheduler::Get().Now() / kNsPerMs); }
ULONGLONG WINAPI GetTickCount64(void) { return Scheduler::Get().Now() / kNsPerMs; }
DWORD WINAPI timeGetTime(void) { return GetTickCount(); }

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* f) {
  if (!f) return FALSE;
  // Tied to the division by 100 in QueryPerformanceCounter: one count per 100 ns makes 10,000,000
  // a second. Change both together.
  f->QuadPart = 10000000;
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* c) {
  if (!c) return FALSE;
  c->QuadPart = LONGLONG(Scheduler::Get().Now() / 100);
  return TRUE;
}

VOID WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) { *ft = ToFileTime(NowAsFileTime()); }

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) {
    detail::SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t t = FromFileTime(*ft);
  // A count with the top bit set reads as negative and is refused, so the divisions and remainders
  // below work on non-negative values.
  if (t < 0) {
    detail::SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t ms = t / 10000;
  int64_t daysSince1601 = ms / 86400000;
  int64_t msOfDay = ms % 86400000;
  int64_t days1970 = daysSince1601 - 134774;  // days from 1601-01-01 to 1970-01-01
  int64_t y;
  unsigned m, d;
  CivilFromDays(days1970, &y, &m, &d);
  st->wYear = WORD(y);
  st->wMonth = WORD(m);
  st->wDay = WORD(d);
  st->wDayOfWeek = WORD((daysSince1601 + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = WORD(msOfDay / 3600000);
  st->wMinute = WORD(msOfDay / 60000 % 60);
  st->wSecond = WORD(msOfDay / 1000 % 60);
  st->wMilliseconds = WORD(msOfDay % 1000);
  return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. The year limits keep the resulting count
  // non-negative and within 64 signed bits. February passes with 29 days here; the leap year test
  // below settles it. wDayOfWeek is ignored.
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > kDays[st->wMonth - 1] || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999) {
    detail::SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool leap = (st->wYear % 4 == 0 && st->wYear % 100 != 0) || st->wYear % 400 == 0;
  if (st->wMonth == 2 && st->wDay == 29 && !leap) {
    detail::SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + 134774;
  int64_t ms = days * 86400000 + st->wHour * 3600000LL + st->wMinute * 60000LL + st->wSecond * 1000LL +
               st->wMilliseconds;
  *ft = ToFileTime(ms * 10000);
  return TRUE;
}

VOID WINAPI GetSystemTime(LPSYSTEMTIME st) {
  FILETIME ft = ToFileTime(NowAsFileTime());
  FileTimeToSystemTime(&ft, st);
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) {
    detail::SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Machine* m = Machine::Current();
  // A minute holds 600,000,000 steps of 100 ns, so an offset of 120 minutes adds 72,000,000,000.
  // The same offset applies whatever the date.
  int64_t offset = m ? int64_t(m->Settings().utcOffsetMinutes) * 600000000LL : 0;
  *local = ToFileTime(FromFileTime(*ft) + offset);
  return TRUE;
}

VOID WINAPI GetLocalTime(LPSYSTEMTIME st) {
  FILETIME ft = ToFileTime(NowAsFileTime()), local;
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToSystemTime(&local, st);
}

LONG WINAPI CompareFileTime(const FILETIME* a, const FILETIME* b) {
  uint64_t x = uint64_t(FromFileTime(*a)), y = uint64_t(FromFileTime(*b));
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // extern "C"
