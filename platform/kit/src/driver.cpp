// The kit's driver class, its driver entry and dispatch, registry keys and lower devices.
#include <map>
#include <mutex>

#include "internal.h"

namespace kit {

namespace {

// Ties a WDM driver object to one C++ Driver. Entry records the pair in a locked map and points
// the dispatch table, AddDevice and DriverUnload at shared functions; AddDevice and unload look
// the Driver up again, while requests go through the DeviceHeader in the device extension.
// RegistryKey opens keys by path and reads or writes values. LowerDevice sends IRPs down the
// stack, and its methods differ in who completes the IRP afterwards.
std::mutex g_driversMu;
// Call with g_driversMu held. The map is allocated once and not freed, so no static destructor
// takes it away while the driver can still be called.
std::map<PDRIVER_OBJECT, Driver*>& Drivers() {
  static auto* m = new std::map<PDRIVER_OBJECT, Driver*>();
  return *m;
}

Driver* DriverOf(PDRIVER_OBJECT d) {
  std::lock_guard<std::mutex> g(g_driversMu);
  auto it = Drivers().find(d);
  return it == Drivers().end() ? nullptr : it->second;
}

NTSTATUS KitAddDevice(PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) {
  Driver* drv = DriverOf(d);
  return drv ? drv->AddDevice(pdo) : STATUS_NO_SUCH_DEVICE;
}

VOID KitUnload(PDRIVER_OBJECT d) {
  Driver* drv = DriverOf(d);
  if (!drv) return;
  drv->Unload();
  {
    std::lock_guard<std::mutex> g(g_driversMu);
    Drivers().erase(d);
  }
  delete drv;
}

NTSTATUS KitDispatch(PDEVICE_OBJECT d, PIRP irp) {
  auto* h = static_cast<DeviceHeader*>(d->DeviceExtension);
  if (!h || h->magic != kHeaderMagic) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  if (!h->object) {
    // The C++ object is gone with its device; the handle that brought this request is not.
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP) return CompleteRequest(irp, STATUS_SUCCESS);
    // The power manager holds back the next power IRP until this call, even when this one fails.
    if (major == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    return CompleteRequest(irp, STATUS_DELETE_PENDING);
  }
  return h->object->Dispatch(irp);
}

}  // namespace

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Returns the argument, because the IRP may already be freed once IoCompleteRequest has run.
  return status;
}

Driver::~Driver() = default;

// As the operator is noexcept, a null result makes the new expression yield null without running
// the constructor, which is what Entry's check of the factory relies on.
void* Driver::operator new(size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag); }
void* Driver::operator new(size_t size, POOL_TYPE pool) noexcept { return ExAllocatePoolWithTag(pool, size, kPoolTag); }
void Driver::operator delete(void* p) {
  if (p) ExFreePool(p);
}

NTSTATUS Driver::Entry(PDRIVER_OBJECT d, PUNICODE_STRING registryPath, Driver* (*factory)()) {
  Driver* drv = factory();
  if (!drv) return STATUS_INSUFFICIENT_RESOURCES;
  drv->driverObject_ = d;
  {
    std::lock_guard<std::mutex> g(g_driversMu);
    Drivers()[d] = drv;
  }
  for (auto& f : d->MajorFunction) f = KitDispatch;
  d->DriverExtension->AddDevice = KitAddDevice;
  d->DriverUnload = KitUnload;
  NTSTATUS st = drv->InitDriver(registryPath);
  // The system does not call DriverUnload after a failed DriverEntry, so the map entry and the
  // object are removed here.
  if (!NT_SUCCESS(st)) {
    {
      std::lock_guard<std::mutex> g(g_driversMu);
      Drivers().erase(d);
    }
    delete drv;
  }
  return st;
}

// ---------------------------------------------------------------------------------------

NTSTATUS RegistryKey::Open(PCWSTR path, ACCESS_MASK access) {
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, path);
  return Open(&us, access);
}

NTSTATUS RegistryKey::Open(PCUNICODE_STRING path, ACCESS_MASK access) {
  // The old key goes first, so after a failed open the object holds no key rather than the
  // previous one.
  Close();
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(path), OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE h = nullptr;
  NTSTATUS st = ZwOpenKey(&h, access, &oa);
  if (NT_SUCCESS(st)) handle_ = h;
  return st;
}

