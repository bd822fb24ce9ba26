// The kernel's view of the machine's registry: paths are "HKEY_LOCAL_MACHINE\..." (or
// HKEY_USERS), names are case-insensitive, and string data are the user-mode (narrow)
// forms, which the Zw calls present as UTF-16.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <wdm.h>

namespace avplat::ntos::detail {

struct RegValue {
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;  // REG_SZ and REG_EXPAND_SZ: narrow text with its NUL; REG_MULTI_SZ: NUL-separated, double NUL
};

class RegBackend {
 public:
  virtual ~RegBackend() = default;
  virtual bool KeyExists(const std::string& path) = 0;
  // Creates the key and its parents; false if that is refused.
  virtual bool CreateKey(const std::string& path) = 0;
  virtual std::optional<RegValue> GetValue(const std::string& path, const std::string& name) = 0;
  virtual bool SetValue(const std::string& path, const std::string& name, const RegValue& value) = 0;
  virtual bool DeleteValue(const std::string& path, const std::string& name) = 0;
  virtual std::vector<std::string> SubKeys(const std::string& path) = 0;
};

RegBackend& RegistryBackend();
// For tests that run before the machine registry exists.
void SetRegistryBackend(RegBackend* backend);

}  // namespace avplat::ntos::detail
