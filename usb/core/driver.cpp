// Driver object, entry point, dispatch and AddDevice.
#include <new>

#include "usbfn.h"

namespace usbfn {

// Brings the driver up, creates its device objects and routes requests to the C++ object behind
// each one. DriverEntry stores the one driver object in g_driver and points all major functions at
// Dispatch; AddDevice then takes a unit, creates the named device and its link, and builds a
// USBFN_DEVICE inside the device extension. Dispatch finds that object through the ExtensionHeader
// in front of it, whose life value decides what is accepted. The header's active count and idle
// event let a removal wait for requests still inside, so each increment needs its LeaveActivityOf.
USBFN_DRIVER* g_driver = nullptr;

namespace {

// "<prefix><unit>" appended to `dst` (which holds `used` characters).
void AppendName(WCHAR* dst, size_t cap, const WCHAR* text) {
  // `dst` must already be terminated, because the append position is found by scanning for the
  // zero. Text that does not fit is cut at cap - 1 characters, so the result stays terminated.
  size_t n = 0;
  while (dst[n]) ++n;
  for (; *text && n + 1 < cap; ++text) dst[n++] = *text;
  dst[n] = 0;
}
void AppendUnit(WCHAR* dst, size_t cap, ULONG unit) {
  WCHAR digits[12];
  int k = 0;
  // Digits come out lowest first and are reversed below: 305 is collected as 5, 0, 3 and written
  // as "305". The do-while makes unit 0 yield "0" instead of an empty string, and a 32-bit value
  // has at most ten digits, so 12 characters suffice.
  do {
    digits[k++] = (WCHAR)(u'0' + unit % 10);
    unit /= 10;
  } while (unit);
  WCHAR text[12];
  for (int i = 0; i < k; ++i) text[i] = digits[k - 1 - i];
  text[k] = 0;
  AppendName(dst, cap, text);
}

// False means that the key could not be opened for reading, whatever the cause, not strictly that
// it is absent.
bool KeyExists(const WCHAR* path) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attrs))) return false;
  ZwClose(key);
  return true;
}

ExtensionHeader* HeaderOf(PDEVICE_OBJECT device) { return static_cast<ExtensionHeader*>(device->DeviceExtension); }

// The header size rounded up to a multiple of 16, so the object placed behind it keeps the
// extension's alignment up to 16 bytes. A 40-byte header, for example, would put the object at
// offset 48.
constexpr size_t kObjectOffset = (sizeof(ExtensionHeader) + 15) & ~size_t(15);

