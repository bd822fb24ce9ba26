// What the storage devices leave in the registry, read back the way the system's drive
// discovery reads it: on the NT family the unit's Enum key (instances with a "Control"
// subkey and their "ParentIdPrefix") and MountedDevices; on 9x the Enum\SCSI instances with
// "Driver", "CurrentDriveLetterAssignment", "Int13" and "PModeInt13".
#include <cstring>

#include "platform/blockvolume.h"
#include "platform/registry.h"
#include "storage_fixture.h"

using namespace avtest;
using avplat::OsIdentity;
namespace ntos = avplat::ntos;
namespace storage = avplat::storage;

namespace {

RamDisk MiniportDisk(int unit) {
  RamDisk d = PatternDisk(64);
  memcpy(d.vendor, "QRV5170_", 8);
  char product[17];
  snprintf(product, sizeof product, "N__________U%d_D0", unit);
  memcpy(d.product, product, 16);
  memset(d.revision, 0, 4);  // the miniport leaves the revision unwritten
  return d;
}

// The NT discovery: the letter whose MountedDevices data holds the unit's parent prefix.
char LetterFromMountedDevices(avplat::reg::Registry& r, int unit) {
  char key[200];
  snprintf(key, sizeof key, "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_QRV5170_&Prod_N__________U%d_D0&Rev_", unit);
  avplat::reg::KeyRef k;
  if (r.Open(key, &k) != 0) return 0;
  std::string prefix;
  for (auto& inst : r.SubKeys(k)) {
    std::string ik = std::string(key) + "\\" + inst;
    if (!r.KeyExists(ik + "\\Control")) continue;
    if (auto p = r.GetString(ik, "ParentIdPrefix")) prefix = *p;
  }
  if (prefix.empty()) return 0;
  avplat::reg::KeyRef md;
  if (r.Open("HKLM\\SYSTEM\\MountedDevices", &md) != 0) return 0;
  for (auto& v : r.Values(md)) {
    if (v.type != REG_BINARY || v.name.compare(0, 11, "\\DosDevices") != 0) continue;
    std::string narrow;
    for (size_t i = 0; i < v.data.size(); i += 2) narrow += (char)v.data[i];
    if (narrow.find(prefix) != std::string::npos) return v.name[v.name.size() - 2];
  }
  return 0;
}

TEST_F(StorageTest, NtFootprintsLeadFromTheUnitToItsLetter) {
  AddAdapter({MiniportDisk(0), MiniportDisk(0)});
  EXPECT_EQ(storage::VolumeLetters(), (std::vector<char>{'D', 'E'}));
  auto& r = machine().Registry();
  char letter = LetterFromMountedDevices(r, 0);
  EXPECT_TRUE(letter == 'D' || letter == 'E') << letter;
  EXPECT_EQ(LetterFromMountedDevices(r, 1), 0);
  // The data is the UTF-16 of the removable volume's name.
  auto data = r.Values([&] {
    avplat::reg::KeyRef k;
    r.Open("HKLM\\SYSTEM\\MountedDevices", &k);
    return k;
  }());
  ASSERT_FALSE(data.empty());
  std::string narrow;
  for (size_t i = 0; i < data[0].data.size(); i += 2) narrow += (char)data[0].data[i];
  EXPECT_EQ(narrow.rfind("\\??\\STORAGE#RemovableMedia#7&", 0), 0u) << narrow;
}

TEST_F(StorageTest, ALetterIsRememberedForTheNextArrival) {
  PDEVICE_OBJECT a = AddAdapter({MiniportDisk(2)}, "0000");
  PDEVICE_OBJECT b = AddAdapter({MiniportDisk(4)}, "0001");
  EXPECT_EQ(storage::VolumeLetters(), (std::vector<char>{'D', 'E'}));
  ntos::UnplugDevice(a);
  ntos::UnplugDevice(b);
  ntos::WaitForPnpIdle();
  EXPECT_TRUE(storage::VolumeLetters().empty());
  // The unit that had E: comes back first, and on E: although D: is free.
  AddAdapter({MiniportDisk(4)}, "0001");
  EXPECT_EQ(storage::VolumeLetters(), std::vector<char>{'E'});
  EXPECT_EQ(LetterFromMountedDevices(machine().Registry(), 4), 'E');
}

class Footprints9x : public StorageTest {
 protected:
  void ConfigureMachine(avplat::MachineSettings& s) override { s.os = OsIdentity::Win98; }
};

TEST_F(Footprints9x, EnumScsiInstancesCarryTheDriveLetter) {
  auto d = MiniportDisk(3);
  auto player = PatternDisk(16);
  memcpy(player.vendor, "Aldrevon", 8);
  memcpy(player.product, "Audio Player    ", 16);
  memcpy(player.revision, "1   ", 4);
  AddAdapter({d, player});
  auto& r = machine().Registry();
  struct Case {
    const char* hwid;
    char letter;
  } cases[] = {{"QRV5170_N__________U3_D0", 'D'}, {"AldrevonAudio_Player____1", 'E'}};
  for (auto& c : cases) {
    std::string key = std::string("HKLM\\ENUM\\SCSI\\") + c.hwid;
    avplat::reg::KeyRef k;
    ASSERT_EQ(r.Open(key, &k), 0) << key;
    auto instances = r.SubKeys(k);
    ASSERT_EQ(instances.size(), 1u);
    std::string ik = key + "\\" + instances[0];
    auto driver = r.GetString(ik, "Driver");
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->rfind("DiskDrive\\", 0), 0u);
    EXPECT_EQ(r.GetString(ik, "CurrentDriveLetterAssignment"), std::string(1, c.letter));
    avplat::reg::Value v;
    EXPECT_EQ(r.QueryValue(ik, "Int13", &v), 0);
    EXPECT_EQ(r.QueryValue(ik, "PModeInt13", &v), 0);
  }
}

// A letter pinned in the unit's Enum key is used at its next arrival.
TEST_F(Footprints9x, UserDriveLetterAssignmentPinsTheLetter) {
  PDEVICE_OBJECT a = AddAdapter({MiniportDisk(5)});
  EXPECT_EQ(storage::VolumeLetters(), std::vector<char>{'D'});
  auto& r = machine().Registry();
  std::string key = "HKLM\\ENUM\\SCSI\\QRV5170_N__________U5_D0";
  avplat::reg::KeyRef k;
  ASSERT_EQ(r.Open(key, &k), 0);
  auto instances = r.SubKeys(k);
  ASSERT_EQ(instances.size(), 1u);
  r.SetString(key + "\\" + instances[0], "UserDriveLetterAssignment", "GG");
  ntos::UnplugDevice(a);
  ntos::WaitForPnpIdle();
  EXPECT_FALSE(r.GetString(key + "\\" + instances[0], "CurrentDriveLetterAssignment"));
  AddAdapter({MiniportDisk(5)});
  EXPECT_EQ(storage::VolumeLetters(), std::vector<char>{'G'});
  EXPECT_EQ(r.GetString(key + "\\" + instances[0], "CurrentDriveLetterAssignment"), std::string("G"));
  EXPECT_EQ(r.SubKeys(k).size(), 1u);  // the same instance as before
}

}  // namespace
