// The SCSI port driver's interface to miniports: the request block, the initialisation
// and configuration records, the callbacks a miniport supplies and the ScsiPort calls it
// makes. The port driver is in platform/storage.
#pragma once
#include <cstddef>

#include <wdm.h>

// ---- the request block --------------------------------------------------------------
#define SCSI_MAXIMUM_TARGETS_PER_BUS 128
#define SCSI_MAXIMUM_LOGICAL_UNITS 8
#define SCSI_MAXIMUM_TARGETS 8
#define SCSI_MAXIMUM_BUSES 8
#define SCSI_MINIMUM_PHYSICAL_BREAKS 16
#define SCSI_MAXIMUM_PHYSICAL_BREAKS 255

// One request on its way to the miniport and back. The port driver passes it to HwStartIo, the
// miniport fills in SrbStatus and ScsiStatus, and hands it back with a RequestComplete
// notification.
typedef struct _SCSI_REQUEST_BLOCK {
  USHORT Length;
  UCHAR Function;
  // The low six bits hold one SRB_STATUS_ outcome and the top two are flags, so compare it through
  // the SRB_STATUS macro.
  UCHAR SrbStatus;
  // The status byte from the device itself, as distinct from SrbStatus, which tells how the
  // request as a whole ended.
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR QueueTag;
  UCHAR QueueAction;
  UCHAR CdbLength;
  // The room in SenseInfoBuffer; copying more sense bytes than this would overrun the requester's
  // buffer.
  UCHAR SenseInfoBufferLength;
  ULONG SrbFlags;
  // Bytes wanted on the way in. A miniport that moves fewer lowers it to the real count and
  // reports SRB_STATUS_DATA_OVERRUN, the status that also covers short transfers.
  ULONG DataTransferLength;
  ULONG TimeOutValue;  // seconds
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  struct _SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;  // the IRP that carries the request
  // Per-request workspace for the miniport, of the SrbExtensionSize it asked for at
  // initialisation.
  PVOID SrbExtension;
  // Both names share the same four bytes, so writing one destroys the other.
  union {
    ULONG InternalStatus;
    ULONG QueueSortKey;
  };
  UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

// Depends on pointer width because of the five pointers: 64 bytes on a 32-bit build, 88 on a
// 64-bit one. Code must use sizeof and not a fixed number.
#define SCSI_REQUEST_BLOCK_SIZE sizeof(SCSI_REQUEST_BLOCK)

// Functions
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
// From here on the functions act on the port, the queue or the device as a whole, and do not run
// the command in Cdb.
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16

// Status
#define SRB_STATUS_PENDING 0x00
// Success is 1, not 0; a zeroed block reads as pending.
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
// Set beside an outcome when the unit's queue has stopped after an error.
// SRB_FUNCTION_RELEASE_QUEUE starts it again, and SRB_FLAGS_BYPASS_FROZEN_QUEUE lets a request
// through meanwhile.
#define SRB_STATUS_QUEUE_FROZEN 0x40
// Tells that SenseInfoBuffer holds sense data for this request, so no separate REQUEST SENSE is
// needed.
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips both flags: 0xC4 becomes 0x04, SRB_STATUS_ERROR. A direct comparison of 0xC4 with
// SRB_STATUS_ERROR would fail.
#define SRB_STATUS(Status) ((UCHAR)((Status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN)))

// Flags
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero, so it cannot be found with a bit test; check that both direction bits are clear.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both direction bits together, so a test of SRB_FLAGS_DATA_IN alone is also true for this value.
// Mask with it and compare to tell the cases apart.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200

// Queue actions
#define SRB_SIMPLE_TAG_REQUEST 0x20
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

// ---- adapter configuration ----------------------------------------------------------
typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;

typedef PHYSICAL_ADDRESS SCSI_PHYSICAL_ADDRESS, *PSCSI_PHYSICAL_ADDRESS;

typedef struct _ACCESS_RANGE {
  SCSI_PHYSICAL_ADDRESS RangeStart;
  ULONG RangeLength;
  // TRUE for a memory-mapped range, FALSE for I/O ports; the opposite sense of InIoSpace in the
  // ScsiPort calls.
  BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH, *PDMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED, *PDMA_SPEED;

#ifndef SP_UNINITIALIZED_VALUE
// All ones marks a setting that is not known yet, because 0 can be a real level, vector or
// channel.
#define SP_UNINITIALIZED_VALUE ((ULONG)~0)
#endif
// The same idea in a byte, 0xFF: in a queue tag it means that the request has none.
#define SP_UNTAGGED ((UCHAR)~0)

// The settings of one adapter, passed to HwFindAdapter, which reads what is known about the bus
// and fills in or corrects what the adapter needs before the port driver uses them.
typedef struct _PORT_CONFIGURATION_INFORMATION {
  ULONG Length;
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  KINTERRUPT_MODE InterruptMode;
  ULONG MaximumTransferLength;
  ULONG NumberOfPhysicalBreaks;
  ULONG DmaChannel;
  ULONG DmaPort;
  DMA_WIDTH DmaWidth;
  DMA_SPEED DmaSpeed;
  // A mask and not a size: 3 asks for four-byte alignment, so a buffer fits when its address ANDed
  // with the mask is 0.
  ULONG AlignmentMask;
  ULONG NumberOfAccessRanges;
  // Points to an array of unknown bound, so an element is written (*AccessRanges)[i], with i below
  // NumberOfAccessRanges.
  ACCESS_RANGE (*AccessRanges)[];
  PVOID Reserved;
  UCHAR NumberOfBuses;
  // One initiator id for each bus, indexed by path; its eight entries match SCSI_MAXIMUM_BUSES.
  UCHAR InitiatorBusId[8];
  BOOLEAN ScatterGather;
  BOOLEAN Master;
  BOOLEAN CachesData;
  BOOLEAN AdapterScansDown;
  BOOLEAN AtdiskPrimaryClaimed;
  BOOLEAN AtdiskSecondaryClaimed;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN DemandMode;
  BOOLEAN MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  BOOLEAN RealModeInitialized;
  BOOLEAN BufferAccessScsiPortControlled;
  UCHAR MaximumNumberOfTargets;
  UCHAR ReservedUchars[2];
  ULONG SlotNumber;
  // This and the other fields ending in 2 describe a second interrupt and DMA channel, for
  // adapters that have them.
  ULONG BusInterruptLevel2;
  ULONG BusInterruptVector2;
  KINTERRUPT_MODE InterruptMode2;
  ULONG DmaChannel2;
  ULONG DmaPort2;
  DMA_WIDTH DmaWidth2;
  DMA_SPEED DmaSpeed2;
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  UCHAR Dma64BitAddresses;
  BOOLEAN ResetTargetSupported;
  UCHAR MaximumNumberOfLogicalUnits;
  BOOLEAN WmiDataProvider;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// The version is the record's size, so adding a field changes it.
#define CONFIG_INFO_VERSION_2 sizeof(PORT_CONFIGURATION_INFORMATION)

// ---- the miniport's routines --------------------------------------------------------
typedef enum _SCSI_ADAPTER_CONTROL_TYPE {
  ScsiQuerySupportedControlTypes = 0,
  ScsiStopAdapter,
  ScsiRestartAdapter,
  ScsiSetBootConfig,
  ScsiSetRunningConfig,
  ScsiAdapterControlMax,
  // Not a request; it forces the enum to 32 bits.
  MakeAdapterControlTypeSizeOfUlong = 0xffffffff
} SCSI_ADAPTER_CONTROL_TYPE, *PSCSI_ADAPTER_CONTROL_TYPE;

typedef enum _SCSI_ADAPTER_CONTROL_STATUS { ScsiAdapterControlSuccess = 0, ScsiAdapterControlUnsuccessful } SCSI_ADAPTER_CONTROL_STATUS;

typedef BOOLEAN (*PHW_INITIALIZE)(PVOID DeviceExtension);
// The answer tells whether the request was accepted, not how it ended; the outcome goes into
// SrbStatus and is reported by notification.
typedef BOOLEAN (*PHW_STARTIO)(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// Answers TRUE when the adapter raised the interrupt and FALSE when it did not, so that other
// devices on a shared line get their turn.
typedef BOOLEAN (*PHW_INTERRUPT)(PVOID DeviceExtension);
typedef VOID (*PHW_TIMER)(PVOID DeviceExtension);
typedef VOID (*PHW_DMA_STARTED)(PVOID DeviceExtension);
// The result is one of the SP_RETURN_ values. Setting *Again to TRUE asks for another call to look
// for a further adapter, so it must be set to FALSE when the search is over.
typedef ULONG (*PHW_FIND_ADAPTER)(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation, PCHAR ArgumentString,
                                  PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again);
// Requests outstanding on the path are lost by the reset, so the miniport has to complete them,
// for which ScsiPortCompleteRequest serves.
typedef BOOLEAN (*PHW_RESET_BUS)(PVOID DeviceExtension, ULONG PathId);
typedef BOOLEAN (*PHW_ADAPTER_STATE)(PVOID DeviceExtension, PVOID Context, BOOLEAN SaveState);
typedef SCSI_ADAPTER_CONTROL_STATUS (*PHW_ADAPTER_CONTROL)(PVOID DeviceExtension, SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                           PVOID Parameters);

// HwFindAdapter's answers
#define SP_RETURN_NOT_FOUND 0
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

typedef struct _HW_INITIALIZATION_DATA {
  // Tells the port driver which layout the miniport was built with, and so whether
  // HwAdapterControl may be read at all.
  ULONG HwInitializationDataSize;
  INTERFACE_TYPE AdapterInterfaceType;
  PHW_INITIALIZE HwInitialize;
  PHW_STARTIO HwStartIo;
  PHW_INTERRUPT HwInterrupt;
  PHW_FIND_ADAPTER HwFindAdapter;
  PHW_RESET_BUS HwResetBus;
  PHW_DMA_STARTED HwDmaStarted;
  PHW_ADAPTER_STATE HwAdapterState;
  // The three extension sizes ask the port driver for memory per adapter, per logical unit and per
  // request; the miniport does not allocate these itself.
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  ULONG NumberOfAccessRanges;
  PVOID Reserved;
  BOOLEAN MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  // Promises that the miniport collects sense data itself after a check condition and sets
  // SRB_STATUS_AUTOSENSE_VALID.
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  BOOLEAN ReceiveEvent;
  USHORT VendorIdLength;
  // Characters counted by VendorIdLength, so the length must be set together with the pointer;
  // DeviceId works the same way.
  PVOID VendorId;
  union {
    USHORT ReservedUshort;
    USHORT PortVersionFlags;
  };
  USHORT DeviceIdLength;
  PVOID DeviceId;
  // Miniports written for the earlier layout end the record here; their
  // HwInitializationDataSize is offsetof(HW_INITIALIZATION_DATA, HwAdapterControl).
  PHW_ADAPTER_CONTROL HwAdapterControl;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

// ---- notifications ------------------------------------------------------------------
typedef enum _SCSI_NOTIFICATION_TYPE {
  // Hands the request back to the port driver; the miniport must not touch the block afterwards,
  // and must set SrbStatus beforehand.
  RequestComplete,      // (Srb)
  // Says that the adapter can take another request. Without it, HwStartIo is not called again for
  // ordinary requests.
  NextRequest,          // ()
  // Like NextRequest, but also allows a further request for a unit that still has one active, as
  // tagged queuing needs.
  NextLuRequest,        // (PathId, TargetId, Lun)
  ResetDetected,        // ()
  CallDisableInterrupts,
  CallEnableInterrupts,
  RequestTimerCall,     // (PHW_TIMER, ULONG microseconds; 0 cancels)
  BusChangeDetected,    // (PathId)
  WMIEvent,
  WMIReregister
} SCSI_NOTIFICATION_TYPE, *PSCSI_NOTIFICATION_TYPE;

// Error codes for ScsiPortLogError
#define SP_BUS_PARITY_ERROR 0x0001
#define SP_UNEXPECTED_DISCONNECT 0x0002
#define SP_INVALID_RESELECTION 0x0003
#define SP_BUS_TIME_OUT 0x0004
#define SP_PROTOCOL_ERROR 0x0005
#define SP_INTERNAL_ADAPTER_ERROR 0x0006
#define SP_REQUEST_TIMEOUT 0x0007
#define SP_IRQ_NOT_RESPONDING 0x0008
#define SP_BAD_FW_WARNING 0x0009
#define SP_BAD_FW_ERROR 0x000a
#define SP_LOST_WMI_MINIPORT_REQUEST 0x000b

#ifndef SCSIPORT_API
// C linkage keeps the names unmangled, so that a driver's imports resolve by plain name; a
// definition made before this header takes precedence.
#define SCSIPORT_API extern "C"
#endif

// Called from the driver's entry routine with that routine's two arguments, and its result is the
// status the entry routine returns.
SCSIPORT_API ULONG ScsiPortInitialize(PVOID Argument1, PVOID Argument2, struct _HW_INITIALIZATION_DATA* HwInitializationData,
                                      PVOID HwContext);
// The type decides which arguments follow, and the compiler cannot check them. UCHAR values such
// as PathId are promoted to int in the variable part and must be read back as int.
SCSIPORT_API VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);
// Completes the outstanding requests of an address with one status. SP_UNTAGGED as Lun, TargetId
// or PathId widens it to all units, targets or buses.
SCSIPORT_API VOID ScsiPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun, UCHAR SrbStatus);
SCSIPORT_API VOID ScsiPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                   ULONG ErrorCode, ULONG UniqueId);
// Finds the per-unit memory of SpecificLuExtensionSize bytes; the answer is null when there is no
// such unit, so check it before use.
SCSIPORT_API PVOID ScsiPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun);
// Finds the active request for a unit by its tag; pass SP_UNTAGGED for one without a tag.
SCSIPORT_API PSCSI_REQUEST_BLOCK ScsiPortGetSrb(PVOID DeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun, LONG QueueTag);
SCSIPORT_API VOID ScsiPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length);
// Delay is in microseconds and the processor is kept busy throughout, so keep it short.
SCSIPORT_API VOID ScsiPortStallExecution(ULONG Delay);
SCSIPORT_API SCSI_PHYSICAL_ADDRESS ScsiPortConvertUlongToPhysicalAddress(ULONG_PTR UlongAddress);
// The result has 32 bits, so an address of 4 GB or above does not fit.
SCSIPORT_API ULONG ScsiPortConvertPhysicalAddressToUlong(SCSI_PHYSICAL_ADDRESS Address);
// Maps a range of device registers, with InIoSpace TRUE for ports and FALSE for memory. Release
// the returned address with ScsiPortFreeDeviceBase.
SCSIPORT_API PVOID ScsiPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType, ULONG SystemIoBusNumber,
                                         SCSI_PHYSICAL_ADDRESS IoAddress, ULONG NumberOfBytes, BOOLEAN InIoSpace);
SCSIPORT_API VOID ScsiPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress);
SCSIPORT_API BOOLEAN ScsiPortValidateRange(PVOID HwDeviceExtension, INTERFACE_TYPE BusType, ULONG SystemIoBusNumber,
                                           SCSI_PHYSICAL_ADDRESS IoAddress, ULONG NumberOfBytes, BOOLEAN InIoSpace);
// PCCHAR is a pointer to non-const char, so a string literal needs a cast in C++.
SCSIPORT_API VOID ScsiDebugPrint(ULONG DebugPrintLevel, PCCHAR DebugMessage, ...);
