/*
 * Brings up the simulated machine with its kernel and storage stack, and builds the requests that
 * tests send through it. SetUp registers the miniport's driver, AddAdapter gives it disks and a
 * root device, and UnitPdo finds a resulting unit. SendSrb then carries a request block, such as
 * one filled by Rw10, to that unit and blocks until it completes. PassThroughRequest goes through
 * DeviceIoControl instead.
 */
#include "storage_fixture.h"

#include <cstring>

#include "platform/registry.h"
#include "platform/storage.h"

namespace avtest {

void StorageTest::SetUp() {
  MachineTest::SetUp();
  // The sink discards findings as they occur; TearDown collects the unexpected ones and fails the
  // test for each.
  avplat::ntos::SetFindingSink([](const avplat::ntos::Finding&) {});
  avplat::ntos::Start();
  avplat::storage::Install();
  {
    // The miniport state is one object for the whole process, so knobs and disks from an earlier
    // test are cleared here. Its call counters keep their values.
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config = {};
  }
  avplat::storage::InstallBuiltinService("AvTestMp", TestMiniportEntry, "AvTestMp.sys", "ROOT\\AVTESTSCSI");
}

void StorageTest::TearDown() {
  MachineTest::TearDown();
  for (auto& f : avplat::ntos::UnexpectedFindings()) ADD_FAILURE() << "driver check: " << f.kind << ": " << f.text;
}

PDEVICE_OBJECT StorageTest::AddAdapter(std::vector<RamDisk> disks, const std::string& instance) {
  {
    // The disks must be in place before the root device appears, because the miniport answers the
    // bus scan from them.
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config.disks = std::move(disks);
  }
  PDEVICE_OBJECT pdo = avplat::ntos::AddRootDevice(
      {.deviceId = "ROOT\\AVTESTSCSI", .instanceId = instance, .hardwareIds = {"ROOT\\AVTESTSCSI"}});
  avplat::ntos::WaitForPnpIdle();
  return pdo;
}

PDEVICE_OBJECT StorageTest::UnitPdo(UCHAR target, UCHAR lun) {
  for (auto& u : avplat::storage::LogicalUnits())
    if (u.targetId == target && u.lun == lun) return u.pdo;
  return nullptr;
}

namespace {
NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID ctx) {
  KeSetEvent(static_cast<PKEVENT>(ctx), IO_NO_INCREMENT, FALSE);
  // Stops further completion processing, so the packet still belongs to SendSrb, which reads its
  // status and frees it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

NTSTATUS StorageTest::SendSrb(PDEVICE_OBJECT unit, PSCSI_REQUEST_BLOCK srb) {
  PIRP irp = IoAllocateIrp(unit->StackSize + 1, FALSE);
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_SCSI;
  sp->Parameters.Scsi.Srb = srb;
  IoSetCompletionRoutine(irp, Done, &ev, TRUE, TRUE, TRUE);
  NTSTATUS st = IoCallDriver(unit, irp);
  KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
  st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return st;
}

Thread::Thread(std::function<void()> fn) : fn_(std::move(fn)) {
  // The thread works through a pointer to fn_, so this object must not move or die before Join
  // returns.
  h_ = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        (*static_cast<std::function<void()>*>(p))();
        return 0;
      },
      &fn_, 0, nullptr);
}

void Thread::Join() {
  if (!h_) return;
  WaitForSingleObject(h_, INFINITE);
  CloseHandle(h_);
  h_ = nullptr;
}

PassThroughRequest::PassThroughRequest(std::vector<uint8_t> cdb, UCHAR dataIn, ULONG length) : buf(66 + length, 0) {
  auto* spt = Spt();
  spt->Length = sizeof(SCSI_PASS_THROUGH);
  spt->CdbLength = (UCHAR)cdb.size();
  spt->SenseInfoLength = 18;
  spt->DataIn = dataIn;
  spt->DataTransferLength = length;
  spt->TimeOutValue = 20;
  spt->DataBufferOffset = 66;
  spt->SenseInfoOffset = 48;
  memcpy(spt->Cdb, cdb.data(), cdb.size());
  uint32_t total = 66 + length;
  memcpy(buf.data() + 44, &total, 4);
}

// One buffer serves as input and output, so status, sense and data come back in place. A result of
// 0 does not mean the command succeeded: a CHECK CONDITION shows up in ScsiStatus.
DWORD PassThroughRequest::Send(HANDLE h, DWORD* returned) {
  DWORD cb = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buf.data(), (DWORD)buf.size(), buf.data(), (DWORD)buf.size(), &cb,
                            nullptr);
  if (returned) *returned = cb;
  return ok ? 0 : GetLastError();
}

// Address and count are big-endian: lba 0x01020304 with count 2 gives op 00 01 02 03 04 00 00 02
// 00.
std::vector<uint8_t> Rw10Cdb(UCHAR op, uint32_t lba, uint16_t count) {
  return {op, 0, (UCHAR)(lba >> 24), (UCHAR)(lba >> 16), (UCHAR)(lba >> 8), (UCHAR)lba, 0, (UCHAR)(count >> 8), (UCHAR)count, 0};
}

RamDisk PatternDisk(uint32_t sectors) {
  RamDisk d;
  d.data.assign((size_t)sectors * 512, 0);
  for (uint32_t i = 0; i < sectors; ++i) memcpy(d.data.data() + (size_t)i * 512, &i, 4);
  return d;
}

void Rw10(PSCSI_REQUEST_BLOCK srb, UCHAR op, uint32_t lba, uint16_t count, void* buffer, UCHAR* sense) {
  memset(srb, 0, sizeof *srb);
  srb->Length = sizeof *srb;
  srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb->CdbLength = 10;
  std::vector<uint8_t> cdb = Rw10Cdb(op, lba, count);
  memcpy(srb->Cdb, cdb.data(), cdb.size());
  srb->DataBuffer = buffer;
  srb->DataTransferLength = count * 512u;
  srb->SrbFlags = op == SCSIOP_READ ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
  srb->SenseInfoBuffer = sense;
  srb->SenseInfoBufferLength = sense ? 18 : 0;
  srb->TimeOutValue = 10;
}

}  // namespace avtest
