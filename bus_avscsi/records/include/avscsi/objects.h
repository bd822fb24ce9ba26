// The three objects the miniport registers with PlayUsb's child device: the link, the flash
// object and the card object. PlayUsb frees them when the child device is stopped on
// Windows 9x or removed, the miniport when its adapter search fails before registering them.
// Both drivers compile this one module, so each object and each buffer it owns is allocated
// and freed in one place, exactly once, and the link is quiet before anything goes.
#pragma once
#include <wdm.h>

#include "avscsi/records.h"

namespace avscsi {

// Pool tag of the miniport's objects, whichever driver frees them.
inline constexpr ULONG kMiniportPoolTag = 0x63537641;  // "AvSc"

// Sizes of the buffers the objects own.
inline constexpr ULONG kCommandBufferBytes = 64;
inline constexpr ULONG kTransferBufferBytes = 0x10000;          // one SCSI read or write
inline constexpr ULONG kLargestPagesPerBlock = 32;              // geometry row 8 and up
inline constexpr ULONG kBlockBufferBytes = kLargestPagesPerBlock * 512;
inline constexpr ULONG kPageBufferBytes = kLargestPagesPerBlock * 528;
// The map tables fit the largest flash read-ID accepts (512 MB: 32768 physical and 32000
// logical blocks), so no flash size can index past them.
inline constexpr ULONG kUsedMapEntries = 32768;
inline constexpr ULONG kLogicalTableEntries = 32000;
inline constexpr ULONG kGeometryRows = 33;
inline constexpr ULONG kFlashChips = 1;
inline constexpr ULONG kCardSlots = 1;

// The time-out of every wait and of the timer: 2 s, relative.
inline constexpr LONGLONG kLinkTimeout = -20000000LL;

}  // namespace avscsi

struct _LowerRequest;

// The connection to PlayUsb's main device (nonpaged, one per adapter).
typedef struct _LowerLink {
  PDEVICE_OBJECT Device;        // PlayUsb's main device, found by name
  KEVENT Event;                 // the end of a synchronous request
  KDPC DoneDpc;                 // resumes the state machines with a request's final status
  IO_STATUS_BLOCK StatusBlock;  // status and information of the last request
  PDEVICE_OBJECT ChildDevice;   // from the claim
  ULONG Unit;                   // from the claim
  KDPC TimeoutDpc;
  KTIMER Timer;                 // the 2 s time-out of an asynchronous request
  LIST_ENTRY Pending;           // requests sent and not yet completed (through the IRP's list entry)
  KSPIN_LOCK Lock;              // guards Pending and the fields below it
  PAvDeviceExtension Extension; // the adapter; cleared when the adapter goes without the link
  struct _NandMedia* Flash;
  struct _MmcMedia* Card;
  BOOLEAN Registered;           // PlayUsb holds the registration (and so frees the objects)
  BOOLEAN Stopping;             // the teardown began: nothing more is sent
  BOOLEAN Closing;              // the state machines have ended: no done DPC is queued any more
  ULONG Sequence;               // tag of the latest request sent
  ULONG TimerSequence;          // the request the armed timer guards
  ULONG CompletedSequence;      // the latest asynchronous request whose completion ran
  volatile LONG Outstanding;    // requests whose completion has not run yet
  KEVENT Idle;                  // signalled while Outstanding is 0
  ULONG DoneGeneration;         // the adapter's generation the last completed request was sent in
} LowerLink, *PLowerLink;

// One read or write in flight: the link's own record of its IRP. The completion and anyone
// cancelling the IRP each hold a reference; the last to let go frees the IRP and the record,
// so no IRP is cancelled after it was freed.
typedef struct _LowerRequest {
  PIRP Irp;
  PLowerLink Link;
  ULONG Sequence;
  volatile LONG Refs;
  BOOLEAN Synchronous;
  BOOLEAN Listed;     // on the link's pending list (changed under the link's lock)
  NTSTATUS Status;    // the final status, once the completion ran
  PKEVENT Signal;     // set by the completion for a waiter, or none
  PVOID Buffer;       // the system buffer of a control request, freed with the record
  ULONG Generation;   // the adapter's operation generation when it was sent
} LowerRequest, *PLowerRequest;

