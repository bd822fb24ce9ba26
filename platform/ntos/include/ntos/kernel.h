// The kernel stand-in's own interface, for the machine, for platform components such as
// the USB bus, and for tests: starting the kernel, loading drivers, driving Plug and Play
// and power, and reading what the driver checks found.
//
// The driver-facing interface is <wdm.h>/<ntddk.h>; see platform/ntos/README.md for the
// design (the single processor model, the request orders of each system family, the
// registry forms the loader and the Plug and Play manager read).
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wdm.h>

namespace avplat::ntos {

struct KernelSettings {
  // Where driver images are found: "<folder>/<image base name>.so". Empty: the folder of
  // the running program, where the build puts every driver.
  std::filesystem::path driverFolder;
  // NT family: after a surprise removal, IRP_MN_REMOVE_DEVICE waits until the last open
  // file on the stack is closed (as Windows does). False: it follows at once.
  bool removeWaitsForHandles = true;
};

// Starts the kernel on the running machine (Machine::Current() must exist): the DPC
// thread, the worker thread, the Plug and Play thread, the "\\.\" open hook for user mode,
// and a machine shutdown hook that runs Stop(). A second call does nothing.
void Start(const KernelSettings& settings = {});
bool Running();
// Removes every device, unloads the drivers and runs the end-of-run checks (requests still
// pending, pool, MDLs and requests never freed). Findings no test expected abort the
// process unless a finding sink is installed.
void Stop();

// ---- Driver checks ----------------------------------------------------------------------
// Every misuse the kernel detects is recorded as a finding. Kinds:
namespace finding {
inline constexpr const char* kIrpCompletedTwice = "irp-completed-twice";
inline constexpr const char* kIrpCompletedPending = "irp-completed-with-status-pending";
inline constexpr const char* kIrpCompletedWithCancelRoutine = "irp-completed-with-cancel-routine";
inline constexpr const char* kIrpPendingAtShutdown = "irp-pending-at-shutdown";
inline constexpr const char* kIrpLeak = "irp-never-freed";
inline constexpr const char* kIrpFreedInUse = "irp-freed-while-owned-by-a-driver";
inline constexpr const char* kDriverIrpCompletedToIoManager = "driver-allocated-irp-completed-to-io-manager";
inline constexpr const char* kPendingNotMarked = "status-pending-without-mark-pending";
inline constexpr const char* kMarkedNotPending = "marked-pending-without-status-pending";
inline constexpr const char* kPoolLeak = "pool-leak";
inline constexpr const char* kPoolDoubleFree = "pool-double-free";
inline constexpr const char* kPoolBadFree = "pool-free-of-unknown-pointer";
inline constexpr const char* kPoolTagMismatch = "pool-free-with-wrong-tag";
inline constexpr const char* kPagedPoolAtDispatch = "paged-pool-at-dispatch-level";
inline constexpr const char* kFreedWhileQueued = "freed-timer-or-dpc-still-queued";
inline constexpr const char* kWaitAtDispatch = "wait-at-dispatch-level";
inline constexpr const char* kIrqlMisuse = "irql-misuse";
inline constexpr const char* kPassiveOnly = "passive-level-call-at-raised-irql";
inline constexpr const char* kSpinLockMisuse = "spin-lock-misuse";
inline constexpr const char* kDeviceMisuse = "device-object-misuse";
inline constexpr const char* kObjectMisuse = "object-reference-misuse";
inline constexpr const char* kStackOverflow = "no-more-irp-stack-locations";
inline constexpr const char* kBugCheck = "bug-check";
inline constexpr const char* kPnpMisuse = "pnp-misuse";
// A system power request going down passed on while the device power request that the
// stack's policy owner asked for is still unsent or outstanding.
inline constexpr const char* kSystemPowerBeforeDevice = "system-power-passed-before-device-power";
// Reported by the USB bus: a URB carrying a pipe handle of an earlier configuration (freed
// memory on Windows), and a removal that reaches the bus while transfers of the device are
// still outstanding there.
inline constexpr const char* kStalePipeHandle = "urb-with-stale-pipe-handle";
inline constexpr const char* kRemoveWithTransfers = "remove-with-transfers-outstanding";
}  // namespace finding

// Records a finding made by another part of the platform (the USB bus) as the kernel's own.
void ReportFinding(const char* kind, const std::string& text);

struct Finding {
  std::string kind;
  std::string text;
};
std::vector<Finding> Findings();
// Findings beyond those announced with ExpectFinding.
std::vector<Finding> UnexpectedFindings();
// Announces that `count` findings of `kind` are part of the test.
void ExpectFinding(const std::string& kind, int count = 1);
size_t CountFindings(const std::string& kind);
void ClearFindings();
// Receives every finding as it is made (tests fail the current test with it).
void SetFindingSink(std::function<void(const Finding&)> sink);
// Records a finding made by a platform component's own driver checks (the SCSI port's).
void ReportFinding(const std::string& kind, const std::string& text);

// ---- Pool -------------------------------------------------------------------------------
struct PoolFailure {
  uint64_t failCall = 1;     // the Nth allocation from now fails (1: the next one)
  bool keepFailing = false;  // and every later one
  ULONG tag = 0;             // only allocations with this tag count (0: all)
};
void SetPoolFailure(const PoolFailure& policy);
void ClearPoolFailure();
// Live pool allocations (with `tag`, or all when 0).
size_t PoolAllocationsInUse(ULONG tag = 0);
// The next `count` IoAllocateIrp/IoBuild* calls fail.
void FailIrpAllocations(int count);
// The next `count` IoAttachDeviceToDeviceStack calls fail.
void FailDeviceAttach(int count);

// ---- Drivers ----------------------------------------------------------------------------
// A driver linked into the program, used in place of an image for this service name.
void RegisterBuiltinDriver(const std::string& serviceName, PDRIVER_INITIALIZE entry);
// Loads the service's driver as HKLM\SYSTEM\CurrentControlSet\Services\<name> says
// (ImagePath), or the built-in one, and runs DriverEntry with the service key path.
// A loaded driver is answered again.
NTSTATUS LoadDriver(const std::string& serviceName, PDRIVER_OBJECT* driver = nullptr);
PDRIVER_OBJECT FindDriver(const std::string& serviceName);
// Unloads a driver that has no devices left (DriverUnload, then the image is released).
NTSTATUS UnloadDriver(const std::string& serviceName);
// A platform component's driver object ("\Driver\<name>"), initialised by `init` at once
// and never unloaded; it does not come from the registry.
PDRIVER_OBJECT CreateDriverObject(const std::string& name, PDRIVER_INITIALIZE init);
// The image file a service's ImagePath maps to (empty if none).
std::filesystem::path DriverImagePath(const std::string& imagePath);

// ---- Plug and Play ----------------------------------------------------------------------
// A device the root enumerator reports (a device with no bus driver of its own).
struct RootDeviceSpec {
  std::string deviceId;  // "ROOT\AVTEST"
  std::string instanceId = "0000";
  std::vector<std::string> hardwareIds;
  std::vector<std::string> compatibleIds;
  std::string description;
  bool removable = true;
  bool surpriseRemovalOk = false;
};
// Creates the device, installs and starts its stack and enumerates its children; returns
// its physical device object once Plug and Play is idle again.
PDEVICE_OBJECT AddRootDevice(const RootDeviceSpec& spec);
// The device leaves without warning (an unplug): the subtree is removed in the family's
// unplug order.
void UnplugDevice(PDEVICE_OBJECT pdo);
// An orderly removal (safe removal / uninstall): query first; a veto leaves everything
// running and answers the vetoing status.
NTSTATUS RequestDeviceRemoval(PDEVICE_OBJECT pdo);
// Stops and restarts a started device (resource rebalance).
NTSTATUS RestartDevice(PDEVICE_OBJECT pdo);
// Waits until the Plug and Play manager has nothing left to do (IoInvalidateDeviceRelations
// is asynchronous, as on Windows).
void WaitForPnpIdle();

enum class DevNodeState { Enumerated, Started, Stopped, SurpriseRemoved, Removed, Failed };
// The state of the device whose physical device object is `pdo`.
DevNodeState DeviceState(PDEVICE_OBJECT pdo);
// The physical device objects that are children of `pdo` (null: of the root), in order.
std::vector<PDEVICE_OBJECT> ChildDevices(PDEVICE_OBJECT pdo);
// The first device whose device id matches (case-insensitive), or null.
PDEVICE_OBJECT FindDeviceById(const std::string& deviceId);

// Every Plug and Play and power request the managers send, in order.
struct PnpRequest {
  std::string deviceId;
  UCHAR major;
  UCHAR minor;
  ULONG detail;  // relation type, id type, text type or power state
  NTSTATUS status;
};
std::vector<PnpRequest> PnpLog();
void ClearPnpLog();

// ---- Power ------------------------------------------------------------------------------
// Moves the system to `state`: query then set, children first going down, parents first
// coming up. A vetoed query sends the working state to those already asked and answers
// the veto.
NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state);
NTSTATUS Standby();  // to PowerSystemSleeping3
NTSTATUS Resume();   // back to PowerSystemWorking
SYSTEM_POWER_STATE CurrentSystemPowerState();
// The device power state the device's drivers last reported with PoSetPowerState.
DEVICE_POWER_STATE DevicePowerStateOf(PDEVICE_OBJECT deviceObject);

// ---- Other system state -----------------------------------------------------------------
// The block a device's DEVOBJ_EXTENSION.DeviceNode points to (256 bytes, zeroed at
// creation), where 9x-era drivers patch the system's private device data.
uint8_t* DeviceNodeBlock(PDEVICE_OBJECT deviceObject);
// Resolves a kernel object name ("\Device\X", "\DosDevices\X", "\??\X") through its links
// to a device object, or null.
PDEVICE_OBJECT LookupDevice(const std::string& name);
// Maps an NTSTATUS to the Win32 error user mode sees.
ULONG NtStatusToWin32Error(NTSTATUS status);

}  // namespace avplat::ntos

extern "C" ULONG RtlNtStatusToDosError(NTSTATUS Status);
