// The Windows Driver Model interface of the kernel stand-in: I/O manager records (IRP,
// IO_STACK_LOCATION, DEVICE_OBJECT, DRIVER_OBJECT, FILE_OBJECT, MDL), the dispatcher
// objects (events, timers, DPCs), spin locks and IRQL, pool, Plug and Play and power
// records, the registry and file calls, and the run-time library string helpers.
//
// Drivers are shared objects: they call these functions by name, and the program that
// hosts the kernel exports them (see platform/ntos/README.md).
#pragma once
#include <stdarg.h>
#include <string.h>

#include "ntdef.h"
#include "ntstatus.h"
#include "winioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// Forward declarations
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IRP;
struct _KDPC;
struct _MDL;
struct _IO_STACK_LOCATION;
struct _IO_WORKITEM;
// Each alias is declared ahead of its record because the records and callback types below point at
// one another: a driver object holds a device object, whose own record points back at the driver.
// Pointers need no complete type, so only code that reads members or takes sizeof must come after
// the bodies.
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;
typedef struct _MDL MDL, *PMDL;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;
// IO_WORKITEM gets no body in this header, so code including it can pass the pointer around but
// cannot size, embed or initialise one. IoAllocateWorkItem is the way to get one.
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
// These handles are plain void pointers, so the compiler does not catch a thread passed where a
// process is expected, or either passed as another pointer type.
typedef PVOID PEPROCESS;
typedef PVOID PETHREAD;
typedef PVOID PKTHREAD;
typedef PVOID PRKTHREAD;
typedef PVOID PACCESS_STATE;
typedef PVOID PVPB;

#define POINTER_ALIGNMENT

// ---------------------------------------------------------------------------------------
// Status block
typedef struct _IO_STATUS_BLOCK {
  union {
    // Status is 32 bits wide and shares storage with a 64-bit pointer on this build. Storing
    // Status leaves the upper half of Pointer as it was, so read back the member that was written.
    NTSTATUS Status;
    PVOID Pointer;
  };
  // Usually a byte count, but some requests return a pointer here, for example the
  // DEVICE_RELATIONS of a relations query. It must therefore stay pointer-sized and not be
  // narrowed to ULONG.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// ---------------------------------------------------------------------------------------
// Dispatcher objects
typedef struct _DISPATCHER_HEADER {
  // KeWaitForSingleObject takes an untyped pointer, so the kind of object has to be readable from
  // the object itself. That is why this header is the first member of the event, semaphore, mutex
  // and timer records.
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

// A notification event stays signalled and releases all waiters until it is reset. A
// synchronization event releases one waiter and resets itself. The timer types below follow the
// same split.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  // The explicit 37 leaves a gap after WrExecutive, which is 7; the values between have no names
  // here.
  MaximumWaitReason = 37
} KWAIT_REASON;
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
  DISPATCHER_HEADER Header;
  // The ceiling given to KeInitializeSemaphore. The running count is not a separate field, it is
  // kept in Header.SignalState.
  LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KMUTEX {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  // A kernel mutex belongs to a thread: the owner may acquire it again, and must release it as
  // many times as it acquired it. Another thread cannot release it on the owner's behalf.
  PKTHREAD OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
} KMUTEX, *PKMUTEX, *PRKMUTEX;

// Runs at DISPATCH_LEVEL, so it must not block or touch pageable memory. DeferredContext is fixed
// by KeInitializeDpc, while the two system arguments come from the KeInsertQueueDpc call that
// queued it.
typedef VOID (*PKDEFERRED_ROUTINE)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                   PVOID SystemArgument2);
typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  UCHAR Number;
  UCHAR Expedite;
  // The link is embedded in the DPC, so the record must stay in nonpaged memory and must not be
  // freed or initialised again while it is queued. The same holds for the list entry in KTIMER.
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while the DPC is queued
};

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;
  LIST_ENTRY TimerListEntry;
  PKDPC Dpc;
  // Repeat interval in milliseconds, unlike the due time, which is in 100-nanosecond units. Zero
  // makes the timer fire once.
  LONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;

// The lock is a single pointer-sized word that the caller supplies. It must be in nonpaged memory,
// since it is touched at DISPATCH_LEVEL, and must be initialised before its first use.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

