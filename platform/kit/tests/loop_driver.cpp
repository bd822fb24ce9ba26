/*
 * Drives one USB device through its whole life and records what happens in g_trace, which tests
 * read and, for probeBeforeStart, set. AddDevice creates a LoopDevice, whose constructor attaches
 * to the bus device and reads its descriptors; the pipes can move data once HandleStartDevice has
 * selected the configuration. Reads and writes share Transfer, which hands the IRP down with a
 * URB, and TransferDone finishes it. Control requests are completed within DeviceControl itself.
 */
#include "loop_driver.h"

#include "platform/machine.h"

namespace looptest {

LoopDriverTrace g_trace;

namespace {

class LoopDriver : public kit::Driver {
 public:
  NTSTATUS InitDriver(PUNICODE_STRING serviceKeyPath) override {
    kit::RegistryKey params;
    // A missing key or value is not an error: g_trace.breakOnEntry keeps what it held and the
    // driver still loads.
    if (NT_SUCCESS(params.Open(serviceKeyPath, u"Parameters"))) params.QueryValue(u"BreakOnEntry", g_trace.breakOnEntry);
    return STATUS_SUCCESS;
  }

  NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override {
    const bool nt = avplat::IsNtFamily(avplat::Machine::Current()->Os());
    LoopDevice* dev = nullptr;
    NTSTATUS st = kit::PnpDevice::Create(this, u"\\Device\\AvLoop0", nt ? u"\\??\\AvLoop0" : u"\\DosDevices\\AvLoop0",
                                         FILE_DEVICE_UNKNOWN, 0, FALSE, &dev, pdo);
    if (!NT_SUCCESS(st)) return st;
    // A constructor cannot return a status, so Create can succeed around a failed Attach. The
    // stored status is checked here and the half-built device destroyed.
    st = dev->ConstructionStatus();
    if (!NT_SUCCESS(st)) {
      dev->Destroy();
      return st;
    }
    if (g_trace.probeBeforeStart) {
      KEVENT done;
      KeInitializeEvent(&done, NotificationEvent, FALSE);
      IO_STATUS_BLOCK iosb{};
      UCHAR buf[8];
      PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, dev->DeviceObject(), buf, sizeof buf, nullptr, &done, &iosb);
      // The event, status block and buffer live on this stack frame, so a pending read must finish
      // before the block ends. The read meets a device not yet started nor set to D0.
      if (IoCallDriver(dev->DeviceObject(), irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      g_trace.readBeforeStart = iosb.Status;
    }
    dev->SetPowerState(PowerDeviceD0);
    return STATUS_SUCCESS;
  }
};

kit::Driver* CreateLoopDriver() { return new LoopDriver; }

}  // namespace

LoopDevice::LoopDevice(PDEVICE_OBJECT self, PDEVICE_OBJECT pdo) : PnpDevice(self) {
  // Counted before Attach, so a device that fails to attach is counted too.
  ++g_trace.devicesMade;
  self->Flags &= ~DO_DEVICE_INITIALIZING;
  NTSTATUS st = usb_.Attach(self, pdo);
  if (!NT_SUCCESS(st)) {
    SetConstructionStatus(st);
    return;
  }
  if (NT_SUCCESS(usb_.GetDeviceDescriptor(&dd_))) g_trace.vendorId = dd_.idVendor;
  // Static, since 4096 bytes would take a large part of a kernel stack.
  static UCHAR config[4096];
  usb_.GetConfigurationDescriptor(0, config, sizeof config, &g_trace.configBytesRead);
  interface_.Setup(usb_, 0, 1, 0);
  // Bit 7 of an endpoint address gives the direction: 0x01 is OUT endpoint 1, 0x82 is IN endpoint
  // 2.
  out_.Bind(usb_, 0x01, 0x4200);
  in_.Bind(usb_, 0x82, 0x4200);
  SetLowerDevice(&usb_);
  SetPnpPolicy();
  SetPowerPolicy();
}

LoopDevice::~LoopDevice() { ++g_trace.devicesDestroyed; }

NTSTATUS LoopDevice::HandleStartDevice(PIRP irp) {
  g_trace.configStatus = usb_.SelectConfiguration(1);
  return kit::IsActive(g_trace.configStatus) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS LoopDevice::HandleStopDevice(PIRP irp) {
  usb_.Unconfigure();
  return STATUS_SUCCESS;
}

NTSTATUS LoopDevice::HandleRemoveDevice(PIRP irp) {
  usb_.ReleaseConfiguration();
  return STATUS_SUCCESS;
}

NTSTATUS LoopDevice::Transfer(PIRP irp, kit::UsbPipe& pipe, bool in) {
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  if (length == 0) return kit::CompleteRequest(irp, STATUS_SUCCESS);
  // A longer request is cut, not split: with a limit of 4096, a 10000-byte read moves at most 4096
  // bytes.
  if (length > pipe.MaxTransferSize()) length = pipe.MaxTransferSize();
  PURB urb = pipe.BuildTransfer(nullptr, irp->MdlAddress, length, in);
  if (!urb) return kit::CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
  // Marked before submitting, because the IRP may complete before SubmitUrb returns. From here on
  // STATUS_PENDING must be returned.
  IoMarkIrpPending(irp);
  usb_.SubmitUrb(irp, urb, TransferDone, urb);
  return STATUS_PENDING;
}

NTSTATUS LoopDevice::TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto urb = static_cast<PURB>(context);
  // The USB stack has replaced the requested length with the bytes actually moved, so this must be
  // read before the URB is freed.
  irp->IoStatus.Information =
      NT_SUCCESS(irp->IoStatus.Status) ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
  kit::UsbLowerDevice::FreeUrb(urb);
  return STATUS_SUCCESS;
}

NTSTATUS LoopDevice::DeviceControl(PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case kIoctlSubClass: {
      if (sl->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
        return kit::CompleteRequest(irp, STATUS_INVALID_PARAMETER);
      *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer) = interface_.SubClass();
      return kit::CompleteRequest(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
    case kIoctlVendor: {
      PURB urb = usb_.BuildVendorRequest(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_OUT, 0x20, 0, 0, 0,
                                         nullptr, nullptr, 0);
      if (!urb) return kit::CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
      NTSTATUS st = usb_.SubmitUrb(urb);
      kit::UsbLowerDevice::FreeUrb(urb);
      return kit::CompleteRequest(irp, st);
    }
    default: return kit::CompleteRequest(irp, STATUS_INVALID_PARAMETER);
  }
}

}  // namespace looptest

KIT_DRIVER_ENTRY(looptest::CreateLoopDriver)
