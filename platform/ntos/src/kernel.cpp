// Starting and stopping the kernel on the running machine.
#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "regbackend.h"
#include "platform/handles.h"
#include "platform/machine.h"

using namespace avplat;
using namespace avplat::ntos;
using namespace avplat::ntos::detail;

namespace avplat::ntos::detail {
// Brings the kernel up once per process and takes it down in a fixed order, with both paths
// sharing one lazily created state object. Start stores the settings, starts the threads, Plug and
// Play and user I/O, and registers Stop as a shutdown hook when a machine exists. Stop removes
// devices and drivers before it reports what is left over. Registry access is resolved on every
// call: the backend set explicitly, then the machine's, then an empty one.
void StartKernelThreads();
void ReportIrpsAtShutdown();
void ReportPoolLeaks();
void ReportDevicesAtShutdown();
void ReportKernelHandles();
void UnloadIdleDrivers(bool all);
RegBackend* MachineRegistryBackend();
bool HasFindingSink();
}  // namespace avplat::ntos::detail

namespace {

struct KernelState {
  std::mutex mu;
  bool running = false;
  bool stopped = false;
  KernelSettings settings;
  RegBackend* registry = nullptr;
};
// Allocated once and not deleted, so it stays usable while other static objects are being
// destroyed.
KernelState& K() {
  static auto* k = new KernelState();
  return *k;
}

// Nothing is there: the registry of a machine without one.
class EmptyRegistry : public RegBackend {
 public:
  bool KeyExists(const std::string&) override { return false; }
  bool CreateKey(const std::string&) override { return false; }
  std::optional<RegValue> GetValue(const std::string&, const std::string&) override { return std::nullopt; }
  bool SetValue(const std::string&, const std::string&, const RegValue&) override { return false; }
  bool DeleteValue(const std::string&, const std::string&) override { return false; }
  std::vector<std::string> SubKeys(const std::string&) override { return {}; }
};

}  // namespace

namespace avplat::ntos::detail {

const KernelSettings& Settings() { return K().settings; }

RegBackend& RegistryBackend() {
  if (K().registry) return *K().registry;
  if (RegBackend* m = MachineRegistryBackend()) return *m;
  static EmptyRegistry empty;
  return empty;
}

void SetRegistryBackend(RegBackend* backend) { K().registry = backend; }

}  // namespace avplat::ntos::detail

namespace avplat::ntos {

void Start(const KernelSettings& settings) {
  {
    std::lock_guard<std::mutex> g(K().mu);
    if (K().running) return;
    // Set before the services start, so a concurrent second call returns at once, possibly before
    // they are up. It is not cleared again, so Start does nothing after Stop.
    K().running = true;
    K().settings = settings;
  }
  Machine* m = Machine::Current();
  StartKernelThreads();
  PnpStart();
  UserIoStart();
  if (m) {
    m->AttachComponent("kernel", "Windows kernel stand-in");
    m->AddShutdownHook([] { Stop(); });
  }
}

bool Running() {
  std::lock_guard<std::mutex> g(K().mu);
  return K().running && !K().stopped;
}

void Stop() {
  {
    std::lock_guard<std::mutex> g(K().mu);
    if (!K().running || K().stopped) return;
    // Set before the teardown, so the shutdown hook finds nothing to do after an explicit Stop.
    K().stopped = true;
  }
  // Devices go first; otherwise their requests, handles and pool blocks would show up in the
  // reports below.
  PnpStop();
  UnloadIdleDrivers(true);
  KeFlushQueuedDpcs();
  ReportIrpsAtShutdown();
  ReportDevicesAtShutdown();
  ReportKernelHandles();
  ReportPoolLeaks();
  SetDeviceOpenHook(nullptr);
  if (!HasFindingSink()) {
    // Without a sink (a program, not a test fixture) unexpected findings end the run.
    auto unexpected = UnexpectedFindings();
    if (!unexpected.empty()) {
      for (auto& f : unexpected) fprintf(stderr, "*** driver check: %s: %s\n", f.kind.c_str(), f.text.c_str());
      fflush(stderr);
      std::abort();
    }
  }
}

}  // namespace avplat::ntos