NTSTATUS RegistryKey::Open(PCUNICODE_STRING parentPath, PCWSTR subKey, ACCESS_MASK access) {
  constexpr size_t kMax = 512;
  WCHAR buf[kMax];
  const size_t parentChars = parentPath ? parentPath->Length / sizeof(WCHAR) : 0;
  const size_t subChars = subKey ? wcslen(subKey) : 0;
  // Room is counted for a separator and the ending null: a parent of 300 characters leaves 210 for
  // the subkey, as 300 + 1 + 210 + 1 = 512.
  if (parentChars + 1 + subChars + 1 > kMax) return STATUS_OBJECT_NAME_INVALID;
  size_t n = 0;
  for (size_t i = 0; i < parentChars; ++i) buf[n++] = parentPath->Buffer[i];
  if (subChars) {
    if (n && buf[n - 1] != u'\\') buf[n++] = u'\\';
    for (size_t i = 0; i < subChars; ++i) buf[n++] = subKey[i];
  }
  buf[n] = 0;
  return Open(buf, access);
}

void RegistryKey::Close() {
  if (handle_) ZwClose(handle_);
  handle_ = nullptr;
}

NTSTATUS RegistryKey::QueryValue(PCWSTR name, PULONG type, PVOID data, ULONG size, PULONG needed) {
  if (!handle_) return STATUS_INVALID_HANDLE;
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, name);
  ULONG len = 0;
  const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  NTSTATUS st = ZwQueryValueKey(handle_, &us, KeyValuePartialInformation, nullptr, 0, &len);
  if (st == STATUS_OBJECT_NAME_NOT_FOUND) return st;
  if (len < header) len = header + 4;
  auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, len, kPoolTag));
  if (!info) return STATUS_INSUFFICIENT_RESOURCES;
  st = ZwQueryValueKey(handle_, &us, KeyValuePartialInformation, info, len, &len);
  if (NT_SUCCESS(st)) {
    if (type) *type = info->Type;
    if (needed) *needed = info->DataLength;
    // Type and length are already reported, so a caller whose buffer is too small learns the size
    // to retry with; no partial data is copied.
    if (info->DataLength > size) {
      st = STATUS_BUFFER_OVERFLOW;
    } else if (data) {
      RtlCopyMemory(data, info->Data, info->DataLength);
    }
  }
  ExFreePool(info);
  return st;
}

NTSTATUS RegistryKey::QueryValue(PCWSTR name, ULONG& value) {
  ULONG type = 0, needed = 0, v = 0;
  NTSTATUS st = QueryValue(name, &type, &v, sizeof v, &needed);
  // An 8-byte value overflows v and a 4-byte REG_BINARY has the wrong type; both end as a
  // mismatch, with value left unchanged.
  if (st == STATUS_BUFFER_OVERFLOW || (NT_SUCCESS(st) && (type != REG_DWORD || needed != sizeof v)))
    return STATUS_OBJECT_TYPE_MISMATCH;
  if (NT_SUCCESS(st)) value = v;
  return st;
}

NTSTATUS RegistryKey::WriteValue(PCWSTR name, ULONG value) {
  if (!handle_) return STATUS_INVALID_HANDLE;
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, name);
  return ZwSetValueKey(handle_, &us, 0, REG_DWORD, &value, sizeof value);
}

// ---------------------------------------------------------------------------------------

NTSTATUS SetEventDone(PDEVICE_OBJECT, PIRP, PVOID ctx) {
  KeSetEvent(static_cast<PKEVENT>(ctx), IO_NO_INCREMENT, FALSE);
  // Stops completion at this point, so the waiting sender owns the IRP again and can read,
  // complete or free it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS LowerDevice::Attach(PDEVICE_OBJECT self, PDEVICE_OBJECT pdo) {
  self_ = self;
  pdo_ = pdo;
  top_ = IoAttachDeviceToDeviceStack(self, pdo);
  return top_ ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

void LowerDevice::Detach() {
  if (top_) IoDetachDevice(top_);
  top_ = nullptr;
}

NTSTATUS LowerDevice::PassDown(PIRP irp) {
  if (!top_) return CompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
  // Gives the lower driver this driver's own stack location, so no completion routine can be set
  // here and the IRP must not be touched after the call.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(top_, irp);
}

NTSTATUS LowerDevice::ForwardAndWait(PIRP irp) {
  // Unlike PassDown, this leaves the IRP uncompleted on both paths; that is left to the caller.
  if (!top_) return STATUS_NO_SUCH_DEVICE;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SetEventDone, &done, TRUE, TRUE, TRUE);
  NTSTATUS st = IoCallDriver(top_, irp);
  if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS LowerDevice::PassDownPower(PIRP irp) {
  // Must come before the skip, while this driver's stack location is still the current one.
  PoStartNextPowerIrp(irp);
  if (!top_) return CompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(top_, irp);
}

}  // namespace kit