typedef struct _FAST_MUTEX {
  LONG Count;
  PKTHREAD Owner;
  ULONG Contention;
  KEVENT Event;
  // Acquiring raises the thread to APC_LEVEL and keeps the earlier IRQL here, so release needs no
  // IRQL argument. Acquire and release must come from the same thread, and a second acquire by the
  // owner deadlocks.
  ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

// ---------------------------------------------------------------------------------------
// Memory descriptor lists
struct _MDL {
  // Chains the descriptors of one transfer. ByteCount covers a single descriptor, so a caller that
  // needs the total length has to walk this list.
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  // Meaningful when MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL is set in MdlFlags.
  // Code gets the address through MmGetSystemAddressForMdlSafe, which creates the mapping if there
  // is none yet.
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
};

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080

// PAGE_SIZE must stay a power of two and equal 1 << PAGE_SHIFT. The macros below mask with
// PAGE_SIZE - 1 and divide by shifting, so changing one constant alone would make them disagree.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
// Clears the low 12 bits, so 0x12345 becomes 0x12000 and BYTE_OFFSET yields the remaining 0x345.
// PAGE_SIZE is cast before the complement so that the mask is pointer wide and keeps the upper
// address bits.
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~((ULONG_PTR)PAGE_SIZE - 1)))
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
// 0x1001 rounds up to 0x2000, while 0 and 0x1000 stay as they are. A size within the last page
// below the top of the range wraps to 0.
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~((ULONG_PTR)PAGE_SIZE - 1))
// Counts the pages touched, not the pages' worth of data: 2 bytes at 0x1FFF give (0xFFF + 2 +
// 0xFFF) >> 12 = 2. A zero size gives 0 at a page boundary but 1 at other addresses.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
  ((ULONG)((((ULONG_PTR)(Va) & (PAGE_SIZE - 1)) + (Size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))

typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;
// The names describe what is done to the memory, not the direction of the request. A read from a
// device stores into the buffer and needs IoWriteAccess; a write to a device needs just
// IoReadAccess.
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
// Rebuilds the address the MDL was made for: StartVa 0x12000 plus ByteOffset 0x345 is 0x12345.
// That address may belong to a user process, so it identifies a position in the buffer and is not
// one to dereference in arbitrary thread context.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))

// ---------------------------------------------------------------------------------------
// Pool
typedef enum _POOL_TYPE {
  // The values combine as bits: 1 is paged, 2 is must-succeed and 4 is cache aligned, so 6 is
  // nonpaged, aligned and must-succeed. The order of the enumerators has to be kept for that to
  // hold.
  NonPagedPool,
  PagedPool,
  NonPagedPoolMustSucceed,
  DontUseThisType,
  NonPagedPoolCacheAligned,
  PagedPoolCacheAligned,
  NonPagedPoolCacheAlignedMustS,
  MaxPoolType
} POOL_TYPE;

// ---------------------------------------------------------------------------------------
// Power
typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  // One past the last real state. It also sets the length of DeviceState in DEVICE_CAPABILITIES,
  // so changing it changes the size asserted at the end of this header.
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  // D0 is 1, not 0, so the value is one more than the D number. A larger value means less power,
  // which makes comparisons read backwards: state > PowerDeviceD0 means the device is not fully
  // on.
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

typedef union _POWER_STATE {
  // The union carries no tag, and a value can be valid both ways: 4 is PowerSystemSleeping3 and
  // also PowerDeviceD3. Read it together with the POWER_STATE_TYPE that travels beside it.
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject
} POWER_ACTION;

typedef struct _POWER_SEQUENCE {
  // Counts of how often the device has entered each state. A driver compares them with values it
  // saved earlier to learn whether the device has lost power in between.
  ULONG SequenceD1;
  ULONG SequenceD2;
  ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

// ---------------------------------------------------------------------------------------
// Plug and Play records
typedef enum _DEVICE_RELATION_TYPE {
  BusRelations,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
  SingleBusRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef struct _DEVICE_RELATIONS {
  // Number of entries really present in Objects, which is declared with one. On this 64-bit build
  // the array starts at offset 8, so three devices need 8 + 3 * 8 = 32 bytes. The driver that
  // fills the record allocates it from paged pool and references each device it lists.
  ULONG Count;
  PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum {
  BusQueryDeviceID = 0,
  // The hardware and compatible IDs are lists of strings, each ended by a NUL and the list by one
  // more. The device and instance IDs are single strings, so the two kinds need different copying
  // and length code.
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE,
    *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef enum _INTERFACE_TYPE {
  // The explicit -1 makes the following enumerators start at 0, which puts PCIBus at 5. The type
  // has to be treated as signed when it is compared or stored.
  InterfaceTypeUndefined = -1,
  Internal,
  Isa,
  Eisa,
  MicroChannel,
  TurboChannel,
  PCIBus,
  VMEBus,
  NuBus,
  PCMCIABus,
  CBus,
  MPIBus,
  MPSABus,
  ProcessorInternal,
  InternalPowerBus,
  PNPISABus,
  PNPBus,
  MaximumInterfaceType
} INTERFACE_TYPE, *PINTERFACE_TYPE;

// Capabilities of a device as its bus reports them (64 bytes on every build).
typedef struct _DEVICE_CAPABILITIES {
  // The sender of a capabilities query fills in Size and Version before sending it down, so that
  // the bus driver can tell which layout it is writing to.
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  // Pads the 18 flags above to exactly 32 bits. A new flag has to be taken out of this count, or
  // Address and all that follows would move.
  ULONG Reserved : 14;
  ULONG Address;
  ULONG UINumber;
  // Indexed by system power state: entry PowerSystemSleeping3, index 4, gives the most powered
  // device state allowed while the system is in that state. Index 0 belongs to
  // PowerSystemUnspecified.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef struct _PNP_BUS_INFORMATION {
  GUID BusTypeGuid;
  INTERFACE_TYPE LegacyBusType;
  ULONG BusNumber;
} PNP_BUS_INFORMATION, *PPNP_BUS_INFORMATION;

// Laid out exactly like PNP_BUS_INFORMATION, but it is a separate type and answers a separate
// minor code, IRP_MN_QUERY_LEGACY_BUS_INFORMATION.
typedef struct _LEGACY_BUS_INFORMATION {
  GUID BusTypeGuid;
  INTERFACE_TYPE LegacyBusType;
  ULONG BusNumber;
} LEGACY_BUS_INFORMATION, *PLEGACY_BUS_INFORMATION;

// A mask of the bits below, returned for IRP_MN_QUERY_PNP_DEVICE_STATE. After its state changes, a
// driver calls IoInvalidateDeviceState so that the query is sent again.
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

// Interfaces handed out by IRP_MN_QUERY_INTERFACE.
typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);
typedef struct _INTERFACE {
  // Size and Version let both sides agree on how much of the caller's buffer may be written. The
  // provider takes a reference through InterfaceReference before returning, and the user gives it
  // back with InterfaceDereference and the same Context.
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

// Hardware resources. The descriptors are packed to 4 bytes, as Windows lays them out.
#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  // Selects the valid member of u, using the CmResourceType values below. The 4-byte packing puts
  // u directly after these 4 bytes; with natural alignment the 64-bit addresses would push it to
  // offset 8.
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Generic;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      // In the raw list these are values as the bus sees them. In the translated list Level is the
      // IRQL and Vector the system vector, and those are what connecting an interrupt needs.
      ULONG Level;
      ULONG Vector;
      KAFFINITY Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Channel;
      ULONG Port;
      ULONG Reserved1;
    } Dma;
    struct {
      ULONG Data[3];
    } DevicePrivate;
    struct {
      ULONG Start;
      ULONG Length;
      ULONG Reserved;
    } BusNumber;
    struct {
      // That many bytes of private data follow the descriptor in memory. Fixed-size stepping would
      // land inside them, so such a descriptor has to be the last in its list.
      ULONG DataSize;
      ULONG Reserved1;
      ULONG Reserved2;
    } DeviceSpecificData;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)

typedef struct _CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  // May be more than the one descriptor declared in the array, and may be zero. It bounds the
  // walk; sizeof this record does not.
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
  ULONG Count;
  // List[i] works for index 0 alone, because each entry's length depends on its own descriptor
  // count. On a 64-bit build an entry is 16 bytes plus 20 per descriptor: after a first entry with
  // three descriptors (76 bytes), the second starts at offset 80.
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6

typedef enum _CM_SHARE_DISPOSITION {
  CmResourceShareUndetermined = 0,
  CmResourceShareDeviceExclusive,
  CmResourceShareDriverExclusive,
  CmResourceShareShared
} CM_SHARE_DISPOSITION;

// This value is zero, so memory space cannot be detected by masking with it. Test that
// CM_RESOURCE_PORT_IO is clear.
#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001
#define CM_RESOURCE_PORT_10_BIT_DECODE 0x0004
#define CM_RESOURCE_PORT_12_BIT_DECODE 0x0008
#define CM_RESOURCE_PORT_16_BIT_DECODE 0x0010
#define CM_RESOURCE_PORT_POSITIVE_DECODE 0x0020

typedef struct _IO_RESOURCE_DESCRIPTOR {
  // Groups descriptors into choices: one marked IO_RESOURCE_ALTERNATIVE is a substitute for the
  // descriptor before it. Reordering the array therefore changes which requirements belong
  // together.
  UCHAR Option;
  UCHAR Type;
  UCHAR ShareDisposition;
  UCHAR Spare1;
  USHORT Flags;
  USHORT Spare2;
  union {
    struct {
      // Unlike an assigned resource, this describes a range to choose from. With Length 8,
      // Alignment 8, MinimumAddress 0x100 and MaximumAddress 0x10F, the block may start at 0x100
      // or 0x108, since the maximum is the last address it may occupy.
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Port;
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Memory;
    struct {
      // Equal minimum and maximum values ask for one fixed vector.
      ULONG MinimumVector;
      ULONG MaximumVector;
    } Interrupt;
    struct {
      ULONG MinimumChannel;
      ULONG MaximumChannel;
    } Dma;
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Generic;
    struct {
      ULONG Data[3];
    } DevicePrivate;
  } u;
} IO_RESOURCE_DESCRIPTOR, *PIO_RESOURCE_DESCRIPTOR;

#define IO_RESOURCE_PREFERRED 0x01
#define IO_RESOURCE_DEFAULT 0x02
#define IO_RESOURCE_ALTERNATIVE 0x08

typedef struct _IO_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  IO_RESOURCE_DESCRIPTOR Descriptors[1];
} IO_RESOURCE_LIST, *PIO_RESOURCE_LIST;

typedef struct _IO_RESOURCE_REQUIREMENTS_LIST {
  // Byte size of the whole structure with its variable tail. One list with one descriptor takes 72
  // bytes and each further descriptor adds 32, so three take 136. Code that adds descriptors must
  // update this as well as the list's Count.
  ULONG ListSize;
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  ULONG SlotNumber;
  ULONG Reserved[3];
  // Each list is a complete alternative configuration, and one of them is chosen as a whole. As
  // their lengths vary with Count, the second and later ones are reached by stepping, not by
  // indexing List.
  ULONG AlternativeLists;
  IO_RESOURCE_LIST List[1];
} IO_RESOURCE_REQUIREMENTS_LIST, *PIO_RESOURCE_REQUIREMENTS_LIST;

// The resource translator interface (GUID_TRANSLATOR_INTERFACE_STANDARD).
typedef enum _RESOURCE_TRANSLATION_DIRECTION {
  TranslateChildToParent,
  TranslateParentToChild
} RESOURCE_TRANSLATION_DIRECTION;

// Alternatives matter for the parent-to-child direction, where the result should be one of the
// choices offered to the child. The caller provides Target, a single descriptor.
typedef NTSTATUS (*PTRANSLATE_RESOURCE_HANDLER)(PVOID Context, PCM_PARTIAL_RESOURCE_DESCRIPTOR Source,
                                                RESOURCE_TRANSLATION_DIRECTION Direction,
                                                ULONG AlternativesCount, IO_RESOURCE_DESCRIPTOR Alternatives[],
                                                PDEVICE_OBJECT PhysicalDeviceObject,
                                                PCM_PARTIAL_RESOURCE_DESCRIPTOR Target);
// One requirement can turn into several, so the handler allocates the array it returns through
// Target and reports its length in TargetCount. The caller frees that array.
typedef NTSTATUS (*PTRANSLATE_RESOURCE_REQUIREMENTS_HANDLER)(PVOID Context, PIO_RESOURCE_DESCRIPTOR Source,
                                                             PDEVICE_OBJECT PhysicalDeviceObject,
                                                             PULONG TargetCount,
                                                             PIO_RESOURCE_DESCRIPTOR* Target);

typedef struct _TRANSLATOR_INTERFACE {
  // The first five fields repeat INTERFACE in the same order. A query passes the buffer as
  // PINTERFACE, and this match lets one pointer serve as either type.
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PTRANSLATE_RESOURCE_HANDLER TranslateResources;
  PTRANSLATE_RESOURCE_REQUIREMENTS_HANDLER TranslateResourceRequirements;
} TRANSLATOR_INTERFACE, *PTRANSLATOR_INTERFACE;

// ---------------------------------------------------------------------------------------
// Driver and device objects
typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Called for a device the driver is to serve, after DriverEntry. It creates the driver's own
// device object and attaches it to the stack above PhysicalDeviceObject; the hardware is not
// started until IRP_MN_START_DEVICE arrives.
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef VOID (*PDRIVER_UNLOAD)(PDRIVER_OBJECT DriverObject);
typedef VOID (*PDRIVER_STARTIO)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Entered with the cancel spin lock held. It must release that lock with Irp->CancelIrql before
// completing the request; releasing with any other IRQL leaves the processor at the wrong level.
typedef VOID (*PDRIVER_CANCEL)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion and leaves the IRP with this driver,
// which then has to free it or complete it again. The routine may run at DISPATCH_LEVEL, in an
// arbitrary thread.
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef VOID (*PIO_WORKITEM_ROUTINE)(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef VOID (*PIO_TIMER_ROUTINE)(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef VOID (*PREQUEST_POWER_COMPLETE)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                        POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef DRIVER_OBJECT* PDRIVER_OBJECT_T;
#define DRIVER_DISPATCH_DECL(name) NTSTATUS name(PDEVICE_OBJECT DeviceObject, PIRP Irp)

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
// The highest valid code, not a count, so a table indexed by major function needs one more
// element: 0x1b + 1 = 28.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18

// Minor codes have meaning only under their major code: 0x02 is IRP_MN_SET_POWER here but
// IRP_MN_REMOVE_DEVICE for Plug and Play. Check MajorFunction first.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define IRP_MN_SCSI_CLASS 0x01

// Device object flags.
#define DO_VERIFY_VOLUME 0x00000002
// Decides how read and write data reach the driver: a system buffer with this flag, an MDL with
// DO_DIRECT_IO, the caller's raw address with neither. Device controls ignore both and follow the
// method in their control code. A filter copies these flags from the device below it.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// Set when the device object is created. A driver that creates devices in its AddDevice routine
// must clear it once setup is complete, as the object does not accept opens or attachments until
// then.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

// Device characteristics.
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_FLOPPY_DISKETTE 0x00000004
#define FILE_WRITE_ONCE_MEDIA 0x00000008
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

// The Plug and Play manager's part of a device object. DeviceNode is the system's own
// record of the device: on the 9x family a block of private device data the kernel keeps
// for the device (its power data among them), which some drivers patch directly.
typedef struct _DEVOBJ_EXTENSION {
  CSHORT Type;
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID DeviceNode;
  ULONG PowerFlags;
  PVOID Dope;
  ULONG ExtensionFlags;
  // Points down the stack, the opposite way to AttachedDevice in the device object. Attaching and
  // detaching have to keep the two links consistent.
  PVOID AttachedTo;
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

typedef struct _KDEVICE_QUEUE {
  CSHORT Type;
  CSHORT Size;
  LIST_ENTRY DeviceListHead;
  KSPIN_LOCK Lock;
  BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

typedef struct _KDEVICE_QUEUE_ENTRY {
  LIST_ENTRY DeviceListEntry;
  ULONG SortKey;
  BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  // Links the devices of one driver, starting from DriverObject->DeviceObject. It has nothing to
  // do with the device stack, which runs through AttachedDevice.
  PDEVICE_OBJECT NextDevice;
  PDEVICE_OBJECT AttachedDevice;
  PIRP CurrentIrp;
  PVOID Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVPB Vpb;
  // The driver's private memory for this device, of the size it asked for in IoCreateDevice. It
  // goes away with the device object, so timers, DPCs and requests that use it must be finished
  // first.
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // Stack locations a request needs when sent to this device: its own plus one for each device
  // below. A driver that allocates an IRP takes the count from the device it will call.
  CCHAR StackSize;
  union {
    LIST_ENTRY ListEntry;
  } Queue;
  ULONG AlignmentRequirement;
  KDEVICE_QUEUE DeviceQueue;
  KDPC Dpc;
  ULONG ActiveThreadCount;
  PSECURITY_DESCRIPTOR SecurityDescriptor;
  KEVENT DeviceLock;
  USHORT SectorSize;
  USHORT Spare1;
  PDEVOBJ_EXTENSION DeviceObjectExtension;
  PVOID Reserved;
};

typedef struct _DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  // DriverEntry stores its add-device routine here, through DriverObject->DriverExtension, while
  // the dispatch routines go directly into the driver object.
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // Indexed by the IRP_MJ codes, with the highest code included. DriverEntry fills in the entries
  // the driver handles.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVPB Vpb;
  // Both context pointers are free for the driver that owns the open, which typically allocates
  // state on create and frees it on close. Filters above must leave them alone.
  PVOID FsContext;
  PVOID FsContext2;
  PVOID SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  struct _FILE_OBJECT* RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
  ULONG Waiter;
  ULONG Busy;
  PVOID LastLock;
  KEVENT Lock;
  KEVENT Event;
  PVOID CompletionContext;
};

// ---------------------------------------------------------------------------------------
// I/O request packets
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6

#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
// Shares bit 0x2 with IRP_PAGING_IO, just as 0x40 serves two names below. The kind of request
// decides which meaning applies, so the bit alone is not enough.
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
// Tells the I/O manager to free the system buffer on completion. Together with IRP_BUFFERED_IO and
// IRP_INPUT_OPERATION, the data is first copied back to the caller's buffer.
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1
#define IO_KEYBOARD_INCREMENT 6
#define IO_SERIAL_INCREMENT 2
#define IO_SOUND_INCREMENT 8
#define IO_VIDEO_INCREMENT 1
#define EVENT_INCREMENT 1

struct _IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    // Which member applies depends on the request: a buffered request uses SystemBuffer, an
    // associated IRP points to its master, and the master counts its outstanding parts in
    // IrpCount.
    struct _IRP* MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  // During completion this reflects SL_PENDING_RETURNED of the location below. A completion
  // routine that lets completion continue must call IoMarkIrpPending when it is set, or the
  // pending state is lost to the drivers above.
  BOOLEAN PendingReturned;
  CHAR StackCount;
  // One-based position that moves in step with Tail.Overlay.CurrentStackLocation. With three
  // locations it starts at 4, the first driver called sees 3 and the lowest one 1.
  CHAR CurrentLocation;
  // Set before the cancel routine is looked up. A driver that queues a request must therefore set
  // its cancel routine first and test this flag afterwards; in the other order a cancellation
  // between the two steps would be missed.
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PIO_APC_ROUTINE UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  PDRIVER_CANCEL CancelRoutine;
  PVOID UserBuffer;
  union {
    struct {
      union {
        // Shares storage with DriverContext. A driver that puts the IRP on a device queue
        // overwrites whatever it had saved in those four pointers.
        KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
        struct {
          PVOID DriverContext[4];
        };
      };
      PETHREAD Thread;
      PCHAR AuxiliaryBuffer;
      struct {
        // Free for the driver that currently holds the request to link it into its own list. The
        // entry must be unlinked before the IRP is completed or passed on.
        LIST_ENTRY ListEntry;
        union {
          struct _IO_STACK_LOCATION* CurrentStackLocation;
          ULONG PacketType;
        };
      };
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
    PVOID CompletionKey;
  } Tail;
};

typedef enum _FILE_INFORMATION_CLASS {
  FileDirectoryInformation = 1,
  FileFullDirectoryInformation,
  FileBothDirectoryInformation,
  FileBasicInformation,
  FileStandardInformation,
  FileInternalInformation,
  FileEaInformation,
  FileAccessInformation,
  FileNameInformation,
  FileRenameInformation,
  FileLinkInformation,
  FileNamesInformation,
  FileDispositionInformation,
  FilePositionInformation,
  FileFullEaInformation,
  FileModeInformation,
  FileAlignmentInformation,
  FileAllInformation,
  FileAllocationInformation,
  FileEndOfFileInformation,
  // Set explicitly, far above FileEndOfFileInformation, which is 20 because the list starts at 1.
  // Classes in between have no names here.
  FileMaximumInformation = 60
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

// What IRP_MJ_CREATE carries about the open: the access the caller asked for.
typedef struct _IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PACCESS_STATE AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    // MajorFunction, and for Plug and Play and power requests MinorFunction as well, says which
    // member is valid. They overlap, so reading the wrong one yields another request's data, not
    // an error.
    struct {
      PIO_SECURITY_CONTEXT SecurityContext;
      // Two values in one: the create disposition in the top 8 bits and the create options in the
      // lower 24. Mask or shift before comparing with the FILE_ constants below.
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
      PFILE_OBJECT FileObject;
    } SetFile;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      // The caller's input pointer for METHOD_NEITHER control codes; the output pointer is then in
      // Irp->UserBuffer. For buffered codes, input and output share AssociatedIrp.SystemBuffer, so
      // input must be read before output is stored.
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG FsControlCode;
      PVOID Type3InputBuffer;
    } FileSystemControl;
    struct {
      // Occupies the same place as Others.Argument1, the first pointer of the union. Internal
      // requests to other buses use that slot too, such as the URB of a USB submit.
      PVOID Srb;
    } Scsi;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      const GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementList;
    } FilterResourceRequirements;
    struct {
      ULONG WhichSpace;
      PVOID Buffer;
      ULONG Offset;
      ULONG Length;
    } ReadWriteConfig;
    struct {
      BOOLEAN Lock;
    } SetLock;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      DEVICE_TEXT_TYPE DeviceTextType;
      ULONG LocaleId;
    } QueryDeviceText;
    struct {
      BOOLEAN InPath;
      BOOLEAN Reserved[3];
      DEVICE_USAGE_NOTIFICATION_TYPE Type;
    } UsageNotification;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      PPOWER_SEQUENCE PowerSequence;
    } PowerSequence;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      // Type above tells which member of this union to read.
      POWER_STATE State;
      POWER_ACTION ShutdownType;
    } Power;
    struct {
      // The raw and translated lists describe the same resources in the same order, so entry i of
      // one matches entry i of the other. Either pointer can be NULL for a device without hardware
      // resources.
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  // Belongs to the driver above the one this location is for: it is stored here on the way down
  // and called when the request comes back up. Copying it to the next location would make it run
  // twice.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};

// Stack location access. A request's stack locations follow the IRP; the first driver
// called uses the last one, and each call down moves one location toward the first.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation;
}
// Moves to a lower address because locations are used from last to first. There is no bounds
// check: a driver at CurrentLocation 1 has no next location and must not call this.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Makes up in advance for the step down that IoCallDriver takes, so the next driver sees this same
// location: 2 becomes 3, then 2 again. Do not set a completion routine after it, since that would
// overwrite the one the driver above stored here.
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}
// Lets a driver that allocated an IRP use a location itself, for example to keep its device object
// for its completion routine. The IRP then needs one location more than the device below asks for.
inline VOID IoSetNextIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  // The copy stops before CompletionRoutine, which leaves out Context too as the member after it.
  // It relies on those two staying at the end of the record.
  memcpy((void*)next, (const void*)cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  // The copied Control could carry the pending mark or the invoke bits of the driver above, which
  // do not apply to the next driver.
  next->Control = 0;
}
// The routine goes into the next location, so call this after IoCopyCurrentIrpStackLocationToNext,
// whose clearing of Control would wipe out the invoke bits. It also needs a next location to
// exist.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE Routine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->CompletionRoutine = Routine;
  next->Context = Context;
  // Starting from zero drops the bits of an earlier registration. All three conditions together
  // give 0x40 | 0x80 | 0x20 = 0xE0; with none, the routine is stored but not asked for.
  next->Control = 0;
  if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Marks the request pending in the current stack location (the kernel also notes it, so
// that its checks can tell a driver that returns STATUS_PENDING without marking).
NTKERNELAPI VOID IoMarkIrpPending(PIRP Irp);
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL NewCancelRoutine) {
  // The exchange is atomic because cancellation takes the routine in the same way, so just one
  // side gets it. If a routine had been set and this returns NULL while clearing it, cancellation
  // owns the request and the driver must not complete it.
  return __atomic_exchange_n(&Irp->CancelRoutine, NewCancelRoutine, __ATOMIC_SEQ_CST);
}
inline USHORT IoSizeOfIrp(CCHAR StackSize) {
  // One block holds the IRP and its stack locations directly behind it, which is what lets the
  // helpers above step by pointer arithmetic. The total has to fit in 16 bits.
  return (USHORT)(sizeof(IRP) + (size_t)StackSize * sizeof(IO_STACK_LOCATION));
}

// ---------------------------------------------------------------------------------------
// Kernel functions: IRQL, spin locks, dispatcher objects, DPCs, timers
NTKERNELAPI KIRQL KeGetCurrentIrql(void);
// NewIrql must not be below the current level. The earlier level goes to OldIrql and has to be
// handed to KeLowerIrql later.
NTKERNELAPI VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTKERNELAPI VOID KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void);

NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL, so no waiting or pageable access until release. OldIrql should point
// to a local variable: in shared storage, another processor waiting for the lock could overwrite
// it.
NTKERNELAPI VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Skips the IRQL change, so the caller must already be at DISPATCH_LEVEL, as in a DPC. Pair it
// with KeReleaseSpinLockFromDpcLevel, not KeReleaseSpinLock.
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

NTKERNELAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state. Passing TRUE for Wait promises that a wait call follows immediately,
// so FALSE is right for a plain signal.
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI VOID KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG KeResetEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);
NTKERNELAPI VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
NTKERNELAPI LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
NTKERNELAPI VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
// A NULL Timeout waits forever, a pointer to zero just tests the object, and a negative value is
// relative in 100-nanosecond units. At DISPATCH_LEVEL only the zero form is allowed.
// STATUS_TIMEOUT counts as success for NT_SUCCESS, so compare with it explicitly.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, PLARGE_INTEGER Timeout);
#define KeWaitForMutexObject KeWaitForSingleObject
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

