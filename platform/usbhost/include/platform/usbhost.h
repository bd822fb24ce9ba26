// The machine's USB bus: one host controller with a root hub whose ports take simulated
// devices (platform/usbdevice.h).
//
// - Plugging a device enumerates it on the bus thread (bus reset, address, descriptors),
//   creates its hub physical device object and reports it to the Plug and Play manager,
//   which finds and loads the function driver by the hardware ids. Unplugging removes the
//   device through the Plug and Play manager in the order of the machine's system family.
// - Function drivers reach the device with IRP_MJ_INTERNAL_DEVICE_CONTROL on the hub
//   device object: IOCTL_INTERNAL_USB_SUBMIT_URB, _RESET_PORT and _GET_PORT_STATUS.
// - Every call into a device runs on the bus thread, one at a time. An IN transfer that the
//   device NAKs stays pending (cancellable) until the device calls IUsbDeviceHost::Wake.
// - The wire log records every transaction with its machine time.
// - The timing model (off by default) gives USB 1.1 full-speed bulk timing: packets of the
//   endpoint's maximum packet size, at most 19 per 1 ms frame; a transfer completes at the
//   end of the frame that carries its last packet, plus the device's busy time. Control
//   transfers count their setup and status stages as one packet each. Off: no time passes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <usb.h>

#include "platform/sched.h"
#include "platform/usbdevice.h"

namespace avplat::usb {

enum class WireKind { Attach, Detach, BusReset, Control, BulkOut, BulkIn };
const char* WireKindName(WireKind k);

struct WireRecord {
  Nanos timeNs = 0;  // when the transaction took place on the wire
  uint32_t port = 0;
  WireKind kind = WireKind::Control;
  uint8_t endpoint = 0;   // endpoint address, direction bit included; 0 for control
  SetupPacket setup{};    // control transfers
  Xfer result = Xfer::Ok;
  uint32_t requested = 0; // bytes asked for (IN) or offered (OUT)
  std::vector<uint8_t> data;  // the bytes that moved
};
// One line: "12.000ms port 1 BulkIn ep 0x82 req 64 -> Ok 64: 01 02 ...".
std::string FormatWireRecord(const WireRecord& r);

struct TimingModel {
  bool enabled = false;
  uint32_t packetsPerFrame = 19;
  Nanos frameNs = kNsPerMs;
};

// How the hub reports a device's capabilities.
struct PlugOptions {
  bool removable = true;
  bool surpriseRemovalOk = true;
  // The device power state for each sleeping, hibernate and shutdown state.
  DEVICE_POWER_STATE sleepState = PowerDeviceD3;
};

struct PortInfo {
  uint32_t port = 0;
  bool enumerated = false;  // descriptors read and a device object reported
  uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
  std::string deviceId;     // "USB\VID_xxxx&PID_xxxx"
  PDEVICE_OBJECT pdo = nullptr;
};

// USBD status to the NTSTATUS of the request that carried it.
NTSTATUS UsbdStatusToNtStatus(USBD_STATUS s);
const char* UsbdStatusName(USBD_STATUS s);

class UsbBus {
 public:
  // The running machine's bus, created with its root hub on first use. The kernel must be
  // running (avplat::ntos::Start).
  static UsbBus& Get();
  // The bus if it was created, else null.
  static UsbBus* Existing();

  // Attaches `device` to a free port and returns the port number (1..); the device is
  // enumerated and handed to Plug and Play before this returns (0: no free port).
  uint32_t Plug(std::shared_ptr<IUsbDevice> device, const PlugOptions& options = {});
  // The device leaves its port (an unplug); returns once Plug and Play has removed it.
  void Unplug(uint32_t port);
  std::vector<PortInfo> Attached() const;
  // A printable list of the attached devices, one per line.
  std::string DescribeAttached() const;
  // The hub device object of the device on `port`, or null.
  PDEVICE_OBJECT PdoOf(uint32_t port) const;

  std::vector<WireRecord> WireLog() const;
  void ClearWireLog();
  void SetTiming(const TimingModel& model);
  TimingModel Timing() const;

  // Fault injection: the next `count` port resets fail with STATUS_UNSUCCESSFUL.
  void FailPortResets(int count);

  struct Impl;

 private:
  UsbBus();
  std::unique_ptr<Impl> impl_;
};

}  // namespace avplat::usb
