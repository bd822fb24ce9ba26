#include "configwalk.h"

#include <usb100.h>

namespace usbfn {
namespace {

// The next descriptor at or after `pos` within `bound`, or `bound` when the walk ends
// (no room for a header, a bLength below 2, or a descriptor running past the bound).
ULONG Valid(const UCHAR* data, ULONG pos, ULONG bound) {
  if (pos + 2 > bound) return bound;
  ULONG len = data[pos];
  if (len < 2 || pos + len > bound) return bound;
  return pos;
}

ULONG Next(const UCHAR* data, ULONG pos, ULONG bound) { return Valid(data, pos + data[pos], bound); }

}  // namespace

ConfigurationBinding BindConfiguration(const UCHAR* data, ULONG received) {
  ConfigurationBinding out;
  if (!data || received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return out;
  auto* config = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(data);
  if (config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return out;
  ULONG bound = config->wTotalLength < received ? config->wTotalLength : received;
  if (bound < config->bLength) return out;

  out.interfaces = config->bNumInterfaces < kMaxInterfaces ? config->bNumInterfaces : kMaxInterfaces;
  for (ULONG i = 0; i < out.interfaces; ++i) {
    InterfaceBinding& b = out.binding[i];
    ULONG pos = Valid(data, 0, bound);
    for (; pos < bound; pos = Next(data, pos, bound)) {
      if (data[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && data[pos] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
          data[pos + 2] == i)
        break;
    }
    if (pos >= bound) continue;
    auto* iface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(data + pos);
    b.present = TRUE;
    b.alternateSetting = iface->bAlternateSetting;
    b.numEndpoints = iface->bNumEndpoints;
    ULONG wanted = iface->bNumEndpoints < 2 ? iface->bNumEndpoints : 2;
    if (wanted == 0) continue;

    ULONG ep = Next(data, pos, bound);
    for (; ep < bound; ep = Next(data, ep, bound)) {
      if (data[ep + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && data[ep] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) break;
    }
    if (ep >= bound) continue;
    b.firstEndpoint = data[ep + 2];
    b.pipes = 1;
    // The second pipe is read from the 7 bytes after the first endpoint descriptor, where a
    // second endpoint descriptor sits when they follow each other; it must lie in the data.
    ULONG second = ep + sizeof(USB_ENDPOINT_DESCRIPTOR);
    if (wanted == 2 && second + sizeof(USB_ENDPOINT_DESCRIPTOR) <= bound) {
      b.secondEndpoint = data[second + 2];
      b.pipes = 2;
    }
  }
  return out;
}

}  // namespace usbfn