NTKERNELAPI VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE if the DPC is already queued, and the new arguments are then dropped. Work
// signalled this way must be kept elsewhere, because several requests can lead to one run.
NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
NTKERNELAPI VOID KeFlushQueuedDpcs(void);

NTKERNELAPI VOID KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// A negative DueTime is relative in 100-nanosecond units, so -10,000,000 means one second from
// now; a positive one is an absolute system time. Setting a timer that is already queued restarts
// it and returns TRUE.
NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// FALSE means the timer was not queued, so its DPC may be waiting or running. Before freeing
// memory the DPC uses, also remove it with KeRemoveQueueDpc or wait with KeFlushQueuedDpcs.
NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER Timer);

NTKERNELAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
// The 100-nanosecond units per tick, for converting KeQueryTickCount. With an increment of
// 156,250, 64 ticks are 10,000,000 units, or one second.
NTKERNELAPI ULONG KeQueryTimeIncrement(void);
NTKERNELAPI ULONGLONG KeQueryInterruptTime(void);
NTKERNELAPI VOID KeStallExecutionProcessor(ULONG MicroSeconds);
NTKERNELAPI PKTHREAD KeGetCurrentThread(void);
#define PsGetCurrentThread() ((PETHREAD)KeGetCurrentThread())

NTKERNELAPI VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
NTKERNELAPI VOID KeBugCheck(ULONG BugCheckCode);

