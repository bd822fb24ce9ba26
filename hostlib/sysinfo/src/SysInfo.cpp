#include "sysinfo/SysInfo.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kNumberBytes = 4;
constexpr DWORD kTagBytes = 1;

void QueryVersion(OSVERSIONINFOA* vi) {
  // A failing query leaves the fields zero, so every test answers FALSE.
  std::memset(vi, 0, sizeof *vi);
  vi->dwOSVersionInfoSize = sizeof *vi;
  GetVersionExA(vi);
}

// A string value into `buffer` of `size` bytes. The value counts as read only when it fits
// with its terminator: a value that fills the buffer exactly without one is refused. Every
// path that may have written the buffer leaves it terminated.
BOOL ReadString(HKEY key, const char* name, char* buffer, DWORD size) {
  if (buffer == NULL || size == 0) return FALSE;
  DWORD got = size;
  const LONG rc = RegQueryValueExA(key, name, NULL, NULL, reinterpret_cast<BYTE*>(buffer), &got);
  if (rc != ERROR_SUCCESS) {
    if (rc == ERROR_MORE_DATA) buffer[size - 1] = '\0';
    return FALSE;
  }
  if (got > size) got = size;
  if (std::memchr(buffer, '\0', got) != NULL) return TRUE;
  if (got < size) {
    buffer[got] = '\0';  // stored without its terminator, and there is room for one
    return TRUE;
  }
  buffer[size - 1] = '\0';
  return FALSE;
}

// A value of exactly `size` bytes or fewer into `out`; a longer value cannot be read.
BOOL ReadBytes(HKEY key, const char* name, void* out, DWORD size) {
  BYTE data[kNumberBytes] = {};
  DWORD got = size;
  if (RegQueryValueExA(key, name, NULL, NULL, data, &got) != ERROR_SUCCESS) return FALSE;
  std::memcpy(out, data, size);
  return TRUE;
}

BOOL ReadNumber(HKEY key, const char* name, ULONG* out) {
  ULONG value = 0;
  if (!ReadBytes(key, name, &value, kNumberBytes)) return FALSE;
  *out = value;
  return TRUE;
}

BOOL ReadParamsString(const char* name, char* buffer, DWORD size) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PARAMS_KEY_PATH, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return FALSE;
  const BOOL ok = ReadString(key, name, buffer, size);
  RegCloseKey(key);
  return ok;
}

// The boot manager's tag; its blocks are the system blocks of the boot region.
constexpr BYTE kBootManagerTag = 'P';

struct DefaultFile {
  const char* name;
  const char* description;
  BYTE tag;
  ULONG formatType;
};

constexpr DefaultFile k7310Files[] = {
    {"Kerlo_7310.s", "Boot Manager", kBootManagerTag, FILE_FORMAT_SRECORD},
    {"Vexasys_7310.s", "Player", 0, FILE_FORMAT_SRECORD},
    {"usbmsc.s", "USB MSC", 1, FILE_FORMAT_SRECORD},
    {"resource_7310.bin", "Resource", 2, FILE_FORMAT_RAW},
    {"dcc_7310.s", "Recovery", 3, FILE_FORMAT_SRECORD},
};
constexpr DefaultFile k7300Files[] = {
    {"Kerlo.s", "Boot Manager", kBootManagerTag, FILE_FORMAT_SRECORD},
    {"Vexasys.s", "Player", 0, FILE_FORMAT_SRECORD},
    {"dcc.s", "Recovery", 1, FILE_FORMAT_SRECORD},
    {"resource.bin", "Resource", 2, FILE_FORMAT_RAW},
};

