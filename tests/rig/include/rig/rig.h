// The end-to-end test rig: a booted simulated PC with its kernel running, the player's USB
// function drivers installed, and simulated players plugged into its USB bus. Tests drive
// the system's code (the device library, the programs, the miniport) against it and check
// what went over the wire and what ended up in the player's flash.
//
//   class FlashTest : public rig::RigTest {};            // Windows 2000: AvMscDrv
//   TEST_F(FlashTest, ReadsTheSize) {
//     avplayer::Player& p = PlugPlayer(rig::PlayerForRow(7));   // 64 MB flash
//     ASSERT_TRUE(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
//     AtTearDown([] { AvMp3CloseDriver(); });
//     ...
//     EXPECT_EQ(rig::BulkOut(WireLog()).front(), (rig::Bytes{0x03, 0x00, 0x00}));
//     rig::FlashImage image = ReadFlashImage();          // the image file, read independently
//   }
//
// Every test runs in a process of its own (one machine per process), on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/machine_test.h"
#include "platform/usbhost.h"
#include "player/player.h"

namespace rig {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------
// Player settings
// ---------------------------------------------------------------------------------------

// Settings of a player whose flash identifies itself as geometry row `row` (3 to 35) of the
// library's flash size table: maker 0 and the size in 4 MB units as device code. Everything
// else keeps the player's defaults (normal firmware, versions 0x101, strict checking).
avplayer::PlayerSettings PlayerForRow(uint32_t row);

// ---------------------------------------------------------------------------------------
// The flash image file, read on its own (not through the player's code)
// ---------------------------------------------------------------------------------------

constexpr size_t kPageBytes = 528;
constexpr size_t kDataBytes = 512;
constexpr size_t kSpareBytes = 16;

class FlashImage {
 public:
  // Reads the footer and the block map; pages are read from the file when asked for.
  // Throws std::runtime_error when the file is not a flash image (footer magic, page size,
  // length).
  explicit FlashImage(const std::filesystem::path& path);

  uint32_t Blocks() const { return blocks_; }
  uint32_t PagesPerBlock() const { return pagesPerBlock_; }
  // True when the block map says the block holds content (else it reads as erased).
  bool BlockWritten(uint32_t block) const;
  // The 528 bytes of a page as the flash holds them (all 0xFF in an unwritten block).
  Bytes Page(uint32_t block, uint32_t page) const;
  Bytes Data(uint32_t block, uint32_t page) const;   // bytes 0-511
  Bytes Spare(uint32_t block, uint32_t page) const;  // bytes 512-527

 private:
  std::filesystem::path path_;
  uint32_t blocks_ = 0;
  uint32_t pagesPerBlock_ = 0;
  std::vector<uint8_t> blockMap_;
};

// ---------------------------------------------------------------------------------------
// The wire log
// ---------------------------------------------------------------------------------------

// The bulk transfers that moved (NAKed attempts left out), in wire order.
struct BulkTransfer {
  bool out = false;  // host to device
  avplat::usb::Xfer result = avplat::usb::Xfer::Ok;
  Bytes data;
};
std::vector<BulkTransfer> BulkTraffic(const std::vector<avplat::usb::WireRecord>& log);
// Only the data of the bulk OUT (or IN) transfers that completed.
std::vector<Bytes> BulkOut(const std::vector<avplat::usb::WireRecord>& log);
std::vector<Bytes> BulkIn(const std::vector<avplat::usb::WireRecord>& log);
// "03 00 00" — for failure messages.
std::string Hex(const Bytes& bytes);

// ---------------------------------------------------------------------------------------
// The stack without GoogleTest, for benchmarks and tools
// ---------------------------------------------------------------------------------------

// Boots a machine in a fresh temporary state folder (virtual clock), starts the kernel and
// installs the drivers, as RigTest does; the destructor unplugs the players, shuts the
// machine down and removes the folder. One per process, like the machine.
class Stack {
 public:
  explicit Stack(avplat::OsIdentity os = avplat::OsIdentity::Win2000);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  // As RigTest::PlugPlayer.
  avplayer::Player& PlugPlayer(avplayer::PlayerSettings s = {});

 private:
  std::filesystem::path stateDir_;
  std::vector<std::pair<std::shared_ptr<avplayer::Player>, uint32_t>> players_;
};

// ---------------------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------------------

class RigTest : public avplat::testing::MachineTest {
 protected:
  explicit RigTest(avplat::OsIdentity os = avplat::OsIdentity::Win2000);

  // Boots the machine (ConfigureMachine still applies), starts the kernel (a driver check
  // finding fails the test) and installs the USB function drivers' service keys and the
  // binding of the player's hardware ids.
  void SetUp() override;
  // Runs the AtTearDown actions (last added first), unplugs every player, shuts down.
  void TearDown() override;

  // Builds a player from `s` and plugs it into a free port of the bus; returns once Plug and
  // Play has started its driver. Image files left empty get paths in the machine's state
  // folder ("player<n>-flash.img", "-card.img", "-disk.img"), so a player plugged again with
  // the same settings finds its media as it left them.
  avplayer::Player& PlugPlayer(avplayer::PlayerSettings s = {});
  // Unplugs player `i` (in the order plugged); it stays reachable through player(i).
  void UnplugPlayer(size_t i = 0);
  avplayer::Player& player(size_t i = 0);
  uint32_t PortOf(size_t i = 0) const;
  // The flash image file of player i, and the file read independently (the player flushes
  // its images first; call while no transfer runs).
  std::filesystem::path FlashImagePath(size_t i = 0) const;
  FlashImage ReadFlashImage(size_t i = 0);

  avplat::usb::UsbBus& bus();
  std::vector<avplat::usb::WireRecord> WireLog();
  void ClearWireLog();
  // Full-speed bus timing on the wire, with the player's device time (PlayerSettings::timing)
  // added to each transfer. Off by default: transfers then take no machine time, except the
  // player's Late faults, which hold their transfer back for their time either way.
  void SetBusTiming(bool on);

  // "PlayUsb" (Windows 95, 98) or "AvMscDrv" (Windows Me and the NT family).
  const char* DriverService() const;
  std::string DebugLog();

  // An action for TearDown, before the players leave the bus (close a connection, stop a
  // thread).
  void AtTearDown(std::function<void()> action);

 private:
  struct Plugged {
    std::shared_ptr<avplayer::Player> device;
    uint32_t port = 0;
    bool onBus = false;
    std::filesystem::path flashImage;
  };
  std::vector<Plugged> players_;
  std::vector<std::function<void()>> tearDown_;
};

// The rig on the OS identity of the test parameter:
//   class Opens : public rig::RigTestWithOs {};
//   INSTANTIATE_TEST_SUITE_P(Os, Opens, ::testing::Values(avplat::OsIdentity::Win98,
//                            avplat::OsIdentity::Win2000), avplat::testing::OsParamName);
class RigTestWithOs : public RigTest, public ::testing::WithParamInterface<avplat::OsIdentity> {
 protected:
  void ConfigureMachine(avplat::MachineSettings& s) override { s.os = GetParam(); }
};

}  // namespace rig
