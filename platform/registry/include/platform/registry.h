// The machine's one registry, shared by user mode (the Reg* functions of <winreg.h>) and
// the kernel stand-in (through this C++ interface).
//
// Paths. A key path is a root and subkey names joined by '\': "HKLM\SOFTWARE\Generic".
// Roots: HKEY_LOCAL_MACHINE (HKLM, also "\Registry\Machine"), HKEY_USERS (HKU, also
// "\Registry\User"), HKEY_CURRENT_USER (HKCU, a view of HKU\.DEFAULT) and
// HKEY_CLASSES_ROOT (HKCR, a view of HKLM\SOFTWARE\Classes). Empty components (a
// leading, doubled or trailing '\') are skipped. Key and value names compare without
// regard to case and keep the case they were created with.
//
// Values. Data is kept as the bytes the writer gave, with its type (REG_SZ data written
// by the ANSI functions holds single-byte characters and, as on Windows, normally its
// terminator). The unnamed default value has the name "" and is distinct from a value
// named "Default". Subkeys enumerate in case-insensitive alphabetical order, values in
// the order they were first set.
//
// Results are Win32 codes: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (missing key or value),
// ERROR_NO_MORE_ITEMS (enumeration past the end), ERROR_ACCESS_DENIED (deleting a root,
// or a key with subkeys without `withSubkeys`), ERROR_KEY_DELETED (through a KeyRef whose
// key was deleted since).
//
// Persistence. Save() writes a readable text file (Serialize()):
//   AvRegistry 1
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Generic\Params]
//   "Install Folder"=sz:"C:\\Program Files\\Generic"
//   @=sz:"the default value"
//   "TotalKiloBytesReserved"=dword:00000400
//   "File1_Tag"=hex:01
//   "Paths"=multi_sz:"a","b"
//   "Odd"=hex(2):41,42
// One [key] line per key (every key, so empty keys survive); strings escape \\, \", and
// bytes outside printable ASCII as \xHH; data that does not fit its type's form (a string
// without its terminator, a DWORD of 3 bytes) is written as hex(type). Key names escape
// '%' and bytes outside printable ASCII as %HH. Load() takes what parses and reports the
// lines it could not read; it never fails halfway through a key.
//
// Thread-safe: one internal lock, never held across a machine wait.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace avplat::reg {

struct Value {
  std::string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
};

struct Key;
using KeyRef = std::shared_ptr<Key>;

struct KeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyLen = 0;  // characters, without the terminator
  DWORD values = 0;
  DWORD maxValueNameLen = 0;
  DWORD maxValueLen = 0;  // bytes
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- keys ----
  // The key a root name stands for ("HKLM", "HKEY_CLASSES_ROOT", ...), or null.
  KeyRef Root(const std::string& rootName);
  LONG Open(const std::string& path, KeyRef* out);
  LONG Open(const KeyRef& base, const std::string& subPath, KeyRef* out);
  // Creates every missing key on the way; *created tells whether the last one was new.
  LONG Create(const std::string& path, KeyRef* out = nullptr, bool* created = nullptr);
  LONG Create(const KeyRef& base, const std::string& subPath, KeyRef* out, bool* created = nullptr);
  // Deletes base\subPath (subPath "" deletes base itself). Without `withSubkeys` a key
  // that has subkeys is refused with ERROR_ACCESS_DENIED.
  LONG DeleteKey(const KeyRef& base, const std::string& subPath, bool withSubkeys);
  LONG DeleteKey(const std::string& path, bool withSubkeys);
  LONG EnumKey(const KeyRef& key, DWORD index, std::string* name);
  std::vector<std::string> SubKeys(const KeyRef& key);
  LONG Info(const KeyRef& key, KeyInfo* out);
  bool KeyExists(const std::string& path);
  // "HKEY_LOCAL_MACHINE\SOFTWARE\Classes\x" for a key reached as HKCR\x.
  std::string PathOf(const KeyRef& key);
  bool IsRoot(const KeyRef& key);
  size_t KeyCount();  // every key below the roots

  // ---- values ----
  LONG Query(const KeyRef& key, const std::string& name, Value* out);
  LONG Set(const KeyRef& key, const std::string& name, DWORD type, const void* data, size_t size);
  LONG DeleteValue(const KeyRef& key, const std::string& name);
  LONG EnumValue(const KeyRef& key, DWORD index, Value* out);
  std::vector<Value> Values(const KeyRef& key);

  // ---- by path ----
  LONG QueryValue(const std::string& keyPath, const std::string& name, Value* out);
  // The Set* calls create the key when it is missing.
  LONG SetValue(const std::string& keyPath, const std::string& name, DWORD type, const void* data, size_t size);
  LONG SetString(const std::string& keyPath, const std::string& name, const std::string& text,
                 DWORD type = 1 /* REG_SZ */);  // stored with its terminator
  LONG SetDword(const std::string& keyPath, const std::string& name, DWORD value);
  LONG SetBinary(const std::string& keyPath, const std::string& name, const std::vector<uint8_t>& data);
  LONG SetMultiString(const std::string& keyPath, const std::string& name, const std::vector<std::string>& items);
  LONG DeleteValue(const std::string& keyPath, const std::string& name);
  // A string value without its terminator; nothing when missing or not a string type.
  std::optional<std::string> GetString(const std::string& keyPath, const std::string& name);
  // A 4-byte value; nothing when missing or of another size.
  std::optional<DWORD> GetDword(const std::string& keyPath, const std::string& name);

  // ---- injected faults ----
  // Reads of this value (Query, RegQueryValueExA) answer `error` instead.
  void SetReadFault(const std::string& keyPath, const std::string& valueName, LONG error);
  void ClearReadFaults();

  // ---- persistence ----
  std::string Serialize();
  // Adds what `text` holds to the registry. Lines it cannot read are skipped and, with
  // `problems`, described there ("line 7: ..."). False when the header is missing.
  bool Parse(const std::string& text, std::vector<std::string>* problems = nullptr);
  bool Save(const std::filesystem::path& file);
  bool Load(const std::filesystem::path& file, std::vector<std::string>* problems = nullptr);
  // RegFlushKey writes the registry here (set by the machine at boot).
  void SetBackingFile(std::filesystem::path file) { backing_ = std::move(file); }
  bool Flush() { return backing_.empty() || Save(backing_); }
  void Clear();  // every key below the roots, and their values

 private:
  KeyRef RootLocked(const std::string& rootName);
  LONG WalkLocked(const KeyRef& base, const std::string& subPath, bool create, KeyRef* out, bool* created);
  std::string PathOfLocked(const Key* key);
  std::string CanonicalFaultKey(const std::string& keyPath);

  std::mutex mu_;
  KeyRef hklm_, hku_, classes_, defaultUser_;
  std::map<std::string, LONG> readFaults_;  // upper-cased "path\value" -> error
  std::filesystem::path backing_;
};

}  // namespace avplat::reg
