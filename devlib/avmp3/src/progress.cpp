// The progress mailbox: the phase and percent that the worker (the program's code and the
// library's media code running in its thread) writes and the program's poller thread reads.
// No lock: each value is read and written whole. AvMp3SetPhase waits for the poller's next
// poll while its caller may hold the library lock; the pollers never take that lock.
#include <atomic>

#include "avmp3_internal.h"

namespace {

constexpr DWORD kPollWaitMs = 2000;
constexpr double kFull = 100.0;

std::atomic<ULONG> g_phase{PHASE_RESET};
std::atomic<double> g_percent{0.0};
static_assert(std::atomic<double>::is_always_lock_free);

// One writer (the worker), so a load and a store make the addition.
void AddPercent(double delta) {
  double sum = g_percent.load() + delta;
  if (sum > kFull) sum = kFull;
  g_percent.store(sum);
}

}  // namespace

namespace avmp3 {

// The media code writes the percent directly as it goes (within 0..100).
void SetProgressPercent(double percent) {
  g_percent.store(percent < 0.0 ? 0.0 : percent > kFull ? kFull : percent);
}

double ProgressPercent() { return g_percent.load(); }

}  // namespace avmp3

int AvMp3SetPhase(ULONG phase, double percent, void* event) {
  g_phase.store(phase);
  if (percent == 0.0)
    g_percent.store(0.0);
  else
    AddPercent(percent);
  if (event != NULL) {
    // The poller sets the event after each poll: clear a signal left from an earlier poll,
    // then return once a poll has seen this phase, or after 2 s without one.
    ResetEvent(event);
    WaitForSingleObject(event, kPollWaitMs);
  }
  return 1;
}

int AvMp3SetProgress(double delta) {
  AddPercent(delta);
  return 1;
}

int AvMp3GetProgress(double* percent, ULONG* phase) {
  if (phase != NULL) *phase = g_phase.load();
  if (percent != NULL) *percent = g_percent.load();
  return 1;
}
