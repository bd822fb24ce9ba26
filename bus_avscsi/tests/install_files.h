// Files of the installation folder the tests put there as the installer does.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace avscsitest {

inline constexpr const char* kParams = "HKLM\\Software\\Generic\\QRV5170 Digital Audio Player\\Params";
inline constexpr const char* kFolder = "C:\\Program Files\\Generic\\QRV5170";

// Writes `text` to the installation folder's `rel` (one level of subfolder at most).
inline void WriteInstallFile(const std::string& rel, const std::string& text) {
  for (const char* part : {"C:\\Program Files", "C:\\Program Files\\Generic", kFolder}) CreateDirectoryA(part, nullptr);
  std::string name = std::string(kFolder) + "\\" + rel;
  CreateDirectoryA(name.substr(0, name.rfind('\\')).c_str(), nullptr);
  HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, text.data(), (DWORD)text.size(), &written, nullptr));
  CloseHandle(h);
}

}  // namespace avscsitest
