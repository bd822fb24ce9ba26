// Internal state of the simulated player, shared by its parts.
#pragma once
#include <optional>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "player/player.h"

namespace avplayer {

using avplat::usb::Xfer;

constexpr uint8_t kEpOut = 0x01;
constexpr uint8_t kEpIn = 0x82;
constexpr size_t kPacket = 64;

// Bytes of a data phase, produced or consumed piece by piece.
struct InStream {
  uint64_t total = 0;
  uint64_t pos = 0;
  std::function<void(uint64_t offset, std::span<uint8_t> out)> produce;
};
struct OutStream {
  uint64_t total = 0;
  uint64_t pos = 0;
  std::function<void(uint64_t offset, std::span<const uint8_t> in)> consume;
  std::function<void()> finish;  // after the last byte
};

// Faults chosen for the command in progress, for its reply or data phase.
struct ActiveFaults {
  bool error = false;
  bool stall = false;
  bool hang = false;
  bool shortReply = false;
  size_t shortBytes = 0;
  uint64_t lateNs = 0;
  bool unplug = false;  // the player leaves the bus at the first transfer
  bool reattach = false;
  uint64_t reattachNs = 0;
  std::vector<std::pair<uint64_t, uint8_t>> flips;  // offset in the data-in phase, mask
  bool firstTransferDone = false;
};

struct Player::Impl {
  explicit Impl(PlayerSettings settings);

  mutable std::mutex mu;
  std::weak_ptr<Impl> self;  // for delayed actions that may outlive the player
  PlayerSettings s;
  std::unique_ptr<NandFlash> nand;
  std::unique_ptr<Card> card;
  std::unique_ptr<ImageFile> disk;

  // Bus state.
  avplat::usb::IUsbDeviceHost* host = nullptr;
  uint64_t generation = 0;  // changes at every attach and detach
  PlayerMode mode = PlayerMode::Normal;
  PlayerMode nextMode = PlayerMode::Normal;  // identity at the next attach
  uint8_t configuration = 0;
  bool haltOut = false;
  bool haltIn = false;
  uint64_t busy = 0;
  std::vector<std::function<void()>> deferred;  // host calls made after the lock is released
  uint32_t vendorRequests = 0;

  // Log.
  std::deque<LogEntry> log;
  uint64_t seq = 0;
  LogEntry* current = nullptr;  // entry of the command in progress
  LogEntry& NewEntry(std::vector<uint8_t> command);
  void EndCommand(const std::string& outcome);

  // Faults.
  struct Armed {
    Fault f;
    uint32_t seen = 0;
    uint32_t hits = 0;
  };
  std::vector<Armed> faults;
  // Counts the command against every armed fault and returns the ones that hit it.
  std::vector<Fault> MatchFaults(std::optional<uint8_t> cls, uint8_t opcode);
  ActiveFaults active;
  bool hung = false;
  bool leaving = false;  // an unplug fault hit: the player is about to leave the bus
  // Late answers: a transfer a Late fault hits is NAKed until its time has passed, so the
  // lateness costs machine time whether or not the bus's timing model is on.
  uint64_t lateUntil = 0;      // the first transfer of the reply or data phase waits for this
  uint64_t commandLateNs = 0;  // set while a command packet is taken: its transfer answers late
  struct HeldOut {
    bool active = false;
    uint64_t until = 0;
    Xfer result = Xfer::Ok;
  } heldOut;  // a command packet taken but not yet answered
  // Wakes the bus after `ns` of machine time (unless the player left the bus meanwhile).
  void WakeAfter(uint64_t ns);
  // Ends the command in progress and leaves the bus, coming back after reattachNs if asked.
  Xfer UnplugNow(bool reattach, uint64_t reattachNs);
  // Applies the command-phase faults; returns the transfer's outcome when one decides it.
  std::optional<Xfer> ApplyCommandFaults(const std::vector<Fault>& hit);

  // Data phase of the command in progress (normal firmware and mass storage).
  enum class Phase { Idle, DataIn, DataOut };
  Phase phase = Phase::Idle;
  InStream in;
  OutStream out;
  void StartReply(std::vector<uint8_t> bytes);  // padded to whole packets
  void StartIn(uint64_t total, std::function<void(uint64_t, std::span<uint8_t>)> produce);
  void StartOut(uint64_t total, std::function<void(uint64_t, std::span<const uint8_t>)> consume,
                std::function<void()> finish);
  void AbortCommand();
  // The faults set on the active command that strike its first data transfer: a wire
  // error, a hang, or a stall that halts `halt`; `stop(stalled)` then ends the command the
  // way the firmware in charge does. Answers the transfer's outcome when one strikes;
  // otherwise adds the late-answer time and answers nothing.
  std::optional<Xfer> FirstTransferFault(bool& halt, const std::function<void(bool stalled)>& stop);
  // The command firmware's way of ending a command a fault stopped.
  void StopCommandForFault(bool stalled);
  // The mass-storage firmware's: a stall ends the command with a phase error.
  void StopMscCommandForFault(bool stalled);
  Xfer DataIn(std::span<uint8_t> buffer, size_t& actual, bool& done);
  Xfer DataOut(std::span<const uint8_t> data, bool& done);

  // Normal firmware (firmware.cpp).
  Xfer FirmwareCommand(std::span<const uint8_t> packet);
  uint32_t VersionOf(uint32_t tag) const;

  // Recovery ROM.
  std::vector<uint8_t> recovery;
  std::vector<uint8_t> lastImage;
  std::string lastVerdict;
  uint32_t recoveryAttempts = 0;
  bool booting = false;
  Xfer RecoveryPiece(std::span<const uint8_t> piece);

  // Mass storage (mass_storage.cpp).
  struct Msc {
    enum class State { Command, Data, Status, NeedReset } state = State::Command;
    uint32_t tag = 0;
    uint32_t hostLength = 0;
    bool hostIn = false;
    uint32_t residue = 0;
    uint8_t status = 0;
    bool stallInAfterData = false;
    uint8_t senseKey = 0, asc = 0, ascq = 0;
    bool unitAttention = false;
    bool preventRemoval = false;
    bool ejected = false;
    std::vector<uint8_t> csw;
  } msc;
  Xfer MscOut(std::span<const uint8_t> data);
  Xfer MscIn(std::span<uint8_t> buffer, size_t& actual);
  void MscReset();
  void MscCommand(std::span<const uint8_t> cbw);
  void MscQueueStatus();

  // USB identity (descriptors.cpp).
  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigDescriptor() const;
  std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index) const;
  Xfer Control(const avplat::usb::SetupPacket& setup, std::span<uint8_t> data, size_t& actual);

  void Wake();
  void ResetBusState();
  uint64_t Now() const { return host ? host->NowNs() : 0; }
  void AddBusy(uint64_t ns) {
    if (s.timing) busy += ns;
  }
};

// Little-endian field helpers for the player's own decoding.
inline uint32_t Le16(const uint8_t* p) { return p[0] | p[1] << 8; }
inline uint32_t Le24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }
inline uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
inline void PutLe(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBe(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

}  // namespace avplayer
