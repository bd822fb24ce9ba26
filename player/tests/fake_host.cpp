/*
 * Implements the fake bus and the Rig that drives a player over it. Time moves only in Advance,
 * which runs the timers queued by CallAfter and RequestDetach. Rig passes transfers straight to
 * the player and trims IN buffers to the bytes that came.
 */
#include "fake_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace avplayer::test {

void FakeHost::RequestDetach(bool reattach, uint64_t after) {
  ++detaches;
  auto* d = device;
  if (!d) return;
  // Runs inside the caller's own call, so the caller must not hold a lock that Detached takes.
  d->Detached();
  if (reattach) {
    // Coming back does not configure the device as Plug does; the test sends SET_CONFIGURATION
    // itself. The raw pointer must stay valid until the timer fires.
    timers.emplace(now + after, [this, d] {
      ++attaches;
      d->Attached(this);
    });
  }
}

void FakeHost::CallAfter(uint64_t delayNs, std::function<void()> fn) { timers.emplace(now + delayNs, std::move(fn)); }

void FakeHost::Advance(uint64_t ns) {
  const uint64_t end = now + ns;
  while (!timers.empty() && timers.begin()->first <= end) {
    auto it = timers.begin();
    // The clock shows the due time while an action runs, so delays it asks for count from there:
    // in Advance(10) from 0, an action at 4 asking for 5 more gets its turn at 9.
    now = it->first;
    auto fn = std::move(it->second);
    // Erased before the call because the action may add timers of its own.
    timers.erase(it);
    fn();
  }
  now = end;
}

Rig::Rig(PlayerSettings s) : player(std::make_unique<Player>(std::move(s))) { Plug(); }
Rig::~Rig() {
  if (player) player->Detached();
}

void Rig::Plug() {
  // Set before attaching, so a detach request finds the device.
  host.device = player.get();
  player->Attached(&host);
  Bytes none;
  EXPECT_EQ(Setup(0x00, 9, 1, 0, 0, none), Xfer::Ok);  // SET_CONFIGURATION 1
}

Xfer Rig::Out(const Bytes& data) { return player->BulkOut(0x01, data); }

Xfer Rig::In(size_t length, Bytes& got) {
  // The filler exposes bytes that are counted in `actual` but were never written.
  got.assign(length, 0xEE);
  size_t actual = 0;
  Xfer x = player->BulkIn(0x82, got, actual);
  got.resize(actual);
  return x;
}

Bytes Rig::Exchange(const Bytes& command, size_t length) {
  EXPECT_EQ(Out(command), Xfer::Ok) << "command " << ToHex(command);
  Bytes got;
  EXPECT_EQ(In(length, got), Xfer::Ok) << "reply to " << ToHex(command);
  EXPECT_EQ(got.size(), length) << "reply to " << ToHex(command);
  return got;
}

Xfer Rig::Setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, Bytes& data) {
  SetupPacket p{type, request, value, index, length};
  // Bit 7 of the type means device to host; otherwise the caller's data is cut or zero-padded to
  // `length`.
  if (!(type & 0x80)) data.resize(length);
  else data.assign(length, 0);
  size_t actual = 0;
  Xfer x = player->Control(p, data, actual);
  if (type & 0x80) data.resize(actual);
  return x;
}

Bytes Hex(const std::string& text) {
  Bytes b;
  std::istringstream is(text);
  std::string tok;
  while (is >> tok) b.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return b;
}

std::string ToHex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", b[i]);
    s += buf;
  }
  return s;
}

std::string TempPath(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("avplayer_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

}  // namespace avplayer::test
