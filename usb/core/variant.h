// The two drivers built from this core. The build compiles the core once per driver with
// USBFN_AVMSCDRV defined (AvMscDrv) or not (PlayUsb); everything that differs is here.
//
// - PlayUsb: devices "\Device\QRV5170u<unit>", pipes bound from the player's configuration
//   descriptor, the host-lock gate for kernel-mode readers and writers, and the child SCSI
//   host adapter device for the miniport (its places are kept in the device; see README).
// - AvMscDrv: devices "\Device\QRV5170r<unit>", pipes fixed at endpoints 0x01 and 0x82, no
//   gate, no child: the child-device control codes answer as for a device without one.
#pragma once
#include <wdm.h>

namespace usbfn {

struct Variant {
  const WCHAR* namePrefix;   // kernel name "\Device\<prefix><unit>", link "<prefix><unit>"
  bool descriptorPipes;      // bind pipes from the configuration descriptor (else fixed)
  bool kernelGate;           // HostLock / FormatStatus apply to kernel-mode transfers
  bool childDevice;          // the main device is the bus driver of a child device
  UCHAR fixedWriteEndpoint;  // when the pipes are fixed
  UCHAR fixedReadEndpoint;
};

#if defined(USBFN_AVMSCDRV)
#define USBFN_DRIVER AvMscDriver
#define USBFN_DEVICE AvMscDevice
#define USBFN_CREATE_DRIVER CreateAvMscDriver
inline constexpr Variant kVariant{u"QRV5170r", false, false, false, 0x01, 0x82};
#else
#define USBFN_DRIVER PlayUsbDriver
#define USBFN_DEVICE PlayUsbDevice
#define USBFN_CREATE_DRIVER CreatePlayUsbDriver
inline constexpr Variant kVariant{u"QRV5170u", true, true, true, 0, 0};
#endif

// Pool tag of every allocation of the drivers.
inline constexpr ULONG kPoolTag = 0x206d6457;  // "Wdm "

// The largest transfer one request becomes (both pipes).
inline constexpr ULONG kMaxTransfer = 0x4200;
// A write of at most this many bytes is a command packet.
inline constexpr ULONG kCommandPacketMax = 64;

}  // namespace usbfn
