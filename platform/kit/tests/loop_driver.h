// A small USB function driver on the kit, for the kit's tests: it binds to the loop-back
// device, selects configuration 1 at start and moves each read and write as one bulk
// transfer. What it saw is kept in LoopDriverTrace for the tests.
#pragma once
#include <ntddk.h>

#include "kit/kit.h"
#include "kit/usb.h"

namespace looptest {

constexpr ULONG kIoctlSubClass = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlVendor = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct LoopDriverTrace {
  ULONG breakOnEntry = 0;
  int devicesMade = 0;
  int devicesDestroyed = 0;
  kit::ConfigStatus configStatus = kit::ConfigStatus::NoSuchConfiguration;
  USHORT vendorId = 0;
  ULONG configBytesRead = 0;
  NTSTATUS readBeforeStart = STATUS_SUCCESS;  // a read sent to the device in AddDevice
  bool probeBeforeStart = false;
};
extern LoopDriverTrace g_trace;

class LoopDevice : public kit::PnpDevice {
 public:
  LoopDevice(PDEVICE_OBJECT self, PDEVICE_OBJECT pdo);
  ~LoopDevice() override;

  NTSTATUS HandleStartDevice(PIRP irp) override;
  NTSTATUS HandleStopDevice(PIRP irp) override;
  NTSTATUS HandleRemoveDevice(PIRP irp) override;
  NTSTATUS Read(PIRP irp) override { return Transfer(irp, in_, true); }
  NTSTATUS Write(PIRP irp) override { return Transfer(irp, out_, false); }
  NTSTATUS DeviceControl(PIRP irp) override;

  kit::UsbLowerDevice& Usb() { return usb_; }

 private:
  NTSTATUS Transfer(PIRP irp, kit::UsbPipe& pipe, bool in);
  static NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context);

  kit::UsbLowerDevice usb_;
  kit::UsbInterface interface_;
  kit::UsbPipe out_, in_;
  USB_DEVICE_DESCRIPTOR dd_{};
};

}  // namespace looptest

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT d, PUNICODE_STRING p);
