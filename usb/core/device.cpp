// The device: construction from the player's descriptors, Plug and Play, power, create,
// close and cleanup, and the pass-down of what the driver does not handle.
#include "usbfn.h"

namespace usbfn {
namespace {

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

USBFN_DEVICE::USBFN_DEVICE(PDEVICE_OBJECT self, ExtensionHeader* header) : m_self(self), m_header(header) {
  InitializeBulkPath();
}

USBFN_DEVICE::~USBFN_DEVICE() {
  if (m_role == kRoleMain && g_driver && m_unit < 10) g_driver->units[m_unit] = 0;
}

void USBFN_DEVICE::EnterActivity() { InterlockedIncrement(&m_header->active); }
void USBFN_DEVICE::LeaveActivity() { LeaveActivityOf(m_header); }

NTSTATUS USBFN_DEVICE::CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---- construction -----------------------------------------------------------------------

NTSTATUS USBFN_DEVICE::ConstructMain(PDEVICE_OBJECT pdo, ULONG unit) {
  m_self->Flags &= ~DO_DEVICE_INITIALIZING;
  m_pdo = pdo;
  m_unit = unit;
  HostLock = 0;
  FormatStatus = 0;
  RemovalAllowed = 1;

  m_lower = IoAttachDeviceToDeviceStack(m_self, pdo);
  if (!m_lower) return STATUS_NO_SUCH_DEVICE;

  USB_DEVICE_DESCRIPTOR dd{};
  if (NT_SUCCESS(ReadDeviceDescriptor(&dd))) {
    m_vendorId = dd.idVendor;
    m_productId = dd.idProduct;
    m_numConfigurations = dd.bNumConfigurations;
  }

  if (kVariant.descriptorPipes) {
    // Configuration descriptor 0, as much of it as fits 4096 bytes.
    const ULONG size = 4096;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
    if (buffer) {
      URB urb;
      UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                   USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, size, nullptr);
      ConfigurationBinding cb;
      if (NT_SUCCESS(SubmitUrbSync(&urb))) {
        ULONG got = urb.UrbControlDescriptorRequest.TransferBufferLength;
        cb = BindConfiguration(buffer, got < size ? got : size);
      }
      ExFreePoolWithTag(buffer, kPoolTag);
      for (ULONG i = 0; i < cb.interfaces; ++i) {
        const InterfaceBinding& b = cb.binding[i];
        if (!b.present) continue;
        m_interfaces[i].setUp = TRUE;
        m_interfaces[i].number = (UCHAR)i;
        if (b.pipes >= 1) m_firstPipe[i] = Pipe{b.firstEndpoint, TRUE, kMaxTransfer, nullptr};
        if (b.pipes >= 2) m_secondPipe[i] = Pipe{b.secondEndpoint, TRUE, kMaxTransfer, nullptr};
      }
    }
  } else {
    m_interfaces[0].setUp = TRUE;
    m_interfaces[0].number = 0;
    m_firstPipe[0] = Pipe{kVariant.fixedWriteEndpoint, TRUE, kMaxTransfer, nullptr};
    m_secondPipe[0] = Pipe{kVariant.fixedReadEndpoint, TRUE, kMaxTransfer, nullptr};
  }

  m_role = kRoleMain;
  m_childDevice = nullptr;
  m_childObject = nullptr;
  m_childClaimed = 0;
  m_lastPowerState = PowerDeviceD0;
  InterlockedExchange(&m_shortWritePending, 0);
  return STATUS_SUCCESS;
}

// ---- USB requests -----------------------------------------------------------------------

NTSTATUS USBFN_DEVICE::SubmitUrbSync(PURB urb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, m_lower, nullptr, 0, nullptr, 0, TRUE,
                                           &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS st = IoCallDriver(m_lower, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  return st;
}

NTSTATUS USBFN_DEVICE::ReadDeviceDescriptor(USB_DEVICE_DESCRIPTOR* out) {
  auto* buffer = static_cast<USB_DEVICE_DESCRIPTOR*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), kPoolTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  URB urb;
  UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, sizeof(USB_DEVICE_DESCRIPTOR),
                               nullptr);
  NTSTATUS st = SubmitUrbSync(&urb);
  if (NT_SUCCESS(st) && urb.UrbControlDescriptorRequest.TransferBufferLength < sizeof(USB_DEVICE_DESCRIPTOR))
    st = STATUS_DEVICE_DATA_ERROR;
  if (NT_SUCCESS(st)) *out = *buffer;
  ExFreePoolWithTag(buffer, kPoolTag);
  return st;
}

