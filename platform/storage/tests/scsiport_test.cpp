// The SCSI port driver with the test miniport: initialisation checks, the adapter search,
// the bus scan and the units it exposes, requests one at a time, time-outs ending in an
// abort and a bus reset, and the checks that catch a miniport's faults.
#include <cstring>

#include <ntddscsi.h>

#include "platform/registry.h"
#include "storage_fixture.h"

using namespace avtest;
using avplat::OsIdentity;
namespace ntos = avplat::ntos;
namespace storage = avplat::storage;

namespace {

TEST_F(StorageTest, AdapterIsFoundAtPassiveWithAZeroedExtensionAndUnitsAreScanned) {
  auto a = PatternDisk(64), b = PatternDisk(32);
  memcpy(b.product, "SECOND DISK     ", 16);
  AddAdapter({a, b});
  auto& mp = Miniport();
  EXPECT_EQ(mp.findCalls, 1);
  EXPECT_EQ(mp.findIrql, PASSIVE_LEVEL);
  EXPECT_TRUE(mp.extensionWasZero);
  EXPECT_EQ(mp.argument, "<null>");
  EXPECT_EQ(mp.startIoIrql, DISPATCH_LEVEL);
  auto units = storage::LogicalUnits();
  ASSERT_EQ(units.size(), 2u);  // targets 2 and 3 answer 0x7F; LUN 1 is absent
  EXPECT_EQ(units[0].targetId, 0);
  EXPECT_EQ(units[1].targetId, 1);
  EXPECT_EQ(std::string((char*)units[1].inquiry + 16, 16), "SECOND DISK     ");
  ASSERT_NE(UnitPdo(0), nullptr);
  // Plug and Play enumerated the units under the SCSI enumerator's names.
  EXPECT_NE(ntos::FindDeviceById("SCSI\\Disk&Ven_AVTEST&Prod_RAM_DISK&Rev_1.0"), nullptr);
  EXPECT_NE(ntos::FindDeviceById("SCSI\\Disk&Ven_AVTEST&Prod_SECOND_DISK&Rev_1.0"), nullptr);
}

TEST_F(StorageTest, ArgumentStringComesFromTheServiceKey) {
  machine().Registry().Create("HKLM\\SYSTEM\\CurrentControlSet\\Services\\AvTestMp\\Parameters\\Device");
  machine().Registry().SetString("HKLM\\SYSTEM\\CurrentControlSet\\Services\\AvTestMp\\Parameters\\Device",
                                 "DriverParameter", "1");
  AddAdapter({PatternDisk(8)});
  EXPECT_EQ(Miniport().argument, "1");
}

TEST_F(StorageTest, InitializationDataSizeIsChecked) {
  struct Case {
    ULONG size;
    bool accepted;
  } cases[] = {
      {(ULONG)offsetof(HW_INITIALIZATION_DATA, HwAdapterControl), true},
      {(ULONG)sizeof(HW_INITIALIZATION_DATA), true},
      {76, false},  // the 32-bit byte count is not this build's layout
      {(ULONG)sizeof(HW_INITIALIZATION_DATA) + 4, false},
  };
  int rejected = 0;
  for (auto& c : cases) rejected += !c.accepted;
  ntos::ExpectFinding(storage::finding::kBadHwInitData, rejected);
  int i = 0;
  for (auto& c : cases) {
    Miniport().hwInitSize = c.size;
    DRIVER_OBJECT* drv = ntos::CreateDriverObject("AvTestSize" + std::to_string(i++), [](PDRIVER_OBJECT, PUNICODE_STRING) {
      return STATUS_SUCCESS;
    });
    NTSTATUS st = TestMiniportEntry(drv, nullptr);
    EXPECT_EQ(st == STATUS_SUCCESS, c.accepted) << c.size;
    if (!c.accepted) {
      EXPECT_EQ(st, STATUS_REVISION_MISMATCH);
    }
  }
  Miniport().hwInitSize = 0;
}

TEST_F(StorageTest, ReadsAndWritesThroughSrbs) {
  AddAdapter({PatternDisk(64)});
  PDEVICE_OBJECT unit = UnitPdo(0);
  ASSERT_NE(unit, nullptr);
  SCSI_REQUEST_BLOCK srb;
  UCHAR sense[18];
  std::vector<uint8_t> buf(4 * 512);
  Rw10(&srb, SCSIOP_READ, 10, 4, buf.data(), sense);
  ASSERT_EQ(SendSrb(unit, &srb), STATUS_SUCCESS);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(buf[512 * 3], 13);
  std::fill(buf.begin(), buf.end(), 0x5A);
  Rw10(&srb, SCSIOP_WRITE, 60, 4, buf.data(), sense);
  ASSERT_EQ(SendSrb(unit, &srb), STATUS_SUCCESS);
  std::lock_guard<std::mutex> g(Miniport().mu);
  EXPECT_EQ(Miniport().config.disks[0].data[60 * 512], 0x5A);
  EXPECT_EQ(Miniport().config.disks[0].data[64 * 512 - 1], 0x5A);
}

TEST_F(StorageTest, ErrorsCarryTheirSense) {
  AddAdapter({PatternDisk(16)});
  SCSI_REQUEST_BLOCK srb;
  UCHAR sense[18] = {};
  std::vector<uint8_t> buf(2 * 512);
  Rw10(&srb, SCSIOP_READ, 15, 2, buf.data(), sense);  // past the end
  EXPECT_EQ(SendSrb(UnitPdo(0), &srb), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(SRB_STATUS(srb.SrbStatus), SRB_STATUS_ERROR);
  EXPECT_TRUE(srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(sense[2], SCSI_SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(sense[12], SCSI_ADSENSE_ILLEGAL_BLOCK);
}

// The miniport answers from its timer: the port's timer calls, one request at a time.
TEST_F(StorageTest, DeferredCompletionsFromTheMiniportTimer) {
  AddAdapter({PatternDisk(64)});
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config.deferred = true;
  }
  SCSI_REQUEST_BLOCK srb;
  UCHAR sense[18];
  std::vector<uint8_t> buf(512);
  for (uint32_t lba : {1u, 2u, 40u}) {
    Rw10(&srb, SCSIOP_READ, lba, 1, buf.data(), sense);
    ASSERT_EQ(SendSrb(UnitPdo(0), &srb), STATUS_SUCCESS);
    EXPECT_EQ(buf[0], lba);
  }
}

TEST_F(StorageTest, ASecondRequestWaitsForNextRequest) {
  AddAdapter({PatternDisk(64), PatternDisk(64)});
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config.deferred = true;
  }
  // Two requests to two units at once, from two threads: the miniport sees them one after
  // the other (the port never calls HwStartIo twice without a NextRequest in between).
  std::vector<uint8_t> b0(512), b1(512);
  SCSI_REQUEST_BLOCK s0, s1;
  UCHAR k0[18], k1[18];
  Rw10(&s0, SCSIOP_READ, 5, 1, b0.data(), k0);
  Rw10(&s1, SCSIOP_READ, 6, 1, b1.data(), k1);
  NTSTATUS st1 = 0;
  Thread t([&] { st1 = SendSrb(UnitPdo(1), &s1); });
  EXPECT_EQ(SendSrb(UnitPdo(0), &s0), STATUS_SUCCESS);
  t.Join();
  EXPECT_EQ(st1, STATUS_SUCCESS);
  EXPECT_EQ(b0[0], 5);
  EXPECT_EQ(b1[0], 6);
  EXPECT_EQ(ntos::CountFindings(storage::finding::kStartIoBeforeNextRequest), 0u);
}

TEST_F(StorageTest, AnSrbCompletedTwiceIsReported) {
  AddAdapter({PatternDisk(64)});
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config.completeTwice = true;
  }
  ntos::ExpectFinding(storage::finding::kSrbCompletedTwice);
  SCSI_REQUEST_BLOCK srb;
  UCHAR sense[18];
  std::vector<uint8_t> buf(512);
  Rw10(&srb, SCSIOP_READ, 3, 1, buf.data(), sense);
  EXPECT_EQ(SendSrb(UnitPdo(0), &srb), STATUS_SUCCESS);  // the first completion counts
  EXPECT_EQ(ntos::CountFindings(storage::finding::kSrbCompletedTwice), 1u);
}

// A request the miniport never completes: the time-out aborts it, the abort fails, the bus
// is reset, and the request is still not completed; removal reports it and ends it.
TEST_F(StorageTest, ARequestNeverCompletedIsTimedOutResetAndReportedAtRemoval) {
  PDEVICE_OBJECT adapter = AddAdapter({PatternDisk(64)});
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config.neverComplete = true;
  }
  ntos::ExpectFinding(storage::finding::kSrbNeverCompleted);
  SCSI_REQUEST_BLOCK srb;
  UCHAR sense[18];
  std::vector<uint8_t> buf(512);
  Rw10(&srb, SCSIOP_READ, 3, 1, buf.data(), sense);
  NTSTATUS st = 0;
  Thread t([&] { st = SendSrb(UnitPdo(0), &srb); });
  // Let the time-out (10 s), the abort and the reset happen on the virtual clock.
  Sleep(20000);
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    EXPECT_EQ(Miniport().aborts, 1);
    EXPECT_EQ(Miniport().resets, 1);
  }
  bool logged = false;
  for (auto& e : storage::PortErrorLog()) logged |= e.errorCode == SP_REQUEST_TIMEOUT && e.srb == &srb;
  EXPECT_TRUE(logged);
  ntos::UnplugDevice(adapter);
  t.Join();
  EXPECT_EQ(st, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(ntos::CountFindings(storage::finding::kSrbNeverCompleted), 1u);
}

// A timed-out request the miniport ends at the bus reset completes with BUS_RESET.
TEST_F(StorageTest, ATimedOutRequestEndsAtTheBusReset) {
  AddAdapter({PatternDisk(64)});
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config.neverComplete = true;
  }
  SCSI_REQUEST_BLOCK srb;
  UCHAR sense[18];
  std::vector<uint8_t> buf(512);
  Rw10(&srb, SCSIOP_READ, 3, 1, buf.data(), sense);
  // The miniport lets the reset complete what it holds.
  Thread t([&] {
    Sleep(11000);
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config.neverComplete = false;
  });
  EXPECT_EQ(SendSrb(UnitPdo(0), &srb), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_BUS_RESET);
  t.Join();
}

}  // namespace
