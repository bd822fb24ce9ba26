/*
 * Turns Windows path strings into a drive letter plus a list of name parts, or a device name, and
 * matches file names against wildcard patterns. ParseWinPath resolves relative input against one
 * process-wide current directory, which is copied out under a mutex, so a parse works on a
 * snapshot. Paths are handled as text: no folder is looked up, so a parsed path may name nothing
 * that exists. Failures come back as Win32 error codes in the return value.
 */
#include "platform/winpath.h"

#include <mutex>

#include "internal.h"
#include "winbase.h"

namespace avplat::fs {

namespace {
struct Cwd {
  std::mutex mu;
  WinPath dir{WinPath::Kind::Drive, 'C', {}, {}};
};
Cwd& C() {
  // Allocated once and never deleted, so a thread still running while statics are destroyed can
  // still lock the mutex.
  static Cwd* c = new Cwd();
  return *c;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool ValidNameChar(char c, bool wild) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative
  // and be refused as control characters.
  if ((unsigned char)c < 32) return false;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
      return false;
    case '*':
    case '?':
      return wild;
    default:
      return true;
  }
}
}  // namespace

std::string WinPath::ToString() const {
  if (kind == Kind::Device) return "\\\\.\\" + device;
  std::string s(1, drive);
  s += ":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += '\\';
    s += parts[i];
  }
  return s;
}

WinPath CurrentDirectory() {
  auto& c = C();
  std::lock_guard<std::mutex> g(c.mu);
  return c.dir;
}

void SetCurrentDirectoryPath(const WinPath& dir) {
  auto& c = C();
  std::lock_guard<std::mutex> g(c.mu);
  c.dir = dir;
}

// The result is filled as parsing goes, so after an error it can hold a partial path. With current
// directory C:\Data, "..\a.txt" starts from {Data}, pops it and ends as {a.txt}.
DWORD ParseWinPath(const std::string& path, WinPath* out, bool wildcardsInLast) {
  *out = WinPath();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && (path[2] == '.' || path[2] == '?') &&
      IsSep(path[3])) {
    // The rest is parsed as an ordinary path, so "." and ".." are still resolved after this
    // prefix.
    if (path[2] == '?') return ParseWinPath(path.substr(4), out, wildcardsInLast);
    out->kind = WinPath::Kind::Device;
    out->device = path.substr(4);
    return out->device.empty() ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS;
  }
  if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) return ERROR_BAD_NETPATH;

  WinPath cwd = CurrentDirectory();
  size_t pos = 0;
  std::vector<std::string> base;
  if (path.size() >= 2 && path[1] == ':') {
    char d = detail::Fold(path[0]);
    if (d < 'A' || d > 'Z') return ERROR_INVALID_NAME;
    out->drive = d;
    pos = 2;
    if (pos < path.size() && IsSep(path[pos])) {
      ++pos;
    } else if (d == cwd.drive) {
      base = cwd.parts;  // "C:a" is relative to the current directory of drive C:
    }
  } else {
    out->drive = cwd.drive;
    if (IsSep(path[0]))
      pos = 1;
    else
      base = cwd.parts;
  }

  std::vector<std::string> raw;
  std::string cur;
  for (; pos <= path.size(); ++pos) {
    if (pos == path.size() || IsSep(path[pos])) {
      if (!cur.empty()) raw.push_back(cur);
      cur.clear();
    } else {
      cur += path[pos];
    }
  }

  out->parts = base;
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string c = raw[i];
    if (c == ".") continue;
    if (c == "..") {
      // Going above the root is refused, not clamped to it: "C:\WINNT\..\..\x" pops WINNT, then
      // fails on the second "..".
      if (out->parts.empty()) return ERROR_ACCESS_DENIED;
      out->parts.pop_back();
      continue;
    }
    // Windows drops trailing dots and spaces of a name.
    while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.pop_back();
    if (c.empty()) return ERROR_INVALID_NAME;
    const bool wild = wildcardsInLast && i + 1 == raw.size();
    for (char ch : c)
      if (!ValidNameChar(ch, wild)) return ERROR_INVALID_NAME;
    out->parts.push_back(c);
  }
  // The length is measured on the resolved path, so a long input that shrinks through ".." can
  // pass.
  if (out->ToString().size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  return ERROR_SUCCESS;
}

namespace {
bool Glob(const char* p, const char* n) {
  for (; *p; ++p, ++n) {
    if (*p == '*') {
      while (p[1] == '*') ++p;
      if (!p[1]) return true;
      // Tries the rest of the pattern at each position of the name. For "*.c" and "a.b.c" the tail
      // ".c" fails at ".b.c" and matches at the last ".c".
      for (const char* k = n; *k; ++k)
        if (Glob(p + 1, k)) return true;
      return Glob(p + 1, n + strlen(n));
    }
    if (!*n) return false;
    if (*p != '?' && detail::Fold(*p) != detail::Fold(*n)) return false;
  }
  return !*n;
}
}  // namespace

bool MatchWildcard(const std::string& pattern, const std::string& name) {
  if (pattern == "*" || pattern == "*.*") return true;
  if (Glob(pattern.c_str(), name.c_str())) return true;
  // "x.*" also names "x" itself, which has no extension.
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos)
    return Glob(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
  return false;
}

}  // namespace avplat::fs
