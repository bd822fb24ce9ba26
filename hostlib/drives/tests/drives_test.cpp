// The mass-storage player's drives on the NT family: the pass-through transport's scan,
// commands and sectors against the player's disk image, and the volume lock, dismount and
// eject with other programs' handles open. A machine with the storage stack; players on the
// USB bus bind the mass-storage class driver and become removable disks with letters.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "drives/DriveIo.h"
#include "drives/VolumeLock.h"
#include "ntos/kernel.h"
#include "platform/blockvolume.h"
#include "platform/machine_test.h"
#include "platform/sched.h"
#include "platform/storage.h"
#include "platform/usbhost.h"
#include "player/player.h"

namespace {

using avplat::OsIdentity;
namespace ntos = avplat::ntos;

constexpr uint64_t kMs = 1'000'000;
uint64_t NowMs() { return avplat::Scheduler::Get().Now() / kMs; }

class Drives : public avplat::testing::MachineTestWithOs {
 protected:
  void SetUp() override {
    MachineTestWithOs::SetUp();
    ntos::SetFindingSink([](const ntos::Finding&) {});
    ntos::Start();
    avplat::storage::Install();
  }
  void TearDown() override {
    for (uint32_t port : ports_)
      if (port) avplat::usb::UsbBus::Get().Unplug(port);
    ntos::WaitForPnpIdle();
    MachineTestWithOs::TearDown();
    for (auto& f : ntos::UnexpectedFindings()) ADD_FAILURE() << "driver check: " << f.kind << ": " << f.text;
  }