NTKERNELAPI VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex);

#include "platform/interlocked.h"
NTKERNELAPI PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
NTKERNELAPI PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// Returns NULL when the list is empty. A list handled by these three calls needs the same lock on
// every access, or they do not exclude one another.
NTKERNELAPI PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// ---------------------------------------------------------------------------------------
// Pool
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI VOID ExFreePool(PVOID P);
// Tag must be the one given at allocation.
NTKERNELAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag);

// ---------------------------------------------------------------------------------------
// Memory
NTKERNELAPI PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                               PIRP Irp);
// Frees the descriptor alone. Pages locked through it must be unlocked with MmUnlockPages first.
NTKERNELAPI VOID IoFreeMdl(PMDL Mdl);
// The range must lie within the one SourceMdl describes. The target borrows the source's pages, so
// it must be finished with before the source is unlocked or freed.
NTKERNELAPI VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
NTKERNELAPI VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// There is no status to check: on Windows a failure raises an exception. Memory from nonpaged pool
// goes through MmBuildMdlForNonPagedPool instead and is not unlocked later.
NTKERNELAPI VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
NTKERNELAPI VOID MmUnlockPages(PMDL MemoryDescriptorList);
NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, ULONG CacheType,
                                               PVOID BaseAddress, ULONG BugCheckOnFailure, ULONG Priority);
