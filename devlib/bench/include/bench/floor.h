// The floor of a device operation: the least machine time its transfers can take on a USB
// 1.1 full-speed bus with the player's NAND timing, and the benchmark figures built on it.
//
// The floor replays the transfers of the wire log one after the other with no time between
// them (one command at a time): each takes the frames its packets need (at most 19 packets
// of 64 bytes per 1 ms frame, control transfers one more packet each for setup and status)
// and ends at the end of the frame carrying its last packet, plus the NAND busy time the
// command it belongs to costs with the player's settings (read pages and spare summaries
// per page, program pages per page when their data has arrived, erase per block). What the
// device time holds beyond the floor is time the host side spent: waits, polls, retries.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/usbhost.h"
#include "player/player.h"

namespace avbench {

struct Floor {
  avplat::Nanos ns = 0;       // the floor itself
  avplat::Nanos busyNs = 0;   // of which NAND busy time
  uint64_t transfers = 0;     // transfers that moved (NAKs left out)
  uint64_t frames = 0;        // frames they occupy
  uint64_t pageReads = 0, pagePrograms = 0, blockErases = 0;
  Floor& operator+=(const Floor& o);
};

// The floor of the transfers of `port` (0: every port) in `log`, replayed from machine time `start` (so
// the first transfer starts in the frame the operation started in). Flash commands of the
// normal firmware are decoded for their busy time; other commands cost frames only.
Floor FloorOf(const std::vector<avplat::usb::WireRecord>& log, uint32_t port, avplat::Nanos start,
              const avplayer::PlayerSettings& player, const avplat::usb::TimingModel& bus = {});

// Adds device_s, floor_s, busy_s (the NAND part of the floor) and ratio (device time / floor) to the benchmark's counters, as
// averages per iteration. `deviceNs` and `floor` are the sums over the iterations.
void ReportDevice(benchmark::State& state, avplat::Nanos deviceNs, const Floor& floor);

// Process CPU time (every machine thread counts), in seconds.
double ProcessCpuSeconds();

// CPU seconds of copying `bytes` bytes with memcpy in blocks of `block` bytes, measured in
// this process right now, for scale beside a throughput through the stack.
double MemcpyCpuSeconds(double bytes, size_t block);

}  // namespace avbench
