// One SRB sent to a unit's device object of the SCSI port, as the disk class sends it.
#pragma once
#include <wdm.h>

#include <algorithm>
#include <initializer_list>
#include <memory>

#include <srb.h>

namespace avscsitest {

inline NTSTATUS SrbDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// One SRB sent to a unit's device object as the disk class sends it.
struct SrbOp {
  SCSI_REQUEST_BLOCK srb{};
  UCHAR data[0x11000]{};  // up to 136 sectors
  UCHAR sense[18]{};
  KEVENT done;
  PIRP irp = nullptr;
  bool finished = false;

  bool Wait(ULONG ms) {
    if (finished) return true;
    LARGE_INTEGER t;
    t.QuadPart = -(LONGLONG)ms * 10000;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &t) != STATUS_SUCCESS) return false;
    finished = true;
    return true;
  }
  ~SrbOp() {
    if (irp && finished) IoFreeIrp(irp);  // one still with the port is left to the leak checks
  }
};

inline std::unique_ptr<SrbOp> StartSrb(PDEVICE_OBJECT unit, std::initializer_list<UCHAR> cdb, UCHAR function = SRB_FUNCTION_EXECUTE_SCSI,
                                ULONG timeout = 10, ULONG dataLength = 64) {
  auto op = std::make_unique<SrbOp>();
  KeInitializeEvent(&op->done, NotificationEvent, FALSE);
  SCSI_REQUEST_BLOCK& s = op->srb;
  s.Length = sizeof(SCSI_REQUEST_BLOCK);
  s.Function = function;
  s.CdbLength = (UCHAR)cdb.size();
  std::copy(cdb.begin(), cdb.end(), s.Cdb);
  s.DataBuffer = op->data;
  s.DataTransferLength = dataLength;
  s.SenseInfoBuffer = op->sense;
  s.SenseInfoBufferLength = sizeof(op->sense);
  s.TimeOutValue = timeout;
  s.SrbFlags = SRB_FLAGS_DATA_IN;
  op->irp = IoAllocateIrp((CCHAR)(unit->StackSize + 1), FALSE);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(op->irp);
  sp->MajorFunction = IRP_MJ_SCSI;
  sp->Parameters.Scsi.Srb = &s;
  IoSetCompletionRoutine(op->irp, SrbDone, &op->done, TRUE, TRUE, TRUE);
  IoCallDriver(unit, op->irp);
  return op;
}

}  // namespace avscsitest
