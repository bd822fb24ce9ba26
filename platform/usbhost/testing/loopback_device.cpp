/*
 * Simulates a USB device around one byte queue: bulk OUT and the test's queue calls append to it,
 * and bulk IN takes from its front. Standard control requests are answered from the settings and
 * the configuration bytes, while class and vendor requests are only logged. One mutex guards the
 * state that changes after construction, and the host is woken only after it has been released.
 * One-shot faults set by a test are used up by later IN transfers.
 */
#include "loopback_device.h"

#include <algorithm>
#include <cstring>

namespace avplat::usb::testing {

LoopbackDevice::LoopbackDevice(LoopbackSettings s) : s_(std::move(s)) {
  // A supplied set is used unchecked, so that malformed bytes reach the host as they are.
  config_ = s_.configuration;
  if (config_.empty()) {
    InterfaceSpec i;
    i.cls = s_.interfaceClass;
    i.subClass = s_.interfaceSubClass;
    i.protocol = s_.interfaceProtocol;
    i.endpoints = {{0x01}, {0x82}};
    config_ = BuildConfiguration(1, {i});
  }
}

void LoopbackDevice::Attached(IUsbDeviceHost* host) {
  std::lock_guard<std::mutex> g(mu_);
  host_ = host;
}

void LoopbackDevice::Detached() {
  std::lock_guard<std::mutex> g(mu_);
  host_ = nullptr;
}

// Only the configuration is lost. Queued bytes, armed faults and the request log survive a reset.
void LoopbackDevice::BusReset() {
  std::lock_guard<std::mutex> g(mu_);
  configuration_ = 0;
  ++resets_;
}

Xfer LoopbackDevice::Control(const SetupPacket& setup, std::span<uint8_t> data, size_t& actual) {
  std::lock_guard<std::mutex> g(mu_);
  actual = 0;
  // Bits 5 and 6 hold the request type: 0xC1 >> 5 is 6, and 6 & 3 is 2, vendor.
  const uint8_t type = (setup.bmRequestType >> 5) & 3;
  if (type != 0) {  // class, vendor or the reserved type: recorded
    // actual stays 0, so an IN request gets no data; what is logged is the buffer as the host
    // passed it.
    vendor_.push_back({setup, std::vector<uint8_t>(data.begin(), data.end())});
    return Xfer::Ok;
  }
  auto give = [&](const void* p, size_t n) {
    // Cut to the size asked for: a 9-byte read of a 32-byte set returns just the header, from
    // which a host learns the full length.
    actual = std::min(n, data.size());
    memcpy(data.data(), p, actual);
    return Xfer::Ok;
  };
  switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
      const uint8_t dtype = setup.wValue >> 8;
      if (dtype == USB_DEVICE_DESCRIPTOR_TYPE) {
        auto dd = BuildDeviceDescriptor(s_.vendorId, s_.productId, s_.bcdDevice);
        return give(&dd, sizeof dd);
      }
      if (dtype == USB_CONFIGURATION_DESCRIPTOR_TYPE && (setup.wValue & 0xFF) == 0)
        return give(config_.data(), config_.size());
      return Xfer::Stall;
    }
    case USB_REQUEST_SET_ADDRESS: return Xfer::Ok;
    // The value isn't compared with the descriptor set; 0 unconfigures.
    case USB_REQUEST_SET_CONFIGURATION: configuration_ = (uint8_t)setup.wValue; return Xfer::Ok;
    case USB_REQUEST_GET_CONFIGURATION: return give(&configuration_, 1);
    case USB_REQUEST_SET_INTERFACE:
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE: return Xfer::Ok;
    case USB_REQUEST_GET_STATUS: {
      const uint16_t zero = 0;
      return give(&zero, 2);
    }
    default: return Xfer::Stall;
  }
}

Xfer LoopbackDevice::BulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
  IUsbDeviceHost* host;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (endpoint != 0x01) return Xfer::Stall;
    in_.insert(in_.end(), data.begin(), data.end());
    busy_ += busyPer_;
    // The pointer is copied under the lock and used after it. mu_ isn't recursive, so a Wake that
    // called back into BulkIn on this thread would deadlock.
    host = host_;
  }
  if (host) host->Wake();
  return Xfer::Ok;
}

// The stall is tested before the queue, so it fires even when nothing is queued and leaves queued
// bytes in place. A shortening waits through NAKs until there is data: with 100 bytes queued, a
// 64-byte buffer and a limit of 10, the host gets 10 and 90 remain.
Xfer LoopbackDevice::BulkIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t& actual) {
  std::lock_guard<std::mutex> g(mu_);
  actual = 0;
  if (endpoint != 0x82) return Xfer::Stall;
  if (stallNext_) {
    stallNext_ = false;
    return Xfer::Stall;
  }
  if (in_.empty()) return Xfer::Nak;
  size_t n = std::min(buffer.size(), in_.size());
  if (shortNext_) {
    n = std::min(n, *shortNext_);
    shortNext_.reset();
  }
  std::copy(in_.begin(), in_.begin() + n, buffer.begin());
  in_.erase(in_.begin(), in_.begin() + n);
  actual = n;
  busy_ += busyPer_;
  return Xfer::Ok;
}

// Reading clears the total, so the same device time isn't charged twice.
uint64_t LoopbackDevice::TakeBusyNs() {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t b = busy_;
  busy_ = 0;
  return b;
}

void LoopbackDevice::QueueIn(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  in_.insert(in_.end(), bytes.begin(), bytes.end());
}

// The pattern wraps at 256, so byte 0x1234 is 0x34. Queuing doesn't wake the host; a transfer
// already waiting needs WakeHost as well.
void LoopbackDevice::QueuePattern(size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < bytes; ++i) in_.push_back((uint8_t)i);
}

void LoopbackDevice::ShortenNextIn(size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  shortNext_ = bytes;
}

void LoopbackDevice::StallNextIn() {
  std::lock_guard<std::mutex> g(mu_);
  stallNext_ = true;
}

void LoopbackDevice::SetBusyPerTransfer(uint64_t ns) {
  std::lock_guard<std::mutex> g(mu_);
  busyPer_ = ns;
}

void LoopbackDevice::WakeHost() {
  IUsbDeviceHost* host;
  {
    std::lock_guard<std::mutex> g(mu_);
    host = host_;
  }
  if (host) host->Wake();
}

std::vector<LoopbackDevice::VendorRequest> LoopbackDevice::VendorRequests() const {
  std::lock_guard<std::mutex> g(mu_);
  return vendor_;
}

uint8_t LoopbackDevice::Configuration() const {
  std::lock_guard<std::mutex> g(mu_);
  return configuration_;
}

int LoopbackDevice::BusResets() const {
  std::lock_guard<std::mutex> g(mu_);
  return resets_;
}

bool LoopbackDevice::IsAttached() const {
  std::lock_guard<std::mutex> g(mu_);
  return host_ != nullptr;
}

size_t LoopbackDevice::PendingInBytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return in_.size();
}

}  // namespace avplat::usb::testing
