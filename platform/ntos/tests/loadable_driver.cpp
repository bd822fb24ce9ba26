// A driver image for the loader test: reads its unit from its service key's Parameters,
// creates "\Device\AvLoadable<unit>" with a "\DosDevices" link, and answers one control
// code with the registry path it was started with.
#include <ntddk.h>

namespace {

// Length-counted copy of the registry path; Dispatch relies on g_pathBytes, not on a terminator.
WCHAR g_path[256];
WCHAR g_name[64], g_link[64];
USHORT g_pathBytes;

// Serves every major function, since DriverEntry fills the whole table with it. Opens and closes
// succeed with zero bytes, and a control request is answered whatever its code.
NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS st = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    if (sp->Parameters.DeviceIoControl.OutputBufferLength < g_pathBytes) {
      st = STATUS_BUFFER_TOO_SMALL;
    } else {
      RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, g_path, g_pathBytes);
      irp->IoStatus.Information = g_pathBytes;
    }
  }
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// The link goes first, so the name does not lead to a deleted device.
VOID Unload(PDRIVER_OBJECT drv) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, g_link);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(drv->DeviceObject);
}

ULONG ReadUnit(PUNICODE_STRING registryPath) {
  WCHAR buf[300];
  UNICODE_STRING params = {0, sizeof buf, buf};
  RtlCopyUnicodeString(&params, registryPath);
  RtlAppendUnicodeToString(&params, u"\\Parameters");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &params, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) return 0;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Unit");
  // Room for one DWORD after the header. A missing key, a failed query or a value of another type
  // leaves the unit at 0.
  UCHAR info[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 4];
  ULONG len = 0, unit = 0;
  auto* p = (PKEY_VALUE_PARTIAL_INFORMATION)info;
  if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, p, sizeof info, &len)) &&
      p->Type == REG_DWORD)
    RtlCopyMemory(&unit, p->Data, 4);
  ZwClose(key);
  return unit;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT drv, PUNICODE_STRING registryPath) {
  // Lengths are in bytes: the 256-character buffer holds 512, so a path of 512 bytes or more is
  // cut to 510, which is 255 characters.
  g_pathBytes = registryPath->Length < sizeof g_path ? registryPath->Length : sizeof g_path - 2;
  RtlCopyMemory(g_path, registryPath->Buffer, g_pathBytes);
  ULONG unit = ReadUnit(registryPath);
  swprintf(g_name, u"\\Device\\AvLoadable%d", unit);
  swprintf(g_link, u"\\DosDevices\\AvLoadable%d", unit);
  for (auto& f : drv->MajorFunction) f = Dispatch;
  drv->DriverUnload = Unload;
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, g_name);
  RtlInitUnicodeString(&link, g_link);
  PDEVICE_OBJECT dev;
  NTSTATUS st = IoCreateDevice(drv, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
  if (!NT_SUCCESS(st)) return st;
  st = IoCreateSymbolicLink(&link, &name);
  // DriverUnload is not called for a driver whose entry fails, so the device has to be deleted
  // here.
  if (!NT_SUCCESS(st)) IoDeleteDevice(dev);
  return st;
}
