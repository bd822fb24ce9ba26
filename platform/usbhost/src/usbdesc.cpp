/*
 * Checks configuration descriptor sets received as raw bytes and builds well-formed ones from
 * interface specs. Both directions use the same layout: a configuration header whose total length
 * covers the interface descriptors after it, each followed by its endpoints. The checker walks
 * that chain by each descriptor's length byte and returns the first error it meets, which can then
 * be turned into text. The functions keep no state between calls.
 */
#include "platform/usbdesc.h"

#include <cstring>
#include <set>

namespace avplat::usb {

const char* DescribeDescriptorError(DescriptorError e) {
  switch (e) {
    case DescriptorError::None: return "well formed";
    case DescriptorError::TooShort: return "shorter than a configuration descriptor";
    case DescriptorError::BadHeader: return "not a configuration descriptor";
    case DescriptorError::TotalLengthTooShort: return "total length shorter than the header";
    case DescriptorError::TotalLengthBeyondData: return "total length beyond the data received";
    case DescriptorError::ZeroLength: return "descriptor with a length below 2";
    case DescriptorError::Overrun: return "descriptor runs past the total length";
    case DescriptorError::BadInterface: return "interface descriptor too short";
    case DescriptorError::BadEndpoint: return "endpoint descriptor too short";
    case DescriptorError::MissingInterfaces: return "fewer interfaces than the configuration names";
    case DescriptorError::MissingEndpoints: return "fewer endpoints than an interface names";
  }
  return "?";
}

// Bytes past wTotalLength are ignored, so a buffer larger than the set passes. Unknown descriptor
// types are stepped over by length.
DescriptorError CheckConfiguration(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (!p || size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return DescriptorError::TooShort;
  USB_CONFIGURATION_DESCRIPTOR cd;
  // Copied out so that the fields can be read whatever the alignment of data.
  memcpy(&cd, p, sizeof cd);
  if (cd.bLength < sizeof cd || cd.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return DescriptorError::BadHeader;
  if (cd.wTotalLength < cd.bLength) return DescriptorError::TotalLengthTooShort;
  if (cd.wTotalLength > size) return DescriptorError::TotalLengthBeyondData;
  const size_t total = cd.wTotalLength;
  // A set, because alternate settings repeat an interface number and must count once against
  // bNumInterfaces.
  std::set<uint8_t> interfaces;
  int endpointsOwed = 0;  // endpoints the current interface still names
  // Starts at the header's stated length, which may exceed the structure's size.
  for (size_t off = cd.bLength; off < total;) {
    if (total - off < 2) return DescriptorError::Overrun;
    const uint8_t len = p[off], type = p[off + 1];
    if (len < 2) return DescriptorError::ZeroLength;
    if (len > total - off) return DescriptorError::Overrun;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      // A new interface closes the previous one, so endpoints still owed at this point can't
      // arrive any more.
      if (endpointsOwed > 0) return DescriptorError::MissingEndpoints;
      if (len < sizeof(USB_INTERFACE_DESCRIPTOR)) return DescriptorError::BadInterface;
      // Offset 2 is bInterfaceNumber and offset 4 is bNumEndpoints; the length check above covers
      // both.
      interfaces.insert(p[off + 2]);
      endpointsOwed = p[off + 4];
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      if (len < sizeof(USB_ENDPOINT_DESCRIPTOR)) return DescriptorError::BadEndpoint;
      // Endpoints beyond the number named are accepted and never drive the count below zero.
      if (endpointsOwed > 0) --endpointsOwed;
    }
    off += len;
  }
  // The last interface has no successor to trigger the check in the loop.
  if (endpointsOwed > 0) return DescriptorError::MissingEndpoints;
  if (interfaces.size() < cd.bNumInterfaces) return DescriptorError::MissingInterfaces;
  return DescriptorError::None;
}

// Room for the header is reserved first and filled last, when the total length and interface count
// are known. One interface with two endpoints gives 9 + 9 + 7 + 7 = 32 bytes.
std::vector<uint8_t> BuildConfiguration(uint8_t configurationValue, const std::vector<InterfaceSpec>& interfaces,
                                        uint8_t attributes, uint8_t maxPower) {
  std::vector<uint8_t> out(sizeof(USB_CONFIGURATION_DESCRIPTOR));
  std::set<uint8_t> numbers;
  for (const auto& i : interfaces) {
    numbers.insert(i.number);
    USB_INTERFACE_DESCRIPTOR id{sizeof id, USB_INTERFACE_DESCRIPTOR_TYPE, i.number, i.alternate,
                                (UCHAR)i.endpoints.size(), i.cls, i.subClass, i.protocol, 0};
    const auto* ib = reinterpret_cast<const uint8_t*>(&id);
    out.insert(out.end(), ib, ib + sizeof id);
    for (const auto& e : i.endpoints) {
      USB_ENDPOINT_DESCRIPTOR ed{sizeof ed, USB_ENDPOINT_DESCRIPTOR_TYPE, e.address, e.attributes, e.maxPacket,
                                 e.interval};
      const auto* eb = reinterpret_cast<const uint8_t*>(&ed);
      out.insert(out.end(), eb, eb + sizeof ed);
    }
  }
  USB_CONFIGURATION_DESCRIPTOR cd{sizeof cd, USB_CONFIGURATION_DESCRIPTOR_TYPE, (USHORT)out.size(),
                                  (UCHAR)numbers.size(), configurationValue, 0, attributes, maxPower};
  memcpy(out.data(), &cd, sizeof cd);
  return out;
}

// The string indexes stay zero, which in USB means the device has no such strings. bcdUSB 0x0110
// is USB 1.1 in BCD.
USB_DEVICE_DESCRIPTOR BuildDeviceDescriptor(uint16_t vid, uint16_t pid, uint16_t bcdDevice,
                                            uint8_t numConfigurations) {
  USB_DEVICE_DESCRIPTOR d{};
  d.bLength = sizeof d;
  d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  d.bcdUSB = 0x0110;
  d.bMaxPacketSize0 = 64;
  d.idVendor = vid;
  d.idProduct = pid;
  d.bcdDevice = bcdDevice;
  d.bNumConfigurations = numConfigurations;
  return d;
}

}  // namespace avplat::usb
