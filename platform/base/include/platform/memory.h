// Allocation tracking and failure injection for the Win32 allocators (VirtualAlloc,
// HeapAlloc, GlobalAlloc, LocalAlloc).
//
// Every allocation made through them is recorded until it is freed, so a test can list
// what a program left behind (Outstanding(), LeakReport()). A failure policy makes chosen
// allocation calls fail as Windows does when memory runs out: by request size, or from the
// Nth call on. Freeing a block twice, or a pointer no allocator gave out, fails with
// ERROR_INVALID_PARAMETER (nothing is touched) and is noted in Misuses().
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace avplat::mem {

enum class Kind : uint8_t { Virtual = 1, Heap = 2, Global = 4, Local = 8 };
constexpr unsigned kAllKinds = 0xF;
const char* KindName(Kind k);

struct Allocation {
  Kind kind;
  size_t size;
  uint64_t serial;  // 1 for the process's first allocation, counting up
  const void* address;
};

struct FailurePolicy {
  // Requests of at least this many bytes fail (0: no size rule).
  size_t failAtOrAbove = 0;
  // The Nth allocation call after the policy is set fails (1: the very next; 0: no count rule).
  uint64_t failCall = 0;
  // With failCall: that call and every later one fail, not just that one.
  bool keepFailing = false;
  // The allocators the policy covers (a mask of Kind values).
  unsigned kinds = kAllKinds;
};

void SetFailurePolicy(const FailurePolicy& policy);
void ClearFailurePolicy();
// How many allocation calls failed by the policy so far.
uint64_t InjectedFailures();

// Live allocations made since the last ResetTracking(), oldest first.
std::vector<Allocation> Outstanding();
size_t OutstandingBytes();
// One line per live allocation ("Heap 4096 bytes (#12)"), or "" when there is none.
std::string LeakReport();
// Starts a new baseline: what is live now is no longer reported (but stays valid).
void ResetTracking();
// Frees and double frees of unknown blocks, described.
std::vector<std::string> Misuses();

}  // namespace avplat::mem
