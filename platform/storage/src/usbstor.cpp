// The USB mass-storage class driver (service "USBSTOR"): a player whose interface is
// bulk-only mass storage (class 8, subclass 6, protocol 0x50) becomes a SCSI adapter with
// one unit, so the SCSI port and the disk class serve it like any other disk.
//
// It is written as a miniport of the port: HwStartIo hands each SRB to the transport's own
// thread, which runs the bulk-only exchange (command block, data, status) with synchronous
// URBs at PASSIVE_LEVEL and completes the SRB as a port callback. A failed command gets its
// sense with REQUEST SENSE; a stall is cleared; a phase error, a bad status block or a stall
// that does not clear gets the reset recovery (bulk-only reset, then both pipes' halts
// cleared).
#include <cstring>
#include <deque>
#include <mutex>

#include <scsi.h>
#include <srb.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "irputil.h"
#include "ntos/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/scsiport.h"
#include "platform/storage.h"
#include "platform/sched.h"
#include "usbstor.h"

namespace avplat::storage {

namespace {

constexpr ULONG kTag = 0x726F7453;  // "Stor"
constexpr ULONG kCbwSignature = 0x43425355;
constexpr ULONG kCswSignature = 0x53425355;
// The largest data phase, 65536 bytes. FindAdapter gives this limit both to the pipes and to the
// port, so a request the port passes down fits in a single bulk URB.
constexpr ULONG kMaxTransfer = 0x10000;

#pragma pack(push, 1)
// Packed because both blocks cross the bus byte for byte: natural alignment would pad Cbw from 31
// bytes to 32 and Csw from 13 to 16.
struct Cbw {
  ULONG signature;
  ULONG tag;
  ULONG dataLength;
  UCHAR flags;
  UCHAR lun;
  UCHAR cbLength;
  UCHAR cb[16];
};
struct Csw {
  ULONG signature;
  ULONG tag;
  ULONG residue;
  UCHAR status;
};
#pragma pack(pop)
static_assert(sizeof(Cbw) == 31 && sizeof(Csw) == 13);

// `mu` guards queue, current and stop, which the port's calls share with the worker thread. The
// pipes and the interface number are set in FindAdapter before that thread starts and then stay
// fixed, and RunCommand advances tag on that thread alone. An SRB goes from StartIo into queue, is
// taken by ThreadBody, run by Execute and handed back by Complete.
struct Transport {
  PVOID hwExt = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  USBD_PIPE_HANDLE in = nullptr, out = nullptr;
  UCHAR interfaceNumber = 0;
  ULONG tag = 0;
  std::mutex mu;
  std::deque<PSCSI_REQUEST_BLOCK> queue;
  PIRP current = nullptr;  // the URB request in flight, for cancelling
  bool stop = false;
  bool running = false;
  KEVENT work;
  KEVENT exited;
};

// The port allocates this from a byte count and runs no constructor, so it holds just a pointer.
// The Transport, with its mutex and deque, is constructed and destroyed by this driver.
struct Extension {
  Transport* t;
};

// Tells a vanished device from a failing one: RunCommand skips the reset recovery for it, since
// there is nothing left to reset.
bool Gone(NTSTATUS st, USBD_STATUS us) {
  return st == STATUS_NO_SUCH_DEVICE || st == STATUS_DEVICE_NOT_CONNECTED || st == STATUS_DEVICE_DOES_NOT_EXIST ||
         us == USBD_STATUS_DEVICE_GONE;
}

// Sends one URB down and waits for it; the request can be cancelled through t->current.
NTSTATUS SubmitUrb(Transport* t, PURB urb) {
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  PIRP irp = IoAllocateIrp((CCHAR)(t->lower->StackSize + 1), FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  sp->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, SignalAndKeep, &ev, TRUE, TRUE, TRUE);
  bool cancelled;
  {
    // Publishing the IRP and reading stop under one lock closes the gap with StopTransport: either
    // it finds the IRP in current and cancels it, or this function sees stop and cancels the IRP
    // itself before sending it.
    std::lock_guard<std::mutex> g(t->mu);
    t->current = irp;
    cancelled = t->stop;
  }
  if (cancelled) IoCancelIrp(irp);
  // Any other return value means the IRP has already completed, so its status can be read without
  // waiting.
  if (IoCallDriver(t->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
  {
    // current must be cleared before IoFreeIrp. The cancelling callers hold `mu` while they use
    // the pointer, so none of them can reach a freed IRP.
    std::lock_guard<std::mutex> g(t->mu);
    t->current = nullptr;
  }
  NTSTATUS st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return st;
}

struct Outcome {
  NTSTATUS status;
  USBD_STATUS usbd;
  ULONG length;
  bool Stalled() const { return usbd == USBD_STATUS_STALL_PID || usbd == USBD_STATUS_ENDPOINT_HALTED; }
  bool Ok() const { return NT_SUCCESS(status) && USBD_SUCCESS(usbd); }
};

Outcome Bulk(Transport* t, USBD_PIPE_HANDLE pipe, void* buf, ULONG len, bool in) {
  URB urb;
  // USBD_SHORT_TRANSFER_OK makes an IN transfer that ends early a success. The caller therefore
  // has to compare the returned length with what it expected.
  UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buf, nullptr, len,
                                         in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, nullptr);
  NTSTATUS st = SubmitUrb(t, &urb);
  return {st, urb.UrbHeader.Status, urb.UrbBulkOrInterruptTransfer.TransferBufferLength};
}

NTSTATUS ClearHalt(Transport* t, USBD_PIPE_HANDLE pipe) {
  URB urb;
  memset(&urb, 0, sizeof urb);
  urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb.UrbPipeRequest.PipeHandle = pipe;
  return SubmitUrb(t, &urb);
}

// The bulk-only reset recovery: the class reset, then both halts cleared.
void ResetRecovery(Transport* t) {
  URB urb;
  // The reset has to come before the halts are cleared, because it readies the device for a new
  // command block but leaves the endpoint halts as they are. The results are not looked at: the
  // callers in RunCommand report Exchange::Failed either way.
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                        0xFF, 0, t->interfaceNumber, nullptr, nullptr, 0, nullptr);
  SubmitUrb(t, &urb);
  ClearHalt(t, t->in);
  ClearHalt(t, t->out);
}

enum class Exchange { Done, Failed, Gone };

// One command: CBW, data, CSW. `status` is the CSW's status byte; `moved` the bytes of the
// data phase the device accounted for.
Exchange RunCommand(Transport* t, UCHAR lun, const UCHAR* cdb, UCHAR cdbLength, void* data, ULONG length, bool in,
                    UCHAR* status, ULONG* moved) {
  // cdbLength must not exceed the 16 bytes of cb; the unused tail stays zero. The new tag lets the
  // status block be matched to this command, so a leftover status from an earlier one is not taken
  // for its answer.
  Cbw cbw{};
  cbw.signature = kCbwSignature;
  cbw.tag = ++t->tag;
  cbw.dataLength = length;
  cbw.flags = in ? 0x80 : 0;
  cbw.lun = lun;
  cbw.cbLength = cdbLength;
  memcpy(cbw.cb, cdb, cdbLength);
  Outcome o = Bulk(t, t->out, &cbw, sizeof cbw, false);
  if (Gone(o.status, o.usbd)) return Exchange::Gone;
  // Without an accepted command block there is no data or status to wait for, so even a stall goes
  // straight to the reset recovery here.
  if (!o.Ok()) {
    ResetRecovery(t);
    return Exchange::Failed;
  }
  ULONG got = 0;
  if (length) {
    // A command without data skips this phase and leaves got at 0. A stall here is not yet a
    // failure, because the device still owes its status block, which can be read once the halt is
    // cleared.
    o = Bulk(t, in ? t->in : t->out, data, length, in);
    if (Gone(o.status, o.usbd)) return Exchange::Gone;
    if (o.Ok()) {
      got = o.length;
    } else if (o.Stalled()) {
      // The device ended the data phase early: clear the halt and read the status.
      if (!NT_SUCCESS(ClearHalt(t, in ? t->in : t->out))) {
        ResetRecovery(t);
        return Exchange::Failed;
      }
      got = o.length;
    } else {
      ResetRecovery(t);
      return Exchange::Failed;
    }
  }
  Csw csw{};
  // At most two reads: a stall on the first is cleared and the status asked for again, while a
  // second stall, or any other error, ends in the reset recovery.
  for (int attempt = 0;; ++attempt) {
    o = Bulk(t, t->in, &csw, sizeof csw, true);
    if (Gone(o.status, o.usbd)) return Exchange::Gone;
    if (o.Ok()) break;
    if (o.Stalled() && attempt == 0 && NT_SUCCESS(ClearHalt(t, t->in))) continue;
    ResetRecovery(t);
    return Exchange::Failed;
  }
  // The length is checked because a short IN transfer counts as success, and a partial block would
  // otherwise be judged on the zeroes csw started with.
  if (o.length != sizeof csw || csw.signature != kCswSignature || csw.tag != cbw.tag || csw.status > 2) {
    ResetRecovery(t);
    return Exchange::Failed;
  }
  if (csw.status == 2) {  // phase error
    ResetRecovery(t);
    return Exchange::Failed;
  }
  *status = csw.status;
  // Residue is what the device did not process. With length 96 and residue 60, accounted is 36; a
  // residue above length gives 0 instead of wrapping around. The smaller of this and the bytes
  // seen on the bus is reported, so moved never exceeds length.
  ULONG accounted = csw.residue <= length ? length - csw.residue : 0;
  *moved = in ? std::min(got, accounted) : std::min(got, accounted);
  return Exchange::Done;
}

void Execute(Transport* t, PSCSI_REQUEST_BLOCK srb) {
  // These defaults matter because RunCommand writes status and moved only when it returns Done.
  UCHAR status = 0;
  ULONG moved = 0;
  bool in = (srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0;
  Exchange e = RunCommand(t, srb->Lun, srb->Cdb, srb->CdbLength, srb->DataBuffer, srb->DataTransferLength, in, &status,
                          &moved);
  srb->ScsiStatus = SCSISTAT_GOOD;
  // Both transport failures report zero bytes moved. The differing SRB status lets the layers
  // above tell an absent unit from one that was reset.
  if (e == Exchange::Gone) {
    srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
    srb->DataTransferLength = 0;
    return;
  }
  if (e == Exchange::Failed) {
    srb->SrbStatus = SRB_STATUS_BUS_RESET;
    srb->DataTransferLength = 0;
    return;
  }
  if (status == 0) {
    // The comparison needs the requested length, so it comes before that field is overwritten. A
    // 96-byte INQUIRY answered with 36 bytes ends as SRB_STATUS_DATA_OVERRUN with length 36 and a
    // good SCSI status, which is how SCSI reports a short transfer too.
    srb->SrbStatus = moved < srb->DataTransferLength ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
    srb->DataTransferLength = moved;
    return;
  }
  // Command failed: its sense, when the caller wants it.
  srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
  // Set before the sense is fetched, so if REQUEST SENSE fails the SRB still carries the original
  // command's error, just without the autosense flag.
  srb->SrbStatus = SRB_STATUS_ERROR;
  srb->DataTransferLength = 0;
  if (srb->SenseInfoBuffer && srb->SenseInfoBufferLength && !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE)) {
    UCHAR cdb[6] = {SCSIOP_REQUEST_SENSE, 0, 0, 0, srb->SenseInfoBufferLength, 0};
    UCHAR senseStatus = 0;
    ULONG got = 0;
    memset(srb->SenseInfoBuffer, 0, srb->SenseInfoBufferLength);
    // The sense fetch is a full exchange of its own with a new tag. At least 14 bytes are required
    // because the additional sense code and its qualifier sit at bytes 12 and 13. got cannot
    // exceed the UCHAR length asked for, so the cast below loses nothing.
    if (RunCommand(t, srb->Lun, cdb, 6, srb->SenseInfoBuffer, srb->SenseInfoBufferLength, true, &senseStatus, &got) ==
            Exchange::Done &&
        senseStatus == 0 && got >= 14) {
      srb->SenseInfoBufferLength = (UCHAR)got;
      srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    }
  }
}

void Complete(Transport* t, PSCSI_REQUEST_BLOCK srb) {
  // After RequestComplete the SRB belongs to the port again and must not be touched.
  RunAsPortCallback(t->hwExt, [&] { ScsiPortNotification(RequestComplete, t->hwExt, srb); });
}

void ThreadBody(Transport* t) {
  for (;;) {
    KeWaitForSingleObject(&t->work, Executive, KernelMode, FALSE, nullptr);
    // The work event resets itself on one wake, and several StartIo calls may merge into a single
    // signal, so the queue is drained until empty before waiting again.
    for (;;) {
      PSCSI_REQUEST_BLOCK srb = nullptr;
      bool stop;
      {
        // The lock covers just the dequeue, so StartIo can queue more SRBs while Execute blocks on
        // the bus.
        std::lock_guard<std::mutex> g(t->mu);
        stop = t->stop;
        if (!t->queue.empty()) {
          srb = t->queue.front();
          t->queue.pop_front();
        }
      }
      if (!srb) {
        // The thread leaves only once the queue is empty, so SRBs still waiting at removal are
        // completed with SRB_STATUS_NO_DEVICE instead of being lost. Nothing may touch t after the
        // exited event is set, because StopTransport then frees it.
        if (stop) {
          KeSetEvent(&t->exited, IO_NO_INCREMENT, FALSE);
          return;
        }
        break;
      }
      if (stop) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        srb->DataTransferLength = 0;
      } else {
        Execute(t, srb);
      }
      Complete(t, srb);
    }
  }
}

void StopTransport(Transport* t) {
  PIRP current;
  {
    // stop is set before the thread is woken, and the cancel happens under the lock so that
    // SubmitUrb cannot free the IRP meanwhile.
    std::lock_guard<std::mutex> g(t->mu);
    t->stop = true;
    current = t->current;
    if (current) IoCancelIrp(current);
  }
  if (t->running) {
    KeSetEvent(&t->work, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&t->exited, Executive, KernelMode, FALSE, nullptr);
  }
  // The memory came from the pool and was filled by placement new, so the destructor is called by
  // hand before the pool block is released.
  t->~Transport();
  ExFreePool(t);
}

// ---- the miniport routines --------------------------------------------------------------

NTSTATUS GetConfiguration(Transport* t, std::vector<UCHAR>* out) {
  // The descriptor is read twice: first its 9-byte header for wTotalLength, then the whole set at
  // that size. One interface with two endpoints gives 9 + 9 + 7 + 7 = 32 bytes. A second reply of
  // any other length than announced is refused.
  std::vector<UCHAR> head(9);
  URB urb;
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                               head.data(), nullptr, 9, nullptr);
  NTSTATUS st = SubmitUrb(t, &urb);
  if (!NT_SUCCESS(st)) return st;
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(head.data());
  if (cd->wTotalLength < 9) return STATUS_DEVICE_DATA_ERROR;
  out->assign(cd->wTotalLength, 0);
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                               out->data(), nullptr, (ULONG)out->size(), nullptr);
  st = SubmitUrb(t, &urb);
  if (NT_SUCCESS(st) && urb.UrbControlDescriptorRequest.TransferBufferLength != out->size()) st = STATUS_DEVICE_DATA_ERROR;
  return st;
}