  avplayer::PlayerSettings MassStorage(const std::string& vendor = "Aldrevon",
                                       const std::string& product = "Audio Player    ") {
    avplayer::PlayerSettings s;
    s.mode = avplayer::PlayerMode::MassStorage;
    s.diskSectors = 4096;  // 2 MB
    s.freshDisk = true;
    s.inquiryVendor = vendor;
    s.inquiryProduct = product;
    s.inquiryRevision = "1   ";
    s.inquiryVendorBytes[0] = 0x11;
    s.inquiryVendorBytes[4] = 17;
    s.inquiryCapacityMb = 0x0102;
    s.timing = false;
    return s;
  }
  avplayer::Player& Plug(avplayer::PlayerSettings s) {
    s.diskImagePath =
        (machine().Settings().stateDir / ("disk" + std::to_string(players_.size()) + ".img")).string();
    players_.push_back(std::make_shared<avplayer::Player>(s));
    ports_.push_back(avplat::usb::UsbBus::Get().Plug(players_.back()));
    ntos::WaitForPnpIdle();
    return *players_.back();
  }
  std::vector<uint8_t> ImageBytes(size_t player, uint32_t lba, uint32_t count) {
    players_[player]->FlushImages();
    std::ifstream f(players_[player]->Settings().diskImagePath, std::ios::binary);
    std::vector<uint8_t> s(size_t(count) * 512);
    f.seekg(std::streamoff(lba) * 512);
    f.read(reinterpret_cast<char*>(s.data()), std::streamsize(s.size()));
    return s;
  }
  static HANDLE OpenRaw(char letter, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    const std::string path = std::string("\\\\.\\") + letter + ":";
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  std::vector<std::shared_ptr<avplayer::Player>> players_;
  std::vector<uint32_t> ports_;
};

class DrivesNT : public Drives {};

// ---- the scan -----------------------------------------------------------------------------

TEST_P(DrivesNT, ScanFindsThePlayersByTheirIdentityOnly) {
  Plug(MassStorage());                                // D:
  Plug(MassStorage("Generic ", "USB Flash Disk  "));  // E: another USB disk
  Plug(MassStorage("ALDREVON"));                      // F: the vendor compares case-insensitively
  Plug(MassStorage("Aldrevon", "Audio Player   X"));  // G: the product over its full 16 characters
  ASSERT_EQ(avplat::storage::VolumeLetters(), (std::vector<char>{'D', 'E', 'F', 'G'}));

  CDriveIoNT io;
  EXPECT_EQ(io.Kind(), 1);
  io.ScanDrives();
  ASSERT_EQ(io.FoundCount(), 2);
  EXPECT_EQ(io.Entry(0).letter, 'D');
  EXPECT_EQ(io.Entry(1).letter, 'F');
  // INQUIRY bytes 36 to 42, the capacity word's bytes exchanged.
  const BYTE expected[7] = {0x11, 0, 0, 0, 17, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(io.Entry(0).vendorSpecific, expected, 7));
  EXPECT_TRUE(io.IsPlayerDrive("d"));
  EXPECT_TRUE(io.IsPlayerDrive("F:"));
  EXPECT_FALSE(io.IsPlayerDrive("E"));
  EXPECT_FALSE(io.IsPlayerDrive(""));
  PlayerDriveEntry e{};
  EXPECT_TRUE(io.GetDriveEntry('F', &e));
  EXPECT_EQ(e.letter, 'F');
  EXPECT_FALSE(io.GetDriveEntry('f', &e));  // exact letter
}

TEST_P(DrivesNT, ScanStopsAtTenPlayers) {
  for (int i = 0; i < 11; ++i) Plug(MassStorage());
  ASSERT_EQ(avplat::storage::VolumeLetters().size(), 11u);
  CDriveIoNT io;
  io.ScanDrives();
  EXPECT_EQ(io.FoundCount(), 10);
  EXPECT_EQ(io.Entry(9).letter, 'M');
  EXPECT_FALSE(io.IsPlayerDrive("N"));
}

// ---- commands and sectors ------------------------------------------------------------------

TEST_P(DrivesNT, SectorsReadAndWrittenThroughPassThroughAreTheDiskImages) {
  Plug(MassStorage());
  HANDLE h = OpenRaw('D');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CDriveIoNT io;

  DWORD last = 0, block = 0;
  ASSERT_EQ(io.ReadCapacity(h, 0, &last, &block), 0u);
  EXPECT_EQ(last, 4095u);
  EXPECT_EQ(block, 512u);
  EXPECT_EQ(io.TestUnitReady(h, 0), 0u);
  BYTE writable = 9;
  EXPECT_EQ(io.IsWritable(h, 0, &writable), 0u);
  EXPECT_EQ(writable, 1);

  std::vector<BYTE> data(3 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 7 + 3);
  ASSERT_EQ(io.WriteSectors(h, 0, 100, 3, 512, data.data()), 0u);
  EXPECT_EQ(ImageBytes(0, 100, 3), data);
  std::vector<BYTE> back(3 * 512);
  ASSERT_EQ(io.ReadSectors(h, 0, 100, 3, 512, back.data()), 0u);
  EXPECT_EQ(back, data);

  // Beyond the end: the device answers CHECK CONDITION.
  EXPECT_EQ(io.ReadSectors(h, 0, 4096, 1, 512, back.data()), 1u);
  CloseHandle(h);
}

TEST_P(DrivesNT, ShortTransfersAndOverlongCountsFail) {
  avplayer::Player& p = Plug(MassStorage());
  HANDLE h = OpenRaw('D');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CDriveIoNT io;
  std::vector<BYTE> data(4 * 512, 0xA5);
  ASSERT_EQ(io.WriteSectors(h, 0, 8, 4, 512, data.data()), 0u);

  // Sectors of 1024 bytes asked of a disk of 512-byte sectors: the device moves half the
  // data and reports the rest as residue. No data is taken for read, and a write whose
  // data the device did not take is no success.
  std::vector<BYTE> back(4 * 512, 0x11);
  EXPECT_EQ(io.ReadSectors(h, 0, 8, 2, 1024, back.data()), (DWORD)ERROR_READ_FAULT);
  EXPECT_EQ(back, std::vector<BYTE>(4 * 512, 0x11)) << "nothing is copied out of a failed read";
  std::vector<BYTE> other(4 * 512, 0x5A);
  EXPECT_EQ(io.WriteSectors(h, 0, 8, 2, 1024, other.data()), (DWORD)ERROR_WRITE_FAULT);

  // A device that ends its data early and drops the rest of its answer.
  avplayer::Fault f;
  f.kind = avplayer::FaultKind::Short;
  f.phase = avplayer::FaultPhase::Data;
  f.opcode = 0x28;
  f.shortBytes = 1024;
  f.nth = 1;
  f.times = 0;
  p.AddFault(f);
  EXPECT_NE(io.ReadSectors(h, 0, 8, 4, 512, back.data()), 0u);
  EXPECT_EQ(back, std::vector<BYTE>(4 * 512, 0x11));
  p.ClearFaults();

  // A count the command's 16-bit field cannot carry is refused before anything is sent.
  p.ClearLog();
  std::vector<BYTE> big(size_t(65536) * 512);
  EXPECT_EQ(io.ReadSectors(h, 0, 0, 65536, 512, big.data()), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(io.WriteSectors(h, 0, 0, 65536, 512, big.data()), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(io.ReadSectors(h, 0, 0, 2, 0x80000000u, big.data()), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(p.Log().empty());
  CloseHandle(h);
}

TEST_P(DrivesNT, StartStopAndRemovalCommands) {
  Plug(MassStorage());
  HANDLE h = OpenRaw('D');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CDriveIoNT io;
  BYTE inquiry[INQUIRY_BYTES] = {};
  ASSERT_EQ(io.Inquiry(h, 0, inquiry), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 8, 8), "Aldrevon");
  EXPECT_EQ(io.RezeroUnit(h, 0), 0u);
  EXPECT_EQ(io.PreventAllowRemoval(h, 0, TRUE), 0u);
  EXPECT_EQ(io.StartStopUnit(h, 0, 3), 1u) << "no eject while removal is prevented";
  EXPECT_EQ(io.PreventAllowRemoval(h, 0, FALSE), 0u);
  EXPECT_EQ(io.StartStopUnit(h, 0, 3), 0u);
  EXPECT_EQ(io.TestUnitReady(h, 0), 1u) << "ejected: no medium";
  EXPECT_EQ(io.StartStopUnit(h, 0, 2), 0u);
  EXPECT_EQ(io.TestUnitReady(h, 0), 0u);
  EXPECT_EQ(io.SetMediaChangeNotification(h, 0, 0), 0u);
  EXPECT_EQ(io.LockLogicalVolume(h, 0, 0, 0), 0u);
  EXPECT_EQ(io.UnlockLogicalVolume(h, 0), 0u);
  CloseHandle(h);
}

// ---- volume lock, dismount and eject -------------------------------------------------------

TEST_P(DrivesNT, EjectDriveLocksDismountsAndUnlocks) {
  Plug(MassStorage());
  auto vol = avplat::storage::VolumeAtLetter('D');
  ASSERT_TRUE(vol);
  const auto generation = vol->Generation();
  EXPECT_TRUE(EjectDriveNT('D', FALSE));
  EXPECT_NE(vol->Generation(), generation) << "dismounted";
  EXPECT_FALSE(vol->Locked());
  // The volume opens again at once.
  HANDLE h = OpenRaw('D');
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(EjectDriveNT('d', FALSE));
}

TEST_P(DrivesNT, AnotherProgramsHandleKeepsTheVolumeBusyForTenTries) {
  Plug(MassStorage());
  HANDLE other = OpenRaw('D', GENERIC_READ);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  auto vol = avplat::storage::VolumeAtLetter('D');
  const auto generation = vol->Generation();
  const uint64_t start = NowMs();
  EXPECT_FALSE(EjectDriveNT('D', FALSE));
  EXPECT_EQ(NowMs() - start, 1000u) << "ten tries, 100 ms after each";
  EXPECT_EQ(vol->Generation(), generation) << "not dismounted";
  EXPECT_FALSE(vol->Locked());
  // The other program's handle still works.
  std::vector<BYTE> sector(512);
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(other, sector.data(), 512, &got, nullptr));
  CloseHandle(other);
  EXPECT_TRUE(EjectDriveNT('D', FALSE));
}

TEST_P(DrivesNT, EjectAnswersWhatTheEjectDid) {
  avplayer::Player& p = Plug(MassStorage());
  EXPECT_TRUE(EjectDriveNT('D', TRUE));
  HANDLE h = OpenRaw('D');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CDriveIoNT io;
  EXPECT_EQ(io.TestUnitReady(h, 0), 1u) << "ejected";
  EXPECT_EQ(io.StartStopUnit(h, 0, 2), 0u);
  CloseHandle(h);

  // A device that refuses the eject: the answer is FALSE, and the volume is unlocked.
  avplayer::Fault f;
  f.kind = avplayer::FaultKind::Stall;
  f.phase = avplayer::FaultPhase::Command;
  f.opcode = 0x1B;
  f.nth = 1;
  f.times = 0;
  p.AddFault(f);
  EXPECT_FALSE(EjectDriveNT('D', TRUE));
  EXPECT_FALSE(avplat::storage::VolumeAtLetter('D')->Locked());
}

TEST_P(DrivesNT, OnlyRemovableAndCdRomDrivesAreTouched) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(EjectDriveNT('C', FALSE));  // the fixed system drive
  EXPECT_FALSE(EjectDriveNT('Q', FALSE));  // no such drive
  EXPECT_EQ(OpenVolume('C'), INVALID_HANDLE_VALUE);
  const std::string out = testing::internal::GetCapturedStdout();
  std::string three;
  for (int i = 0; i < 3; ++i) three += "Cannot eject.  Drive type is incorrect.\n";
  EXPECT_EQ(out, three);
}

INSTANTIATE_TEST_SUITE_P(Os, DrivesNT, ::testing::Values(OsIdentity::Win2000, OsIdentity::WinXP),
                         avplat::testing::OsParamName);

}  // namespace
