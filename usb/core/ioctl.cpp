// The I/O control interface: six codes for user mode (IRP_MJ_DEVICE_CONTROL), all nine for
// kernel callers (IRP_MJ_INTERNAL_DEVICE_CONTROL). Every code is buffered: the input is in
// the system buffer and the Information bytes of it go back out. No handler leaves a
// request pending.
#include "usbfn.h"

namespace usbfn {
namespace {

// Answers the driver's control codes by reading and filling the request's single system buffer.
// DeviceControl and InternalDeviceControl clear Information, pick a handler by code and complete
// the request with its status; the handlers only return a status and, when they produce output,
// set Information. The reconfigure path closes the pipes, resets the port, selects the
// configuration again and reopens the pipes, in that order. The child codes hand device objects
// between main and child device and are reachable only through the internal entry.
struct Buffers {
  PVOID system;
  ULONG in, out;
};
Buffers BuffersOf(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  return {irp->AssociatedIrp.SystemBuffer, sp->Parameters.DeviceIoControl.InputBufferLength,
          sp->Parameters.DeviceIoControl.OutputBufferLength};
}

// Stops completion of the driver's own reset request, so that ResetPortAndReselect can still read
// its status and free it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Stores a device object and a unit through the caller's DeviceObjectQuery.
NTSTATUS AnswerQuery(PIRP irp, PDEVICE_OBJECT device, ULONG unit) {
  // The buffer carries two pointers supplied by the caller, and the results are written through
  // them rather than into the buffer. They are used as given apart from the null test, which is
  // why only the internal entry leads here.
  Buffers b = BuffersOf(irp);
  if (b.out < sizeof(DeviceObjectQuery) || b.in < sizeof(DeviceObjectQuery) || !b.system)
    return STATUS_INVALID_PARAMETER;
  auto* q = static_cast<DeviceObjectQuery*>(b.system);
  if (!q->DeviceObject || !q->Unit) return STATUS_INVALID_PARAMETER;
  *q->DeviceObject = device;
  *q->Unit = unit;
  irp->IoStatus.Information = sizeof(DeviceObjectQuery);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS USBFN_DEVICE::GetUserData(PIRP irp) {
  Buffers b = BuffersOf(irp);
  if (b.out < sizeof(_USER_DATA) || !b.system) return STATUS_INVALID_PARAMETER;
  // The fourth field goes out as 0; SetUserData in turn ignores what the caller puts there.
  _USER_DATA data{HostLock, FormatStatus, RemovalAllowed, 0};
  memcpy(b.system, &data, sizeof(data));
  irp->IoStatus.Information = sizeof(_USER_DATA);
  return STATUS_SUCCESS;
}

NTSTATUS USBFN_DEVICE::SetUserData(PIRP irp) {
  Buffers b = BuffersOf(irp);
  if (b.in < sizeof(_USER_DATA) || !b.system) return STATUS_INVALID_PARAMETER;
  _USER_DATA data;
  // Copied out whole before any member changes, so a short or missing buffer leaves all three
  // values as they were. HostLock takes effect at the next internal reconfigure request.
  memcpy(&data, b.system, sizeof(data));
  HostLock = data.HostLock;
  FormatStatus = data.FormatStatus;
  RemovalAllowed = data.RemovalAllowed;
  return STATUS_SUCCESS;
}

// A port reset, then configuration 1 selected again. It waits for the bus, so it runs only
// at PASSIVE_LEVEL; a configuration that cannot be selected again is reported.
NTSTATUS USBFN_DEVICE::ResetAndReconfigure(PIRP) {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  // Allocated before the pipes close, so running out of memory leaves the traffic undisturbed.
  PIRP reset = IoAllocateIrp((CCHAR)(m_lower->StackSize + 1), FALSE);
  if (!reset) return STATUS_NO_MEMORY;
  // Nothing goes out while the pipes change; parked commands wait and are sent with the
  // new pipe handles. The exchange in progress ends: the reset drops its reply.
  ClosePipes();
  NTSTATUS st = ResetPortAndReselect(reset);
  // Runs whether or not the reset succeeded, since otherwise the pipes would stay closed after a
  // failure. The parked write follows only now, as it needs open pipes.
  OpenPipes();
  SendParkedWrite();
  return st;
}

NTSTATUS USBFN_DEVICE::ResetPortAndReselect(PIRP reset) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Preset so that a lower driver that completes the request without setting a status is not taken
  // for a success.
  reset->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(reset);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
  IoSetCompletionRoutine(reset, SignalDone, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(m_lower, reset) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // Read from the request itself, which holds the final status both for an immediate completion
  // and for one that was waited for.
  NTSTATUS st = reset->IoStatus.Status;
  IoFreeIrp(reset);
  if (!NT_SUCCESS(st)) return st;
  // Reached only after a successful reset; a failed one keeps the old configuration and handles.
  // Deactivating clears the handles, so if selecting again fails, the pipes are left with null
  // handles rather than stale ones.
  DeactivateConfiguration();
  return NT_SUCCESS(ActivateConfiguration()) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS USBFN_DEVICE::GetParentDevice(PIRP irp) {
  if (m_role != kRoleChild || !m_parent) return STATUS_INVALID_DEVICE_REQUEST;  // a main device has no parent
  // Pairs the parent's device object with this child's own unit number.
  return AnswerQuery(irp, m_parent->m_self, m_unit);
}

NTSTATUS USBFN_DEVICE::RegisterChildContext(PIRP irp) {
  Buffers b = BuffersOf(irp);
  if (b.in < sizeof(ChildRegistration) || !b.system) return STATUS_INVALID_PARAMETER;
  if (!kVariant.childDevice) return STATUS_SUCCESS;  // accepted and ignored: there is no child
  // A child registers on itself, while a main device passes the registration on to its child;
  // without one the call fails.
  USBFN_DEVICE* target = m_role == kRoleChild ? this : m_childObject;
  if (!target) return STATUS_NO_SUCH_DEVICE;
  ChildRegistration r;
  memcpy(&r, b.system, sizeof(r));
  target->AdoptRegistration(r);
  return STATUS_SUCCESS;
}

NTSTATUS USBFN_DEVICE::ClaimChildDevice(PIRP irp) {
  if (!kVariant.childDevice) return STATUS_INVALID_PARAMETER;  // no child to claim
  // Tested before the buffer sizes, so a second claim gets this status even when its buffers are
  // too small.
  if (m_childClaimed) return STATUS_DEVICE_ALREADY_ATTACHED;
  Buffers b = BuffersOf(irp);
  if (b.out < sizeof(DeviceObjectQuery)) return STATUS_INVALID_PARAMETER;
  if (m_role != kRoleMain || !m_childDevice) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS st = AnswerQuery(irp, m_childDevice, m_unit);
  // The claim is marked only once the answer was delivered, so a malformed query does not use it
  // up.
  if (NT_SUCCESS(st)) m_childClaimed = 1;
  return st;
}

NTSTATUS USBFN_DEVICE::GetDeviceVersion(PIRP irp) {
  Buffers b = BuffersOf(irp);
  if (b.out < sizeof(ULONG) || !b.system) return STATUS_INVALID_PARAMETER;
  if (m_role != kRoleMain) return STATUS_INVALID_DEVICE_REQUEST;
  // ReadDeviceDescriptor waits for the bus, which is not allowed above PASSIVE_LEVEL.
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  USB_DEVICE_DESCRIPTOR dd{};
  NTSTATUS st = ReadDeviceDescriptor(&dd);
  if (!NT_SUCCESS(st)) return st;
  // The 16-bit release number is widened to 32 bits: 0x0210 is returned as 0x00000210.
  ULONG version = dd.bcdDevice;
  memcpy(b.system, &version, sizeof(version));
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS USBFN_DEVICE::GetInterfaceSubClass(PIRP irp) {
  Buffers b = BuffersOf(irp);
  if (b.out < sizeof(ULONG) || !b.system) return STATUS_INVALID_PARAMETER;
  if (m_role != kRoleMain) return STATUS_INVALID_DEVICE_REQUEST;
  // The subclass is filled in when a configuration is selected, so there is no current value
  // before that or after it is released.
  if (!m_interfaces[0].active) return STATUS_DEVICE_NOT_READY;
  ULONG subClass = m_interfaces[0].subClass;
  memcpy(b.system, &subClass, sizeof(subClass));
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS USBFN_DEVICE::GetVidPid(PIRP irp) {
  Buffers b = BuffersOf(irp);
  if (b.out < sizeof(ULONG) || !b.system) return STATUS_INVALID_PARAMETER;
  // Vendor in the high half, product in the low half: 0x1234 and 0x5678 give 0x12345678. Both were
  // stored at construction, so this needs no bus access and works at raised IRQL.
  ULONG id = (m_vendorId << 16) + m_productId;
  memcpy(b.system, &id, sizeof(id));
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS USBFN_DEVICE::DeviceControl(PIRP irp) {
  // On entry the handlers rely on zero here: those without output, such as SetUserData, never
  // touch Information.
  irp->IoStatus.Information = 0;
  NTSTATUS st;
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_PLAYUSB_GET_USER_DATA: st = GetUserData(irp); break;
    case IOCTL_PLAYUSB_SET_USER_DATA: st = SetUserData(irp); break;
    case IOCTL_PLAYUSB_RECONFIGURE: st = ResetAndReconfigure(irp); break;
    case IOCTL_PLAYUSB_GET_DEVICE_VERSION: st = GetDeviceVersion(irp); break;
    case IOCTL_PLAYUSB_GET_DEVICE_STATUS: st = GetInterfaceSubClass(irp); break;
    case IOCTL_PLAYUSB_GET_CHIP_ID: st = GetVidPid(irp); break;
    // The parent, registration and claim codes also end here, because user mode has no access to
    // them.
    default: st = STATUS_INVALID_PARAMETER; break;
  }
  if (!NT_SUCCESS(st)) irp->IoStatus.Information = 0;
  return CompleteNow(irp, st, irp->IoStatus.Information);
}

NTSTATUS USBFN_DEVICE::InternalDeviceControl(PIRP irp) {
  irp->IoStatus.Information = 0;
  NTSTATUS st;
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_PLAYUSB_GET_USER_DATA: st = GetUserData(irp); break;
    case IOCTL_PLAYUSB_SET_USER_DATA: st = SetUserData(irp); break;
    case IOCTL_PLAYUSB_RECONFIGURE:
      // HostLock holds off a reset requested by a kernel caller; DeviceControl does not consult
      // it.
      st = HostLock ? STATUS_UNSUCCESSFUL : ResetAndReconfigure(irp);
      break;
    case IOCTL_PLAYUSB_GET_PARENT_DEVICE:
      st = kVariant.childDevice ? GetParentDevice(irp) : STATUS_INVALID_PARAMETER;
      break;
    case IOCTL_PLAYUSB_REGISTER_CHILD_CONTEXT: st = RegisterChildContext(irp); break;
    case IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE: st = ClaimChildDevice(irp); break;
    case IOCTL_PLAYUSB_GET_DEVICE_VERSION: st = GetDeviceVersion(irp); break;
    case IOCTL_PLAYUSB_GET_DEVICE_STATUS: st = GetInterfaceSubClass(irp); break;
    case IOCTL_PLAYUSB_GET_CHIP_ID: st = GetVidPid(irp); break;
    default: st = STATUS_INVALID_PARAMETER; break;
  }
  // For buffered codes Information is the number of bytes copied back to the caller, so a failure
  // must report none.
  if (!NT_SUCCESS(st)) irp->IoStatus.Information = 0;
  return CompleteNow(irp, st, irp->IoStatus.Information);
}

}  // namespace usbfn