NTSTATUS Refuse(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A stopped or not yet started device is not gone: its transfers are refused as not ready, and it
// may still be started.
bool Gone(LONG life) {
  return life == (LONG)DeviceLife::SurpriseRemoved || life == (LONG)DeviceLife::Removed;
}

// Every request of every major function comes here first.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  ExtensionHeader* h = HeaderOf(device);
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;

  // These requests are left out of the active count. HandleRemoveDevice waits for that count to
  // reach zero, so a counted removal request would wait for itself.
  if (major == IRP_MJ_PNP || major == IRP_MJ_POWER) {
    // Plug and Play and power requests come one at a time and never after the removal.
    if (LifeOf(h) == (LONG)DeviceLife::Removed || !h->object) {
      // A refused power request must still release the next one, or later power requests to this
      // device would be held back.
      if (major == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
      return Refuse(irp, STATUS_DELETE_PENDING);
    }
    return major == IRP_MJ_PNP ? h->object->Pnp(irp) : h->object->Power(irp);
  }

  // After a removal (or a surprise removal) the device takes nothing but the closing of
  // handles still open on it; the object may already be gone, so it is not touched.
  if (Gone(LifeOf(h))) {
    if (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) {
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = 0;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    }
    return Refuse(irp, STATUS_DELETE_PENDING);
  }
  // Count first, then look at the life again. A removal sets the life before it reads the count,
  // so either it sees this request and waits, or this request sees the removal and leaves the
  // object alone.
  InterlockedIncrement(&h->active);
  NTSTATUS status;
  if (Gone(LifeOf(h))) {
    status = (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) ? STATUS_SUCCESS : STATUS_DELETE_PENDING;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  } else {
    USBFN_DEVICE* d = h->object;
    // Only reads, writes and controls need a started device; handles can be opened and closed
    // before a start or while stopped.
    bool started = LifeOf(h) == (LONG)DeviceLife::Started;
    switch (major) {
      case IRP_MJ_CREATE:
      case IRP_MJ_CLOSE:
      case IRP_MJ_CLEANUP:
        status = d->CreateClose(irp);
        break;
      case IRP_MJ_READ:
        status = started ? d->Read(irp) : Refuse(irp, STATUS_DEVICE_NOT_READY);
        break;
      case IRP_MJ_WRITE:
        status = started ? d->Write(irp) : Refuse(irp, STATUS_DEVICE_NOT_READY);
        break;
      case IRP_MJ_DEVICE_CONTROL:
        status = started ? d->DeviceControl(irp) : Refuse(irp, STATUS_DEVICE_NOT_READY);
        break;
      case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        status = started ? d->InternalDeviceControl(irp) : Refuse(irp, STATUS_DEVICE_NOT_READY);
        break;
      case IRP_MJ_SYSTEM_CONTROL:
        status = d->SystemControl(irp);
        break;
      default:
        status = Refuse(irp, STATUS_INVALID_DEVICE_REQUEST);
        break;
    }
  }
  LeaveActivityOf(h);
  return status;
}

NTSTATUS AddDeviceThunk(PDRIVER_OBJECT, PDEVICE_OBJECT pdo) { return g_driver->AddDevice(pdo); }

VOID UnloadThunk(PDRIVER_OBJECT) {
  if (!g_driver) return;
  g_driver->Unload();
  // The object was built with placement new, so its destructor is called by hand before the pool
  // block is freed.
  g_driver->~USBFN_DRIVER();
  ExFreePoolWithTag(g_driver, kPoolTag);
  g_driver = nullptr;
}

}  // namespace

void LeaveActivityOf(ExtensionHeader* h) {
  // The count often falls to zero in normal running, so the event is set only once the life is
  // Removed. With two requests inside at removal, the first to leave brings 2 to 1 and the second
  // brings 1 to 0 and wakes the waiter.
  if (InterlockedDecrement(&h->active) == 0 && LifeOf(h) == (LONG)DeviceLife::Removed) KeSetEvent(&h->idle, 0, FALSE);
}

// Header, padding and object share the device extension, so IoDeleteDevice frees them together but
// runs no destructor; the callers do that first.
size_t DeviceObjectSize() { return kObjectOffset + sizeof(USBFN_DEVICE); }

USBFN_DEVICE* PlaceDeviceObject(PDEVICE_OBJECT device) {
  auto* h = HeaderOf(device);
  // The header is filled before the object is built, and the object is published in it last.
  h->life = (LONG)DeviceLife::NotStarted;
  h->active = 0;
  KeInitializeEvent(&h->idle, NotificationEvent, FALSE);
  auto* object = new (reinterpret_cast<UCHAR*>(device->DeviceExtension) + kObjectOffset) USBFN_DEVICE(device, h);
  h->object = object;
  return object;
}

// The kit's driver factory: the driver object lives in nonpaged pool.
USBFN_DRIVER* USBFN_CREATE_DRIVER() {
  void* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(USBFN_DRIVER), kPoolTag);
  return p ? new (p) USBFN_DRIVER() : nullptr;
}

NTSTATUS USBFN_DRIVER::InitDriver(PUNICODE_STRING serviceKeyPath) {
  // "Parameters" under the service key may hold BreakOnEntry; nothing depends on it.
  WCHAR path[512] = {};
  // Length counts bytes, and the registry path need not be zero-terminated. The cut at 400
  // characters leaves room in the zeroed 512 for the suffix and the terminator.
  size_t n = serviceKeyPath ? serviceKeyPath->Length / sizeof(WCHAR) : 0;
  if (n > 400) n = 400;
  for (size_t i = 0; i < n; ++i) path[i] = serviceKeyPath->Buffer[i];
  AppendName(path, 512, u"\\Parameters");
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attrs))) {
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"BreakOnEntry");
    union {
      KEY_VALUE_PARTIAL_INFORMATION info;
      UCHAR raw[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    } buf;
    ULONG got = 0;
    // The value is taken only if it is a REG_DWORD of exactly four bytes; otherwise BreakOnEntry
    // keeps what it had.
    if (NT_SUCCESS(ZwQueryValueKey(key, &value, KeyValuePartialInformation, &buf, sizeof(buf), &got)) &&
        buf.info.Type == REG_DWORD && buf.info.DataLength == sizeof(ULONG))
      memcpy(&BreakOnEntry, buf.info.Data, sizeof(ULONG));
    ZwClose(key);
  }
  for (UCHAR& u : units) u = 0;
  return STATUS_SUCCESS;
}

