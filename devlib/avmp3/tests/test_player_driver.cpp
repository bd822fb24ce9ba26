// The transport tests' kernel driver: buffered control codes, direct-I/O reads and writes,
// cancellable pending reads and late completions from a timer.
#include <ntddk.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "ntos/kernel.h"
#include "test_player_driver.h"

namespace avmp3test {
namespace {

// Per-device state in the memory that IoCreateDevice allocates. It holds at most one read at a
// time, and the device mutex guards pendingRead and lateStatus.
struct DeviceExtension {
  // Not owned; the record belongs to g_devices.
  TestDevice* device;
  // The read request the device holds, if any, and the timer that completes it late.
  PIRP pendingRead;
  // What the timer completes the read with: STATUS_SUCCESS delivers the scripted data,
  // STATUS_CANCELLED delivers none.
  NTSTATUS lateStatus;
  bool ignoresCancel;
  KTIMER timer;
  KDPC dpc;
};

std::vector<std::string> g_names;
// Held by pointer so that the addresses kept in the device extensions survive growth of the
// vector.
std::vector<std::unique_ptr<TestDevice>> g_devices;
// Runs parallel to g_names: RemoveTestDevices pairs the two by index.
std::vector<PDEVICE_OBJECT> g_deviceObjects;

// Turns each char into one UTF-16 unit, which is correct for ASCII names only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

DeviceExtension* Ext(PDEVICE_OBJECT dev) { return static_cast<DeviceExtension*>(dev->DeviceExtension); }

// The request must not be touched after IoCompleteRequest, so the status returned to the dispatch
// routine comes from the parameter, not from the request.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Moves the smaller of the two sizes: 10 scripted bytes into a 64-byte read report 10, and 100
// bytes into the same read report 64, with the rest dropped.
void CopyIntoRead(PIRP irp, const std::vector<BYTE>& data, ULONG_PTR* moved) {
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  const ULONG n = std::min<ULONG>(length, static_cast<ULONG>(data.size()));
  // A zero-length direct-I/O request has no MDL, so the mapping is skipped when there is nothing
  // to copy.
  if (n != 0) std::memcpy(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), data.data(), n);
  *moved = n;
}

// Completes the held read from the timer: late data, or a late answer to a cancel.
VOID LateCompletion(PKDPC dpc, PVOID context, PVOID, PVOID) {
  PDEVICE_OBJECT dev = static_cast<PDEVICE_OBJECT>(context);
  DeviceExtension* ext = Ext(dev);
  PIRP irp;
  NTSTATUS status;
  {
    std::lock_guard<std::mutex> lock(ext->device->mu);
    irp = ext->pendingRead;
    status = ext->lateStatus;
    ext->pendingRead = NULL;
    ++ext->device->completedReads;
  }
  if (irp == NULL) return;
  // A request has to be completed without a cancel routine set.
  IoSetCancelRoutine(irp, NULL);
  auto* data = static_cast<std::vector<BYTE>*>(irp->Tail.Overlay.DriverContext[0]);
  ULONG_PTR moved = 0;
  if (status == STATUS_SUCCESS) CopyIntoRead(irp, *data, &moved);
  delete data;
  Complete(irp, status, moved);
}

void StartTimer(DeviceExtension* ext, ULONG ms) {
  LARGE_INTEGER due;
  // A negative due time is relative and counts 100 ns units, so 5 ms becomes -50000.
  due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeSetTimer(&ext->timer, due, &ext->dpc);
}

// Ends a withheld read in one of two ways. With no scripted delay it completes the request here;
// otherwise the request stays in pendingRead and LateCompletion finishes it when the timer fires.
VOID CancelRead(PDEVICE_OBJECT dev, PIRP irp) {
  // The I/O manager calls a cancel routine with the cancel spin lock held, and the routine has to
  // release it. That happens before the device mutex is taken.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  DeviceExtension* ext = Ext(dev);
  ULONG delay = 0;
  {
    std::lock_guard<std::mutex> lock(ext->device->mu);
    ++ext->device->cancelledReads;
    delay = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]));
    if (delay != 0) {
      // The cancelled request comes back later, as a USB pipe abort does.
      ext->lateStatus = STATUS_CANCELLED;
    } else {
      ext->pendingRead = NULL;
      ++ext->device->completedReads;
    }
  }
  if (delay != 0) {
    StartTimer(ext, delay);
    // From here the timer path owns the request and its data, so neither may be freed or completed
    // here.
    return;
  }
  delete static_cast<std::vector<BYTE>*>(irp->Tail.Overlay.DriverContext[0]);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Takes the next scripted read and answers it at once, late from the timer, or not until it is
