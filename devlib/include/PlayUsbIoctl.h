// The I/O control interface of the player's USB function drivers (PlayUsb, AvMscDrv), shared
// by the drivers, the device library and the recovery-mode device: the control codes and the
// host-lock record they exchange.
//
// Every code is buffered, any access, device type 0x22 (unknown), functions 0x800 to 0x808:
// (0x22 << 16) | (function << 2). Only basic types are used here, so this header compiles
// into user-mode and kernel-mode code alike.
#pragma once

#include <platform/wintypes.h>

constexpr ULONG PLAYUSB_IOCTL_DEVICE_TYPE = 0x22;
constexpr ULONG PlayUsbIoctlCode(ULONG function) {
  // method buffered (0) and any access (0) leave their bit fields clear
  return (PLAYUSB_IOCTL_DEVICE_TYPE << 16) | (function << 2);
}

constexpr ULONG IOCTL_PLAYUSB_GET_USER_DATA = PlayUsbIoctlCode(0x800);       // out: _USER_DATA
constexpr ULONG IOCTL_PLAYUSB_SET_USER_DATA = PlayUsbIoctlCode(0x801);       // in: _USER_DATA
constexpr ULONG IOCTL_PLAYUSB_RECONFIGURE = PlayUsbIoctlCode(0x802);         // no buffers
// The three child-device codes are served only to kernel-mode requesters (the miniport).
constexpr ULONG IOCTL_PLAYUSB_GET_PARENT_DEVICE = PlayUsbIoctlCode(0x803);       // out: parent device and unit
constexpr ULONG IOCTL_PLAYUSB_REGISTER_CHILD_CONTEXT = PlayUsbIoctlCode(0x804);  // in: the child's registration
constexpr ULONG IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE = PlayUsbIoctlCode(0x805);      // out: child device and unit
constexpr ULONG IOCTL_PLAYUSB_GET_DEVICE_VERSION = PlayUsbIoctlCode(0x806);  // out: 4 bytes, bcdDevice
constexpr ULONG IOCTL_PLAYUSB_GET_DEVICE_STATUS = PlayUsbIoctlCode(0x807);   // out: 4 bytes, subclass of interface 0
constexpr ULONG IOCTL_PLAYUSB_GET_CHIP_ID = PlayUsbIoctlCode(0x808);         // out: 4 bytes, (idVendor << 16) + idProduct

static_assert(IOCTL_PLAYUSB_GET_USER_DATA == 0x222000 && IOCTL_PLAYUSB_SET_USER_DATA == 0x222004);
static_assert(IOCTL_PLAYUSB_GET_PARENT_DEVICE == 0x22200C && IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE == 0x222014);
static_assert(IOCTL_PLAYUSB_RECONFIGURE == 0x222008 && IOCTL_PLAYUSB_GET_DEVICE_VERSION == 0x222018);
static_assert(IOCTL_PLAYUSB_GET_DEVICE_STATUS == 0x22201C && IOCTL_PLAYUSB_GET_CHIP_ID == 0x222020);

// Interface subclass of a player that runs firmware speaking the command protocol; any other
// subclass is a player waiting in recovery mode.
constexpr ULONG PLAYUSB_SUBCLASS_NORMAL = 1;

// The host lock and media flags the driver applies to the requests of its kernel-mode
// requester (the SCSI miniport): with HostLock set they fail as busy; a set FormatStatus
// makes the next one fail once as a media change. RemovalAllowed reports whether the
// miniport allows the medium to be removed. Reserved is carried, never interpreted.
typedef struct _USER_DATA {
  ULONG HostLock;
  ULONG FormatStatus;
  ULONG RemovalAllowed;
  ULONG Reserved;
} USER_DATA, *PUSER_DATA;
static_assert(sizeof(_USER_DATA) == 16, "the drivers exchange exactly 16 bytes");
