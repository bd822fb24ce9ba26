// The simulated player: a USB device (see platform/usbdevice.h) with three personalities
// (normal firmware speaking the device command protocol, the recovery ROM, and
// mass-storage firmware), its NAND flash, card slot and disk, settings for everything the
// host can read, faults on demand and a per-command log.
//
//   avplayer::PlayerSettings s;
//   s.flashImagePath = dir + "/flash.img";
//   auto player = std::make_shared<avplayer::Player>(s);
//   bus.Plug(player);          // the bus calls Attached, Control, BulkOut, BulkIn ...
//   ...                        // unplug, then build a Player with the same settings again:
//                              // the flash image is kept (unless freshFlash is set)
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usbdevice.h"
#include "player/card.h"
#include "player/image_file.h"
#include "player/nand.h"
#include "player/recovery_image.h"

namespace avplayer {

enum class PlayerMode {
  Normal,       // interface 0: class 0xFF, subclass 1; the device command protocol
  Recovery,     // interface 0: class 0xFF, subclass `recoverySubclass`; takes a recovery image
  MassStorage,  // interface 0: class 8, subclass 6, protocol 0x50; bulk-only SCSI disk
};

// What happens when a command packet arrives while the previous reply has not been
// read to its end.
enum class UntakenReply {
  Hold,     // the packet is refused (NAK) until the reply has been read
  Discard,  // the old reply is dropped and the new command taken
};

struct VersionPair {
  uint32_t tag;    // 0 system, 1 flash commands, 2 card commands
  uint32_t value;  // 0x100 is the first release
};

struct PlayerSettings {
  // USB identity.
  uint16_t vendorId = 0xA7C3;
  uint16_t productId = 0x7310;
  uint16_t bcdDevice = 0x0100;
  std::string manufacturer = "Aldrevon";
  std::string product = "Audio Player";
  std::string serialNumber = "0123456789AB";  // empty: no serial string
  PlayerMode mode = PlayerMode::Normal;
  PlayerMode modeAfterRecovery = PlayerMode::Normal;
  uint8_t recoverySubclass = 0;
  // Bulk transfers before SET_CONFIGURATION get no answer (as on a real bus).
  bool requireConfiguration = true;

  // Normal firmware.
  std::vector<VersionPair> versions = {{0, 0x101}, {1, 0x101}, {2, 0x101}};
  std::optional<uint32_t> versionCount;  // the count word sent; default: versions.size()
  uint32_t powerWord = 0;                // 0: battery good
  uint32_t chipRevision = 0x731000;      // answered when the system version is 0x101 or more
  bool strict = true;                    // refuse malformed packets (README: "Strict mode")
  UntakenReply untakenReply = UntakenReply::Hold;

  // NAND flash. The geometry follows from the identification unless given.
  uint8_t nandMaker = 0xEC;
  uint8_t nandDevice = 0x73;  // 16 MB
  std::optional<NandGeometry> nandGeometry;
  uint32_t readIdStatus = 0;  // nonzero: no media
  uint8_t nandSerialFlag = 0;
  std::string nandSerial = "NAND0001";
  std::string flashImagePath;  // empty: an anonymous image that goes with the object
  bool freshFlash = false;     // start from factory state even when the image exists
  std::vector<uint32_t> factoryBadBlocks;

  // Card slot 0.
  CardSettings card;

  // Mass-storage disk.
  uint32_t diskSectors = 131072;  // 64 MB
  std::string diskImagePath;
  bool freshDisk = false;
  std::string inquiryVendor = "Aldrevon";          // 8 characters
  std::string inquiryProduct = "Audio Player    ";  // 16 characters
  std::string inquiryRevision = "1.00";            // 4 characters
  uint8_t inquiryVendorBytes[5] = {0, 0, 0, 0, 1};  // INQUIRY bytes 36 to 40 (40: layout kind)
  std::optional<uint16_t> inquiryCapacityMb;       // bytes 41-42, big-endian; default: disk size
  bool writeProtected = false;
  bool mediumPresent = true;
  bool unitAttentionAtStart = false;

