// AvMp3Rec: the recovery-mode device of the audio player.
//
// A player whose firmware cannot run starts its recovery ROM: same USB identity as in normal
// mode, interface 0 of class 0xFF with a subclass other than 1, and it takes a recovery image
// in pieces over its bulk OUT pipe. The player's USB function driver (PlayUsb or AvMscDrv)
// is the function driver of the player in both modes, since Plug and Play selects the driver
// by the device's hardware ids, which do not change with the mode, and keeps the selection
// for the device instance across the player's re-attach. This driver therefore does not sit
// on the player's device stack: it is a system-start driver that layers on the function
// driver's named devices.
//
// It creates "\Device\AvMp3RecDevice<n>" with the link "AvMp3RecDevice<n>" for n = 0 to 9,
// one per unit of the function driver. A create of unit n opens the function driver's device
// of the same unit ("\Device\QRV5170r<n>", else "\Device\QRV5170u<n>") and asks it for the
// subclass of interface 0; it succeeds only while that device serves a player in recovery
// mode (a 4-byte answer other than 1, the normal firmware, and 6, a mass-storage interface).
// Otherwise the create fails with STATUS_NO_SUCH_DEVICE, so the name does not open when no
// player waits for a recovery image.
//
// On an open handle:
//   - writes go to the function driver as they are (one piece, one bulk OUT transfer);
//   - 0x22201C (interface subclass) and 0x222020 (USB identity) are answered by the function
//     driver;
//   - 0x222000 and 0x222004 read and write the recovery device's own _USER_DATA (starting
//     {0, 0, 1, 0}); it gates nothing, and the function driver's own record is left alone;
//   - reads and every other control code are refused (STATUS_INVALID_DEVICE_REQUEST).
// The function driver's device is released when the handle closes.
#include <ntddk.h>

#include "PlayUsbIoctl.h"

namespace {

constexpr ULONG kUnits = 10;
constexpr ULONG kPoolTag = 0x63527641;  // "AvRc"
constexpr ULONG kSubclassMassStorage = 6;
// Requests go down unchanged, so the recovery device's stack has room for the function
// driver's stack (checked at each create).
constexpr CCHAR kStackSize = 8;

struct RecoveryUnit {
  ULONG unit;
  KSPIN_LOCK lock;  // guards userData
  _USER_DATA userData;
};

// The function driver's device behind one open handle (the handle's FsContext).
struct OpenTarget {
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
};

void AppendText(WCHAR* out, size_t cap, const WCHAR* text) {
  size_t n = 0;
  while (n < cap && out[n]) ++n;
  while (*text && n + 1 < cap) out[n++] = *text++;
  out[n] = 0;
}

void AppendUnit(WCHAR* out, size_t cap, ULONG unit) {
  WCHAR digits[12] = {};
  int k = 0;
  do {
    digits[k++] = (WCHAR)(u'0' + unit % 10);
    unit /= 10;
  } while (unit && k < 11);
  WCHAR text[12] = {};
  for (int i = 0; i < k; ++i) text[i] = digits[k - 1 - i];
  AppendText(out, cap, text);
}

void BuildName(WCHAR* out, size_t cap, const WCHAR* prefix, const WCHAR* base, ULONG unit) {
  out[0] = 0;
  AppendText(out, cap, prefix);
  AppendText(out, cap, base);
  AppendUnit(out, cap, unit);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A buffered control request of our own to the function driver, waited for.
NTSTATUS AskFunctionDriver(const OpenTarget& target, ULONG code, PVOID out, ULONG outLength, ULONG_PTR* returned) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, target.device, nullptr, 0, out, outLength, FALSE, &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->FileObject = target.file;
  NTSTATUS st = IoCallDriver(target.device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  *returned = NT_SUCCESS(st) ? iosb.Information : 0;
  return st;
}

// Opens the function driver's device of `unit` when it serves a player in recovery mode.
NTSTATUS OpenRecoveryPlayer(PDEVICE_OBJECT self, ULONG unit, OpenTarget* target) {
  static const WCHAR* const kBases[] = {u"QRV5170r", u"QRV5170u"};
  NTSTATUS st = STATUS_NO_SUCH_DEVICE;
  for (const WCHAR* base : kBases) {
    WCHAR name[48];
    BuildName(name, 48, u"\\Device\\", base, unit);
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, name);
    st = IoGetDeviceObjectPointer(&us, FILE_READ_DATA | FILE_WRITE_DATA, &target->file, &target->device);
    if (NT_SUCCESS(st)) break;
  }
  if (!NT_SUCCESS(st)) return STATUS_NO_SUCH_DEVICE;
  if (target->device->StackSize >= self->StackSize) {
    ObDereferenceObject(target->file);
    return STATUS_INVALID_DEVICE_STATE;
  }
  ULONG subclass = 0;
  ULONG_PTR got = 0;
  st = AskFunctionDriver(*target, IOCTL_PLAYUSB_GET_DEVICE_STATUS, &subclass, sizeof(subclass), &got);
  if (!NT_SUCCESS(st) || got != sizeof(subclass) || subclass == PLAYUSB_SUBCLASS_NORMAL ||
      subclass == kSubclassMassStorage) {
    ObDereferenceObject(target->file);
    return STATUS_NO_SUCH_DEVICE;
  }
  return STATUS_SUCCESS;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  auto* u = static_cast<RecoveryUnit*>(device->DeviceExtension);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!file) return Complete(irp, STATUS_INVALID_PARAMETER);
  OpenTarget target{};
  NTSTATUS st = OpenRecoveryPlayer(device, u->unit, &target);
  if (!NT_SUCCESS(st)) return Complete(irp, st);
  auto* held = static_cast<OpenTarget*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(OpenTarget), kPoolTag));
  if (!held) {
    ObDereferenceObject(target.file);
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  *held = target;
  file->FsContext = held;
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file && file->FsContext) {
    auto* held = static_cast<OpenTarget*>(file->FsContext);
    file->FsContext = nullptr;
    ObDereferenceObject(held->file);
    ExFreePoolWithTag(held, kPoolTag);
  }
  return Complete(irp, STATUS_SUCCESS);
}

