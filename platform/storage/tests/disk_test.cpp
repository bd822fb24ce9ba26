// The disk class driver and its volumes through the Win32 calls a program makes: drive
// letters and types, raw opens of the volume and the disk, sector reads and writes,
// pass-through, the storage control codes and the volume locks.
#include <cstring>
#include <functional>

#include <ntdddisk.h>
#include <ntddscsi.h>
#include <ntddstor.h>

#include "platform/blockvolume.h"
#include "platform/registry.h"
#include "storage_fixture.h"

using namespace avtest;
using avplat::OsIdentity;
namespace ntos = avplat::ntos;
namespace storage = avplat::storage;

namespace {

HANDLE OpenRaw(const char* name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  // The default share mode lets several raw handles coexist; tests about sharing or locks pass
  // their own access or share values. A failed open returns INVALID_HANDLE_VALUE with the reason
  // in GetLastError.
  return CreateFileA(name, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A disk whose sector 0 holds a partition table with one entry (type 6) at `start`.
RamDisk PartitionedDisk(uint32_t sectors, uint32_t start) {
  RamDisk d = PatternDisk(sectors);
  uint8_t* s0 = d.data.data();
  // Clearing the pattern leaves the other three table entries empty, so the disk has exactly one
  // partition.
  memset(s0, 0, 512);
  // The first table entry begins at byte 446, with the type at offset 4, the first sector at 8 and
  // the sector count at 12. For 256 sectors and a start of 32 the count is 224. start must be
  // below sectors, or the unsigned subtraction wraps.
  uint8_t* e = s0 + 446;
  e[0] = 0x80;
  e[4] = 6;
  uint32_t len = sectors - start;
  memcpy(e + 8, &start, 4);
  memcpy(e + 12, &len, 4);
  // These two bytes mark the sector as holding a partition table.
  s0[510] = 0x55;
  s0[511] = 0xAA;
  return d;
}

class DiskTest : public StorageTest {};

TEST_F(DiskTest, APlayerDiskGetsTheFirstFreeLetterAsARemovableDrive) {
  AddAdapter({PatternDisk(128)});
  EXPECT_EQ(storage::VolumeLetters(), std::vector<char>{'D'});
  // Bit 0 of the drive mask stands for A:, so bit 3 is D:.
  EXPECT_TRUE(GetLogicalDrives() & (1u << 3));
  EXPECT_EQ(GetDriveTypeA("D:\\"), (UINT)DRIVE_REMOVABLE);
  // The lower-case letter checks that the lookup ignores case; the table itself is keyed by
  // upper-case letters.
  auto v = storage::VolumeAtLetter('d');
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->SectorCount(), 128u);  // no partition table: the whole disk
  EXPECT_EQ(v->SectorSize(), 512u);
  // A second disk gets E:.
  auto second = PatternDisk(16);
  AddAdapter({second}, "0001");
  // The first disk keeps D: when the second adapter arrives, and the letters come back in order
  // because the table is a sorted map.
  EXPECT_EQ(storage::VolumeLetters(), (std::vector<char>{'D', 'E'}));
}

TEST_F(DiskTest, TheVolumeIsThePartitionOfThePartitionTable) {
  AddAdapter({PartitionedDisk(256, 32)});
  auto v = storage::VolumeAtLetter('D');
  ASSERT_NE(v, nullptr);
  // 256 sectors less the 32 in front of the partition.
  EXPECT_EQ(v->SectorCount(), 224u);
  std::vector<uint8_t> s(512);
  ASSERT_EQ(v->ReadSectors(0, 1, s.data()), STATUS_SUCCESS);
  EXPECT_EQ(s[0], 32);  // the disk's sector 32
  // Sector 224 exists on the disk, since 32 + 224 = 256 is measured from its start, but valid
  // volume sectors end at 223. The second call begins inside the volume and runs one sector past
  // it, so the end of a range is checked as well as its start.
  EXPECT_EQ(v->ReadSectors(224, 1, s.data()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(v->ReadSectors(223, 2, s.data()), STATUS_INVALID_PARAMETER);
  std::fill(s.begin(), s.end(), 0xC3);
  ASSERT_EQ(v->WriteSectors(223, 1, s.data()), STATUS_SUCCESS);
  std::lock_guard<std::mutex> g(Miniport().mu);
  // The volume's last sector, 223, is the disk's sector 32 + 223 = 255. The miniport's own memory
  // is inspected, under its lock, to show that the write reached the disk.
  EXPECT_EQ(Miniport().config.disks[0].data[255 * 512], 0xC3);
}

TEST_F(DiskTest, RawVolumeAndDiskOpensReadAndWriteSectors) {
  AddAdapter({PartitionedDisk(256, 32)});
  HANDLE vol = OpenRaw("\\\\.\\D:");
  ASSERT_NE(vol, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<uint8_t> buf(1024);
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(vol, buf.data(), 1024, &n, nullptr));
  EXPECT_EQ(n, 1024u);
  // Byte 512 opens the second sector read. Volume sector 1 is disk sector 33, and the pattern disk
  // begins that sector with its number.
  EXPECT_EQ(buf[512], 33);
  // Not a whole number of sectors: refused.
  EXPECT_FALSE(ReadFile(vol, buf.data(), 100, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  std::fill(buf.begin(), buf.end(), 0x77);
  ASSERT_TRUE(WriteFile(vol, buf.data(), 512, &n, nullptr));
  CloseHandle(vol);
  HANDLE disk = OpenRaw("\\\\.\\PhysicalDrive0");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(ReadFile(disk, buf.data(), 512, &n, nullptr));
  EXPECT_EQ(buf[510], 0x55);  // the partition table
  // The handle was not opened for overlapped use, so the call still blocks; the structure just
  // supplies the position. 32 * 512 = 16384 is the byte offset of the partition's first sector.
  OVERLAPPED ov{};
  ov.Offset = 32 * 512;
  ASSERT_TRUE(ReadFile(disk, buf.data(), 512, &n, &ov));
  EXPECT_EQ(buf[0], 0x77);  // what the volume wrote at its first sector
  CloseHandle(disk);
}

TEST_F(DiskTest, PassThroughRunsInquiryCapacityReadAndWrite) {
  auto d = PatternDisk(100);
  memcpy(d.vendor, "Aldrevon", 8);
  memcpy(d.product, "Audio Player    ", 16);
  AddAdapter({d});
  HANDLE h = OpenRaw("\\\\.\\D:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PassThroughRequest inq({SCSIOP_INQUIRY, 0, 0, 0, 96, 0}, SCSI_IOCTL_DATA_IN, 96);
  DWORD cb = 0;
  // Send gives 0 when the control call itself succeeds. The command's own result is in ScsiStatus
  // and has to be checked separately.
  ASSERT_EQ(inq.Send(h, &cb), 0u);
  EXPECT_EQ(inq.Spt()->ScsiStatus, 0);
  EXPECT_EQ(inq.Spt()->DataTransferLength, 36u);  // what the unit sent
  EXPECT_EQ(std::string((char*)inq.Data() + 8, 8), "Aldrevon");
  EXPECT_EQ(std::string((char*)inq.Data() + 16, 16), "Audio Player    ");
  // The returned byte count is 102. It follows the 36 bytes the unit sent, not the 96 that were
  // asked for.
  EXPECT_EQ(cb, 66u + 36u);
  PassThroughRequest cap({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 8);
  ASSERT_EQ(cap.Send(h), 0u);
  // READ CAPACITY returns the last sector's number, 99 for 100 sectors, followed by the sector
  // size, both big-endian. 512 is 0x200, so its 2 lands in byte 6.
  EXPECT_EQ(cap.Data()[3], 99);
  EXPECT_EQ(cap.Data()[6], 2);
  // Writes sectors 7 and 8. The read below takes sector 8 and the memory check takes sector 7, so
  // both halves of the transfer are covered.
  PassThroughRequest wr(Rw10Cdb(SCSIOP_WRITE, 7, 2), SCSI_IOCTL_DATA_OUT, 1024);
  memset(wr.Data(), 0xE1, 1024);
  ASSERT_EQ(wr.Send(h), 0u);
  EXPECT_EQ(wr.Spt()->ScsiStatus, 0);
  PassThroughRequest rd(Rw10Cdb(SCSIOP_READ, 8, 1), SCSI_IOCTL_DATA_IN, 512);
  ASSERT_EQ(rd.Send(h), 0u);
  EXPECT_EQ(rd.Data()[0], 0xE1);
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    EXPECT_EQ(Miniport().config.disks[0].data[7 * 512], 0xE1);
  }
  // A failing command: CHECK CONDITION with its sense at the caller's offset.
  PassThroughRequest bad(Rw10Cdb(SCSIOP_READ, 99, 2), SCSI_IOCTL_DATA_IN, 1024);
  // The control call succeeds although the command fails: a SCSI error is reported in the request
  // record, not through GetLastError.
  ASSERT_EQ(bad.Send(h), 0u);
  EXPECT_EQ(bad.Spt()->ScsiStatus, SCSISTAT_CHECK_CONDITION);
  // The low four bits of sense byte 2 hold the sense key.
  EXPECT_EQ(bad.Sense()[2] & 0x0F, SCSI_SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(bad.Spt()->DataTransferLength, 0u);
  CloseHandle(h);
}

// A malformed pass-through request is refused before anything reaches the unit.
TEST_F(DiskTest, PassThroughRequestsAreCheckedBeforeTheyReachTheUnit) {
  AddAdapter({PatternDisk(64)});
  HANDLE h = OpenRaw("\\\\.\\D:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Each case starts from a valid one-sector read and breaks one thing, so a refusal can be put
  // down to that field alone.
  struct Case {
    const char* what;
    std::function<void(PassThroughRequest&)> spoil;
    DWORD sendLength;  // 0: the whole buffer
  } cases[] = {
      {"shorter than the record", [](PassThroughRequest&) {}, 40},
      {"record length not 44", [](PassThroughRequest& r) { r.Spt()->Length = 56; }, 0},
      {"no command", [](PassThroughRequest& r) { r.Spt()->CdbLength = 0; }, 0},
      {"command longer than 16", [](PassThroughRequest& r) { r.Spt()->CdbLength = 17; }, 0},
      {"data past the buffer", [](PassThroughRequest& r) { r.Spt()->DataTransferLength = 1024; }, 0},
      {"data inside the record", [](PassThroughRequest& r) { r.Spt()->DataBufferOffset = 20; }, 0},
      {"sense past the buffer", [](PassThroughRequest& r) { r.Spt()->SenseInfoOffset = 600; }, 0},
      {"direction out of range", [](PassThroughRequest& r) { r.Spt()->DataIn = 3; }, 0},
  };
  int before;
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    // Counted after the open, so that requests sent while the disk was set up or opened are not
    // blamed on the cases below.
    before = Miniport().startIoCalls;
  }
  for (auto& c : cases) {
    // Built anew for every case, so one case's damage does not carry over to the next.
    PassThroughRequest r(Rw10Cdb(SCSIOP_READ, 0, 1), SCSI_IOCTL_DATA_IN, 512);
    c.spoil(r);
    DWORD len = c.sendLength ? c.sendLength : (DWORD)r.buf.size(), cb = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, r.buf.data(), len, r.buf.data(), len, &cb, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << c.what;
  }
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    EXPECT_EQ(Miniport().startIoCalls, before);
  }
  // More than the adapter moves in one request.
  PassThroughRequest big(Rw10Cdb(SCSIOP_READ, 0, 64), SCSI_IOCTL_DATA_IN, 0x10000 + 512);
  EXPECT_EQ(big.Send(h), (DWORD)ERROR_INVALID_PARAMETER);
  CloseHandle(h);
}

TEST_F(DiskTest, QueryPropertyGivesTheIdentityStrings) {
  AddAdapter({PatternDisk(16)});
  HANDLE h = OpenRaw("\\\\.\\D:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  STORAGE_PROPERTY_QUERY q{StorageDeviceProperty, PropertyStandardQuery, {0}};
  uint8_t out[512] = {};
  DWORD cb = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out, sizeof out, &cb, nullptr));
  auto* d = reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(out);
  // The identity strings lie in the same buffer, at offsets counted from its start. An offset of 0
  // would mean no product string, and one at or past cb would point beyond the returned data.
  ASSERT_GT(d->ProductIdOffset, 0u);
  ASSERT_LT(d->ProductIdOffset, cb);
  // The strings keep the blank padding of the INQUIRY fields: 8 characters for the vendor, 16 for
  // the product and 4 for the revision.
  EXPECT_EQ(std::string((char*)out + d->VendorIdOffset), "AVTEST  ");
  EXPECT_EQ(std::string((char*)out + d->ProductIdOffset), "RAM DISK        ");
  EXPECT_EQ(std::string((char*)out + d->ProductRevisionOffset), "1.0 ");
  EXPECT_TRUE(d->RemovableMedia);
  // A short buffer gets what fits.
  uint8_t small[16];
  // A 16-byte buffer still succeeds and cb tells how much was filled. A caller can thus read the
  // descriptor's leading fields before asking for the rest.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, small, sizeof small, &cb, nullptr));
  EXPECT_EQ(cb, 16u);
  CloseHandle(h);
}

// The storage control codes and the volume locks, as a table.
TEST_F(DiskTest, StorageControlCodes) {
  auto wp = PatternDisk(64);
  // Two disks on one adapter, which take D: and E:. The second is made write-protected afterwards,
  // through the miniport's settings.
  AddAdapter({PatternDisk(64), wp});
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config.disks[1].writeProtected = true;
  }
  HANDLE d = OpenRaw("\\\\.\\D:"), e = OpenRaw("\\\\.\\E:");
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  ASSERT_NE(e, INVALID_HANDLE_VALUE);
  DWORD cb;
  // Turns each call into one value, 0 for success or the Win32 error, so every check below is a
  // single comparison.
  auto ioctl = [&](HANDLE h, DWORD code, void* in = nullptr, DWORD inLen = 0, void* out = nullptr, DWORD outLen = 0) -> DWORD {
    return DeviceIoControl(h, code, in, inLen, out, outLen, &cb, nullptr) ? 0 : GetLastError();
  };
  DISK_GEOMETRY geo;
  // 8 bytes are too few for DISK_GEOMETRY. Unlike the property query above, this code refuses a
  // short buffer instead of filling part of it.
  EXPECT_EQ(ioctl(d, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geo, 8), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(ioctl(d, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geo, sizeof geo), 0u);
  EXPECT_EQ(geo.BytesPerSector, 512u);
  EXPECT_EQ(geo.MediaType, RemovableMedia);
  EXPECT_EQ(ioctl(d, IOCTL_DISK_IS_WRITABLE), 0u);
  EXPECT_EQ(ioctl(e, IOCTL_DISK_IS_WRITABLE), (DWORD)ERROR_WRITE_PROTECT);
  UCHAR zero = 0, one = 1;
  EXPECT_EQ(ioctl(d, IOCTL_STORAGE_MCN_CONTROL, &one, 1), 0u);
  // The request needs its one-byte flag; without it the length is wrong.
  EXPECT_EQ(ioctl(d, IOCTL_STORAGE_MEDIA_REMOVAL, nullptr, 0), (DWORD)ERROR_BAD_LENGTH);
  EXPECT_EQ(ioctl(d, IOCTL_STORAGE_MEDIA_REMOVAL, &zero, 1), 0u);
  EXPECT_EQ(ioctl(d, IOCTL_STORAGE_EJECT_MEDIA), 0u);
  // Writes to the protected medium fail with its error.
  std::vector<uint8_t> s(512);
  DWORD n;
  EXPECT_FALSE(WriteFile(e, s.data(), 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
  // Locks: another handle is open on D: (a second open), so the lock is refused.
  HANDLE d2 = OpenRaw("\\\\.\\D:", GENERIC_READ);
  ASSERT_NE(d2, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ioctl(d, FSCTL_LOCK_VOLUME), (DWORD)ERROR_ACCESS_DENIED);
  // The refused lock must leave nothing behind, so unlocking finds no lock to release.
  EXPECT_EQ(ioctl(d, FSCTL_UNLOCK_VOLUME), (DWORD)ERROR_NOT_LOCKED);
  CloseHandle(d2);
  // With d2 closed, d is the only handle on the volume and the same request now succeeds.
  EXPECT_EQ(ioctl(d, FSCTL_LOCK_VOLUME), 0u);
  // Locked: other opens and the file system's file opens are refused; the holder reads.
  EXPECT_EQ(OpenRaw("\\\\.\\D:", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  auto vol = storage::VolumeAtLetter('D');
  // The volume object is held directly here, so these two calls take the file system's path, which
  // a lock shuts out. The ReadFile after them goes through the locking handle and passes.
  EXPECT_EQ(vol->AcquireFile(), STATUS_ACCESS_DENIED);
  EXPECT_EQ(vol->ReadSectors(0, 1, s.data()), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(ReadFile(d, s.data(), 512, &n, nullptr));
  EXPECT_EQ(ioctl(d, FSCTL_UNLOCK_VOLUME), 0u);
  EXPECT_EQ(ioctl(d, FSCTL_UNLOCK_VOLUME), (DWORD)ERROR_NOT_LOCKED);
  // A file open on the volume also refuses the lock.
  ASSERT_EQ(vol->AcquireFile(), STATUS_SUCCESS);
  EXPECT_EQ(ioctl(d, FSCTL_LOCK_VOLUME), (DWORD)ERROR_ACCESS_DENIED);
  vol->ReleaseFile();
  // Dismount: the next access sees the medium as it is now.
  uint64_t g0 = vol->Generation();
  EXPECT_EQ(ioctl(d, FSCTL_DISMOUNT_VOLUME), 0u);
  EXPECT_NE(vol->Generation(), g0);
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    // Changes the medium behind the driver's back. Sector 5 began with 5 in the pattern, so
    // reading 0xAB shows that the data comes from the medium as it is now.
    Miniport().config.disks[0].data[5 * 512] = 0xAB;
  }
  ASSERT_EQ(vol->ReadSectors(5, 1, s.data()), STATUS_SUCCESS);
  EXPECT_EQ(s[0], 0xAB);
  // Closing the locking handle drops its lock.
  EXPECT_EQ(ioctl(d, FSCTL_LOCK_VOLUME), 0u);
  CloseHandle(d);
  EXPECT_FALSE(vol->Locked());
  CloseHandle(e);
}

TEST_F(DiskTest, AMediaChangeIsSeenAndTheGenerationMoves) {
  AddAdapter({PatternDisk(64)});
  auto vol = storage::VolumeAtLetter('D');
  uint64_t g0 = vol->Generation();
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    auto& disk = Miniport().config.disks[0];
    // The replacement is smaller, 32 sectors instead of 64, and filled with one value, so both its
    // contents and its capacity can be told from the old medium's.
    disk.data.assign(32 * 512, 0x11);
    disk.mediaChanged = true;
  }
  std::vector<uint8_t> s(512);
  ASSERT_EQ(vol->ReadSectors(1, 1, s.data()), STATUS_SUCCESS);  // the unit attention is answered again
  EXPECT_EQ(s[0], 0x11);
  uint64_t g1 = vol->Generation();
  EXPECT_NE(g1, g0);
  // The next access reads the new medium's capacity.
  ASSERT_EQ(vol->ReadSectors(31, 1, s.data()), STATUS_SUCCESS);
  EXPECT_EQ(vol->SectorCount(), 32u);
  EXPECT_EQ(vol->ReadSectors(32, 1, s.data()), STATUS_INVALID_PARAMETER);
  // The medium leaves and comes back.
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    Miniport().config.disks[0].noMedia = true;
  }
  // Asked twice to show that the missing medium is reported for as long as it is out, not just on
  // the first access.
  EXPECT_EQ(vol->ReadSectors(1, 1, s.data()), STATUS_NO_MEDIA_IN_DEVICE);
  EXPECT_EQ(vol->ReadSectors(1, 1, s.data()), STATUS_NO_MEDIA_IN_DEVICE);
  {
    std::lock_guard<std::mutex> g(Miniport().mu);
    auto& disk = Miniport().config.disks[0];
    disk.noMedia = false;
    disk.data.assign(48 * 512, 0x22);
    disk.mediaChanged = true;
  }
  // Sector 40 lies beyond the previous medium's 32 sectors, so this read can succeed only if the
  // capacity of 48 was taken up first.
  ASSERT_EQ(vol->ReadSectors(40, 1, s.data()), STATUS_SUCCESS);
  EXPECT_EQ(s[0], 0x22);
  EXPECT_EQ(vol->SectorCount(), 48u);
  EXPECT_NE(vol->Generation(), g1);
}

TEST_F(DiskTest, ShareModesAreHonoured) {
  AddAdapter({PatternDisk(16)});
  // This handle shares reading but not writing, so the read-write open below conflicts with it
  // whatever share mode that open offers.
  HANDLE a = OpenRaw("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenRaw("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  // Compatible both ways: it asks for reading, which the first handle shares, and it shares the
  // reading the first handle already has.
  HANDLE b = OpenRaw("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(b, INVALID_HANDLE_VALUE);
  CloseHandle(a);
  CloseHandle(b);
}

class DiskRights : public StorageTestWithOs {
 protected:
  void ConfigureMachine(avplat::MachineSettings& s) override {
    s.os = GetParam();
    // The fixture's user is an ordinary one on both systems, so what differs between the two runs
    // is the operating system.
    s.administrator = false;
  }
};

// A user who is not an administrator opens raw volumes for reading only on the NT family;
// Windows 9x has no raw volume opens at all.
TEST_P(DiskRights, ReadWriteOpenNeedsAnAdministratorOnNt) {
  AddAdapter({PatternDisk(16)});
  bool nt = avplat::IsNtFamily(GetParam());
  HANDLE rw = OpenRaw("\\\\.\\D:");
  EXPECT_EQ(rw, INVALID_HANDLE_VALUE);
  // The two families fail for different reasons: NT knows the name but denies write access, while
  // Windows 98 does not find it at all.
  EXPECT_EQ(GetLastError(), nt ? (DWORD)ERROR_ACCESS_DENIED : (DWORD)ERROR_FILE_NOT_FOUND);
  HANDLE ro = OpenRaw("\\\\.\\D:", GENERIC_READ);
  // The read-only open must succeed on NT and fail on Windows 98, so one comparison with nt covers
  // both runs.
  EXPECT_EQ(ro != INVALID_HANDLE_VALUE, nt);
  if (rw != INVALID_HANDLE_VALUE) CloseHandle(rw);
  if (ro != INVALID_HANDLE_VALUE) CloseHandle(ro);
}
INSTANTIATE_TEST_SUITE_P(Os, DiskRights, ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

TEST_F(DiskTest, UnpluggingRemovesTheLetterAndOpenHandlesFailCleanly) {
  PDEVICE_OBJECT adapter = AddAdapter({PatternDisk(16)});
  // The handle and the volume pointer are both taken before the unplug, so the test can watch what
  // happens to users who were already there.
  HANDLE h = OpenRaw("\\\\.\\D:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto vol = storage::VolumeAtLetter('D');
  ntos::UnplugDevice(adapter);
  // The removal is worked off in the background, so the letter can be checked only after the queue
  // has gone idle.
  ntos::WaitForPnpIdle();
  EXPECT_TRUE(storage::VolumeLetters().empty());
  EXPECT_FALSE(GetLogicalDrives() & (1u << 3));
  EXPECT_EQ(GetDriveTypeA("D:\\"), (UINT)DRIVE_NO_ROOT_DIR);
  std::vector<uint8_t> s(512);
  DWORD n;
  EXPECT_FALSE(ReadFile(h, s.data(), 512, &n, nullptr));
  // The shared pointer keeps the volume object alive after it has left the table. It reports
  // itself absent, and reads through it fail with a status.
  EXPECT_FALSE(vol->Present());
  EXPECT_EQ(vol->ReadSectors(0, 1, s.data()), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(OpenRaw("\\\\.\\D:"), INVALID_HANDLE_VALUE);
  // A handle whose device is gone must still be closable.
  EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