ULONG FindAdapter(PVOID e, PVOID, PVOID busInformation, PCHAR, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
  auto* ext = static_cast<Extension*>(e);
  *again = FALSE;
  auto* t = static_cast<Transport*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Transport), kTag));
  if (!t) return SP_RETURN_ERROR;
  new (t) Transport();
  t->hwExt = e;
  t->lower = static_cast<PDEVICE_OBJECT>(busInformation);
  KeInitializeEvent(&t->work, SynchronizationEvent, FALSE);
  KeInitializeEvent(&t->exited, NotificationEvent, FALSE);
  // Usable only until the worker thread starts; after that the transport is released through
  // StopTransport.
  auto fail = [&](ULONG why) {
    t->~Transport();
    ExFreePool(t);
    return why;
  };
  if (!t->lower) return fail(SP_RETURN_ERROR);
  std::vector<UCHAR> cfg;
  if (!NT_SUCCESS(GetConfiguration(t, &cfg))) return fail(SP_RETURN_NOT_FOUND);
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cfg.data());
  // The -1 arguments accept any interface number and alternate setting; class, subclass and
  // protocol must match.
  PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, 8, 6, 0x50);
  if (!id) return fail(SP_RETURN_NOT_FOUND);
  USBD_INTERFACE_LIST_ENTRY list[2] = {{id, nullptr}, {nullptr, nullptr}};
  PURB select = USBD_CreateConfigurationRequestEx(cd, list);
  if (!select) return fail(SP_RETURN_ERROR);
  // The limits travel in the select request, so they are written before it is submitted.
  for (ULONG p = 0; p < list[0].Interface->NumberOfPipes; ++p) list[0].Interface->Pipes[p].MaximumTransferSize = kMaxTransfer;
  NTSTATUS st = SubmitUrb(t, select);
  if (NT_SUCCESS(st)) {
    // The interface information lies inside the select URB, so the pipe handles are copied out
    // before that URB is freed. Bit 7 of the endpoint address marks an IN pipe, and the first bulk
    // pipe of each direction is kept.
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    t->interfaceNumber = info->InterfaceNumber;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
      if (info->Pipes[p].PipeType != UsbdPipeTypeBulk) continue;
      if (info->Pipes[p].EndpointAddress & 0x80)
        t->in = t->in ? t->in : info->Pipes[p].PipeHandle;
      else
        t->out = t->out ? t->out : info->Pipes[p].PipeHandle;
    }
  }
  ExFreePool(select);
  if (!NT_SUCCESS(st) || !t->in || !t->out) return fail(SP_RETURN_NOT_FOUND);
  // The extension is filled before the port learns of the adapter, since StartIo and ResetBus read
  // the transport from it.
  ext->t = t;
  t->running = true;
  Scheduler::Get().StartThread("usb mass storage", [t] { ThreadBody(t); });
  AtAdapterRemoval(e, [t] { StopTransport(t); });
  config->NumberOfBuses = 1;
  config->InitiatorBusId[0] = 7;
  config->MaximumNumberOfTargets = 1;
  config->MaximumNumberOfLogicalUnits = 1;
  config->MaximumTransferLength = kMaxTransfer;
  return SP_RETURN_FOUND;
}

