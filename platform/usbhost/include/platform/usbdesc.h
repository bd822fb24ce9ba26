// Checking and building USB descriptor sets. A descriptor set comes from outside (the
// device), so every reader bounds its walk by the bytes it has and by wTotalLength.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <usb100.h>

namespace avplat::usb {

enum class DescriptorError {
  None,
  TooShort,              // fewer bytes than a configuration descriptor header
  BadHeader,             // bLength below 9 or not a configuration descriptor
  TotalLengthTooShort,   // wTotalLength below the header
  TotalLengthBeyondData, // wTotalLength names more bytes than there are
  ZeroLength,            // a descriptor with bLength below 2 (a walk would never end)
  Overrun,               // a descriptor runs past wTotalLength
  BadInterface,          // an interface descriptor shorter than 9 bytes
  BadEndpoint,           // an endpoint descriptor shorter than 7 bytes
  MissingInterfaces,     // bNumInterfaces names more interfaces than the data holds
  MissingEndpoints,      // an interface names more endpoints than follow it
};
const char* DescribeDescriptorError(DescriptorError e);

// Checks a configuration descriptor set of `size` bytes (as received from the device).
DescriptorError CheckConfiguration(const void* data, size_t size);

// Builds descriptor sets for simulated devices and tests.
struct EndpointSpec {
  uint8_t address;
  uint8_t attributes = USB_ENDPOINT_TYPE_BULK;
  uint16_t maxPacket = 64;
  uint8_t interval = 0;
};
struct InterfaceSpec {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t cls = 0xFF;
  uint8_t subClass = 0;
  uint8_t protocol = 0;
  std::vector<EndpointSpec> endpoints;
};
std::vector<uint8_t> BuildConfiguration(uint8_t configurationValue, const std::vector<InterfaceSpec>& interfaces,
                                        uint8_t attributes = USB_CONFIG_BUS_POWERED, uint8_t maxPower = 50);
USB_DEVICE_DESCRIPTOR BuildDeviceDescriptor(uint16_t vid, uint16_t pid, uint16_t bcdDevice,
                                            uint8_t numConfigurations = 1);

}  // namespace avplat::usb
