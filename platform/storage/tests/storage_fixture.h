// Test fixture for the storage stack: a machine with the kernel running, the test miniport
// installed as a built-in driver bound to a root device, and helpers to send SRBs.
#pragma once
#include <windows.h>

#include <ntddk.h>
#include <ntddscsi.h>
#include <scsi.h>

#include <functional>
#include <string>
#include <vector>

#include "ntos/kernel.h"
#include "platform/machine_test.h"
#include "platform/scsiport.h"
#include "test_miniport.h"

namespace avtest {

class StorageTest : public avplat::testing::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts an adapter of the test miniport on a new root device with `disks` behind it.
  PDEVICE_OBJECT AddAdapter(std::vector<RamDisk> disks, const std::string& instance = "0000");
  // The physical device object of the unit (target, lun) the scan exposed, or null.
  PDEVICE_OBJECT UnitPdo(UCHAR target, UCHAR lun = 0);
  // Sends `srb` to a unit's device object as the class driver does and waits for it.
  NTSTATUS SendSrb(PDEVICE_OBJECT unit, PSCSI_REQUEST_BLOCK srb);
};

class StorageTestWithOs : public StorageTest, public ::testing::WithParamInterface<avplat::OsIdentity> {
 protected:
  void ConfigureMachine(avplat::MachineSettings& s) override { s.os = GetParam(); }
};

// A machine thread running `fn`; Join waits for it and closes it.
class Thread {
 public:
  explicit Thread(std::function<void()> fn);
  void Join();
  ~Thread() { Join(); }

 private:
  std::function<void()> fn_;
  HANDLE h_ = nullptr;
};

// A pass-through request laid out as 32-bit callers do: the 44-byte record, a length
// word, 18 bytes of sense at 48, the data at 66.
struct PassThroughRequest {
  std::vector<uint8_t> buf;
  PassThroughRequest(std::vector<uint8_t> cdb, UCHAR dataIn, ULONG length);
  PSCSI_PASS_THROUGH Spt() { return reinterpret_cast<PSCSI_PASS_THROUGH>(buf.data()); }
  uint8_t* Data() { return buf.data() + 66; }
  uint8_t* Sense() { return buf.data() + 48; }
  // Sends it with DeviceIoControl; answers the Win32 error (0 on success).
  DWORD Send(HANDLE h, DWORD* returned = nullptr);
};
// A READ(10) or WRITE(10) command block.
std::vector<uint8_t> Rw10Cdb(UCHAR op, uint32_t lba, uint16_t count);

// A RAM disk of `sectors` sectors whose sector i starts with the bytes of i.
RamDisk PatternDisk(uint32_t sectors);
// A 10-byte READ or WRITE CDB.
void Rw10(PSCSI_REQUEST_BLOCK srb, UCHAR op, uint32_t lba, uint16_t count, void* buffer, UCHAR* sense);

}  // namespace avtest
