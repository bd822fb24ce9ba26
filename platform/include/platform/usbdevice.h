// The interface between the simulated USB bus (the host side, platform/usbhost) and a
// simulated USB device (the player, test devices). The bus owns time and the wire log;
// a device is passive: it answers each transaction the bus hands it, at once, and tells
// the bus how much device time the answer cost.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace avplat::usb {

struct SetupPacket {
  uint8_t bmRequestType;  // bit 7: direction (1 = device to host), bits 6..5: type, 4..0: recipient
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};
static_assert(sizeof(SetupPacket) == 8);

// The outcome of one transaction as the wire would show it.
enum class Xfer {
  Ok,          // data moved (for IN: `actual` bytes)
  Nak,         // the device has nothing to send / cannot take data yet; the bus retries later
  Stall,       // the endpoint (or control request) is halted
  Error,       // a transmission error (CRC, bit stuffing): the bus reports a device error
  NoResponse,  // the device did not answer at all (time-out on the wire)
};

// What the bus offers a device. Given to the device at attach; valid until detach.
class IUsbDeviceHost {
 public:
  virtual ~IUsbDeviceHost() = default;
  // The machine's clock, in nanoseconds since boot.
  virtual uint64_t NowNs() = 0;
  // The device has IN data (or can take OUT data) now: the bus retries NAKed transfers.
  virtual void Wake() = 0;
  // The device leaves the bus (as an unplug would) and, if `reattachAfterNs` is set,
  // comes back after that much time as a fresh attach (new descriptors may apply).
  virtual void RequestDetach(bool reattach, uint64_t reattachAfterNs) = 0;
  // Run `fn` on the bus's own thread after `delayNs` of machine time.
  virtual void CallAfter(uint64_t delayNs, std::function<void()> fn) = 0;
};

// A simulated device. Calls come from one bus thread at a time (the bus serialises them).
class IUsbDevice {
 public:
  virtual ~IUsbDevice() = default;
  virtual void Attached(IUsbDeviceHost* host) = 0;
  virtual void Detached() = 0;
  // A USB bus reset (port reset): the device returns to its default state.
  virtual void BusReset() = 0;
  // A control transfer on endpoint 0. For device-to-host requests fill `data` (at most
  // wLength bytes) and set `actual`; for host-to-device requests `data` holds wLength bytes.
  virtual Xfer Control(const SetupPacket& setup, std::span<uint8_t> data, size_t& actual) = 0;
  // One bulk (or interrupt) OUT transfer of any length up to the transfer's size; the
  // device takes it whole or NAKs it whole.
  virtual Xfer BulkOut(uint8_t endpoint, std::span<const uint8_t> data) = 0;
  // One bulk IN transfer: the device fills whole packets of the endpoint's size (the last
  // one may be short) up to `buffer.size()` and sets `actual`; Nak when it has nothing.
  virtual Xfer BulkIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t& actual) = 0;
  // Device time that the last transaction cost (flash page reads, programs, erases),
  // in nanoseconds; the bus adds it to the transaction's completion time. Reading it
  // resets it.
  virtual uint64_t TakeBusyNs() = 0;
};

}  // namespace avplat::usb
