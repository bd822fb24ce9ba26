// Records that PlayUsb exchanges with the SCSI miniport that runs on its child device,
// through the kernel-only control codes of PlayUsbIoctl.h. Both drivers include this one
// header, so they agree on the layouts. The records hold pointers: they are 24 and 8 bytes
// on a 32-bit build and twice that here; code sizes them with sizeof.
#pragma once
#include <wdm.h>

// What the miniport hands over with IOCTL_PLAYUSB_REGISTER_CHILD_CONTEXT.
typedef VOID (*PLAYUSB_REMOVED_CALLBACK)(PVOID Context);
typedef VOID (*PLAYUSB_STATE_CALLBACK)(PVOID Context, DEVICE_POWER_STATE State);

typedef struct _ChildRegistration {
  // Its presence marks the registration as held; the driver never calls it.
  PLAYUSB_REMOVED_CALLBACK RemovedCallback;
  // Called with CallbackContext when the device power state the miniport should know changes.
  PLAYUSB_STATE_CALLBACK StateCallback;
  PVOID CallbackContext;
  // The miniport's link, flash and card objects; PlayUsb frees them when the child device
  // is stopped (Windows 9x) or removed.
  PVOID LowerLink;
  PVOID NandMedia;
  PVOID MmcMedia;
} ChildRegistration, *PChildRegistration;
static_assert(sizeof(ChildRegistration) == 6 * sizeof(void*));

// The input and output of IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE and IOCTL_PLAYUSB_GET_PARENT_DEVICE:
// where, in the caller's kernel memory, the driver stores a device object and a unit.
typedef struct _DeviceObjectQuery {
  PDEVICE_OBJECT* DeviceObject;
  ULONG* Unit;
} DeviceObjectQuery, *PDeviceObjectQuery;
static_assert(sizeof(DeviceObjectQuery) == 2 * sizeof(void*));
