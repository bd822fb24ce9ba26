// A full update followed by the quick format (as the updaters run them), and a quick
// download, of the 7310 sample set on a 64 MB and a 512 MB flash, through the real driver
// with the player's NAND timing and full-speed bus timing on. Every run starts with the
// block scan. Reports the CPU time of the whole process (the library, the kernel stand-in,
// the bus and the player run in its threads); the machine time the run takes on the virtual
// clock, which is what a user would wait for, beside its floor and their ratio
// (devlib/bench/include/bench/floor.h); and for the full update the simulated
// device-seconds per CPU-second.
//
//   avmp3_program_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include "bench/floor.h"
#include "platform/sched.h"
#include "program_fixture.h"

namespace {

// Players in the order plugged: unit 0 a 64 MB flash (row 7), unit 1 a 512 MB flash (row 35).
constexpr uint32_t kRows[] = {7, 35};

class BenchRig : public progtest::ProgramTest {
 public:
  void TestBody() override {}
  void Up() {
    SetUp();
    progtest::SetReservedKilobytes(256);
    set = progtest::SampleSet(7310);
    for (uint32_t row : kRows) {
      avplayer::PlayerSettings s = rig::PlayerForRow(row);
      s.freshFlash = true;
      PlugPlayer(s);
    }
    SetBusTiming(true);
  }
  void Down() { TearDown(); }
  using rig::RigTest::bus;
  using rig::RigTest::player;
  progtest::FileSet set;
  bool laidOut[2] = {false, false};
};

BenchRig* Rig() {
  static BenchRig* rig = [] {
    auto* r = new BenchRig;
    r->Up();
    return r;
  }();
  return rig;
}

int FullUpdate(BenchRig* r, ULONG* sizes) {
  r->set.Arrays();
  int result = AvMp3BuildBlockStatus(sizes, 0, 1, &r->set.info, NULL);
  if (result == PROGRAM_MEDIA_SUCCESS)
    result = AvMp3FatFormatEx(sizes, 0, 1, r->set.dataPtr.data(), r->set.size.data(), r->set.prefixPtr.data(),
                              r->set.prefixSize.data(), &r->set.info, NULL);
  if (result == PROGRAM_MEDIA_SUCCESS) result = AvMp3QuickFormatVexa(sizes, 0, 1, &r->set.info, NULL);
  return result;
}

int QuickDownload(BenchRig* r, ULONG* sizes) {
  r->set.Arrays();
  int result = AvMp3BuildBlockStatus(sizes, 0, 1, &r->set.info, NULL);
  if (result == PROGRAM_MEDIA_SUCCESS)
    result = AvMp3ProgramVexaMedia(sizes, 0, r->set.dataPtr.data(), r->set.size.data(), r->set.prefixPtr.data(),
                                   r->set.prefixSize.data(), &r->set.info, NULL);
  return result;
}

template <typename Run>
void Measure(benchmark::State& state, Run run, bool needsLayout) {
  BenchRig* rig = Rig();
  const size_t player = static_cast<size_t>(state.range(0));
  ULONG sizes[1] = {FLASH_SIZE_UNSUPPORTED}, failed = 1;
  if (AvMp3OpenDriverEx(static_cast<char>(player), DEVICE_STATUS_NORMAL) != 1 ||
      AvMp3GetFlashSizes(sizes, &failed) != ACCESS_DEVICE_SUCCESS || sizes[0] != kRows[player]) {
    state.SkipWithError("the player does not open");
    AvMp3CloseDriver();
    return;
  }
  // A quick download needs the media a full update lays out.
  if (needsLayout && !rig->laidOut[player]) {
    if (FullUpdate(rig, sizes) != PROGRAM_MEDIA_SUCCESS) state.SkipWithError("the full update failed");
    rig->laidOut[player] = true;
  }
  auto& bus = rig->bus();
  const avplayer::PlayerSettings settings = rig->player(player).Settings();
  avplat::Nanos device = 0;
  avbench::Floor floor;
  double cpu = 0;
  for (auto _ : state) {
    if (state.error_occurred()) break;
    bus.ClearWireLog();
    const avplat::Nanos start = avplat::Scheduler::Get().Now();
    const double cpuStart = avbench::ProcessCpuSeconds();
    if (run(rig, sizes) != PROGRAM_MEDIA_SUCCESS) {
      state.SkipWithError("the run failed");
      break;
    }
    cpu += avbench::ProcessCpuSeconds() - cpuStart;
    device += avplat::Scheduler::Get().Now() - start;
    floor += avbench::FloorOf(bus.WireLog(), 0, start, settings, bus.Timing());
    rig->laidOut[player] = true;
  }
  avbench::ReportDevice(state, device, floor);
  if (cpu > 0) state.counters["device_s_per_cpu_s"] = double(device) / 1e9 / cpu;
  AvMp3FreeMemoryDevice(0);
  AvMp3CloseDriver();
}

void BM_FullUpdate(benchmark::State& state) { Measure(state, FullUpdate, false); }
void BM_QuickDownload(benchmark::State& state) { Measure(state, QuickDownload, true); }

BENCHMARK(BM_FullUpdate)->Arg(0)->ArgName("64MB")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_FullUpdate)->Arg(1)->ArgName("512MB")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_QuickDownload)->Arg(0)->ArgName("64MB")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);
BENCHMARK(BM_QuickDownload)->Arg(1)->ArgName("512MB")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Rig()->Down();
  return 0;
}