  // Recovery ROM.
  uint64_t recoveryBootNs = 10'000'000;      // from a good image to leaving the bus
  uint64_t recoveryOffBusNs = 1'000'000'000;  // time off the bus before attaching again
  size_t recoveryMaxImage = 4 * 1024 * 1024;
  std::vector<uint8_t> requiredRecoveryImage;  // nonempty: only this exact image boots

  // Device time, reported through TakeBusyNs.
  bool timing = true;
  uint64_t pageReadNs = 25'000;
  uint64_t pageProgramNs = 200'000;
  uint64_t blockEraseNs = 2'000'000;
  uint64_t cardBlockNs = 0;
  uint64_t diskSectorNs = 0;
};

enum class FaultKind {
  Error,        // the transfer fails on the wire (the device state does not change)
  Stall,        // the endpoint halts; the command is dropped
  Late,         // the transfer costs `lateNs` of extra device time
  Short,        // the first reply/data-in transfer ends after `shortBytes` (short packet)
  NeverAnswer,  // the firmware hangs: every bulk transfer NAKs until a bus reset
  Unplug,       // the player leaves the bus (optionally coming back after `reattachNs`)
  FlipBits,     // XOR `flipMask` into byte `flipOffset` of the command's data-in phase
};

enum class FaultPhase {
  Command,  // the command packet (normal firmware), CBW (mass storage), piece (recovery)
  Data,     // the first transfer of the reply or data phase
};

struct Fault {
  FaultKind kind = FaultKind::Error;
  FaultPhase phase = FaultPhase::Command;
  // Match: normal firmware: command class and opcode (card commands: sub-command);
  // mass storage: opcode = SCSI operation code; recovery: every piece. Empty: any.
  std::optional<uint8_t> cls;
  std::optional<uint8_t> opcode;
  uint32_t nth = 1;    // first matching command hit, counted from when the fault was added
  uint32_t times = 1;  // matching commands hit from then on (0: all)
  uint64_t lateNs = 0;
  size_t shortBytes = 32;
  bool reattach = false;
  uint64_t reattachNs = 0;
  size_t flipOffset = 0;
  uint8_t flipMask = 0x01;
};

struct LogEntry {
  uint64_t seq = 0;
  uint64_t timeNs = 0;
  PlayerMode mode = PlayerMode::Normal;
  std::vector<uint8_t> command;  // packet / CBW / first bytes of a recovery piece
  std::string name;              // decoded command name
  std::string outcome;           // "ok", "refused: ...", "fault: ...", reply status
  uint32_t status = 0;           // reply status word / SCSI status / 0
  uint64_t dataBytes = 0;        // bytes of the data phase
};

class Player final : public avplat::usb::IUsbDevice {
 public:
  explicit Player(PlayerSettings settings);
  ~Player() override;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // IUsbDevice
  void Attached(avplat::usb::IUsbDeviceHost* host) override;
  void Detached() override;
  void BusReset() override;
  avplat::usb::Xfer Control(const avplat::usb::SetupPacket& setup, std::span<uint8_t> data,
                            size_t& actual) override;
  avplat::usb::Xfer BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
  avplat::usb::Xfer BulkIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t& actual) override;
  uint64_t TakeBusyNs() override;

  // Settings that the firmware reads live (versions, power word, revision, strictness,
  // card presence, timing ...) take effect at once; the USB identity at the next attach;
  // the geometry and the image paths never.
  void Adjust(const std::function<void(PlayerSettings&)>& change);
  PlayerSettings Settings() const;
  PlayerMode Mode() const;  // the personality now on the bus

  void AddFault(const Fault& fault);
  void ClearFaults();

  // The media, for inspection and for failures on demand (lock-free: use only while
  // the bus is idle).
  NandFlash& Flash();
  Card& CardSlot();
  void FlushImages();

  std::vector<LogEntry> Log() const;
  std::string LogText() const;
  void ClearLog();
  uint32_t VendorRequests() const;  // vendor device requests 0/0/0 received
  uint32_t RecoveryAttempts() const;  // images checked by the recovery ROM (good or bad)
  std::vector<uint8_t> LastRecoveryImage() const;  // bytes of the last checked image
  std::string LastRecoveryVerdict() const;         // "good" or the reason it was refused

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Helpers for tests and tools.
std::string DescribeMode(PlayerMode m);

}  // namespace avplayer
