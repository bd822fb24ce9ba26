// The kernel's registry view over the machine's registry.
#include "platform/machine.h"
#include "platform/registry.h"
#include "regbackend.h"

namespace avplat::ntos::detail {

namespace {

// Adapts the current machine's registry to RegBackend. Each operation asks for the machine again
// through R(), so one instance serves whichever machine is current; without one, lookups come back
// empty and changes return false.
class MachineRegistry : public RegBackend {
 public:
  reg::Registry* R() {
    Machine* m = Machine::Current();
    return m ? &m->Registry() : nullptr;
  }
  bool KeyExists(const std::string& path) override { return R() && R()->KeyExists(path); }
  bool CreateKey(const std::string& path) override { return R() && R()->Create(path) == 0; }
  std::optional<RegValue> GetValue(const std::string& path, const std::string& name) override {
    reg::Value v;
    if (!R() || R()->QueryValue(path, name, &v) != 0) return std::nullopt;
    RegValue out;
    out.type = v.type;
    out.data = std::move(v.data);
    return out;
  }
  bool SetValue(const std::string& path, const std::string& name, const RegValue& value) override {
    if (!R()) return false;
    // A value is written only under a key that already exists, so CreateKey has to come first.
    if (!R()->KeyExists(path)) return false;
    return R()->SetValue(path, name, value.type, value.data.data(), value.data.size()) == 0;
  }
  bool DeleteValue(const std::string& path, const std::string& name) override {
    return R() && R()->DeleteValue(path, name) == 0;
  }
  std::vector<std::string> SubKeys(const std::string& path) override {
    reg::KeyRef k;
    if (!R() || R()->Open(path, &k) != 0) return {};
    return R()->SubKeys(k);
  }
};

}  // namespace

// Null while no machine is current; otherwise the single static adapter, which holds no machine
// pointer and must not be deleted by the caller.
RegBackend* MachineRegistryBackend() {
  static MachineRegistry r;
  return Machine::Current() ? &r : nullptr;
}

}  // namespace avplat::ntos::detail
