#include "storage_fixture.h"

#include <cstring>

#include "platform/registry.h"
#include "platform/storage.h"

namespace avtest {

void StorageTest::SetUp() {
  MachineTest::SetUp();
  avplat::ntos::SetFindingSink([](const avplat::ntos::Finding&) {});
  avplat::ntos::Start();
  avplat::storage::Install();
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config = {};
  }
  avplat::ntos::RegisterBuiltinDriver("AvTestMp", TestMiniportEntry);
  auto& r = machine().Registry();
  std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\AvTestMp";
  r.Create(key);
  r.SetDword(key, "Type", 1);
  r.SetDword(key, "Start", 3);
  r.SetString(key, "ImagePath", "System32\\DRIVERS\\AvTestMp.sys", REG_EXPAND_SZ);
  std::string map = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\HardwareIdServices";
  r.Create(map);
  r.SetString(map, "ROOT\\AVTESTSCSI", "AvTestMp");
}

void StorageTest::TearDown() {
  MachineTest::TearDown();
  for (auto& f : avplat::ntos::UnexpectedFindings()) ADD_FAILURE() << "driver check: " << f.kind << ": " << f.text;
}

PDEVICE_OBJECT StorageTest::AddAdapter(std::vector<RamDisk> disks, const std::string& instance) {
  {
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
  srb->Cdb[0] = op;
  srb->Cdb[2] = (UCHAR)(lba >> 24);
  srb->Cdb[3] = (UCHAR)(lba >> 16);
  srb->Cdb[4] = (UCHAR)(lba >> 8);
  srb->Cdb[5] = (UCHAR)lba;
  srb->Cdb[7] = (UCHAR)(count >> 8);
  srb->Cdb[8] = (UCHAR)count;
  srb->DataBuffer = buffer;
  srb->DataTransferLength = count * 512u;
  srb->SrbFlags = op == SCSIOP_READ ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
  srb->SenseInfoBuffer = sense;
  srb->SenseInfoBufferLength = sense ? 18 : 0;
  srb->TimeOutValue = 10;
}

}  // namespace avtest
