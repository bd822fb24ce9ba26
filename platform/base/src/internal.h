// Helpers shared by the sources of the base library.
#pragma once
#include <string>

#include "platform/sched.h"
#include "platform/wintypes.h"

namespace avplat::detail {

// Sets the calling thread's last error. Safe with the machine lock held when the caller
// is a machine thread already.
inline void SetErr(DWORD e) {
  ThreadCtx* t = Scheduler::CurrentIfKnown();
  if (!t) t = Scheduler::Get().Current();
  t->lastError = e;
}

// What GetCurrentProcessId answers.
DWORD CurrentProcessId();

// ASCII case folding, as Windows compares object, file and registry names.
inline char Fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}
inline std::string Upper(std::string s) {
  for (char& c : s) c = Fold(c);
  return s;
}

// Copies `s` into a Win32 out buffer of `size` characters the way the Get*DirectoryA
// family answers: the length without the terminator when it fits, else the size needed
// with the terminator (and the buffer untouched).
inline DWORD CopyOutString(const std::string& s, char* buf, DWORD size) {
  if (!buf || size < s.size() + 1) return DWORD(s.size() + 1);
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  return DWORD(s.size());
}

}  // namespace avplat::detail