// Returns NULL when the mapping cannot be made, so check the result. The older form below has no
// such failure path and stops the system on Windows.
NTKERNELAPI PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
NTKERNELAPI PVOID MmGetSystemAddressForMdl(PMDL Mdl);
NTKERNELAPI BOOLEAN MmIsAddressValid(PVOID VirtualAddress);
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Length comes before Fill here, the reverse of memset.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Returns the number of leading bytes that match, not an ordering. Equal blocks give Length, where
// memcmp would give 0.
NTSYSAPI SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// ---------------------------------------------------------------------------------------
// I/O manager
NTKERNELAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                    PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics,
                                    BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Returns the device that was on top of the stack before the attach, which may be a filter above
// TargetDevice. Requests are passed down to that result, and it is also what IoDetachDevice takes.
// NULL means the attach failed.
NTKERNELAPI PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
NTKERNELAPI VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The returned device carries a reference that the caller drops with ObDereferenceObject.
// IoGetAttachedDevice takes none.
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);
// The reference is on FileObject, and it keeps the device usable as well. When done, dereference
// the file object, not the device object.
NTKERNELAPI NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                              PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);
NTKERNELAPI VOID ObReferenceObject(PVOID Object);
NTKERNELAPI VOID ObDereferenceObject(PVOID Object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

NTKERNELAPI PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID IoFreeIrp(PIRP Irp);
NTKERNELAPI VOID IoReuseIrp(PIRP Irp, NTSTATUS Status);
NTKERNELAPI VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
// The I/O manager frees this IRP on completion, so the caller must not call IoFreeIrp. Event and
// IoStatusBlock are written at completion: if IoCallDriver returns STATUS_PENDING, wait for the
// event before leaving their scope.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                               BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                               PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                              ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock);
// Takes no event, and unlike the synchronous builders it leaves the IRP to the caller, whose
// completion routine frees it and returns STATUS_MORE_PROCESSING_REQUIRED.
NTKERNELAPI PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                               ULONG Length, PLARGE_INTEGER StartingOffset,
                                               PIO_STATUS_BLOCK IoStatusBlock);
