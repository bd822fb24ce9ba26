// Shared parts of the kit's sources.
#pragma once
#include "kit/kit.h"

namespace kit {

constexpr ULONG kHeaderMagic = 0x4b495444;  // "KITD"

// The kit's part of a device extension, in front of the C++ object. It outlives the
// object, so that requests on handles that outlive the device find the device's state.
struct alignas(16) DeviceHeader {
  ULONG magic;
  volatile DeviceState state;
  PnpDevice* object;
  volatile LONG openHandles;
  volatile LONG inDispatch;
  volatile LONG removing;
  KEVENT idle;
  bool hasLink;
  WCHAR link[128];
};
constexpr size_t kHeaderSize = (sizeof(DeviceHeader) + 15) & ~size_t(15);

// Completion routine that sets the KEVENT in its context and keeps the request.
NTSTATUS SetEventDone(PDEVICE_OBJECT, PIRP, PVOID ctx);

}  // namespace kit
