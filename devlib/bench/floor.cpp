/*
 * Replays a log of USB transfers on an ideal bus to find the least time they could have taken,
 * which a benchmark then sets against the measured device time. The log is walked in order: each
 * transfer is rounded up to whole frames, and a decoder that remembers open data phases adds the
 * flash busy time to the transfer that causes it. The remaining functions publish the results as
 * counters and measure process CPU time, with plain memory copies as a yardstick.
 */
#include "bench/floor.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace avbench {

using avplat::Nanos;
using avplat::usb::WireKind;
using avplat::usb::WireRecord;
using avplat::usb::Xfer;

namespace {

uint32_t Le24(const uint8_t* p) { return p[0] | p[1] << 8 | uint32_t{p[2]} << 16; }

constexpr uint8_t kFlashClass = 1;
constexpr uint32_t kPage = 528;

// Follows the bulk OUT traffic of the normal firmware: command packets, and the data-out
// phases of page programs, whose busy time falls on the transfer that completes them.
class CommandDecoder {
 public:
  explicit CommandDecoder(const avplayer::PlayerSettings& s) : s_(s) {}

  // The busy time the transfer costs.
  Nanos Out(const std::vector<uint8_t>& d, Floor& f) {
    // While page data is owed, a transfer is data, even if its bytes look like a command. 32 pages
    // owe 16896 bytes: sent in 4096-byte pieces, the first four cost nothing and the fifth pays
    // for all 32 programs.
    if (dataLeft_ > 0) {
      dataLeft_ -= std::min<uint64_t>(dataLeft_, d.size());
      if (dataLeft_ > 0) return 0;
      f.pagePrograms += programPages_;
      return Busy(programPages_ * s_.pageProgramNs);
    }
    // Byte 0 the opcode, byte 1 the class, byte 2 the direction; the page count in bytes 12-14.
    if (d.size() < 3 || d[1] != kFlashClass) return 0;
    const uint8_t op = d[0];
    const uint32_t count = d.size() >= 15 ? Le24(&d[12]) : 0;
    switch (op) {
      case 0x00:  // write page
        dataLeft_ = kPage;
        programPages_ = 1;
        return 0;
      case 0x01:  // program pages
        // Widened first, because a 24-bit count times 528 can exceed 32 bits.
        dataLeft_ = uint64_t{count} * kPage;
        programPages_ = count;
        return 0;
      case 0x03:  // read pages
        f.pageReads += count;
        return Busy(uint64_t{count} * s_.pageReadNs);
      case 0x0C:  // read spare summaries: one page read per block
        f.pageReads += count;
        return Busy(uint64_t{count} * s_.pageReadNs);
      case 0x04:  // erase block
        ++f.blockErases;
        return Busy(s_.blockEraseNs);
      default: return 0;
    }
  }

 private:
  // With timing off the time is zero, but the page and block counts still grow.
  Nanos Busy(uint64_t ns) const { return s_.timing ? ns : 0; }
  const avplayer::PlayerSettings& s_;
  uint64_t dataLeft_ = 0;
  uint64_t programPages_ = 0;
};

}  // namespace

Floor& Floor::operator+=(const Floor& o) {
  ns += o.ns;
  busyNs += o.busyNs;
  transfers += o.transfers;
  frames += o.frames;
  pageReads += o.pageReads;
  pagePrograms += o.pagePrograms;
  blockErases += o.blockErases;
  return *this;
}

Floor FloorOf(const std::vector<WireRecord>& log, uint32_t port, Nanos start, const avplayer::PlayerSettings& player,
              const avplat::usb::TimingModel& bus) {
  Floor f;
  CommandDecoder decoder(player);
  const uint64_t perFrame = std::max<uint32_t>(bus.packetsPerFrame, 1);
  const Nanos frameNs = std::max<Nanos>(bus.frameNs, 1);
  Nanos now = start;
  for (const WireRecord& r : log) {
    // Port 0 accepts every port. NAKed attempts are left out of time and counts alike.
    if ((port && r.port != port) || r.result == Xfer::Nak) continue;
    uint64_t packets;
    Nanos busy = 0;
    switch (r.kind) {
      case WireKind::Control: packets = 2 + (r.data.size() + 63) / 64; break;
      case WireKind::BulkOut:
        // An empty transfer still costs one packet.
        packets = std::max<uint64_t>(1, (r.data.size() + 63) / 64);
        if (r.result == Xfer::Ok) busy = decoder.Out(r.data, f);
        break;
      case WireKind::BulkIn: packets = std::max<uint64_t>(1, (r.data.size() + 63) / 64); break;
      default: continue;
    }
    const uint64_t frames = (packets + perFrame - 1) / perFrame;
    // The frame in progress counts as the first one: with 1 ms frames, a two-frame transfer
    // starting at 2.3 ms ends at 4 ms, and the busy time follows.
    now = (now / frameNs + frames) * frameNs + busy;
    ++f.transfers;
    f.frames += frames;
    f.busyNs += busy;
  }
  f.ns = now - start;
  return f;
}

void ReportDevice(benchmark::State& state, Nanos deviceNs, const Floor& floor) {
  using benchmark::Counter;
  state.counters["device_s"] = Counter(double(deviceNs) / 1e9, Counter::kAvgIterations);
  state.counters["floor_s"] = Counter(double(floor.ns) / 1e9, Counter::kAvgIterations);
  state.counters["busy_s"] = Counter(double(floor.busyNs) / 1e9, Counter::kAvgIterations);
  // Already a quotient, so it is not averaged over the iterations; an empty floor gives 0.
  state.counters["ratio"] = floor.ns ? double(deviceNs) / double(floor.ns) : 0.0;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double MemcpyCpuSeconds(double bytes, size_t block) {
  std::vector<uint8_t> from(block, 0x5A), to(block);
  const double start = ProcessCpuSeconds();
  // Copies whole blocks, so 20000 bytes in blocks of 16384 means two copies. `block` must not be
  // zero, or the loop never ends.
  for (double done = 0; done < bytes; done += double(block)) {
    std::memcpy(to.data(), from.data(), block);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return ProcessCpuSeconds() - start;
}

}  // namespace avbench
