// A full update and a quick download of the 7310 sample set on a 512 MB flash, through the
// real driver with the player's timing model and full-speed bus timing. Reports the CPU
// time of the whole process (the library, the kernel stand-in, the bus and the player run
// in its threads) and, as "device_s", the machine time the run takes on the virtual clock,
// which is what a user would wait for.
#include <benchmark/benchmark.h>

#include "platform/sched.h"
#include "program_fixture.h"

namespace {

constexpr uint32_t kRow = 35;

class BenchRig : public progtest::ProgramTest {
 public:
  void TestBody() override {}
  void Up() {
    SetUp();
    progtest::SetReservedKilobytes(256);
    set = progtest::SampleSet(7310);
    PlugPrepared(kRow);
    SetBusTiming(true);
  }
  void Down() { TearDown(); }
  ULONG* Sizes() { return sizes; }
  progtest::FileSet set;
};

BenchRig* Rig() {
  static BenchRig* rig = [] {
    auto* r = new BenchRig;
    r->Up();
    return r;
  }();
  return rig;
}

template <typename Run>
void Measure(benchmark::State& state, Run run) {
  BenchRig* rig = Rig();
  double deviceSeconds = 0;
  for (auto _ : state) {
    const auto start = avplat::Scheduler::Get().Now();
    if (AvMp3BuildBlockStatus(rig->Sizes(), 0, 1, &rig->set.info, NULL) != PROGRAM_MEDIA_SUCCESS ||
        run(rig) != PROGRAM_MEDIA_SUCCESS) {
      state.SkipWithError("the run failed");
      break;
    }
    deviceSeconds += double(avplat::Scheduler::Get().Now() - start) / 1e9;
  }
  state.counters["device_s"] = benchmark::Counter(deviceSeconds, benchmark::Counter::kAvgIterations);
}

void BM_FullUpdate512MB(benchmark::State& state) {
  Measure(state, [](BenchRig* r) {
    r->set.Arrays();
    return AvMp3FatFormatEx(r->Sizes(), 0, 1, r->set.dataPtr.data(), r->set.size.data(), r->set.prefixPtr.data(),
                            r->set.prefixSize.data(), &r->set.info, NULL);
  });
}
// Runs after the full update, on the media it laid out.
void BM_QuickDownload512MB(benchmark::State& state) {
  Measure(state, [](BenchRig* r) {
    r->set.Arrays();
    return AvMp3ProgramVexaMedia(r->Sizes(), 0, r->set.dataPtr.data(), r->set.size.data(), r->set.prefixPtr.data(),
                                 r->set.prefixSize.data(), &r->set.info, NULL);
  });
}

BENCHMARK(BM_FullUpdate512MB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_QuickDownload512MB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Rig()->Down();
  return 0;
}
