// USB identity of the player and its control requests on endpoint 0.
#include <algorithm>
#include <cstring>

#include "player_impl.h"

namespace avplayer {

using avplat::usb::SetupPacket;

std::vector<uint8_t> Player::Impl::DeviceDescriptor() const {
  std::vector<uint8_t> d(18, 0);
  d[0] = 18;
  d[1] = 1;  // DEVICE
  PutLe(&d[2], 0x0110, 2);  // USB 1.1, full speed
  d[4] = 0;                 // class in the interface
  d[7] = 64;                // endpoint 0 packet size
  PutLe(&d[8], s.vendorId, 2);
  PutLe(&d[10], s.productId, 2);
  PutLe(&d[12], s.bcdDevice, 2);
  d[14] = 1;
  d[15] = 2;
  // Must agree with StringDescriptor, which has no string 3 when the serial number is empty; index
  // 0 tells the host that there is none.
  d[16] = s.serialNumber.empty() ? 0 : 3;
  d[17] = 1;  // one configuration
  return d;
}

// Bytes 2 and 3 hold the total length, 32 = 9 + 9 + 7 + 7. The interface descriptor starts at byte
// 9, so its class, subclass and protocol are bytes 14 to 16, which the switch sets for the current
// mode.
std::vector<uint8_t> Player::Impl::ConfigDescriptor() const {
  std::vector<uint8_t> d = {
      9, 2, 32, 0, 1, 1, 0, 0x80, 50,  // configuration 1, bus powered, 100 mA
      9, 4, 0, 0, 2, 0xFF, 1, 0, 0,    // interface 0, two endpoints
      7, 5, kEpOut, 2, 64, 0, 0,       // bulk OUT, 64-byte packets
      7, 5, kEpIn, 2, 64, 0, 0,        // bulk IN, 64-byte packets
  };
  switch (mode) {
    case PlayerMode::Normal: d[14] = 0xFF, d[15] = 1, d[16] = 0; break;
    case PlayerMode::Recovery: d[14] = 0xFF, d[15] = s.recoverySubclass, d[16] = 0; break;
    case PlayerMode::MassStorage: d[14] = 8, d[15] = 6, d[16] = 0x50; break;
  }
  return d;
}

std::optional<std::vector<uint8_t>> Player::Impl::StringDescriptor(uint8_t index) const {
  if (index == 0) return std::vector<uint8_t>{4, 3, 0x09, 0x04};
  const std::string* text = nullptr;
  if (index == 1) text = &s.manufacturer;
  if (index == 2) text = &s.product;
  if (index == 3 && !s.serialNumber.empty()) text = &s.serialNumber;
  if (!text) return std::nullopt;
  // 126 characters make 2 + 2 x 126 = 254 bytes, the most the one-byte length can state; 127 would
  // make 256 and wrap to 0. Each text byte becomes one UTF-16 unit with a zero high byte.
  size_t n = std::min<size_t>(text->size(), 126);
  std::vector<uint8_t> d(2 + 2 * n, 0);
  d[0] = static_cast<uint8_t>(d.size());
  d[1] = 3;
  for (size_t i = 0; i < n; ++i) d[2 + 2 * i] = static_cast<uint8_t>((*text)[i]);
  return d;
}

// Handles one control request to its end: the vendor request first, then the mass-storage class
// requests, then the standard ones. Anything not recognised is stalled. `actual` stays 0 unless a
// reply is copied into `data`.
Xfer Player::Impl::Control(const SetupPacket& setup, std::span<uint8_t> data, size_t& actual) {
  actual = 0;
  const uint8_t type = (setup.bmRequestType >> 5) & 3;
  const uint8_t recipient = setup.bmRequestType & 0x1F;
  const bool toHost = setup.bmRequestType & 0x80;
  // A host may ask for less than the full descriptor, such as its first bytes to learn the length,
  // so the reply is cut to the requested length and the buffer.
  auto answer = [&](const std::vector<uint8_t>& bytes) {
    actual = std::min<size_t>({bytes.size(), setup.wLength, data.size()});
    std::copy_n(bytes.begin(), actual, data.begin());
    return Xfer::Ok;
  };
  // Null means that the endpoint is not one of the two bulk pipes; callers treat endpoint 0
  // separately, as one that is never halted.
  auto endpointHalt = [&](uint16_t ep) -> bool* {
    if ((ep & 0xFF) == kEpOut) return &haltOut;
    if ((ep & 0xFF) == kEpIn) return &haltIn;
    return nullptr;
  };

  // The vendor device request the USB driver sends to a mass-storage player. Some stacks
  // put the driver's reserved request-type bits (0x20) on the wire as well.
  if (!toHost && (type == 2 || type == 3) && recipient == 0 && setup.bRequest == 0 && setup.wValue == 0 &&
      setup.wIndex == 0 && setup.wLength == 0) {
    ++vendorRequests;
    return Xfer::Ok;
  }

  if (type == 1 && mode == PlayerMode::MassStorage && recipient == 1 && setup.wIndex == 0) {
    if (!toHost && setup.bRequest == 0xFF && setup.wValue == 0 && setup.wLength == 0) {
      // Leaves haltIn and haltOut set; the host lifts them afterwards with CLEAR_FEATURE on each
      // endpoint.
      MscReset();  // bulk-only mass storage reset
      return Xfer::Ok;
    }
    if (toHost && setup.bRequest == 0xFE && setup.wValue == 0 && setup.wLength == 1)
      return answer({0});  // one logical unit
    return Xfer::Stall;
  }
  if (type != 0) return Xfer::Stall;

  switch (setup.bRequest) {
    case 0:  // GET_STATUS
      if (!toHost) return Xfer::Stall;
      if (recipient == 2) {
        bool* h = endpointHalt(setup.wIndex);
        if (!h && (setup.wIndex & 0x7F) != 0) return Xfer::Stall;
        return answer({static_cast<uint8_t>(h && *h ? 1 : 0), 0});
      }
      return answer({0, 0});
    case 1:  // CLEAR_FEATURE
    case 3:  // SET_FEATURE
      if (toHost) return Xfer::Stall;
      if (recipient == 2 && setup.wValue == 0) {
        bool* h = endpointHalt(setup.wIndex);
        if (!h) return (setup.wIndex & 0x7F) == 0 ? Xfer::Ok : Xfer::Stall;
        *h = setup.bRequest == 3;
        // A transfer waiting on this pipe can now make progress.
        if (!*h) Wake();
        return Xfer::Ok;
      }
      if (recipient == 0 && setup.wValue == 1) return Xfer::Ok;  // remote wake-up
      return Xfer::Stall;
    case 5:  // SET_ADDRESS
      return toHost ? Xfer::Stall : Xfer::Ok;
    case 6: {  // GET_DESCRIPTOR
      if (!toHost) return Xfer::Stall;
      // The high byte of wValue is the descriptor type, the low byte its index.
      const uint8_t dtype = setup.wValue >> 8, index = setup.wValue & 0xFF;
      if (dtype == 1 && index == 0) return answer(DeviceDescriptor());
      if (dtype == 2 && index == 0) return answer(ConfigDescriptor());
      if (dtype == 3) {
        auto str = StringDescriptor(index);
        return str ? answer(*str) : Xfer::Stall;
      }
      return Xfer::Stall;  // no device qualifier: a full-speed-only device
    }
    case 8:  // GET_CONFIGURATION
      return toHost ? answer({configuration}) : Xfer::Stall;
    case 9:  // SET_CONFIGURATION
      // Only configuration 1 exists; 0 returns the device to the unconfigured state.
      if (toHost || setup.wValue > 1) return Xfer::Stall;
      configuration = static_cast<uint8_t>(setup.wValue);
      // Selecting a configuration, even the current one, restarts the pipes: halts are lifted and
      // a command in progress is dropped.
      haltIn = haltOut = false;
      AbortCommand();
      Wake();
      return Xfer::Ok;
    case 10:  // GET_INTERFACE
      if (!toHost || configuration == 0 || setup.wIndex != 0) return Xfer::Stall;
      return answer({0});
    case 11:  // SET_INTERFACE
      if (toHost || configuration == 0 || setup.wIndex != 0 || setup.wValue != 0) return Xfer::Stall;
      haltIn = haltOut = false;
      return Xfer::Ok;
    default:
      return Xfer::Stall;
  }
}

}  // namespace avplayer
