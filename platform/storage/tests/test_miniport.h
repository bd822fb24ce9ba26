// A SCSI miniport for the port's tests: a RAM disk per target, no hardware. Requests are
// answered at once or, when `deferred` is set, from the miniport's timer, as a miniport that
// waits for its hardware does. Faults are knobs of the disk.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <srb.h>

namespace avtest {

struct RamDisk {
  std::vector<uint8_t> data;  // sectors of 512 bytes
  char vendor[9] = "AVTEST  ";
  char product[17] = "RAM DISK        ";
  char revision[5] = "1.0 ";
  bool removable = true;
  bool writeProtected = false;
  bool mediaChanged = false;  // the next command answers UNIT ATTENTION 28/00
  bool noMedia = false;
  uint32_t Sectors() const { return (uint32_t)(data.size() / 512); }
};

struct TestMiniportConfig {
  std::vector<RamDisk> disks;   // target i serves disks[i]
  bool deferred = false;        // complete from the timer (10 ms)
  bool completeTwice = false;   // the next data request is completed twice
  bool neverComplete = false;   // data requests are never completed (nor on reset)
  bool withholdNextRequest = false;
  ULONG argumentTargets = 0;    // when the argument string is "2": two targets
};

// The miniport's state as a test sees it.
struct TestMiniport {
  std::mutex mu;
  TestMiniportConfig config;
  std::string argument;  // the argument string HwFindAdapter got ("<null>" for none)
  KIRQL findIrql = 0xFF, startIoIrql = 0xFF;
  bool extensionWasZero = false, luExtensionsZero = true;
  int startIoCalls = 0, resets = 0, aborts = 0, findCalls = 0;
  ULONG hwInitSize = 0;  // overrides HwInitializationDataSize when nonzero
  PVOID lastExtension = nullptr;
};
TestMiniport& Miniport();
// The miniport's DriverEntry (registered as a built-in driver by the fixture).
NTSTATUS TestMiniportEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

}  // namespace avtest