// Selects the configuration whose value is 1 with the interfaces and pipes set up at
// construction. Pipes of those interfaces take transfers of up to 0x4200 bytes; endpoints
// without a pipe object are selected too and never used.
NTSTATUS USBFN_DEVICE::ActivateConfiguration() {
  const ULONG size = 1024;
  auto* config = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
  if (!config) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  bool found = false;
  for (UCHAR index = 0; index < (m_numConfigurations ? m_numConfigurations : 1) && !found; ++index) {
    URB urb;
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, config, nullptr, size, nullptr);
    if (!NT_SUCCESS(SubmitUrbSync(&urb))) continue;
    ULONG got = urb.UrbControlDescriptorRequest.TransferBufferLength;
    // The descriptor set must be whole in what was received before anything walks it.
    if (got < sizeof(USB_CONFIGURATION_DESCRIPTOR) || got > size || config->bLength < 9 ||
        config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || config->wTotalLength > got ||
        config->wTotalLength < config->bLength)
      continue;
    found = config->bConfigurationValue == 1;
  }
  if (!found) {
    ExFreePoolWithTag(config, kPoolTag);
    return STATUS_UNSUCCESSFUL;
  }

  USBD_INTERFACE_LIST_ENTRY list[kMaxInterfaces + 1] = {};
  ULONG entries = 0;
  ULONG which[kMaxInterfaces] = {};
  for (ULONG i = 0; i < kMaxInterfaces; ++i) {
    if (!m_interfaces[i].setUp) continue;
    PUSB_INTERFACE_DESCRIPTOR d =
        USBD_ParseConfigurationDescriptorEx(config, config, m_interfaces[i].number, 0, -1, -1, -1);
    if (!d) {
      ExFreePoolWithTag(config, kPoolTag);
      return STATUS_UNSUCCESSFUL;  // an interface set up for alternate setting 0 is not there
    }
    which[entries] = i;
    list[entries++].InterfaceDescriptor = d;
  }
  PURB urb = USBD_CreateConfigurationRequestEx(config, list);
  if (!urb) {
    ExFreePoolWithTag(config, kPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG e = 0; e < entries; ++e) {
    PUSBD_INTERFACE_INFORMATION info = list[e].Interface;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) info->Pipes[p].MaximumTransferSize = kMaxTransfer;
  }
  st = SubmitUrbSync(urb);
  if (NT_SUCCESS(st) && USBD_SUCCESS(urb->UrbHeader.Status)) {
    // The bulk path reads the handles under the lock.
    KIRQL old;
    KeAcquireSpinLock(&m_lock, &old);
    m_configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    for (ULONG e = 0; e < entries; ++e) {
      ULONG i = which[e];
      PUSBD_INTERFACE_INFORMATION info = list[e].Interface;
      Interface& itf = m_interfaces[i];
      itf.active = TRUE;
      itf.cls = info->Class;
      itf.subClass = info->SubClass;
      itf.protocol = info->Protocol;
      for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
        const USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
        if (m_firstPipe[i].bound && m_firstPipe[i].endpoint == pipe.EndpointAddress)
          m_firstPipe[i].handle = pipe.PipeHandle;
        if (m_secondPipe[i].bound && m_secondPipe[i].endpoint == pipe.EndpointAddress)
          m_secondPipe[i].handle = pipe.PipeHandle;
      }
    }
    KeReleaseSpinLock(&m_lock, old);
    st = STATUS_SUCCESS;
  } else {
    st = STATUS_UNSUCCESSFUL;
  }
  ExFreePool(urb);
  ExFreePoolWithTag(config, kPoolTag);
  return st;
}

void USBFN_DEVICE::ReleaseConfiguration() {
  KIRQL old;
  KeAcquireSpinLock(&m_lock, &old);
  m_configHandle = nullptr;
  for (ULONG i = 0; i < kMaxInterfaces; ++i) {
    m_interfaces[i].active = FALSE;
    m_firstPipe[i].handle = nullptr;
    m_secondPipe[i].handle = nullptr;
  }
  KeReleaseSpinLock(&m_lock, old);
}

