// Reading the player's configuration descriptor set at construction: which interfaces
// exist and which endpoint addresses the driver binds as the first and second pipe of each.
// The bytes come from the device, so every walk is bounded by the bytes received and by
// wTotalLength and ends at a descriptor whose bLength is below 2.
#pragma once
#include <wdm.h>

namespace usbfn {

inline constexpr ULONG kMaxInterfaces = 10;

struct InterfaceBinding {
  BOOLEAN present = FALSE;       // an interface descriptor with this number exists
  UCHAR alternateSetting = 0;    // of the first descriptor found with the number
  UCHAR numEndpoints = 0;        // bNumEndpoints of that descriptor
  UCHAR pipes = 0;               // 0, 1 or 2 endpoint addresses bound below
  UCHAR firstEndpoint = 0;       // the first endpoint descriptor after the interface descriptor
  UCHAR secondEndpoint = 0;      // the descriptor 7 bytes after the first one
};

struct ConfigurationBinding {
  ULONG interfaces = 0;  // min(bNumInterfaces, 10); 0 when the header is not usable
  InterfaceBinding binding[kMaxInterfaces];
};

// `data` holds `received` bytes of configuration descriptor set as the device sent them.
ConfigurationBinding BindConfiguration(const UCHAR* data, ULONG received);

}  // namespace usbfn