void USBFN_DRIVER::Unload() {}

NTSTATUS USBFN_DRIVER::AddDevice(PDEVICE_OBJECT pdo) {
  // Takes the lowest free unit: with 0 and 1 in use and 2 free, the new device gets 2. Ten devices
  // in use means refusal.
  ULONG unit = 0;
  while (unit < 10 && units[unit]) ++unit;
  if (unit == 10) return STATUS_INSUFFICIENT_RESOURCES;
  units[unit] = 1;

  WCHAR deviceName[64] = u"\\Device\\";
  AppendName(deviceName, 64, kVariant.namePrefix);
  AppendUnit(deviceName, 64, unit);
  UNICODE_STRING devName;
  RtlInitUnicodeString(&devName, deviceName);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st = IoCreateDevice(driverObject, (ULONG)DeviceObjectSize(), &devName,
                               FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(st)) {
    // No USBFN_DEVICE exists yet whose destructor could free the unit, so the early exits do it
    // themselves.
    units[unit] = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  WCHAR linkName[64] = {};
  AppendName(linkName, 64, windows9x ? u"\\DosDevices\\" : u"\\??\\");
  AppendName(linkName, 64, kVariant.namePrefix);
  AppendUnit(linkName, 64, unit);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, linkName);
  st = IoCreateSymbolicLink(&link, &devName);
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(device);
    units[unit] = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Direct I/O makes reads and writes arrive with an MDL instead of a system buffer.
  // DO_POWER_PAGABLE has power requests delivered at PASSIVE_LEVEL.
  device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;

  auto* object = PlaceDeviceObject(device);
  st = object->ConstructMain(pdo, unit);
  if (!NT_SUCCESS(st)) {
    HeaderOf(device)->object = nullptr;
    object->~USBFN_DEVICE();  // releases the unit
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
    return st;
  }
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  PoSetPowerState(device, DevicePowerState, d0);
  // Power and SystemPowerUpDone compare against this value, so a device already in D0 is not asked
  // to enter D0 again.
  object->m_powerState = PowerDeviceD0;
  return STATUS_SUCCESS;
}

// The symbolic link of a unit, for the removal.
void DeleteUnitLink(ULONG unit) {
  // Must build exactly the name AddDevice linked, so prefix, unit and platform choice have to
  // change in both places together. It reads g_driver, which must still exist.
  WCHAR linkName[64] = {};
  AppendName(linkName, 64, g_driver->windows9x ? u"\\DosDevices\\" : u"\\??\\");
  AppendName(linkName, 64, kVariant.namePrefix);
  AppendUnit(linkName, 64, unit);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, linkName);
  IoDeleteSymbolicLink(&link);
}

}  // namespace usbfn

using namespace usbfn;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  USBFN_DRIVER* driver = USBFN_CREATE_DRIVER();
  if (!driver) return STATUS_INSUFFICIENT_RESOURCES;
  driver->driverObject = DriverObject;
  // Windows 9x keeps the device classes under Services, the NT family under Control.
  driver->windows9x = !KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class") &&
                      KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class");
  NTSTATUS st = driver->InitDriver(RegistryPath);
  // The system does not call the unload routine after a failed entry, so the driver object is
  // freed here.
  if (!NT_SUCCESS(st)) {
    driver->~USBFN_DRIVER();
    ExFreePoolWithTag(driver, kPoolTag);
    return st;
  }
  // Set before the system can call AddDevice, since the thunk and the device code reach the driver
  // through this pointer.
  g_driver = driver;
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) DriverObject->MajorFunction[i] = Dispatch;
  DriverObject->DriverExtension->AddDevice = AddDeviceThunk;
  DriverObject->DriverUnload = UnloadThunk;
  return STATUS_SUCCESS;
}