// cancelled or the handle closes. Held reads return STATUS_PENDING and carry their data and cancel
// delay in DriverContext.
NTSTATUS Read(PDEVICE_OBJECT dev, PIRP irp) {
  DeviceExtension* ext = Ext(dev);
  TestDevice* d = ext->device;
  ScriptedRead script;
  // With an empty script queue a read is withheld, as on a device that has nothing to send.
  script.kind = ScriptedRead::Withhold;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    d->readLengths.push_back(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length);
    if (!d->reads.empty()) {
      script = d->reads.front();
      d->reads.pop_front();
    }
    // Counted before the request is completed, so a caller woken by the completion already sees
    // the new count.
    if (script.kind == ScriptedRead::Immediate) ++d->completedReads;
  }
  if (script.kind == ScriptedRead::Immediate) {
    ULONG_PTR moved = 0;
    CopyIntoRead(irp, script.data, &moved);
    return Complete(irp, STATUS_SUCCESS, moved);
  }
  // The held read outlives this call and its local script, so it gets its own copy. Whichever path
  // completes the request deletes it.
  irp->Tail.Overlay.DriverContext[0] = new std::vector<BYTE>(script.data);
  irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(script.cancelDelayMs));
  // Must precede both the timer and the cancel routine, since either may complete the request as
  // soon as it is in place. It also has to go with the STATUS_PENDING returned below.
  IoMarkIrpPending(irp);
  {
    std::lock_guard<std::mutex> lock(d->mu);
    ext->pendingRead = irp;
    ext->lateStatus = STATUS_SUCCESS;
  }
  // A late read gets no cancel routine, so a cancel leaves it alone and the timer still delivers
  // its data.
  if (script.kind == ScriptedRead::Late)
    StartTimer(ext, script.delayMs);
  else
    IoSetCancelRoutine(irp, CancelRead);
  return STATUS_PENDING;
}

NTSTATUS Write(PDEVICE_OBJECT dev, PIRP irp) {
  TestDevice* d = Ext(dev)->device;
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  // A zero-length write has no MDL to map; the null pointer then forms an empty range and an empty
  // write is recorded.
  const BYTE* p = length ? static_cast<const BYTE*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                         : nullptr;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    d->writes.emplace_back(p, p + length);
  }
  return Complete(irp, STATUS_SUCCESS, length);
}