// The request goes on to the function driver's device as it is, on its file object.
NTSTATUS PassDown(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  auto* held = sp->FileObject ? static_cast<OpenTarget*>(sp->FileObject->FsContext) : nullptr;
  if (!held) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoGetNextIrpStackLocation(irp)->FileObject = held->file;
  return IoCallDriver(held->device, irp);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT, PIRP irp) { return PassDown(irp); }

NTSTATUS DispatchRead(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  auto* u = static_cast<RecoveryUnit*>(device->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  KIRQL old;
  switch (code) {
    case IOCTL_PLAYUSB_GET_USER_DATA: {
      if (out < sizeof(_USER_DATA) || !buffer) return Complete(irp, STATUS_INVALID_PARAMETER);
      KeAcquireSpinLock(&u->lock, &old);
      RtlCopyMemory(buffer, &u->userData, sizeof(_USER_DATA));
      KeReleaseSpinLock(&u->lock, old);
      return Complete(irp, STATUS_SUCCESS, sizeof(_USER_DATA));
    }
    case IOCTL_PLAYUSB_SET_USER_DATA: {
      if (in < sizeof(_USER_DATA) || !buffer) return Complete(irp, STATUS_INVALID_PARAMETER);
      KeAcquireSpinLock(&u->lock, &old);
      RtlCopyMemory(&u->userData, buffer, sizeof(_USER_DATA));
      KeReleaseSpinLock(&u->lock, old);
      return Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PLAYUSB_GET_DEVICE_STATUS:
    case IOCTL_PLAYUSB_GET_CHIP_ID:
      return PassDown(irp);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

void DeleteUnit(PDEVICE_OBJECT device) {
  auto* u = static_cast<RecoveryUnit*>(device->DeviceExtension);
  WCHAR link[48];
  BuildName(link, 48, u"\\DosDevices\\", u"AvMp3RecDevice", u->unit);
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, link);
  IoDeleteSymbolicLink(&us);
  IoDeleteDevice(device);
}

VOID DriverUnload(PDRIVER_OBJECT driver) {
  while (PDEVICE_OBJECT d = driver->DeviceObject) DeleteUnit(d);
}

NTSTATUS CreateUnit(PDRIVER_OBJECT driver, ULONG unit) {
  WCHAR name[48];
  BuildName(name, 48, u"\\Device\\", u"AvMp3RecDevice", unit);
  UNICODE_STRING devName;
  RtlInitUnicodeString(&devName, name);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(RecoveryUnit), &devName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(st)) return st;
  auto* u = static_cast<RecoveryUnit*>(device->DeviceExtension);
  u->unit = unit;
  KeInitializeSpinLock(&u->lock);
  u->userData = _USER_DATA{0, 0, 1, 0};
  WCHAR linkName[48];
  BuildName(linkName, 48, u"\\DosDevices\\", u"AvMp3RecDevice", unit);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, linkName);
  st = IoCreateSymbolicLink(&link, &devName);
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(device);
    return st;
  }
  // The function driver takes its writes as direct I/O; ours reach it unchanged.
  device->Flags |= DO_DIRECT_IO;
  device->StackSize = kStackSize;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = DriverUnload;
  for (ULONG unit = 0; unit < kUnits; ++unit) {
    NTSTATUS st = CreateUnit(driver, unit);
    if (!NT_SUCCESS(st)) {
      DriverUnload(driver);
      return st;
    }
  }
  return STATUS_SUCCESS;
}
