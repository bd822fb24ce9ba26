/*
 * Sends requests straight to a driver's device object and collects their outcome. Reads and writes
 * go through Start, which hands an Op to the driver and returns; the completion routine fills in
 * the Op and signals it, after which ResultOf can be used. Write and Read wrap those steps and
 * wait without limit, while Ioctl builds its own request and waits inside the call. Open must
 * succeed before any request, since all of them use the device and file it stores.
 */
#include "kernel_requester.h"

#include <cstring>

namespace usbtest {

constexpr ULONG kTag = 0x74736554;  // "Test"

// Owns one request and must outlive it: the completion routine holds a plain pointer here, and the
// destructor frees the IRP, then the MDL, then the buffer they describe.
struct KernelRequester::Op {
  PIRP irp = nullptr;
  PMDL mdl = nullptr;
  UCHAR* buffer = nullptr;
  ULONG length = 0;
  KEVENT done;
  bool finished = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  ~Op() {
    if (irp) IoFreeIrp(irp);
    if (mdl) IoFreeMdl(mdl);
    if (buffer) ExFreePoolWithTag(buffer, kTag);
  }
};

namespace {
// The results are stored before the event is set, so a woken waiter sees them. The returned status
// stops the I/O manager from processing the IRP further, leaving it for ~Op to free.
NTSTATUS OnDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* op = static_cast<KernelRequester::Op*>(context);
  op->status = irp->IoStatus.Status;
  op->information = irp->IoStatus.Information;
  KeSetEvent(&op->done, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

KernelRequester::~KernelRequester() { Close(); }

NTSTATUS KernelRequester::Open(const std::string& kernelName) {
  std::u16string wide(kernelName.begin(), kernelName.end());
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, wide.c_str());
  return IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, &file_, &device_);
}

// The file reference taken by Open also keeps the device alive, so it is the only one dropped.
// Clearing it lets the destructor call this again.
void KernelRequester::Close() {
  if (file_) ObDereferenceObject(file_);
  file_ = nullptr;
  device_ = nullptr;
}

std::shared_ptr<KernelRequester::Op> KernelRequester::Start(bool write, const std::vector<uint8_t>& bytes,
                                                             ULONG readLength) {
  auto op = std::make_shared<Op>();
  KeInitializeEvent(&op->done, NotificationEvent, FALSE);
  op->length = write ? (ULONG)bytes.size() : readLength;
  op->buffer = (UCHAR*)ExAllocatePoolWithTag(NonPagedPool, op->length ? op->length : 1, kTag);
  if (write && !bytes.empty()) memcpy(op->buffer, bytes.data(), bytes.size());
  if (op->length) {
    op->mdl = IoAllocateMdl(op->buffer, op->length, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(op->mdl);
  }
  op->irp = IoAllocateIrp(device_->StackSize, FALSE);
  op->irp->RequestorMode = KernelMode;
  op->irp->MdlAddress = op->mdl;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(op->irp);
  sp->MajorFunction = write ? IRP_MJ_WRITE : IRP_MJ_READ;
  sp->FileObject = file_;
  if (write)
    sp->Parameters.Write.Length = op->length;
  else
    sp->Parameters.Read.Length = op->length;
  IoSetCompletionRoutine(op->irp, OnDone, op.get(), TRUE, TRUE, TRUE);
  IoCallDriver(device_, op->irp);
  return op;
}

bool KernelRequester::Wait(const std::shared_ptr<Op>& op, uint32_t ms) {
  LARGE_INTEGER timeout;
  // Negative means relative time in 100 ns units: 50 ms becomes -500000. A timeout is also a
  // success status, hence the exact comparison below.
  timeout.QuadPart = -(LONGLONG)ms * 10000;
  NTSTATUS st = KeWaitForSingleObject(&op->done, Executive, KernelMode, FALSE, ms == 0xFFFFFFFF ? nullptr : &timeout);
  return st == STATUS_SUCCESS;
}

BOOLEAN KernelRequester::Cancel(const std::shared_ptr<Op>& op) { return IoCancelIrp(op->irp); }

// Meaningful once Wait has returned true; until then the status is STATUS_PENDING. A count above
// the buffer length leaves data empty.
KernelResult KernelRequester::ResultOf(const std::shared_ptr<Op>& op) {
  KernelResult r;
  r.status = op->status;
  r.information = op->information;
  if (op->length && op->information <= op->length) r.data.assign(op->buffer, op->buffer + op->information);
  return r;
}

KernelResult KernelRequester::Write(const std::vector<uint8_t>& bytes) {
  auto op = Start(true, bytes, 0);
  Wait(op, 0xFFFFFFFF);
  return ResultOf(op);
}

KernelResult KernelRequester::Read(ULONG length) {
  auto op = Start(false, {}, length);
  Wait(op, 0xFFFFFFFF);
  return ResultOf(op);
}

KernelResult KernelRequester::Ioctl(ULONG code, const std::vector<uint8_t>& in, ULONG outLength, bool internal) {
  KernelResult r;
  std::vector<uint8_t> inCopy(in), out(outLength);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device_, inCopy.empty() ? nullptr : inCopy.data(),
                                           (ULONG)inCopy.size(), out.empty() ? nullptr : out.data(), outLength,
                                           internal ? TRUE : FALSE, &done, &iosb);
  if (!irp) return r;
  IoGetNextIrpStackLocation(irp)->FileObject = file_;
  NTSTATUS st = IoCallDriver(device_, irp);
  // The event and status block live on this stack frame, so a pending request must finish before
  // returning. The I/O manager frees this IRP itself.
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  r.status = st;
  r.information = iosb.Information;
  out.resize(std::min<size_t>(iosb.Information, out.size()));
  r.data = out;
  return r;
}

}  // namespace usbtest
