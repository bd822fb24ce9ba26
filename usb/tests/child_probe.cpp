/*
 * Stands in for the miniport as a function driver that passes requests down and records what it
 * sees in one static state. ProbeAddDevice attaches to the child, the start is forwarded and
 * waited for, and then either startAction or SearchAndRegister runs. The search claims the child
 * through the main device and hands over a registration, whose callbacks later write to the same
 * state. InstallChildProbe must run before the child is enumerated, since the binding of its
 * hardware id is what loads the driver.
 */
#include "child_probe.h"

#include "PlayUsbChild.h"
#include "PlayUsbIoctl.h"
#include "avscsi/objects.h"
#include "ntos/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace usbtest {
namespace {

struct ProbeExtension {
  PDEVICE_OBJECT lower;
};

ProbeExtension* Ext(PDEVICE_OBJECT d) { return static_cast<ProbeExtension*>(d->DeviceExtension); }

// Stops the completion so that the IRP stays with ForwardAndWait, which still reads its status and
// lets ProbePnp complete it a second time.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// The I/O manager owns the IRP built here and frees it on completion, so the result comes from the
// returned status or, after a wait, from iosb, never from the IRP.
NTSTATUS InternalIoctl(PDEVICE_OBJECT device, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength, TRUE, &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  return st;
}

VOID ProbeRemoved(PVOID) { ++Probe().removedCallbacks; }
VOID ProbeState(PVOID, DEVICE_POWER_STATE state) { Probe().stateCalls.push_back((ULONG)state); }

// The adapter search of the miniport, reduced to the claim and the registration.
void SearchAndRegister() {
  ChildProbeState& p = Probe();
  p.claimStatus = STATUS_NO_SUCH_DEVICE;
  // Ten units match the driver's ten `units` places. A name that does not open leaves claimStatus
  // alone, so it ends as the last claim's result, or STATUS_NO_SUCH_DEVICE when no unit opened.
  for (int n = 0; n < 10; ++n) {
    WCHAR name[64];
    swprintf(name, u"\\Device\\QRV5170u%d", n);
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT main = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&us, FILE_ALL_ACCESS, &file, &main))) continue;
    ObDereferenceObject(file);
    PDEVICE_OBJECT child = nullptr;
    ULONG unit = 0;
    DeviceObjectQuery q{&child, &unit};
    p.claimStatus = InternalIoctl(main, IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE, &q, sizeof(q), &q, sizeof(q));
    if (!NT_SUCCESS(p.claimStatus)) continue;
    p.unit = unit;
    p.claimedChild = child;
    ChildRegistration r{};
    r.RemovedCallback = ProbeRemoved;
    r.StateCallback = ProbeState;
    r.CallbackContext = &p;
    PLowerLink link = p.registerObjects ? AllocateLowerLink(nullptr) : nullptr;
    PNandMedia flash = p.registerObjects ? AllocateNandMedia() : nullptr;
    PMmcMedia card = p.registerObjects ? AllocateMmcMedia() : nullptr;
    r.LowerLink = link;
    r.NandMedia = flash;
    r.MmcMedia = card;
    p.registerStatus = InternalIoctl(main, IOCTL_PLAYUSB_REGISTER_CHILD_CONTEXT, &r, sizeof(r), nullptr, 0);
    // Only a successful registration passes the objects to PlayUsb; after a failure they still
    // belong here and are freed.
    if (!NT_SUCCESS(p.registerStatus)) FreeMiniportBlocks(link, flash, card);
    return;
  }
}

NTSTATUS ProbePnp(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_OBJECT lower = Ext(device)->lower;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS st = ForwardAndWait(lower, irp);
      if (NT_SUCCESS(st)) {
        ++Probe().starts;
        if (Probe().startAction)
          Probe().startAction();
        else
          SearchAndRegister();
      }
      irp->IoStatus.Status = st;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return st;
    }
    case IRP_MN_REMOVE_DEVICE: {
      if (Probe().removeAction) Probe().removeAction();
      IoSkipCurrentIrpStackLocation(irp);
      // The status is taken from the call because the IRP belongs to the lower driver once passed
      // down. Detaching and deleting wait until the lower device has handled the removal.
      NTSTATUS st = IoCallDriver(lower, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return st;
    }
    default:
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(lower, irp);
  }
}

NTSTATUS ProbePower(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MinorFunction == IRP_MN_QUERY_POWER || sp->MinorFunction == IRP_MN_SET_POWER) {
    bool system = sp->Parameters.Power.Type == SystemPowerState;
    ULONG state = system ? (ULONG)sp->Parameters.Power.State.SystemState : (ULONG)sp->Parameters.Power.State.DeviceState;
    // Both enumerations start at 1 for the working state, so subtracting 1 gives the usual number:
    // PowerSystemSleeping3 is 4 and shows as S3, PowerDeviceD0 is 1 and shows as D0.
    Probe().powerSeen.push_back(std::string(sp->MinorFunction == IRP_MN_QUERY_POWER ? "Q " : "S ") +
                                (system ? "S" : "D") + std::to_string(system ? state - 1 : state - 1));
  }
  // Has to come while the current stack location is still this driver's, so before the skip.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS ProbeOther(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS ProbeAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(ProbeExtension), nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  Ext(fdo)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  ++Probe().addDevices;
  Probe().lastPdo = pdo;
  return STATUS_SUCCESS;
}

NTSTATUS ProbeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // The table has IRP_MJ_MAXIMUM_FUNCTION + 1 entries, hence the <=; the default goes in first
  // because the next lines replace two of its entries.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = ProbeOther;
  driver->MajorFunction[IRP_MJ_PNP] = ProbePnp;
  driver->MajorFunction[IRP_MJ_POWER] = ProbePower;
  driver->DriverExtension->AddDevice = ProbeAddDevice;
  return STATUS_SUCCESS;
}

}  // namespace

ChildProbeState& Probe() {
  static ChildProbeState state;
  return state;
}

void InstallChildProbe() {
  avplat::ntos::RegisterBuiltinDriver(kChildProbeService, ProbeEntry);
  auto& r = avplat::Machine::Current()->Registry();
  const std::string map = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\HardwareIdServices";
  r.Create(map);
  r.SetString(map, "QRV5170\\VEN_A7C3&DEV_8035", kChildProbeService);
}

}  // namespace usbtest