BOOLEAN Initialize(PVOID) { return TRUE; }

BOOLEAN StartIo(PVOID e, PSCSI_REQUEST_BLOCK srb) {
  Transport* t = static_cast<Extension*>(e)->t;
  switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI: {
      {
        std::lock_guard<std::mutex> g(t->mu);
        t->queue.push_back(srb);
      }
      // Signalled after the push, so the woken thread finds the SRB. The SRB stays pending until
      // Complete.
      KeSetEvent(&t->work, IO_NO_INCREMENT, FALSE);
      break;
    }
    case SRB_FUNCTION_ABORT_COMMAND: {
      // The exchange in flight is cancelled; its SRB completes with the failure.
      std::lock_guard<std::mutex> g(t->mu);
      if (t->current) IoCancelIrp(t->current);
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      ScsiPortNotification(RequestComplete, e, srb);
      break;
    }
    default:
      srb->SrbStatus = SRB_STATUS_SUCCESS;  // reset, shutdown, flush: nothing to do here
      ScsiPortNotification(RequestComplete, e, srb);
      break;
  }
  // Asks for the next request even while an exchange runs, which is what lets an abort arrive in
  // time to cancel it.
  ScsiPortNotification(NextRequest, e);
  return TRUE;
}

BOOLEAN ResetBus(PVOID e, ULONG) {
  Transport* t = static_cast<Extension*>(e)->t;
  std::lock_guard<std::mutex> g(t->mu);
  // The cancelled URB makes RunCommand fail on the worker thread, which then does the reset
  // recovery and completes the SRB with SRB_STATUS_BUS_RESET. With no URB in flight there is
  // nothing to cancel.
  if (t->current) IoCancelIrp(t->current);
  return TRUE;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  HW_INITIALIZATION_DATA hw;
  memset(&hw, 0, sizeof hw);
  hw.HwInitializationDataSize = sizeof hw;
  hw.AdapterInterfaceType = Internal;
  hw.HwInitialize = Initialize;
  hw.HwStartIo = StartIo;
  hw.HwFindAdapter = FindAdapter;
  hw.HwResetBus = ResetBus;
  hw.DeviceExtensionSize = sizeof(Extension);
  hw.MapBuffers = TRUE;
  // Tells the port that Execute fetches the sense itself. No interrupt routine is registered,
  // because completions come from the worker thread.
  hw.AutoRequestSense = TRUE;
  return (NTSTATUS)ScsiPortInitialize(driver, path, &hw, nullptr);
}

}  // namespace

void InstallUsbMassStorage() { InstallBuiltinService("USBSTOR", Entry, "USBSTOR.SYS", "USB\\Class_08&SubClass_06&Prot_50"); }

}  // namespace avplat::storage
