// Windows path rules for the simulated machine: drive letters, '\' and '/' separators,
// relative paths against the current directory, "." and "..", trailing dots and spaces
// dropped, names compared without regard to case. A ".." that would climb above a
// drive's root is refused (ERROR_ACCESS_DENIED): no path leaves its drive.
#pragma once
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace avplat::fs {

struct WinPath {
  enum class Kind { Drive, Device };
  Kind kind = Kind::Drive;
  char drive = 0;                  // 'A'..'Z' for Kind::Drive
  std::vector<std::string> parts;  // the components below the drive's root
  std::string device;              // for Kind::Device: the name after "\\.\"
  std::string ToString() const;    // "C:\a\b" (the root is "C:\"), or "\\.\NAME"
};

// Takes `path` apart: "C:\a\b", "c:/a/b", "\a" (on the current drive), "a\b" and "C:a"
// (against the current directory), "\\.\NAME" (a device). Answers ERROR_SUCCESS or the
// error Windows gives: ERROR_INVALID_NAME for characters a name may not hold,
// ERROR_PATH_NOT_FOUND for an empty or network path, ERROR_FILENAME_EXCED_RANGE past
// MAX_PATH, ERROR_ACCESS_DENIED for a ".." above the root. With `wildcardsInLast`, the
// last component may hold '*' and '?'.
DWORD ParseWinPath(const std::string& path, WinPath* out, bool wildcardsInLast = false);

// The process's current directory ("C:\" at boot).
WinPath CurrentDirectory();
void SetCurrentDirectoryPath(const WinPath& dir);

// Matches `name` against a search pattern with '*' and '?', without regard to case, the
// way FindFirstFile does ("*.*" matches every name; "x.*" matches "x" too).
bool MatchWildcard(const std::string& pattern, const std::string& name);

}  // namespace avplat::fs
