// A small stand-in for the bus: holds the player's clock, records host calls, runs
// delayed actions when the test moves time on, and offers transfer helpers.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "player/player.h"

namespace avplayer::test {

using avplat::usb::SetupPacket;
using avplat::usb::Xfer;
using Bytes = std::vector<uint8_t>;

class FakeHost final : public avplat::usb::IUsbDeviceHost {
 public:
  uint64_t NowNs() override { return now; }
  void Wake() override { ++wakes; }
  void RequestDetach(bool reattach, uint64_t after) override;
  void CallAfter(uint64_t delayNs, std::function<void()> fn) override;

  // Moves the clock on, running due actions and re-attaching a departed device.
  void Advance(uint64_t ns);

  uint64_t now = 0;
  int wakes = 0;
  int detaches = 0;
  int attaches = 0;
  avplat::usb::IUsbDevice* device = nullptr;
  struct Pending {
    uint64_t due;
    std::function<void()> fn;
  };
  std::multimap<uint64_t, std::function<void()>> timers;
};

// A player on a fake bus, attached and configured.
struct Rig {
  explicit Rig(PlayerSettings s = {});
  ~Rig();
  void Plug();
  Xfer Out(const Bytes& data);
  // One IN transfer of `length` bytes; `got` receives what came.
  Xfer In(size_t length, Bytes& got);
  // A command and its reply read of `length` bytes; fails the test on any problem.
  Bytes Exchange(const Bytes& command, size_t length);
  Xfer Setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, Bytes& data);

  FakeHost host;
  std::unique_ptr<Player> player;
};

Bytes Hex(const std::string& text);  // "03 01 80 ..." -> bytes
std::string ToHex(const Bytes& b);
std::string TempPath(const std::string& name);

}  // namespace avplayer::test
