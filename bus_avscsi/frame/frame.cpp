// The miniport frame: the driver entry and its registration with the SCSI port driver, the
// adapter search, initialisation, bus reset, start-I/O and the port timer that completes
// the requests the state machines finish.
//
// "No current request" means nothing is in flight: the current request is cleared when it is
// completed and at a bus reset. A bus reset starts a new operation generation: the operation
// it abandons can no longer set Done or complete its SRB a second time (completions, the
// link's done DPC and the port timer act only for the current generation), and both media
// objects are idle again.
#include <srb.h>

#include "avscsi/adapter.h"
#include "avscsi/lower.h"
#include "avscsi/scsi.h"

namespace {

PDRIVER_OBJECT g_driverObject = nullptr;
constexpr ULONG kTimerInterval = 10000;  // µs
constexpr ULONG kMaxTransferLength = 0x10000;

VOID AvScsiTimer(PVOID extension);

void Complete(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
  ScsiPortNotification(RequestComplete, ext, srb);
  ScsiPortNotification(NextRequest, ext);
}

// Ends the current request (it is filled) for the port.
void CompleteCurrent(PAvDeviceExtension ext) {
  PSCSI_REQUEST_BLOCK srb = ext->CurrentSrb;
  ext->CurrentSrb = nullptr;
  ext->CurrentLu = nullptr;
  ext->Done = 0;
  ScsiPortNotification(NextRequest, ext);
  ScsiPortNotification(RequestComplete, ext, srb);
  if (ext->LogError) {
    ScsiPortLogError(ext, srb, 0, srb->TargetId, 0, SP_INTERNAL_ADAPTER_ERROR, 0);
    ext->LogError = 0;
  }
}

ULONG AvFindAdapter(PVOID extension, PVOID, PVOID, PCHAR argumentString, PPORT_CONFIGURATION_INFORMATION config,
                    PBOOLEAN again) {
  auto* ext = static_cast<PAvDeviceExtension>(extension);
  ext->DriverObject = g_driverObject;
  switch (AvSearchAdapter(ext)) {
    case avscsi::SearchResult::NotFound:
      return SP_RETURN_NOT_FOUND;
    case avscsi::SearchResult::Error:
      ScsiPortLogError(ext, nullptr, 0, avscsi::kInitiatorId, 0, SP_INTERNAL_ADAPTER_ERROR, 0);
      return SP_RETURN_ERROR;
    case avscsi::SearchResult::Found:
      break;
  }
  config->NumberOfBuses = 1;
  config->InitiatorBusId[0] = avscsi::kInitiatorId;
  config->MaximumTransferLength = kMaxTransferLength;
  config->BufferAccessScsiPortControlled = TRUE;
  ext->InitiatorId = avscsi::kInitiatorId;
  ext->MaxCdbLength = avscsi::kMaxCdbLength;
  ext->TargetCount = (!argumentString || argumentString[0] == '1') ? 1 : 2;
  AvQueryVersions(ext);
  ext->LogError = 0;
  *again = FALSE;
  return SP_RETURN_FOUND;
}

BOOLEAN AvHwInitialize(PVOID extension) {
  ScsiPortNotification(ResetDetected, extension);
  return TRUE;
}

BOOLEAN ResetBus(PVOID extension, ULONG pathId) {
  auto* ext = static_cast<PAvDeviceExtension>(extension);
  ScsiPortCompleteRequest(ext, (UCHAR)pathId, 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
  // A request in flight held the port's next request back as an owed one does.
  bool owed = ext->NextRequestOwed || ext->CurrentSrb;
  // The operation in flight is abandoned with its request: a new generation, idle media
  // objects, its transfer cancelled (its late completion resumes nothing).
  ++ext->Generation;
  ext->CurrentSrb = nullptr;
  ext->CurrentLu = nullptr;
  ext->Done = 0;
  if (ext->Flash) ext->Flash->StepState = ext->Flash->Operation = 0;
  if (ext->Card) ext->Card->StepState = ext->Card->Operation = 0;
  if (ext->Link) LowerCancelListed(ext->Link, TRUE, 0);
  if (owed) {
    ext->NextRequestOwed = 0;
    ScsiPortNotification(NextRequest, ext);
  }
  return TRUE;
}

BOOLEAN AvStartIo(PVOID extension, PSCSI_REQUEST_BLOCK srb) {
  auto* ext = static_cast<PAvDeviceExtension>(extension);
  if (srb->Function == SRB_FUNCTION_ABORT_COMMAND && !ext->CurrentSrb) {
    srb->SrbStatus = SRB_STATUS_ABORT_FAILED;
    Complete(ext, srb);
    return TRUE;
  }
  if (srb->CdbLength > ext->MaxCdbLength) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    Complete(ext, srb);
    return TRUE;
  }
  switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      ext->NextRequestOwed = 0;
      if (AvExecuteScsi(ext, srb)) {
        Complete(ext, srb);
      } else if (ext->Done) {
        CompleteCurrent(ext);
      } else {
        srb->SrbStatus = SRB_STATUS_PENDING;
        ScsiPortNotification(RequestTimerCall, ext, AvScsiTimer, kTimerInterval);
      }
      return TRUE;
    case SRB_FUNCTION_ABORT_COMMAND:
      // Left for the bus reset that follows, which completes it with every other request.
      ext->NextRequestOwed = 1;
      return TRUE;
    case SRB_FUNCTION_RESET_BUS:
      // The reset completes every request of the path, this one included; it reports success.
      ResetBus(ext, srb->PathId);
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      ScsiPortNotification(NextRequest, ext);
      return TRUE;
    default:
      srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
      Complete(ext, srb);
      return TRUE;
  }
}

VOID AvScsiTimer(PVOID extension) {
  auto* ext = static_cast<PAvDeviceExtension>(extension);
  if (!ext->CurrentSrb) return;  // nothing in flight (a bus reset ended it)
  if (!ext->Done) {
    ScsiPortNotification(RequestTimerCall, ext, AvScsiTimer, kTimerInterval);
    return;
  }
  CompleteCurrent(ext);
}

}  // namespace

// The trace routines: no trace reaches any output.
VOID AvDebugPrint(ULONG, const char*, PVOID, PVOID) {}
VOID AvDebugBreak() {}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  g_driverObject = driverObject;
  HW_INITIALIZATION_DATA hw;
  RtlZeroMemory(&hw, sizeof(hw));
  // The layout that ends before the adapter-control routine (76 bytes on 32-bit Windows).
  hw.HwInitializationDataSize = offsetof(HW_INITIALIZATION_DATA, HwAdapterControl);
  hw.AdapterInterfaceType = Isa;
  hw.HwInitialize = AvHwInitialize;
  hw.HwStartIo = AvStartIo;
  hw.HwFindAdapter = AvFindAdapter;
  hw.HwResetBus = ResetBus;
  hw.DeviceExtensionSize = sizeof(AvDeviceExtension);
  hw.SpecificLuExtensionSize = sizeof(AvLuExtension);
  hw.SrbExtensionSize = 0;
  hw.NumberOfAccessRanges = 1;
  hw.MapBuffers = TRUE;
  hw.AutoRequestSense = TRUE;
  return (NTSTATUS)ScsiPortInitialize(driverObject, registryPath, &hw, nullptr);
}