// Input and output share the system buffer of the buffered control codes, so each case finishes
// with its input before writing an answer. The device mutex is held until the request is
// completed.
NTSTATUS Control(PDEVICE_OBJECT dev, PIRP irp) {
  TestDevice* d = Ext(dev)->device;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  std::lock_guard<std::mutex> lock(d->mu);
  // Recorded before the failure check, so refused codes show up in the list too.
  d->codesReceived.push_back(code);
  if (std::find(d->failingCodes.begin(), d->failingCodes.end(), code) != d->failingCodes.end())
    return Complete(irp, STATUS_UNSUCCESSFUL, 0);
  // Answers with one 4-byte value; an output buffer under 4 bytes is refused without being
  // written.
  auto answer4 = [&](ULONG value) {
    if (outLength < 4) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    std::memcpy(buffer, &value, 4);
    return Complete(irp, STATUS_SUCCESS, 4);
  };
  switch (code) {
    case IOCTL_PLAYUSB_GET_USER_DATA:
      if (outLength < sizeof(USER_DATA)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      std::memcpy(buffer, &d->userData, sizeof(USER_DATA));
      return Complete(irp, STATUS_SUCCESS, sizeof(USER_DATA));
    case IOCTL_PLAYUSB_SET_USER_DATA: {
      if (inLength < sizeof(USER_DATA)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      USER_DATA in;
      std::memcpy(&in, buffer, sizeof in);
      // The full structure is kept as the host sent it, while only the three fields below change
      // what a later GET_USER_DATA returns.
      d->userDataWritten.push_back(in);
      d->userData.HostLock = in.HostLock;
      d->userData.FormatStatus = in.FormatStatus;
      d->userData.RemovalAllowed = in.RemovalAllowed;
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_PLAYUSB_RECONFIGURE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_PLAYUSB_GET_DEVICE_VERSION:
      return answer4(d->deviceVersion);
    case IOCTL_PLAYUSB_GET_DEVICE_STATUS:
      // Success with zero bytes lets a test see how the caller treats an answer that leaves its
      // buffer unfilled.
      if (d->statusAnswersNoBytes) return Complete(irp, STATUS_SUCCESS, 0);
      return answer4(d->subclass);
    case IOCTL_PLAYUSB_GET_CHIP_ID:
      return answer4(d->chipId);
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
}

// Serves three request types: create counts an open, cleanup gives back a withheld read, and close
// just succeeds.
NTSTATUS CreateClose(PDEVICE_OBJECT dev, PIRP irp) {
  DeviceExtension* ext = Ext(dev);
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  if (major == IRP_MJ_CREATE) {
    std::lock_guard<std::mutex> lock(ext->device->mu);
    ++ext->device->opens;
  }
  if (major == IRP_MJ_CLEANUP) {
    // The handle is closing: a withheld read is given back cancelled.
    PIRP held = NULL;
    {
      std::lock_guard<std::mutex> lock(ext->device->mu);
      // IoSetCancelRoutine returns the old routine only if cancellation has not claimed it, so
      // either this path or CancelRead completes the read, not both. A late read has no routine,
      // gives NULL here and is left to its timer.
      if (ext->pendingRead != NULL && IoSetCancelRoutine(ext->pendingRead, NULL) != NULL) {
        held = ext->pendingRead;
        ext->pendingRead = NULL;
        ++ext->device->completedReads;
      }
    }
    // Completed after the mutex is released, so code that runs on completion can take it.
    if (held != NULL) {
      delete static_cast<std::vector<BYTE>*>(held->Tail.Overlay.DriverContext[0]);
      Complete(held, STATUS_CANCELLED, 0);
    }
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
  driver->MajorFunction[IRP_MJ_READ] = Read;
  driver->MajorFunction[IRP_MJ_WRITE] = Write;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
  for (const std::string& name : g_names) {
    auto device = std::make_unique<TestDevice>();
    device->name = name;
    std::u16string deviceName = Wide("\\Device\\" + name);
    std::u16string linkName = Wide("\\DosDevices\\" + name);
    UNICODE_STRING devName, lnkName;
    RtlInitUnicodeString(&devName, reinterpret_cast<PCWSTR>(deviceName.c_str()));
    RtlInitUnicodeString(&lnkName, reinterpret_cast<PCWSTR>(linkName.c_str()));
    PDEVICE_OBJECT dev = NULL;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), &devName, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(status)) return status;
    // Gives reads and writes the MDL that CopyIntoRead and Write map. Control codes keep the
    // buffering method encoded in the code itself.
    dev->Flags |= DO_DIRECT_IO;
    dev->Flags &= ~DO_DEVICE_INITIALIZING;
    DeviceExtension* ext = Ext(dev);
    ext->device = device.get();
    ext->pendingRead = NULL;
    KeInitializeTimer(&ext->timer);
    KeInitializeDpc(&ext->dpc, LateCompletion, dev);
    status = IoCreateSymbolicLink(&lnkName, &devName);
    if (!NT_SUCCESS(status)) return status;
    // Moving the pointer transfers ownership without moving the record, so ext->device stays
    // valid.
    g_devices.push_back(std::move(device));
    g_deviceObjects.push_back(dev);
  }
  return STATUS_SUCCESS;
}

}  // namespace

// Call before LoadTestPlayerDriver, because DriverEntry creates its devices from this list.
void SetTestDevices(const std::vector<std::string>& names) { g_names = names; }

// The result stays owned by g_devices; an unknown name gives nullptr.
TestDevice* FindTestDevice(const std::string& name) {
  for (auto& d : g_devices)
    if (d->name == name) return d.get();
  return nullptr;
}

// Rebuilds the link names from g_names, so that list must still be the one the driver was loaded
// with. The TestDevice records are kept, and pointers from FindTestDevice remain usable
// afterwards.
void RemoveTestDevices() {
  for (size_t i = 0; i < g_deviceObjects.size(); ++i) {
    std::u16string linkName = Wide("\\DosDevices\\" + g_names[i]);
    UNICODE_STRING lnkName;
    RtlInitUnicodeString(&lnkName, reinterpret_cast<PCWSTR>(linkName.c_str()));
    IoDeleteSymbolicLink(&lnkName);
    IoDeleteDevice(g_deviceObjects[i]);
  }
  g_deviceObjects.clear();
}

// The kernel has to be running before the driver object is created, since DriverEntry calls its
// device and timer routines.
void LoadTestPlayerDriver() {
  avplat::ntos::Start();
  avplat::ntos::CreateDriverObject("AvTestPlayer", DriverEntry);
}

}  // namespace avmp3test
