// Page reads and page programs of whole blocks (32 pages, 16 KB of data) through the device
// library, the real USB function driver, the USB host, the simulated player and its NAND
// model, in data MB per CPU-second of the whole process (every machine thread counts).
// Each benchmark copies the same bytes with memcpy afterwards in the same run and reports
// both rates and their ratio (how many times memcpy is faster than the stack).
//
//   avmp3_flash_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <vector>

#include "AvMp3.h"
#include "bench/floor.h"
#include "nand.h"
#include "rig/rig.h"

namespace {

constexpr ULONG kRow = 11;  // 128 MB: 8192 blocks of 32 pages
constexpr ULONG kPpb = 32;
constexpr ULONG kBlocks = 8192;
constexpr ULONG kBlockData = kPpb * 512;

ULONG BlockAddress(ULONG block) { return block * kPpb * 512; }

// Rates of the stack and of memcpy over the same bytes, and how many times memcpy is faster.
void Count(benchmark::State& state, double bytes, double stackCpuSeconds) {
  const double memcpySeconds = avbench::MemcpyCpuSeconds(bytes, kBlockData);
  const double stackRate = stackCpuSeconds > 0 ? bytes / 1e6 / stackCpuSeconds : 0;
  const double memcpyRate = memcpySeconds > 0 ? bytes / 1e6 / memcpySeconds : 0;
  state.counters["MB_per_cpu_s"] = stackRate;
  state.counters["memcpy_MB_per_cpu_s"] = memcpyRate;
  state.counters["memcpy_x"] = stackRate > 0 ? memcpyRate / stackRate : 0;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ProgramBlock(benchmark::State& state) {
  std::vector<BYTE> source(kBlockData, 0xA5);
  ULONG block = 0;
  double bytes = 0;
  const double start = avbench::ProcessCpuSeconds();
  for (auto _ : state) {
    if (!avmp3::NandProgramPages(0, source.data(), kPpb, BlockAddress(block), 528, 512, block % 1000, FALSE, 0,
                                 FALSE, nullptr)) {
      state.SkipWithError("program failed");
      break;
    }
    block = (block + 1) % kBlocks;
    bytes += kBlockData;
  }
  Count(state, bytes, avbench::ProcessCpuSeconds() - start);
}

void BM_ReadBlock(benchmark::State& state) {
  std::vector<BYTE> out(kBlockData);
  ULONG block = 0;
  double bytes = 0;
  const double start = avbench::ProcessCpuSeconds();
  for (auto _ : state) {
    if (!avmp3::NandReadPages(0, out.data(), kPpb, BlockAddress(block), 528, 512)) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    block = (block + 1) % kBlocks;
    bytes += kBlockData;
  }
  Count(state, bytes, avbench::ProcessCpuSeconds() - start);
}

BENCHMARK(BM_ProgramBlock)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadBlock)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rig::Stack stack;
  stack.PlugPlayer(rig::PlayerForRow(kRow));
  if (AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL) != 1 || avmp3::AllocateMediaBuffers(0, kRow) != 1) {
    std::fprintf(stderr, "the player does not open\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  avmp3::FreeMediaBuffers(0);
  AvMp3CloseDriver();
  benchmark::Shutdown();
  return 0;
}
