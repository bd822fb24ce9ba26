// Shared state and helpers of the kernel stand-in's parts.
#pragma once
#include <atomic>
#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <wdm.h>

#include "ntos/kernel.h"
#include "platform/sched.h"

namespace avplat::ntos::detail {

// ---- checks
void Report(const char* kind, const std::string& text);
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Hex(const void* p);
// Records a finding when the caller runs above `maxIrql`.
bool CheckIrql(KIRQL maxIrql, const char* kind, const char* what);

// ---- strings
std::u16string ToU16(const std::string& s);
std::string ToUtf8(const std::u16string& s);
std::string ToUtf8(PCUNICODE_STRING s);
std::u16string FromUnicode(PCUNICODE_STRING s);
std::string Upper(std::string s);
std::u16string UpperW(std::u16string s);

// ---- machine lock waits on dispatcher objects
// Sets a dispatcher object's state and wakes its waiters (machine lock held by the caller).
void SignalHeaderLocked(DISPATCHER_HEADER* h);

// ---- DPC and worker threads
void QueueDpcFromTimer(PKDPC dpc, PVOID a1, PVOID a2);
// Runs `fn` at PASSIVE_LEVEL on the kernel worker thread.
void QueueWork(std::function<void()> fn);
// Checks that a freed block holds no queued DPC or armed timer.
void CheckFreedRange(const void* p, size_t size);

// ---- I/O manager internals
enum class IrpKind : uint8_t { Allocated, Threaded, User, Power, Pnp };
struct IrpHeader;
IrpHeader* HeaderOf(PIRP irp);
// Allocates an IRP tracked by the kernel.
PIRP NewIrp(CCHAR stackSize, IrpKind kind);
// The I/O manager's final step for user and power requests: runs once the request has
// completed past its last stack location.
// The finisher runs when the request has completed, while the IRP is still allocated; what
// it answers runs once the IRP has been freed (the wake-up of whoever waits for the
// result, so that no one sees the request done while its IRP is still live).
using IrpFinisher = std::function<std::function<void()>(PIRP)>;
void SetIrpFinisher(PIRP irp, IrpFinisher finish);
void FreeIrpFinal(PIRP irp);

// Files
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& remainder);
// Sends IRP_MJ_CREATE (synchronously) on `file`; answers the driver's status.
NTSTATUS SendCreate(PFILE_OBJECT file, KPROCESSOR_MODE mode, ACCESS_MASK access, ULONG share);
// Sends a synchronous request without buffers (create, cleanup, close).
NTSTATUS SendSimple(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode);
// Open files on the stack that holds `device`.
int OpenFilesOnStack(PDEVICE_OBJECT device);
void CleanupFile(PFILE_OBJECT file);  // sends IRP_MJ_CLEANUP once

// Devices
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);
bool IsKernelObject(const void* p, CSHORT type);
void ForEachDevice(const std::function<void(PDEVICE_OBJECT)>& fn);
size_t DeviceCount(PDRIVER_OBJECT driver);

// Synchronous request helper for the managers: sends `irp` to `top`, waits, answers the
// status (and the information through `info`). The IRP is freed.
NTSTATUS CallAndWait(PDEVICE_OBJECT top, PIRP irp, ULONG_PTR* info);

// Drivers
PDRIVER_OBJECT NewDriverObject(const std::string& name, const std::string& serviceKey);
void OnDeviceGone(PDRIVER_OBJECT driver);

// PnP
struct DevNode;
DevNode* NodeOf(PDEVICE_OBJECT pdo);
void PnpStart();
void PnpStop();
void OnFileClosedOnStack(PDEVICE_OBJECT device);
void PowerSetDeviceState(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);

// Registry (kernel side)
void RegistryStart();
void CloseAllKernelHandles();

// User-mode device path
void UserIoStart();

// Kernel object handles (registry keys and files opened by drivers)
enum class KHandleKind { Key, File };
struct KHandleObject {
  virtual ~KHandleObject() = default;
  virtual KHandleKind Kind() const = 0;
};
HANDLE InsertKernelHandle(std::unique_ptr<KHandleObject> obj);
KHandleObject* LookupKernelHandle(HANDLE h, KHandleKind kind);
bool CloseKernelHandle(HANDLE h);

// Settings
const KernelSettings& Settings();

}  // namespace avplat::ntos::detail
