// The SCSI command emulation as the frame and the media objects meet it.
#pragma once
#include <srb.h>

#include "avscsi/records.h"

// TRUE: the SRB is finished (status, data and sense filled). FALSE: an operation was started;
// the SRB and its unit are the current request and its completion sets Done.
BOOLEAN AvExecuteScsi(PAvDeviceExtension adapter, PSCSI_REQUEST_BLOCK srb);
// Asks the player for its command-set versions (synchronous, at the adapter search).
VOID AvQueryVersions(PAvDeviceExtension adapter);

// The sense data of a reason, with SRB status 0x84 and check condition.
VOID AvSetAutoSense(PAvDeviceExtension adapter, PAvLuExtension lu, PSCSI_REQUEST_BLOCK srb, ULONG reason);
// The reason of a transfer's final status.
ULONG StatusToReason(NTSTATUS status);

// Starts an operation for the SRB: it becomes the current request of this generation.
VOID AvBeginOperation(PAvDeviceExtension adapter, PSCSI_REQUEST_BLOCK srb, PAvLuExtension lu);
// The completion routines end here: the current SRB is filled and the port timer completes
// it. A completion of an operation a bus reset abandoned (another generation) is dropped.
BOOLEAN AvOperationCurrent(PAvDeviceExtension adapter, ULONG generation);
VOID AvOperationDone(PAvDeviceExtension adapter, ULONG generation);

// Completion of the power check that a PREVENT MEDIUM REMOVAL runs.
VOID AvPowerCheckDone(PAvDeviceExtension adapter, ULONG generation, ULONG reason, BOOLEAN powerGood);

// End of the flash read-ID step of READ CAPACITY and TEST UNIT READY.
VOID AvNandIdDone(PAvDeviceExtension adapter, ULONG generation, ULONG operation, ULONG reason, BOOLEAN present,
                  ULONG geometry, UCHAR makerClass);
// End of a flash map build.
VOID AvNandMapDone(PAvDeviceExtension adapter, ULONG generation, BOOLEAN systemBlocks, ULONG reason);
// End of a flash sector read.
VOID AvNandReadDone(PAvDeviceExtension adapter, ULONG generation, ULONG reason);