// The flash object. The flash translation layer owns its state; this module owns its buffers.
typedef struct _NandMedia {
  PLowerLink Link;
  PUCHAR CommandBuffer;    // 64 bytes: every command packet and 64-byte reply
  PUCHAR BlockBuffer;      // one block's image for a read-merge
  PUCHAR PageBuffer;       // pages with their redundant areas
  PUCHAR TransferBuffer;   // 64 KB: one SCSI read or write
  PUCHAR UsedMap;          // one byte per physical block
  PUSHORT LogicalTable;    // physical block of each logical block, 0xFFFF unmapped
  ULONG ReservedBlocks[avscsi::kGeometryRows];
  UCHAR SerialNeeded[avscsi::kFlashChips];
  PAvDeviceExtension Adapter;
  ULONG StepState;         // 0 idle
  ULONG Operation;         // 0 none
  ULONG Generation;        // the adapter's operation generation the operation started in
  // Step in flight: the data phase that follows the command.
  PUCHAR StepData;
  ULONG StepDataLength;
  // Read-ID results.
  UCHAR Chip;
  UCHAR Present;
  UCHAR MakerClass;
  ULONG IdGeometry;
  // Map build: blocks read so far (0: no build runs), the query that started it.
  ULONG BlocksRead;
  ULONG Query;
  ULONG MapGeometry;
  UCHAR CisFound;
  ULONG SystemBlocksFound;
  // Sector read.
  PUCHAR Destination;
  ULONG Delivered;
  ULONG CurrentBlock;     // logical block being read
  ULONG RequestBlocks;
  ULONG ReadBlocks;
  ULONG FirstSector;      // within the first block
  ULONG FirstCount;
  ULONG LastCount;
  ULONG ReadGeometry;
  UCHAR WriteInProgress;
} NandMedia, *PNandMedia;

// The card object.
typedef struct _MmcMedia {
  PLowerLink Link;
  PUCHAR CommandBuffer;    // 64 bytes
  PUCHAR TransferBuffer;   // 64 KB
  PUCHAR Data;             // the data phase in flight
  ULONG Remaining;
  ULONG Operation;         // 0 none
  ULONG StepState;         // 0 idle
  UCHAR SubCommand;
  UCHAR Present;
  ULONG Reason;
  ULONG Capacity;
  UCHAR SerialNeeded[avscsi::kCardSlots];
  PAvDeviceExtension Adapter;
  ULONG Generation;        // the adapter's operation generation the operation started in
  // The card target's further state follows here.
} MmcMedia, *PMmcMedia;

// New objects with every buffer they own, zero-filled; none on a lack of memory.
PLowerLink AllocateLowerLink(PAvDeviceExtension extension);
PNandMedia AllocateNandMedia();
PMmcMedia AllocateMmcMedia();

// The link's teardown (PASSIVE_LEVEL): nothing more is sent; the timer is cancelled, the
// requests still pending are cancelled and their completions waited for, and their results
// delivered, so the operation in flight ends; a request the adapter then still holds is left
// a moment to the port timer to complete. Then the adapter forgets the objects (it serves
// only what needs no player until the port removes it) and nothing of the link runs any more.
VOID LowerQuiesce(PLowerLink link);
// Takes the listed requests (all of them, or only the one tagged `sequence`) off the pending
// list and cancels each outside the lock.
VOID LowerCancelListed(PLowerLink link, BOOLEAN all, ULONG sequence);
// Drops one reference of a request; the last frees its memory descriptor list, IRP and record.
VOID LowerReleaseRequest(PLowerRequest request);
// The end of a request's completion: the last thing that touches the link.
VOID LowerLeave(PLowerLink link);

// Each frees its object and every buffer it owns; nothing for none.
VOID FreeMiniportMmc(PMmcMedia card);
VOID FreeMiniportNand(PNandMedia flash);
VOID FreeMiniportLink(PLowerLink link);  // quiesces the link first
// The link is quiesced first, so no DPC of it resumes an object already freed.
VOID FreeMiniportBlocks(PLowerLink link, PNandMedia flash, PMmcMedia card);
