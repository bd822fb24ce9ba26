// A format of the player's flash through the whole stack (device library, real USB function
// driver, USB host, simulated player, NAND model): the block scan, the erase of the first
// zone, the logical format with its read-backs and the erase of the data area, on a 64 MB and
// a 512 MB flash, with the player's NAND timing and full-speed bus timing on. Reports the CPU
// time of the whole process (every machine thread counts) and the machine time the format
// takes on the virtual clock beside its floor (devlib/bench/include/bench/floor.h).
//
//   avmp3_format_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>

#include "AvMp3.h"
#include "bench/floor.h"
#include "platform/sched.h"
#include "rig/rig.h"

namespace {

// Players in the order plugged: unit 0 a 64 MB flash (row 7), unit 1 a 512 MB flash (row 35).
constexpr ULONG kRows[] = {7, 35};

void BM_Format(benchmark::State& state) {
  const size_t player = static_cast<size_t>(state.range(0));
  const char unit = static_cast<char>(player);
  if (AvMp3OpenDriverEx(unit, DEVICE_STATUS_NORMAL) != 1) {
    state.SkipWithError("the player does not open");
    return;
  }
  ULONG sizes[1] = {36}, failed = 0;
  BinaryFilesInformation files{};
  if (AvMp3GetFlashSizes(sizes, &failed) != ACCESS_DEVICE_SUCCESS || sizes[0] != kRows[player]) {
    state.SkipWithError("no flash size");
    AvMp3CloseDriver();
    return;
  }
  auto& bus = avplat::usb::UsbBus::Get();
  const avplayer::PlayerSettings settings = rig::PlayerForRow(kRows[player]);
  avplat::Nanos device = 0;
  avbench::Floor floor;
  for (auto _ : state) {
    bus.ClearWireLog();
    const avplat::Nanos start = avplat::Scheduler::Get().Now();
    if (AvMp3BuildBlockStatus(sizes, 0, 1, &files, NULL) != PROGRAM_MEDIA_SUCCESS ||
        AvMp3QuickFormatVexa(sizes, 0, 1, &files, NULL) != PROGRAM_MEDIA_SUCCESS ||
        AvMp3FatEraseDataArea(sizes, 0, NULL) != PROGRAM_MEDIA_SUCCESS) {
      state.SkipWithError("the format failed");
      break;
    }
    device += avplat::Scheduler::Get().Now() - start;
    floor += avbench::FloorOf(bus.WireLog(), 0, start, settings, bus.Timing());
  }
  avbench::ReportDevice(state, device, floor);
  AvMp3FreeMemoryDevice(0);
  AvMp3CloseDriver();
}

BENCHMARK(BM_Format)->Arg(0)->ArgName("64MB")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Format)->Arg(1)->ArgName("512MB")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rig::Stack stack;
  for (ULONG row : kRows) stack.PlugPlayer(rig::PlayerForRow(row));
  avplat::usb::UsbBus::Get().SetTiming({.enabled = true});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
