// The simulated player's mass-storage variant on the USB bus: the USB mass-storage class
// driver, the SCSI port and the disk class make it a removable disk with a drive letter.
// Pass-through commands from user mode land in the player's disk image; unplugging in the
// middle of a transfer fails the caller cleanly and takes the letter away.
#include <cstring>
#include <fstream>
#include <memory>

#include <ntdddisk.h>
#include <ntddscsi.h>

#include "platform/blockvolume.h"
#include "platform/registry.h"
#include "platform/usbhost.h"
#include "player/player.h"
#include "storage_fixture.h"

using namespace avtest;
using avplat::OsIdentity;
namespace ntos = avplat::ntos;
namespace storage = avplat::storage;

namespace {

class MassStorageTest : public StorageTestWithOs {
 protected:
  void TearDown() override {
    if (port_) avplat::usb::UsbBus::Get().Unplug(port_);
    port_ = 0;
    StorageTestWithOs::TearDown();
  }
  avplayer::PlayerSettings Settings() {
    avplayer::PlayerSettings s;
    s.mode = avplayer::PlayerMode::MassStorage;
    s.diskSectors = 4096;  // 2 MB
    s.diskImagePath = (machine().Settings().stateDir / "player-disk.img").string();
    s.freshDisk = true;
    s.inquiryRevision = "1   ";
    s.inquiryVendorBytes[4] = 17;
    s.timing = false;
    return s;
  }
  avplayer::Player& Plug(avplayer::PlayerSettings s) {
    player_ = std::make_shared<avplayer::Player>(s);
    port_ = avplat::usb::UsbBus::Get().Plug(player_);
    ntos::WaitForPnpIdle();
    return *player_;
  }
  void Unplug() {
    avplat::usb::UsbBus::Get().Unplug(port_);
    port_ = 0;
    ntos::WaitForPnpIdle();
  }
  std::vector<uint8_t> ImageSector(uint32_t lba) {
    player_->FlushImages();
    std::ifstream f(Settings().diskImagePath, std::ios::binary);
    std::vector<uint8_t> s(512);
    f.seekg((std::streamoff)lba * 512);
    f.read((char*)s.data(), 512);
    return s;
  }
  std::shared_ptr<avplayer::Player> player_;
  uint32_t port_ = 0;
};

TEST_P(MassStorageTest, ThePlayerBecomesARemovableDiskWithALetter) {
  Plug(Settings());
  ASSERT_EQ(storage::VolumeLetters(), std::vector<char>{'D'});
  EXPECT_EQ(GetDriveTypeA("D:\\"), (UINT)DRIVE_REMOVABLE);
  auto v = storage::VolumeAtLetter('D');
  EXPECT_EQ(v->SectorCount(), 4096u);
  EXPECT_TRUE(v->Removable());
  // Sectors through the disk class reach the player's image.
  std::vector<uint8_t> s(512, 0x3C);
  ASSERT_EQ(v->WriteSectors(100, 1, s.data()), STATUS_SUCCESS);
  EXPECT_EQ(ImageSector(100), s);
  std::vector<uint8_t> back(512);
  ASSERT_EQ(v->ReadSectors(100, 1, back.data()), STATUS_SUCCESS);
  EXPECT_EQ(back, s);
  auto units = storage::LogicalUnits();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(std::string((char*)units[0].inquiry + 8, 24), "AldrevonAudio Player    ");
}

INSTANTIATE_TEST_SUITE_P(Os, MassStorageTest, ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

class MassStorage2000 : public MassStorageTest {};

TEST_P(MassStorage2000, PassThroughFromUserModeReachesThePlayer) {
  Plug(Settings());
  HANDLE h = CreateFileA("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PassThroughRequest inq({SCSIOP_INQUIRY, 0, 0, 0, 96, 0}, SCSI_IOCTL_DATA_IN, 96);
  ASSERT_EQ(inq.Send(h), 0u);
  EXPECT_EQ(inq.Spt()->ScsiStatus, 0);
  EXPECT_EQ(inq.Spt()->DataTransferLength, 96u);
  EXPECT_EQ(std::string((char*)inq.Data() + 8, 8), "Aldrevon");
  EXPECT_EQ(std::string((char*)inq.Data() + 16, 16), "Audio Player    ");
  EXPECT_EQ(inq.Data()[40], 17);                                  // the layout kind
  EXPECT_EQ(inq.Data()[41] << 8 | inq.Data()[42], 2);             // 2 MB, big-endian
  PassThroughRequest cap({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 8);
  ASSERT_EQ(cap.Send(h), 0u);
  EXPECT_EQ(cap.Data()[2] << 8 | cap.Data()[3], 4095);
  PassThroughRequest wr(Rw10Cdb(SCSIOP_WRITE, 7, 2), SCSI_IOCTL_DATA_OUT, 1024);
  for (int i = 0; i < 1024; ++i) wr.Data()[i] = (uint8_t)i;
  ASSERT_EQ(wr.Send(h), 0u);
  EXPECT_EQ(wr.Spt()->ScsiStatus, 0);
  std::vector<uint8_t> want(wr.Data() + 512, wr.Data() + 1024);
  EXPECT_EQ(ImageSector(8), want);
  PassThroughRequest rd(Rw10Cdb(SCSIOP_READ, 7, 2), SCSI_IOCTL_DATA_IN, 1024);
  ASSERT_EQ(rd.Send(h), 0u);
  EXPECT_EQ(memcmp(rd.Data(), wr.Data(), 1024), 0);
  // Beyond the end: CHECK CONDITION and the player's sense at the caller's offset.
  PassThroughRequest bad(Rw10Cdb(SCSIOP_READ, 4095, 2), SCSI_IOCTL_DATA_IN, 1024);
  ASSERT_EQ(bad.Send(h), 0u);
  EXPECT_EQ(bad.Spt()->ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(bad.buf[48 + 2] & 0x0F, SCSI_SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(bad.buf[48 + 12], 0x21);
  CloseHandle(h);
}

TEST_P(MassStorage2000, WriteProtectionAndStallRecovery) {
  auto s = Settings();
  s.writeProtected = true;
  auto& p = Plug(s);
  HANDLE h = CreateFileA("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD cb;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &cb, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
  // A command block that stalls both pipes: the reset recovery brings the device back and
  // the read is sent again.
  p.AddFault({.kind = avplayer::FaultKind::Stall, .phase = avplayer::FaultPhase::Command, .opcode = SCSIOP_READ});
  std::vector<uint8_t> buf(512);
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, buf.data(), 512, &n, nullptr)) << GetLastError();
  EXPECT_EQ(n, 512u);
  CloseHandle(h);
}

// The player leaves during a pass-through READ and during a write through the disk class,
// at the command block or while the data phase is pending: the caller gets an error, the
// letter goes, nothing is left pending.
TEST_P(MassStorage2000, UnplugDuringATransferFailsTheCallerAndTheLetterGoes) {
  struct Case {
    UCHAR opcode;
    bool passThrough;
    bool inDataPhase;
  } cases[] = {{SCSIOP_READ, true, false}, {SCSIOP_READ, true, true}, {SCSIOP_WRITE, false, false},
               {SCSIOP_WRITE, false, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << (int)c.opcode << (c.inDataPhase ? " data phase" : " command"));
    auto& p = Plug(Settings());
    ASSERT_EQ(storage::VolumeLetters(), std::vector<char>{'D'});
    HANDLE h = CreateFileA("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::unique_ptr<Thread> unplugger;
    if (c.inDataPhase) {
      // The data phase never answers; the player is pulled a second later.
      p.AddFault({.kind = avplayer::FaultKind::NeverAnswer, .phase = avplayer::FaultPhase::Data, .opcode = c.opcode});
      uint32_t port = port_;
      unplugger = std::make_unique<Thread>([port] {
        Sleep(1000);
        avplat::usb::UsbBus::Get().Unplug(port);
      });
    } else {
      p.AddFault({.kind = avplayer::FaultKind::Unplug, .phase = avplayer::FaultPhase::Command, .opcode = c.opcode});
    }
    if (c.passThrough) {
      PassThroughRequest rd(Rw10Cdb(SCSIOP_READ, 3, 4), SCSI_IOCTL_DATA_IN, 2048);
      EXPECT_NE(rd.Send(h), 0u);
    } else {
      std::vector<uint8_t> buf(4096, 0x5A);
      DWORD n = 0;
      EXPECT_FALSE(WriteFile(h, buf.data(), 4096, &n, nullptr));
    }
    // The player leaves the bus on its own time: wait (machine time) until its disk is gone.
    for (int i = 0; i < 500 && !storage::VolumeLetters().empty(); ++i) Sleep(10);
    ntos::WaitForPnpIdle();
    EXPECT_TRUE(storage::VolumeLetters().empty());
    EXPECT_EQ(GetDriveTypeA("D:\\"), (UINT)DRIVE_NO_ROOT_DIR);
    EXPECT_TRUE(CloseHandle(h));
    if (unplugger) unplugger->Join();
    port_ = 0;  // it left
    ntos::WaitForPnpIdle();
  }
}

TEST_P(MassStorage2000, FootprintsOfThePlayerDisk) {
  Plug(Settings());
  auto& r = machine().Registry();
  std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_Aldrevon&Prod_Audio_Player&Rev_1";
  avplat::reg::KeyRef k;
  ASSERT_EQ(r.Open(key, &k), 0);
  auto instances = r.SubKeys(k);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_TRUE(r.KeyExists(key + "\\" + instances[0] + "\\Control"));
  auto prefix = r.GetString(key + "\\" + instances[0], "ParentIdPrefix");
  ASSERT_TRUE(prefix);
  avplat::reg::Value v;
  ASSERT_EQ(r.QueryValue("HKLM\\SYSTEM\\MountedDevices", "\\DosDevices\\D:", &v), 0);
  std::string narrow;
  for (size_t i = 0; i < v.data.size(); i += 2) narrow += (char)v.data[i];
  EXPECT_NE(narrow.find(*prefix), std::string::npos);
  Unplug();
  EXPECT_FALSE(r.KeyExists(key + "\\" + instances[0] + "\\Control"));
}

INSTANTIATE_TEST_SUITE_P(Os, MassStorage2000, ::testing::Values(OsIdentity::Win2000), avplat::testing::OsParamName);

class MassStorage98 : public MassStorageTest {};

TEST_P(MassStorage98, PassThroughIsRefusedAndTheEnumKeyCarriesTheLetter) {
  Plug(Settings());
  auto& r = machine().Registry();
  std::string key = "HKLM\\ENUM\\SCSI\\AldrevonAudio_Player____1";
  avplat::reg::KeyRef k;
  ASSERT_EQ(r.Open(key, &k), 0);
  auto instances = r.SubKeys(k);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(r.GetString(key + "\\" + instances[0], "CurrentDriveLetterAssignment"), std::string("D"));
  // No raw volume opens on 9x: the programs use vwin32 there.
  EXPECT_EQ(CreateFileA("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

INSTANTIATE_TEST_SUITE_P(Os, MassStorage98, ::testing::Values(OsIdentity::Win98), avplat::testing::OsParamName);

}  // namespace