// Reads the set's values; FALSE at the first one that cannot be read.
BOOL ReadFileSet(HKEY key, _BinaryFilesInformation* info) {
  ULONG count = 0;
  if (!ReadNumber(key, "NumberOfBinaryFiles", &count)) return FALSE;
  // The record holds 12 files; a larger count is refused, and only 12 entries are read
  // so that a caller that goes on with the record stays inside it.
  const bool tooMany = count > MAX_BINARY_FILES;
  if (tooMany) count = MAX_BINARY_FILES;
  info->NumberOfBinaryFiles = count;

  for (ULONG i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "File%u_Name", static_cast<unsigned>(i + 1));
    if (!ReadString(key, name, info->FileName[i], BINARY_FILE_TEXT_CHARS)) return FALSE;
    std::snprintf(name, sizeof name, "File%u_Description", static_cast<unsigned>(i + 1));
    if (!ReadString(key, name, info->FileDescription[i], BINARY_FILE_TEXT_CHARS)) return FALSE;
    std::snprintf(name, sizeof name, "File%u_Tag", static_cast<unsigned>(i + 1));
    if (!ReadBytes(key, name, &info->FileTag[i], kTagBytes)) return FALSE;
    std::snprintf(name, sizeof name, "File%u_FormatType", static_cast<unsigned>(i + 1));
    if (!ReadNumber(key, name, &info->FileFormatType[i])) return FALSE;
  }
  if (!ReadNumber(key, "BootManagerFileNumber", &info->BootManagerFileNumber)) return FALSE;
  if (!ReadNumber(key, "RecoveryFileNumber", &info->RecoveryFileNumber)) return FALSE;
  if (!ReadNumber(key, "PlayerFileNumber", &info->PlayerFileNumber)) return FALSE;
  return tooMany ? FALSE : TRUE;
}

}  // namespace

BOOL IsWindowsNT() {
  OSVERSIONINFOA vi;
  QueryVersion(&vi);
  return vi.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

BOOL IsWindows95Or98() {
  OSVERSIONINFOA vi;
  QueryVersion(&vi);
  return vi.dwMajorVersion == 4 && vi.dwMinorVersion <= 10;
}

BOOL IsWindowsME() {
  OSVERSIONINFOA vi;
  QueryVersion(&vi);
  return vi.dwMajorVersion == 4 && vi.dwMinorVersion >= 90;
}

BOOL GetInstallFolder(char* folder, DWORD size) { return ReadParamsString(PARAMS_INSTALL_FOLDER, folder, size); }

BOOL GetUninstallFolder(char* folder, DWORD size) { return ReadParamsString(PARAMS_UNINSTALL_FOLDER, folder, size); }

BOOL HasRawDiskAccess() {
  HANDLE h = CreateFileA("\\\\.\\c:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  CloseHandle(h);
  return TRUE;
}

BOOL FormatUsbIdValueName(DWORD usbId, char* name, DWORD size) {
  if (name == NULL || size == 0) return FALSE;
  const int n = std::snprintf(name, size, PARAMS_USB_ID_FORMAT, static_cast<unsigned>(usbId >> 16),
                              static_cast<unsigned>(usbId & 0xFFFF));
  return n > 0 && static_cast<DWORD>(n) < size;
}

BOOL LoadBinaryFilesInformation(DWORD chipModel, _BinaryFilesInformation* info) {
  if (info == NULL) return FALSE;
  char path[sizeof PARAMS_KEY_PATH + 8];
  std::snprintf(path, sizeof path, "%s\\%s", PARAMS_KEY_PATH, chipModel == CHIP_MODEL_7310 ? "7310" : "7300");
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    SetDefaultBinaryFiles(chipModel, info);
    return FALSE;
  }
  const BOOL ok = ReadFileSet(key, info);
  RegCloseKey(key);
  return ok;
}

int SetDefaultBinaryFiles(DWORD chipModel, _BinaryFilesInformation* info) {
  if (info == NULL) return 1;
  const bool is7310 = chipModel == CHIP_MODEL_7310;
  const DefaultFile* files = is7310 ? k7310Files : k7300Files;
  const ULONG count = is7310 ? 5 : 4;
  info->NumberOfBinaryFiles = count;
  for (ULONG i = 0; i < count; ++i) {
    std::snprintf(info->FileName[i], BINARY_FILE_TEXT_CHARS, "%s", files[i].name);
    std::snprintf(info->FileDescription[i], BINARY_FILE_TEXT_CHARS, "%s", files[i].description);
    info->FileTag[i] = files[i].tag;
    info->FileFormatType[i] = files[i].formatType;
  }
  info->BootManagerFileNumber = 1;
  info->RecoveryFileNumber = is7310 ? 5 : 3;
  info->PlayerFileNumber = 2;
  return 1;
}