void USBFN_DEVICE::DeactivateConfiguration() {
  URB urb;
  UsbBuildSelectConfigurationRequest(&urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
  SubmitUrbSync(&urb);
  ReleaseConfiguration();
}

// ---- create, close, cleanup, system control --------------------------------------------

NTSTATUS USBFN_DEVICE::CreateClose(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // A handle that closes takes its parked commands, its transfers and its exchange with it.
  if (sp->MajorFunction == IRP_MJ_CLEANUP && m_role == kRoleMain) CleanupBulk(sp->FileObject);
  return CompleteNow(irp, STATUS_SUCCESS);
}

NTSTATUS USBFN_DEVICE::SystemControl(PIRP irp) {
  if (m_role != kRoleMain) return CompleteNow(irp, STATUS_UNSUCCESSFUL);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(m_lower, irp);
}

// ---- Plug and Play ----------------------------------------------------------------------

NTSTATUS USBFN_DEVICE::ForwardAndWait(PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  NTSTATUS st = IoCallDriver(m_lower, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = irp->IoStatus.Status;
  }
  return st;
}

NTSTATUS USBFN_DEVICE::PassDownPnp(PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(m_lower, irp);
}

NTSTATUS USBFN_DEVICE::Pnp(PIRP irp) {
  if (m_role == kRoleChild) return ChildPnp(irp);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS st = ForwardAndWait(irp);
      if (NT_SUCCESS(st)) st = HandleStartDevice(irp);
      return CompleteNow(irp, st, 0);
    }
    case IRP_MN_STOP_DEVICE:
      HandleStopDevice(irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDownPnp(irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      // Granted also while handles are open.
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDownPnp(irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return HandleSurpriseRemoval(irp);
    case IRP_MN_REMOVE_DEVICE:
      return HandleRemoveDevice(irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return HandleQueryCapabilities(irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return HandleQueryDeviceRelations(irp);
    default:
      return PassDownPnp(irp);
  }
}

NTSTATUS USBFN_DEVICE::HandleStartDevice(PIRP irp) {
  irp->IoStatus.Information = 0;
  if (!NT_SUCCESS(ActivateConfiguration())) return STATUS_UNSUCCESSFUL;

  // The capabilities of the lower stack, kept as the base part's copy.
  PIRP caps = IoAllocateIrp(m_lower->StackSize, FALSE);
  if (caps) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    DEVICE_CAPABILITIES record{};
    record.Size = sizeof(record);
    record.Version = 1;
    record.Address = 0xFFFFFFFF;
    record.UINumber = 0xFFFFFFFF;
    caps->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(caps);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &record;
    IoSetCompletionRoutine(caps, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(m_lower, caps) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (NT_SUCCESS(caps->IoStatus.Status)) m_capabilities = record;
    IoFreeIrp(caps);
  }
  OpenPipes();
  InterlockedExchange(&m_header->life, (LONG)DeviceLife::Started);
  return STATUS_SUCCESS;
}

// Stop, surprise removal and removal end every request of the device before they go on:
// parked writes complete, the pipes are aborted and every transfer is waited for.
NTSTATUS USBFN_DEVICE::HandleStopDevice(PIRP irp) {
  InterlockedExchange(&m_header->life, (LONG)DeviceLife::Stopped);
  FlushParked(nullptr, STATUS_CANCELLED);
  AbortTransfers();
  DeactivateConfiguration();
  return STATUS_SUCCESS;
}

NTSTATUS USBFN_DEVICE::HandleSurpriseRemoval(PIRP irp) {
  InterlockedExchange(&m_header->life, (LONG)DeviceLife::SurpriseRemoved);
  FlushParked(nullptr, STATUS_DELETE_PENDING);
  AbortTransfers();
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDownPnp(irp);
}

NTSTATUS USBFN_DEVICE::HandleRemoveDevice(PIRP irp) {
  // From here on the dispatch refuses every request; the transfers still at the bus are
  // aborted and waited for before the removal goes down, and requests still inside the
  // driver before the object goes.
  InterlockedExchange(&m_header->life, (LONG)DeviceLife::Removed);
  FlushParked(nullptr, STATUS_DELETE_PENDING);
  AbortTransfers();
  ReleaseConfiguration();
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS st = IoCallDriver(m_lower, irp);
  if (ActivityOf(m_header) != 0) KeWaitForSingleObject(&m_header->idle, Executive, KernelMode, FALSE, nullptr);

  DeleteChild();
  PDEVICE_OBJECT self = m_self;
  ULONG unit = m_unit;
  IoDetachDevice(m_lower);
  m_header->object = nullptr;
  this->~USBFN_DEVICE();  // frees the unit
  DeleteUnitLink(unit);
  IoDeleteDevice(self);
  return st;
}

NTSTATUS USBFN_DEVICE::HandleQueryCapabilities(PIRP irp) {
  // The answer depends on interface 0 of the active configuration; before a start there is
  // none, and the bus answers.
  if (!m_interfaces[0].active || m_interfaces[0].subClass != 0) return PassDownPnp(irp);
  PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (!caps) return CompleteNow(irp, STATUS_UNSUCCESSFUL, irp->IoStatus.Information);
  m_capabilities.SurpriseRemovalOK = 1;
  *caps = m_capabilities;
  return CompleteNow(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}


// ---- power ------------------------------------------------------------------------------

NTSTATUS USBFN_DEVICE::PassDownPower(PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(m_lower, irp);
}

namespace {

USBFN_DEVICE* ObjectOf(PDEVICE_OBJECT device) {
  return static_cast<ExtensionHeader*>(device->DeviceExtension)->object;
}

// Going down: the device has reached its state; the system request goes on.
VOID DevicePowerDownDone(PDEVICE_OBJECT device, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  auto* systemIrp = static_cast<PIRP>(context);
  USBFN_DEVICE* d = ObjectOf(device);
  PoStartNextPowerIrp(systemIrp);
  // Copied, not skipped: this may run before the dispatch that pended the request returns,
  // and its stack location keeps the pending mark.
  IoCopyCurrentIrpStackLocationToNext(systemIrp);
  PoCallDriver(d->LowerDevice(), systemIrp);
}

// Going up: the device is back in D0; the system request completes.
VOID DevicePowerUpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  auto* systemIrp = static_cast<PIRP>(context);
  PoStartNextPowerIrp(systemIrp);
  IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

// Going up: the stack below is in the working state; now the device asks for D0.
NTSTATUS SystemPowerUpDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  USBFN_DEVICE* d = ObjectOf(device);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  if (NT_SUCCESS(irp->IoStatus.Status) && d && d->m_powerState != PowerDeviceD0 &&
      NT_SUCCESS(PoRequestPowerIrp(device, IRP_MN_SET_POWER, d0, DevicePowerUpDone, irp, nullptr)))
    return STATUS_MORE_PROCESSING_REQUIRED;
  PoStartNextPowerIrp(irp);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS USBFN_DEVICE::Power(PIRP irp) {
  if (m_role == kRoleChild) return ChildPower(irp);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MinorFunction == IRP_MN_QUERY_POWER) {
    HandleQueryPower(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDownPower(irp);
  }
  if (sp->MinorFunction != IRP_MN_SET_POWER) return PassDownPower(irp);
  HandleSetPower(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  if (sp->Parameters.Power.Type == DevicePowerState) {
    m_powerState = sp->Parameters.Power.State.DeviceState;
    PoSetPowerState(m_self, DevicePowerState, sp->Parameters.Power.State);
    return PassDownPower(irp);
  }
  const SYSTEM_POWER_STATE s = sp->Parameters.Power.State.SystemState;
  POWER_STATE target;
  target.DeviceState = DeviceStateFor(s);
  if (s == PowerSystemWorking) {
    // Up: the system request goes down first; its completion asks for D0, and the system
    // request completes once the device is back.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemPowerUpDone, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(m_lower, irp);
    return STATUS_PENDING;
  }
  if (target.DeviceState == m_powerState) return PassDownPower(irp);
  // Down: the system request waits until the device has reached its state, so the system
  // never sleeps with the device still powered.
  IoMarkIrpPending(irp);
  if (!NT_SUCCESS(PoRequestPowerIrp(m_self, IRP_MN_SET_POWER, target, DevicePowerDownDone, irp, nullptr))) {
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    PoCallDriver(m_lower, irp);
  }
  return STATUS_PENDING;
}

}  // namespace usbfn
