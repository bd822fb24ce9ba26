// Short (8.3) and long names of FAT directory entries.
#include <cstring>

#include "fatfs/fatfs.h"

namespace avplat::fat::names {

namespace {
char Up(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Characters a short name may hold (besides letters and digits). Spaces are legal on disk
// but Windows gives a name with a space a long-name entry.
bool ShortChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;  // not mapped to the OEM code page here: such names get a long entry
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}
}  // namespace

uint8_t Checksum(const uint8_t shortName[11]) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + shortName[i]);
  return sum;
}

DWORD CheckLongName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return ERROR_INVALID_NAME;
  if (name.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::strchr("\"*/:<>?\\|", c)) return ERROR_INVALID_NAME;
  }
  return ERROR_SUCCESS;
}

bool FitsShort(const std::string& name, uint8_t shortName[11]) {
  std::memset(shortName, ' ', 11);
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (char c : base + ext)
    if (!ShortChar(c)) return false;
  for (size_t i = 0; i < base.size(); ++i) shortName[i] = uint8_t(Up(base[i]));
  for (size_t i = 0; i < ext.size(); ++i) shortName[8 + i] = uint8_t(Up(ext[i]));
  if (shortName[0] == 0xE5) shortName[0] = 0x05;
  return true;
}

std::string ShortToString(const uint8_t shortName[11], uint8_t caseFlags) {
  auto part = [](const uint8_t* p, int n, bool lower) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      char c = char(p[i]);
      if (i == 0 && p[i] == 0x05) c = char(0xE5);
      if (lower && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      s += c;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  std::string s = part(shortName, 8, caseFlags & 0x08);
  std::string e = part(shortName + 8, 3, caseFlags & 0x10);
  return e.empty() ? s : s + "." + e;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Up(a[i]) != Up(b[i])) return false;
  return true;
}

}  // namespace avplat::fat::names
