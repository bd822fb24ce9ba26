// The records every part of the miniport shares: the adapter record the SCSI port keeps for
// it, the per-target record, the fixed target table and the result code of every media
// operation.
//
// These records hold pointers, so their sizes differ from a 32-bit build; the port is given
// sizeof of each, and nothing addresses a field by a byte offset.
#pragma once
#include <stddef.h>

#include <wdm.h>

#include "PlayUsbIoctl.h"

struct _SCSI_REQUEST_BLOCK;
struct _LowerLink;
struct _NandMedia;
struct _MmcMedia;

namespace avscsi {

inline constexpr UCHAR kInitiatorId = 7;
inline constexpr UCHAR kMaxCdbLength = 10;
inline constexpr ULONG kMaxTargets = 2;
inline constexpr ULONG kSerialMax = 20;

// A serial number for INQUIRY page 0x80: at most kSerialMax characters.
struct SerialRecord {
  ULONG length;
  CHAR text[kSerialMax];
};

}  // namespace avscsi

// The adapter record (the port's device extension), zero-filled by the port.
typedef struct _AvDeviceExtension {
  UCHAR InitiatorId;       // 7
  UCHAR Ready;             // the player runs the command-protocol firmware and is in D0
  UCHAR TargetCount;       // 1, or 2 with the card target
  UCHAR MaxCdbLength;      // 10
  UCHAR NextRequestOwed;   // start-I/O returned without asking the port for the next request
  struct _LowerLink* Link;
  struct _NandMedia* Flash;
  struct _MmcMedia* Card;
  UCHAR MediaValid[avscsi::kMaxTargets];  // that target's flash map is built and current
  PUCHAR RecoveryImage;     // the adapter search only
  ULONG RecoveryImageLength;
  struct _SCSI_REQUEST_BLOCK* CurrentSrb;  // the request a state machine works on, or none
  PVOID CurrentLu;                         // its target's AvLuExtension
  volatile UCHAR Done;      // the state machine filled CurrentSrb; the port timer completes it
  PUCHAR FlashBuffer;       // the flash and card objects' 64 KB transfer buffers
  PUCHAR CardBuffer;
  PDRIVER_OBJECT DriverObject;
  ULONG Unit;               // PlayUsb's unit, from the claim
  ULONG SystemVersion;      // from the versions query at the adapter search
  ULONG SmartMediaVersion;
  ULONG CardVersion;
  ULONG ChipId;             // the USB driver's chip-id answer
  UCHAR LogError;           // the port timer logs an adapter error as it completes the SRB
  avscsi::SerialRecord Serial[avscsi::kMaxTargets];
  USER_DATA UserData;       // staging record of the link's RemovalAllowed change
  // Bumped by every bus reset: completions, DPCs and the port timer act only for the
  // operation of the generation they were started in.
  volatile ULONG Generation;
  ULONG CurrentGeneration;  // the generation CurrentSrb was started in
} AvDeviceExtension, *PAvDeviceExtension;

// The per-target record (logical unit 0 of target 0 or 1), zeroed by the port.
typedef struct _AvLuExtension {
  ULONG GeometryIndex;   // row of the geometry table the flash map was built for
  ULONG Capacity;        // 512-byte sectors of the flash disk
  ULONG SectorSize;      // 512
  UCHAR SystemBlocks;    // the last map build found system blocks
  UCHAR MapValid;        // this target's flash map is built
  ULONG CardCapacity;    // 512-byte blocks of the card; nonzero: present and sized
  ULONG CardBlockSize;   // 512
} AvLuExtension, *PAvLuExtension;

// One row per target: kind 1 is served by the flash objects, any other by the card object;
// the chip or slot is what the media operation is given.
typedef struct _TargetMediaEntry {
  UCHAR Kind;
  UCHAR ChipOrSlot;
} TargetMediaEntry;

inline constexpr UCHAR kMediaKindFlash = 1;
inline constexpr UCHAR kMediaKindCard = 2;
inline constexpr TargetMediaEntry kTargetMedia[avscsi::kMaxTargets] = {{kMediaKindFlash, 0}, {kMediaKindCard, 0}};

// The result of every media operation (0: it succeeded) and the argument of the sense-data
// builder. 1, 3, 5 and values above 9 are never produced.
enum SenseReason : ULONG {
  REASON_SUCCESS = 0,
  REASON_STUCK_DSP = 2,
  REASON_USB_NOT_READY = 4,
  REASON_BAD_SECTOR = 6,
  REASON_INVALID_COMMAND = 7,
  REASON_MEDIA_CHANGED = 8,
  REASON_NO_MEDIA = 9,
};

// The Windows 9x kernel's private per-device block that DEVOBJ_EXTENSION.DeviceNode points to
// (a driver reads the pointer from the device object's extension: its third pointer-sized
// word on 32-bit Windows). The standby workaround sets one byte of it; which one depends on the
// kernel. The block holds no pointers, so its byte layout is the same on every build.
typedef struct _Win9xDeviceNodeBlock {
  UCHAR Reserved0[0xAC];
  UCHAR StandbyPolicyMe;    // Windows Me
  UCHAR Reserved1[3];
  UCHAR StandbyPolicy98;    // Windows 98
  UCHAR Reserved2[3];
} Win9xDeviceNodeBlock;
static_assert(offsetof(Win9xDeviceNodeBlock, StandbyPolicyMe) == 0xAC);
static_assert(offsetof(Win9xDeviceNodeBlock, StandbyPolicy98) == 0xB0);
// The pointer to the block is the named DeviceNode field, the word after the extension's
// type, size and device object (offset 8 on 32-bit Windows).
static_assert(offsetof(DEVOBJ_EXTENSION, DeviceNode) == offsetof(DEVOBJ_EXTENSION, DeviceObject) + sizeof(PVOID));
static_assert(offsetof(DEVOBJ_EXTENSION, DeviceObject) == 2 * sizeof(USHORT) + (sizeof(PVOID) - 4));

// The value the workaround writes.
inline constexpr UCHAR kWin9xStandbyWorkaround = 9;

// Ready follows the device power state (D0: ready) and the normal-mode test of the adapter
// search; the SCSI command emulation clears it on the failures it lists.
inline VOID AvSetReady(PAvDeviceExtension extension, UCHAR ready) { extension->Ready = ready; }