// The request may already be completed and freed when this returns. Use the returned status and do
// not touch the IRP unless a completion routine has kept it.
NTKERNELAPI NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
#define IofCallDriver IoCallDriver
// Set IoStatus before the call and do not use the IRP after it. Release spin locks first, because
// completion routines of higher drivers run inside this call and may send new requests.
NTKERNELAPI VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IofCompleteRequest IoCompleteRequest
// TRUE means a cancel routine was found and called, not that the request has completed. The caller
// must make sure the IRP cannot be freed during the call.
NTKERNELAPI BOOLEAN IoCancelIrp(PIRP Irp);
NTKERNELAPI VOID IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID IoReleaseCancelSpinLock(KIRQL Irql);
NTKERNELAPI BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);

NTKERNELAPI PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue } WORK_QUEUE_TYPE;
// The routine runs at PASSIVE_LEVEL, which makes this the way out of a DPC or completion routine.
// An item must not be queued again or freed while it is still queued.
NTKERNELAPI VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                 WORK_QUEUE_TYPE QueueType, PVOID Context);

// Plug and Play.
typedef enum {
  DevicePropertyDeviceDescription,
  DevicePropertyHardwareID,
  DevicePropertyCompatibleIDs,
  DevicePropertyBootConfiguration,
  DevicePropertyBootConfigurationTranslated,
  DevicePropertyClassName,
  DevicePropertyClassGuid,
  DevicePropertyDriverKeyName,
  DevicePropertyManufacturer,
  DevicePropertyFriendlyName,
  DevicePropertyLocationInformation,
  DevicePropertyPhysicalDeviceObjectName,
  DevicePropertyBusTypeGuid,
  DevicePropertyLegacyBusType,
  DevicePropertyBusNumber,
  DevicePropertyEnumeratorName,
  DevicePropertyAddress,
  DevicePropertyUINumber,
  DevicePropertyInstallState,
  DevicePropertyRemovalPolicy
} DEVICE_REGISTRY_PROPERTY;
// ResultLength reports the size needed when the buffer is too small, so callers can ask once for
// the length, allocate and ask again.
NTKERNELAPI NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                         ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);
NTKERNELAPI VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);
NTKERNELAPI VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject);
// The call allocates the buffer of SymbolicLinkName; free it with RtlFreeUnicodeString. The
// interface cannot be opened until IoSetDeviceInterfaceState enables it.
NTKERNELAPI NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                               PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
NTKERNELAPI NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
// A modifier to be ORed with one of the two keys above.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
NTKERNELAPI NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                             ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

