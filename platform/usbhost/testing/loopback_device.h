// A simulated USB device for tests: vendor-specific interface 0 with bulk OUT 0x01 and
// bulk IN 0x82 (64-byte packets). What is written to 0x01 comes back on 0x82; with
// nothing to send, IN transfers are NAKed until the next write. Vendor requests are
// recorded. Faults and odd descriptors on demand.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usbdesc.h"
#include "platform/usbdevice.h"

namespace avplat::usb::testing {

struct LoopbackSettings {
  uint16_t vendorId = 0x1234;
  uint16_t productId = 0x5678;
  uint16_t bcdDevice = 0x0100;
  uint8_t interfaceClass = 0xFF;
  uint8_t interfaceSubClass = 1;
  uint8_t interfaceProtocol = 0;
  // Replaces the configuration descriptor set when not empty (for malformed sets).
  std::vector<uint8_t> configuration;
};

class LoopbackDevice : public IUsbDevice {
 public:
  explicit LoopbackDevice(LoopbackSettings s = {});

  // ---- IUsbDevice
  void Attached(IUsbDeviceHost* host) override;
  void Detached() override;
  void BusReset() override;
  Xfer Control(const SetupPacket& setup, std::span<uint8_t> data, size_t& actual) override;
  Xfer BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
  Xfer BulkIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t& actual) override;
  uint64_t TakeBusyNs() override;

  // ---- test controls (any thread)
  // IN data that does not come from a write: `bytes` bytes of a counting pattern.
  void QueueIn(const std::vector<uint8_t>& bytes);
  void QueuePattern(size_t bytes);
  // The next IN transfer answers with at most this many bytes (a short reply).
  void ShortenNextIn(size_t bytes);
  void StallNextIn();
  // Device time each bulk transfer costs.
  void SetBusyPerTransfer(uint64_t ns);
  // Tells the bus there is data now (as the device's own timer would).
  void WakeHost();

  struct VendorRequest {
    SetupPacket setup;
    std::vector<uint8_t> data;
  };
  std::vector<VendorRequest> VendorRequests() const;
  uint8_t Configuration() const;
  int BusResets() const;
  bool IsAttached() const;
  size_t PendingInBytes() const;

 private:
  LoopbackSettings s_;
  std::vector<uint8_t> config_;
  mutable std::mutex mu_;
  IUsbDeviceHost* host_ = nullptr;
  std::deque<uint8_t> in_;
  std::optional<size_t> shortNext_;
  bool stallNext_ = false;
  uint64_t busyPer_ = 0, busy_ = 0;
  uint8_t configuration_ = 0;
  int resets_ = 0;
  std::vector<VendorRequest> vendor_;
};

}  // namespace avplat::usb::testing
