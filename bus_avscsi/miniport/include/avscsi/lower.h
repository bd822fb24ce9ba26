// The link to PlayUsb's main device: it finds and claims a main device by name, registers the
// miniport's callbacks and objects with it, asks it for the device status and the chip id,
// writes RemovalAllowed, and carries the device command protocol as reads and writes the
// miniport builds itself. Synchronous requests wait up to 2 s; an asynchronous request is
// cancelled by a 2 s timer, and its final status reaches the state machines through the done
// DPC, which resumes the flash object and then the card object.
#pragma once
#include <wdm.h>

#include "avscsi/objects.h"

BOOLEAN LowerCreate(PLowerLink* link, PAvDeviceExtension extension);
VOID LowerFree(PLowerLink link);
VOID LowerInitDoneDpc(PLowerLink link, PNandMedia flash, PMmcMedia card);

// Finds the first "\Device\QRV5170u<n>" (n = 0 to 255) that grants the claim, registers with
// it, and on Windows 98 and Me enables the standby workaround. PASSIVE_LEVEL.
BOOLEAN LowerOpen(PLowerLink link, PDRIVER_OBJECT driverObject, PULONG unit);

// Synchronous internal control requests.
BOOLEAN LowerClaim(PLowerLink link, NTSTATUS* status);
BOOLEAN LowerRegister(PLowerLink link, PDEVICE_OBJECT device, NTSTATUS* status);
BOOLEAN LowerGetMode(PLowerLink link, PULONG mode, NTSTATUS* status);
BOOLEAN LowerGetChipId(PLowerLink link, PULONG chipId, NTSTATUS* status);
// Changes only RemovalAllowed of the driver's _USER_DATA (read, then write back). May run at
// DISPATCH_LEVEL: PlayUsb answers both codes at once, and nothing waits there.
BOOLEAN LowerSetStatus(PLowerLink link, ULONG removalAllowed, NTSTATUS* status);

// One read or write of `length` bytes of nonpaged memory. Synchronous: TRUE when the final
// status is success (PASSIVE_LEVEL). Asynchronous: TRUE once sent; the outcome comes through
// the done DPC. FALSE: nothing was sent and no DPC follows.
BOOLEAN LowerWrite(PLowerLink link, PVOID buffer, ULONG length, BOOLEAN synchronous, NTSTATUS* status);
BOOLEAN LowerRead(PLowerLink link, PVOID buffer, ULONG length, BOOLEAN synchronous, NTSTATUS* status);

// What PlayUsb keeps and calls.
VOID LowerRemovedCallback(PVOID link);
VOID LowerStateCallback(PVOID link, DEVICE_POWER_STATE state);

// The adapter goes without its link (an adapter search that failed after the registration):
// the power callback then has no adapter to tell.
VOID LowerForgetExtension(PLowerLink link);

// Continue the operation in flight with the final status of its transfer; a call with nothing
// in flight is ignored. The flash translation layer and the card target provide them.
VOID NandResume(PNandMedia flash, NTSTATUS status);
VOID MmcResume(PMmcMedia card, NTSTATUS status);