// Power.
NTKERNELAPI NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Call this while the IRP still points at the driver's own stack location, before it is skipped,
// passed on or completed. Later power requests for the device are held back until then.
NTKERNELAPI VOID PoStartNextPowerIrp(PIRP Irp);
NTKERNELAPI POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
NTKERNELAPI NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                       PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);

// ---------------------------------------------------------------------------------------
// Run-time library: strings and numbers
NTSYSAPI VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
NTSYSAPI VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString);
// With AllocateDestinationString TRUE the result needs RtlFreeUnicodeString. With FALSE the
// destination must already have a buffer, and MaximumLength limits the conversion.
NTSYSAPI NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
// Copies no more than MaximumLength bytes and returns no status, so a truncation shows only in the
// resulting Length. The append calls below report a lack of space instead.
NTSYSAPI VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSYSAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSYSAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSYSAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Asks whether String1 is the prefix of String2; swapping the arguments changes the answer.
NTSYSAPI BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTSYSAPI NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
NTSYSAPI BOOLEAN RtlEqualGuid(const GUID* a, const GUID* b);
#define IsEqualGUID(a, b) RtlEqualGuid(&(a), &(b))
// The size is in bytes: a WCHAR array of 64 needs 128. The buffer itself is not touched, not even
// with a terminator, and s is evaluated three times.
#define RtlInitEmptyUnicodeString(s, buf, size) \
  ((s)->Length = 0, (s)->MaximumLength = (USHORT)(size), (s)->Buffer = (buf))

// Debugger output (to the machine's debugger log).
ULONG DbgPrint(PCSTR Format, ...);
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list ap);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
NTSYSAPI VOID DbgBreakPoint(void);
// The argument is a whole parenthesised list, so calls need double parentheses, as in KdPrint(("x
// %d", n)). It turns into DbgPrint in every build.
#define KdPrint(args) DbgPrint args
// The expression is discarded without being evaluated, so it must not contain work the driver
// depends on.
#define ASSERT(exp) ((void)0)

// ---------------------------------------------------------------------------------------
// Registry
#include "platform/regdefs.h"

typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation,
  KeyValueFullInformation,
  KeyValuePartialInformation,
  KeyValueFullInformationAlign64,
  KeyValuePartialInformationAlign64,
  MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  // In bytes, not characters, and the name that follows is not NUL-terminated. The same goes for
  // the other NameLength fields below.
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  // Counted from the start of this record. The data lies after the variable-length name, so it
  // cannot be found through a member.
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  // Data starts at offset 12, though sizeof gives 16 because of padding. A buffer for n bytes
  // needs 12 + n, so a 4-byte value takes 16.
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS { KeyBasicInformation, KeyNodeInformation, KeyFullInformation } KEY_INFORMATION_CLASS;
typedef struct _KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

NTSYSAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSYSAPI NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSYSAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                  KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                  ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                PVOID Data, ULONG DataSize);
NTSYSAPI NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Index counts from 0 until STATUS_NO_MORE_ENTRIES. Adding or deleting subkeys during the walk
// shifts the positions and can skip or repeat keys.
NTSYSAPI NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                 PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS ZwClose(HANDLE Handle);

// RtlQueryRegistryValues: a table of values to read from one key.
typedef NTSTATUS (*PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                ULONG ValueLength, PVOID Context, PVOID EntryContext);
typedef struct _RTL_QUERY_REGISTRY_TABLE {
  // The table ends at an entry whose QueryRoutine and Name are both NULL, so callers zero an array
  // with one entry to spare.
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;
#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// Stores the value directly at EntryContext without calling QueryRoutine. The destination must
// suit the type actually stored in the registry, such as an initialised UNICODE_STRING for text.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
// Path is then a key handle cast to a string pointer, not text. RTL_REGISTRY_OPTIONAL is a
// modifier that is ORed into one of the other bases.
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000
NTSYSAPI NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                         PVOID Context, PVOID Environment);

// ---------------------------------------------------------------------------------------
// Files
#include "platform/access.h"
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
// From here to FILE_NON_DIRECTORY_FILE these are option bits that can be combined, except that the
// directory and non-directory options exclude each other. The dispositions above are single
// choices.
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
// Results reported in IoStatusBlock.Information after a create. Their numbers overlap the
// dispositions with other meanings: 5 is FILE_OVERWRITE_IF as a request and FILE_DOES_NOT_EXIST as
// a result.
#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  // The length of the contents in bytes. AllocationSize is the space reserved and can be larger,
  // so buffers for reading are sized from this one.
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

NTSYSAPI NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                               PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                               ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                               ULONG EaLength);
NTSYSAPI NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                             PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);
NTSYSAPI NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                             PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                             PULONG Key);
NTSYSAPI NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                              PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                              PULONG Key);
NTSYSAPI NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                         ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);

// ---------------------------------------------------------------------------------------
// The driver's entry point, exported by every driver image.
__attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                            PUNICODE_STRING RegistryPath);

#ifdef __cplusplus
}  // extern "C"
#endif

// Wide and narrow formatters as the driver's C run-time offers them, for WCHAR strings
// (UTF-16; wide literals are written u"..."). Format directives follow the Windows C
// library: in the wide formatters %s is a wide string and %S a narrow one; %ws is always
// wide and %hs always narrow; %wZ is a PUNICODE_STRING; %d %i %u %x %X %o %c %p, flags,
// widths, precisions and the l, ll, h and I64 sizes work.
int swprintf(WCHAR* buffer, const WCHAR* format, ...);
// The count is in characters, not bytes. In the Windows C library a result that fills the buffer
// is left without a terminator, so callers reserve the last element and set it to zero themselves.
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
size_t wcslen(const WCHAR* s);
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src);
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n);
WCHAR* wcscat(WCHAR* dst, const WCHAR* src);
int wcscmp(const WCHAR* a, const WCHAR* b);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
const WCHAR* wcsstr(const WCHAR* haystack, const WCHAR* needle);
// Overloads wcsstr so that a writable string gives a writable result. This works because the
// extern "C" block is closed above; two C functions could not share a name.
WCHAR* wcsstr(WCHAR* haystack, const WCHAR* needle);
// Cb forms take the destination size in bytes, Cch forms in characters: for a WCHAR array of 32,
// pass 64 here and 32 to RtlStringCchPrintfW. Mixing them up doubles or halves the limit.
NTSTATUS RtlStringCbPrintfW(WCHAR* pszDest, size_t cbDest, const WCHAR* pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(WCHAR* pszDest, size_t cchDest, const WCHAR* pszFormat, ...);
NTSTATUS RtlStringCbCopyW(WCHAR* pszDest, size_t cbDest, const WCHAR* pszSrc);
NTSTATUS RtlStringCbCatW(WCHAR* pszDest, size_t cbDest, const WCHAR* pszSrc);
// Narrow forms with the same directives (%s narrow, %S wide).
int _snprintf(char* buffer, size_t count, const char* format, ...);

// Well-known interface and bus type identifiers.
#ifdef __cplusplus
inline constexpr GUID GUID_TRANSLATOR_INTERFACE_STANDARD = {
    0x6c154a92, 0xaacf, 0x11d0, {0x8d, 0x2a, 0x00, 0xa0, 0xc9, 0x06, 0xb2, 0x44}};
// Being inline, the identifier can be defined in this header and still be one object across all
// the C++ sources that include it.
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {
    0x496b8280, 0x6f25, 0x11d0, {0xbe, 0xaf, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};
#endif

static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES is 64 bytes");
// The interrupt affinity is pointer-sized, so a partial descriptor is 16 bytes on 32-bit
// builds and 20 on 64-bit ones (a one-descriptor resource list 36 and 40).
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 12 + sizeof(KAFFINITY));
// 32 bytes are the list's Count (4), the full descriptor's header (16) and the fixed part of one
// partial descriptor (12). Padding added to any of them stops the build here.
static_assert(sizeof(CM_RESOURCE_LIST) == 32 + sizeof(KAFFINITY));
static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == 32, "IO_RESOURCE_DESCRIPTOR is 32 bytes");
static_assert(sizeof(IO_RESOURCE_REQUIREMENTS_LIST) == 72, "one-descriptor requirements list is 72 bytes");
// Pins both numbers because they differ: the fields end at byte 13 and are padded to 16, while the
// data begins at 12.
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16 && offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
