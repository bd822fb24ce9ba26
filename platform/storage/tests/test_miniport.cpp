/*
 * Plays a SCSI miniport whose targets are RAM disks. TestMiniportEntry hands the callbacks to the
 * port, which finds the adapter and then passes requests to StartIo. A command runs through
 * Execute, either at once or later from Timer, and Finish reports it and asks for the next one.
 * Tests and callbacks share g_mp under its mutex; Execute and Finish lock it themselves, so a
 * caller must not hold it.
 */
#include "test_miniport.h"

#include <cstring>

#include <scsi.h>

namespace avtest {

namespace {

// Per-adapter memory allocated by the port. It has room for one deferred request, and marker lets
// FindAdapter check that the memory arrived zeroed.
struct Extension {
  uint8_t marker[64];
  PSCSI_REQUEST_BLOCK pending;
  bool owedNext;
};

struct LuExtension {
  uint8_t bytes[32];
};

TestMiniport g_mp;

// Fails a request with fixed-format sense data. The 14-byte minimum covers the code at byte 12 and
// its qualifier at 13, which stays zero; the length byte 10 counts what follows the first 8 bytes,
// 18 in total. With a smaller or absent buffer the request still fails, but without the autosense
// flag.
void Sense(PSCSI_REQUEST_BLOCK srb, UCHAR key, UCHAR asc) {
  srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
  srb->SrbStatus = SRB_STATUS_ERROR;
  if (srb->SenseInfoBuffer && srb->SenseInfoBufferLength >= 14) {
    auto* s = static_cast<UCHAR*>(srb->SenseInfoBuffer);
    memset(s, 0, srb->SenseInfoBufferLength);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
  }
}

uint32_t Be32(const UCHAR* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Executes a command on the RAM disk.
void Execute(PSCSI_REQUEST_BLOCK srb) {
  std::lock_guard<std::mutex> g(g_mp.mu);
  auto& disks = g_mp.config.disks;
  // With one disk, only target 0, unit 0 exists. Elsewhere INQUIRY succeeds with 0x7F, meaning no
  // device at this unit, and other commands time out on selection.
  if (srb->Lun != 0 || srb->TargetId >= disks.size()) {
    if (srb->Cdb[0] == SCSIOP_INQUIRY && srb->DataTransferLength >= 1) {
      memset(srb->DataBuffer, 0, srb->DataTransferLength);
      static_cast<UCHAR*>(srb->DataBuffer)[0] = 0x7F;
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      return;
    }
    srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
    return;
  }
  RamDisk& d = disks[srb->TargetId];
  auto* buf = static_cast<UCHAR*>(srb->DataBuffer);
  srb->ScsiStatus = SCSISTAT_GOOD;
  srb->SrbStatus = SRB_STATUS_SUCCESS;
  UCHAR op = srb->Cdb[0];
  // INQUIRY and REQUEST SENSE are answered before the media checks, so they work without a medium
  // and do not use up a pending media change.
  if (op == SCSIOP_INQUIRY) {
    if (srb->DataTransferLength < 36) return Sense(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB);
    memset(buf, 0, srb->DataTransferLength);
    buf[0] = DIRECT_ACCESS_DEVICE;
    buf[1] = d.removable ? 0x80 : 0;
    buf[2] = 2;
    buf[3] = 2;
    buf[4] = 31;
    memcpy(buf + 8, d.vendor, 8);
    memcpy(buf + 16, d.product, 16);
    memcpy(buf + 32, d.revision, 4);
    // Reports the bytes really produced: a 96-byte request comes back as 36, the 5-byte header
    // plus the 31 announced in byte 4.
    srb->DataTransferLength = 36;
    return;
  }
  if (op == SCSIOP_REQUEST_SENSE) {
    memset(buf, 0, srb->DataTransferLength);
    return;
  }
  // Reported once, and ahead of a missing medium: with both flags set, the first command gets UNIT
  // ATTENTION and the following ones NOT READY.
  if (d.mediaChanged) {
    d.mediaChanged = false;
    return Sense(srb, SCSI_SENSE_UNIT_ATTENTION, SCSI_ADSENSE_MEDIUM_CHANGED);
  }
  if (d.noMedia) return Sense(srb, SCSI_SENSE_NOT_READY, SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
  switch (op) {
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_START_STOP_UNIT:
    case SCSIOP_MEDIUM_REMOVAL:
    case SCSIOP_VERIFY: srb->DataTransferLength = 0; return;
    case SCSIOP_READ_CAPACITY: {
      if (srb->DataTransferLength < 8) return Sense(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB);
      // The answer is the last address, not the count: 4096 sectors give 00 00 0F FF, followed by
      // the block size 512 as 00 00 02 00.
      uint32_t last = d.Sectors() - 1;
      UCHAR v[8] = {(UCHAR)(last >> 24), (UCHAR)(last >> 16), (UCHAR)(last >> 8), (UCHAR)last, 0, 0, 2, 0};
      memcpy(buf, v, 8);
      srb->DataTransferLength = 8;
      return;
    }
    case SCSIOP_MODE_SENSE: {
      if (srb->DataTransferLength < 4) return Sense(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB);
      memset(buf, 0, 4);
      // The mode data length excludes its own byte, so a bare 4-byte header says 3. Bit 7 of byte
      // 2 is the write-protect flag.
      buf[0] = 3;
      buf[2] = d.writeProtected ? 0x80 : 0;
      srb->DataTransferLength = 4;
      return;
    }
    case SCSIOP_READ:
    case SCSIOP_WRITE: {
      uint32_t lba = Be32(srb->Cdb + 2);
      uint32_t count = (uint32_t)srb->Cdb[7] << 8 | srb->Cdb[8];
      // Subtracting instead of adding lba and count avoids 32-bit wraparound. On 4096 sectors, lba
      // 4095 with count 2 fails because 2 exceeds the 1 sector left; a count of 0 passes and moves
      // nothing.
      if (lba >= d.Sectors() || count > d.Sectors() - lba)
        return Sense(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK);
      if (srb->DataTransferLength < count * 512) return Sense(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB);
      if (op == SCSIOP_WRITE && d.writeProtected) return Sense(srb, SCSI_SENSE_DATA_PROTECT, SCSI_ADSENSE_WRITE_PROTECT);
      if (op == SCSIOP_READ)
        memcpy(buf, d.data.data() + (size_t)lba * 512, (size_t)count * 512);
      else
        memcpy(d.data.data() + (size_t)lba * 512, buf, (size_t)count * 512);
      srb->DataTransferLength = count * 512;
      return;
    }
    default: return Sense(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND);
  }
}

// Limits the completion faults to reads and writes, so the INQUIRY commands of a bus scan still
// complete normally.
bool IsData(PSCSI_REQUEST_BLOCK srb) {
  return srb->Function == SRB_FUNCTION_EXECUTE_SCSI && (srb->Cdb[0] == SCSIOP_READ || srb->Cdb[0] == SCSIOP_WRITE);
}

// Knobs are read under the lock, but the port is notified outside it. The request is examined
// before RequestComplete, which gives it back to the port. completeTwice clears itself after one
// use, while withholdNextRequest stays until a test resets it.
void Finish(Extension* ext, PSCSI_REQUEST_BLOCK srb) {
  bool twice;
  {
    std::lock_guard<std::mutex> g(g_mp.mu);
    twice = g_mp.config.completeTwice && IsData(srb);
    if (twice) g_mp.config.completeTwice = false;
  }
  ScsiPortNotification(RequestComplete, ext, srb);
  if (twice) ScsiPortNotification(RequestComplete, ext, srb);
  bool withhold;
  {
    std::lock_guard<std::mutex> g(g_mp.mu);
    withhold = g_mp.config.withholdNextRequest;
  }
  if (!withhold) ScsiPortNotification(NextRequest, ext);
}

VOID Timer(PVOID e) {
  auto* ext = static_cast<Extension*>(e);
  PSCSI_REQUEST_BLOCK srb = ext->pending;
  // Cleared before Finish, since asking for the next request can lead to StartIo storing a new one
  // here. After a bus reset it is already null and the timer does nothing.
  ext->pending = nullptr;
  if (!srb) return;
  Execute(srb);
  Finish(ext, srb);
}

BOOLEAN StartIo(PVOID e, PSCSI_REQUEST_BLOCK srb) {
  auto* ext = static_cast<Extension*>(e);
  bool deferred, never;
  {
    std::lock_guard<std::mutex> g(g_mp.mu);
    g_mp.startIoIrql = KeGetCurrentIrql();
    ++g_mp.startIoCalls;
    deferred = g_mp.config.deferred;
    // Takes precedence over deferred: a held read or write is not stored for the timer either.
    never = g_mp.config.neverComplete && IsData(srb);
  }
  switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI: break;
    case SRB_FUNCTION_ABORT_COMMAND: {
      {
        std::lock_guard<std::mutex> g(g_mp.mu);
        ++g_mp.aborts;
      }
      // A stuck request cannot be aborted: the abort fails and waits for a reset.
      srb->SrbStatus = SRB_STATUS_ABORT_FAILED;
      Finish(ext, srb);
      return TRUE;
    }
    default:
      srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
      Finish(ext, srb);
      return TRUE;
  }
  if (never) {
    // Held, and the next request allowed, so that the port's time-out is what ends it.
    ScsiPortNotification(NextRequest, ext);
    return TRUE;
  }
  if (deferred) {
    ext->pending = srb;
    // The delay is in microseconds, so this is 10 ms. NextRequest waits until Timer reaches
    // Finish, as pending holds a single request.
    ScsiPortNotification(RequestTimerCall, ext, Timer, (ULONG)10000);
    return TRUE;
  }
  Execute(srb);
  Finish(ext, srb);
  return TRUE;
}

ULONG FindAdapter(PVOID e, PVOID, PVOID, PCHAR arg, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
  auto* ext = static_cast<Extension*>(e);
  std::lock_guard<std::mutex> g(g_mp.mu);
  ++g_mp.findCalls;
  g_mp.findIrql = KeGetCurrentIrql();
  g_mp.extensionWasZero = true;
  // Checked before the fill below, whose nonzero pattern would reveal extension memory reused
  // without clearing.
  for (uint8_t b : ext->marker)
    if (b) g_mp.extensionWasZero = false;
  memset(ext->marker, 0xA5, sizeof ext->marker);
  g_mp.argument = arg ? arg : "<null>";
  g_mp.lastExtension = e;
  config->NumberOfBuses = 1;
  config->InitiatorBusId[0] = 7;
  // 64 KB, or 128 sectors, per request. The limits below cover targets 0 to 3, so a disk at index
  // 4 or higher is outside the range given to the port.
  config->MaximumTransferLength = 0x10000;
  config->MaximumNumberOfTargets = 4;
  config->MaximumNumberOfLogicalUnits = 2;
  *again = FALSE;
  return SP_RETURN_FOUND;
}

BOOLEAN Initialize(PVOID e) {
  ScsiPortNotification(ResetDetected, e);
  return TRUE;
}

BOOLEAN ResetBus(PVOID e, ULONG path) {
  auto* ext = static_cast<Extension*>(e);
  bool never;
  {
    std::lock_guard<std::mutex> g(g_mp.mu);
    ++g_mp.resets;
    never = g_mp.config.neverComplete;
  }
  // Forgotten first, so a timer call still outstanding cannot complete a request that the reset
  // ends.
  ext->pending = nullptr;
  // 0xFF stands for all targets and all units on the path. With neverComplete set, held requests
  // survive even the reset.
  if (!never) ScsiPortCompleteRequest(e, (UCHAR)path, 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
  ScsiPortNotification(NextRequest, e);
  return TRUE;
}

}  // namespace

TestMiniport& Miniport() { return g_mp; }

NTSTATUS TestMiniportEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  HW_INITIALIZATION_DATA hw;
  memset(&hw, 0, sizeof hw);
  // By default the size stops just before HwAdapterControl, presenting the structure without that
  // member. A test that overrides it must do so before the driver loads.
  hw.HwInitializationDataSize = g_mp.hwInitSize ? g_mp.hwInitSize : (ULONG)offsetof(HW_INITIALIZATION_DATA, HwAdapterControl);
  hw.AdapterInterfaceType = Isa;
  hw.HwInitialize = Initialize;
  hw.HwStartIo = StartIo;
  hw.HwFindAdapter = FindAdapter;
  hw.HwResetBus = ResetBus;
  hw.DeviceExtensionSize = sizeof(Extension);
  hw.SpecificLuExtensionSize = sizeof(LuExtension);
  hw.NumberOfAccessRanges = 1;
  hw.MapBuffers = TRUE;
  hw.AutoRequestSense = TRUE;
  return (NTSTATUS)ScsiPortInitialize(driver, path, &hw, nullptr);
}

}  // namespace avtest
