// The Win32 allocators with tracking and failure injection.
#include "platform/memory.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "internal.h"
#include "winbase.h"

namespace avplat::mem {

namespace {

constexpr size_t kPage = 4096;

// The size is what the caller asked for, not the rounded amount. The serial gives the order of
// allocation and survives a reallocation.
struct Block {
  Kind kind;
  size_t size;
  uint64_t serial;
  HANDLE heap = nullptr;  // owning heap (Heap blocks)
};

// Lets the handle stay the same while a reallocation changes the pointer behind it.
struct Movable {
  void* ptr;
  int locks = 0;
};

// One mutex guards every field. The block map is ordered by address, which the searches in
// VirtualAlloc and VirtualFree rely on to find the block around an inner address.
struct State {
  std::mutex mu;
  std::map<const void*, Block> blocks;
  std::map<uintptr_t, Movable> movables;  // Global/Local handles of movable blocks
  // Rises by 8 for each movable block and is not reused, so the handle of a freed block is not
  // given to a later one.
  uintptr_t nextMovable = 0x10008;
  uint64_t serial = 0;
  // Blocks with a serial up to this one are left out of the leak lists.
  uint64_t baseline = 0;
  uint64_t calls = 0;
  uint64_t policyStart = 0;
  uint64_t injected = 0;
  FailurePolicy policy;
  bool policySet = false;
  std::vector<std::string> misuses;
  uintptr_t nextHeap = 0x00150000;
  // Presence of the key is what counts; the bool is not read. The process heap is there from the
  // start.
  std::map<uintptr_t, bool> heaps{{0x00140000, true}};
};

State& S() {
  static State* s = new State();
  return *s;
}

constexpr uintptr_t kProcessHeap = 0x00140000;

// Counts one allocation call and answers whether the policy fails it. Holds the lock.
bool ShouldFailLocked(State& s, Kind kind, size_t size) {
  // Counted before the kind is checked, so calls of kinds the policy ignores also advance the
  // count. With policyStart 10 and failCall 3, the call that makes the count 13 fails; if that
  // call is of an ignored kind, nothing fails unless keepFailing catches a later one.
  ++s.calls;
  if (!s.policySet || !(s.policy.kinds & unsigned(kind))) return false;
  bool fail = false;
  // Zero switches a condition off, here and for failCall.
  if (s.policy.failAtOrAbove && size >= s.policy.failAtOrAbove) fail = true;
  if (s.policy.failCall) {
    uint64_t n = s.calls - s.policyStart;
    if (n == s.policy.failCall || (s.policy.keepFailing && n > s.policy.failCall)) fail = true;
  }
  if (fail) ++s.injected;
  return fail;
}

void* RawAlloc(Kind kind, size_t size, bool zero) {
  void* p;
  if (kind == Kind::Virtual) {
    // aligned_alloc wants a multiple of the alignment: 5000 bytes become 8192. The whole rounded
    // area is cleared, since fresh virtual pages read as zero.
    size_t rounded = (size + kPage - 1) / kPage * kPage;
    p = std::aligned_alloc(kPage, rounded);
    if (p) memset(p, 0, rounded);
  } else {
    // A request for 0 bytes still gets its own non-null address, which can be tracked and freed
    // like others.
    p = std::malloc(size ? size : 1);
    if (p && zero) memset(p, 0, size);
  }
  return p;
}

void* TrackedAlloc(Kind kind, size_t size, bool zero, HANDLE heap = nullptr) {
  auto& s = S();
  {
    // The lock covers the policy check and later the table entry, but not the allocation and
    // clearing in between, which may be slow.
    std::lock_guard<std::mutex> g(s.mu);
    if (ShouldFailLocked(s, kind, size)) return nullptr;
  }
  void* p = RawAlloc(kind, size, zero);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(s.mu);
  s.blocks[p] = Block{kind, size, ++s.serial, heap};
  return p;
}

// The caller must hold the lock. A wrong HeapFree leaves a text that begins with "HeapFree of" and
// the address.
void NoteMisuseLocked(State& s, const char* what, const void* p) {
  std::ostringstream os;
  os << what << " of " << p << ", which is no live block";
  s.misuses.push_back(os.str());
}

// Removes a block of `kind` from the table; false (and a misuse noted) when unknown.
bool Untrack(Kind kind, const void* p, const char* what, Block* out = nullptr) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.blocks.find(p);
  if (it == s.blocks.end() || it->second.kind != kind) {
    // A live block of another kind also counts as a misuse and stays in the table.
    NoteMisuseLocked(s, what, p);
    return false;
  }
  if (out) *out = it->second;
  // The callers free the memory after this. In the opposite order another thread could be given
  // the same address and have its new entry erased.
  s.blocks.erase(it);
  return true;
}

// Fails silently, unlike Untrack: asking about an unknown pointer is not recorded as a misuse.
bool Lookup(Kind kind, const void* p, Block* out) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.blocks.find(p);
  if (it == s.blocks.end() || it->second.kind != kind) return false;
  *out = it->second;
  return true;
}

// Reallocation shared by the heap, global and local allocators.
void* Realloc(Kind kind, void* p, size_t size, bool zero, bool inPlaceOnly, DWORD* err) {
  Block b;
  if (!Lookup(kind, p, &b)) {
    *err = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto& s = S();
  // Changes the recorded size without moving anything, and neither counts as a call nor meets the
  // failure policy. The limit is the recorded size: a block cut from 100 to 60 bytes cannot grow
  // back to 80 in place.
  if (inPlaceOnly) {
    if (size > b.size) {
      *err = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    std::lock_guard<std::mutex> g(s.mu);
    s.blocks[p].size = size;
    return p;
  }
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (ShouldFailLocked(s, kind, size)) {
      *err = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
  }
  // A new block and a copy: if the allocation fails, the old block is untouched and still tracked.
  void* q = std::malloc(size ? size : 1);
  if (!q) {
    *err = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  memcpy(q, p, std::min(size, b.size));
  // Clears just the added part: growing from 100 to 160 bytes clears bytes 100 to 159.
  if (zero && size > b.size) memset((char*)q + b.size, 0, size - b.size);
  std::free(p);
  std::lock_guard<std::mutex> g(s.mu);
  s.blocks.erase(p);
  // Keeps the serial, so a block from before ResetTracking stays out of the leak list, and keeps
  // the heap, so HeapDestroy still finds it.
  s.blocks[q] = Block{kind, size, b.serial, b.heap};
  return q;
}

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Virtual:
      return "Virtual";
    case Kind::Heap:
      return "Heap";
    case Kind::Global:
      return "Global";
    case Kind::Local:
      return "Local";
  }
  return "?";
}

void SetFailurePolicy(const FailurePolicy& policy) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.policy = policy;
  s.policySet = true;
  // The policy's call numbers start here: the next allocation is call 1.
  s.policyStart = s.calls;
}

// Stops further failures but keeps the count that InjectedFailures returns.
void ClearFailurePolicy() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.policySet = false;
}

// A running total: setting a new policy does not reset it.
uint64_t InjectedFailures() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.injected;
}

std::vector<Allocation> Outstanding() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  std::vector<Allocation> out;
  for (auto& [p, b] : s.blocks)
    if (b.serial > s.baseline) out.push_back(Allocation{b.kind, b.size, b.serial, p});
  // The map runs in address order; sorting by serial lists the oldest allocation first.
  std::sort(out.begin(), out.end(), [](const Allocation& a, const Allocation& b) { return a.serial < b.serial; });
  return out;
}

size_t OutstandingBytes() {
  size_t n = 0;
  // Adds the requested sizes, without page rounding, of blocks allocated since the last
  // ResetTracking.
  for (auto& a : Outstanding()) n += a.size;
  return n;
}

std::string LeakReport() {
  std::ostringstream os;
  for (auto& a : Outstanding()) os << KindName(a.kind) << " " << a.size << " bytes (#" << a.serial << ")\n";
  return os.str();
}

// Live blocks are hidden from the leak lists but stay in the table, so freeing them later is no
// misuse.
void ResetTracking() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.baseline = s.serial;
  s.misuses.clear();
}

std::vector<std::string> Misuses() {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.misuses;
}

}  // namespace avplat::mem

using namespace avplat;
using namespace avplat::mem;
using detail::SetErr;

extern "C" {

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
  // The protection is checked for a known flag but not applied to the memory.
  const DWORD validProtect = PAGE_NOACCESS | PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE |
                             PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  if (size == 0 || !(type & (MEM_COMMIT | MEM_RESERVE)) || (type & ~(MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN)) ||
      !(protect & validProtect)) {
    SetErr(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // An address works solely for committing inside a live virtual block; asking for a new region at
  // a chosen address fails.
  if (address) {
    // Committing pages of a region reserved earlier: they are already there, zeroed.
    auto& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    // upper_bound finds the first block above the address, so the one before it is the last that
    // starts at or below it. With blocks at 0x10000 and 0x20000, address 0x11000 finds 0x20000 and
    // steps back to 0x10000.
    auto it = s.blocks.upper_bound(address);
    if (it != s.blocks.begin()) {
      --it;
      const char* base = (const char*)it->first;
      if (it->second.kind == Kind::Virtual && (const char*)address >= base &&
          (const char*)address + size <= base + it->second.size && (type & MEM_COMMIT))
        return (LPVOID)((uintptr_t)address & ~(uintptr_t)(kPage - 1));
    }
    SetErr(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  // Reserving and committing are the same here: the memory is allocated and zeroed at once.
  void* p = TrackedAlloc(Kind::Virtual, size, true);
  if (!p) SetErr(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type) {
  if (type == MEM_RELEASE) {
    // Release needs size 0 and the exact base address, since Untrack looks the address up as a
    // key.
    if (size != 0 || !Untrack(Kind::Virtual, address, "VirtualFree")) {
      SetErr(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::free(address);
    return TRUE;
  }
  if (type == MEM_DECOMMIT) {
    Block b;
    auto& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.blocks.upper_bound(address);
    if (it != s.blocks.begin()) {
      --it;
      char* base = (char*)it->first;
      // Size 0 means the whole block, which passes the range check below just when the address is
      // the block's base.
      size_t len = size ? size : it->second.size;
      if (it->second.kind == Kind::Virtual && (char*)address >= base &&
          (char*)address + len <= base + it->second.size) {
        memset(address, 0, len);  // decommitted pages read as zero once committed again
        return TRUE;
      }
    }
    (void)b;
  }
  SetErr(ERROR_INVALID_PARAMETER);
  return FALSE;
}

HANDLE WINAPI GetProcessHeap(void) { return (HANDLE)kProcessHeap; }

// The arguments are ignored. A heap is just a number that its blocks carry; numbers are not
// reused, so a destroyed heap's handle stays invalid.
HANDLE WINAPI HeapCreate(DWORD, SIZE_T, SIZE_T) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  uintptr_t h = s.nextHeap;
  s.nextHeap += 0x10000;
  s.heaps[h] = true;
  return (HANDLE)h;
}

// Takes the lock itself, so it must not be called with the lock held.
static bool IsHeap(HANDLE h) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.heaps.count((uintptr_t)h) != 0;
}

BOOL WINAPI HeapDestroy(HANDLE h) {
  auto& s = S();
  std::vector<void*> owned;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // The process heap cannot be destroyed; erase returns 0 for an unknown handle.
    if ((uintptr_t)h == kProcessHeap || !s.heaps.erase((uintptr_t)h)) {
      SetErr(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Blocks still in the heap go with it and so do not show up as leaks. They are collected under
    // the lock and freed after it.
    for (auto it = s.blocks.begin(); it != s.blocks.end();) {
      if (it->second.kind == Kind::Heap && it->second.heap == h) {
        owned.push_back((void*)it->first);
        it = s.blocks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (void* p : owned) std::free(p);
  return TRUE;
}

// HeapAlloc and HeapReAlloc do not set the last error when they fail, as on Windows.
LPVOID WINAPI HeapAlloc(HANDLE h, DWORD flags, SIZE_T size) {
  if (!IsHeap(h)) return nullptr;
  return TrackedAlloc(Kind::Heap, size, (flags & HEAP_ZERO_MEMORY) != 0, h);
}

LPVOID WINAPI HeapReAlloc(HANDLE h, DWORD flags, LPVOID p, SIZE_T size) {
  // A null pointer is refused, not treated as a new allocation as C realloc would.
  if (!IsHeap(h) || !p) return nullptr;
  DWORD err = 0;
  return Realloc(Kind::Heap, p, size, (flags & HEAP_ZERO_MEMORY) != 0, (flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0,
                 &err);
}

BOOL WINAPI HeapFree(HANDLE h, DWORD, LPVOID p) {
  if (!p) return TRUE;
  // An unknown heap fails before Untrack runs, so it notes no misuse and leaves the block tracked.
  if (!IsHeap(h) || !Untrack(Kind::Heap, p, "HeapFree")) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::free(p);
  return TRUE;
}

// Failure is (SIZE_T)-1, because 0 is a valid size; the last error is not set.
SIZE_T WINAPI HeapSize(HANDLE, DWORD, LPCVOID p) {
  Block b;
  return Lookup(Kind::Heap, p, &b) ? b.size : (SIZE_T)-1;
}

}  // extern "C"

// ---- Global and Local memory: one implementation, two kinds ----------------------------

namespace {

HANDLE GAlloc(Kind kind, UINT flags, SIZE_T size) {
  // The GMEM flags serve Local memory too, since the matching LMEM flags have the same values.
  void* p = TrackedAlloc(kind, size, (flags & GMEM_ZEROINIT) != 0);
  if (!p) {
    SetErr(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A fixed block's handle is its pointer.
  if (!(flags & GMEM_MOVEABLE)) return p;
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  uintptr_t h = s.nextMovable;
  s.nextMovable += 8;
  s.movables[h] = Movable{p, 0};
  return (HANDLE)h;
}

// The block behind a handle: the handle itself for a fixed block.
void* GPointer(Kind kind, HANDLE h, Movable** mv) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.movables.find((uintptr_t)h);
  if (it != s.movables.end()) {
    // Callers use this pointer after the lock is released. That works because std::map entries do
    // not move; it ends when GFree erases the entry.
    if (mv) *mv = &it->second;
    return it->second.ptr;
  }
  if (mv) *mv = nullptr;
  auto b = s.blocks.find(h);
  return (b != s.blocks.end() && b->second.kind == kind) ? h : nullptr;
}

// Follows GlobalFree: null means success, and a failure returns the handle itself. The lock count
// is not checked, so a locked block is freed too.
HANDLE GFree(Kind kind, HANDLE h, const char* what) {
  if (!h) return nullptr;
  Movable* mv;
  void* p = GPointer(kind, h, &mv);
  if (!p || !Untrack(kind, p, what)) {
    // Untrack notes its own misuse, so one is added here just when no pointer was found, and each
    // bad free is recorded once.
    if (!p) {
      auto& s = S();
      std::lock_guard<std::mutex> g(s.mu);
      NoteMisuseLocked(s, what, h);
    }
    SetErr(ERROR_INVALID_HANDLE);
    return h;
  }
  if (mv) {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.movables.erase((uintptr_t)h);
  }
  std::free(p);
  return nullptr;
}

LPVOID GLock(Kind kind, HANDLE h) {
  Movable* mv;
  void* p = GPointer(kind, h, &mv);
  if (!p) {
    SetErr(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A fixed block has no lock count, so its pointer is simply returned.
  if (mv) {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    ++mv->locks;
  }
  return p;
}

// FALSE has two meanings that the last error tells apart. After two locks, the first unlock
// returns TRUE, the second FALSE with NO_ERROR because the block is now unlocked, and a third
// FALSE with ERROR_NOT_LOCKED.
BOOL GUnlock(Kind kind, HANDLE h) {
  Movable* mv;
  void* p = GPointer(kind, h, &mv);
  if (!p) {
    SetErr(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!mv) return FALSE;  // a fixed block is never locked
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (mv->locks == 0) {
    SetErr(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--mv->locks == 0) {
    SetErr(NO_ERROR);
    return FALSE;
  }
  return TRUE;
}

// An empty block also gives 0, but only a failure sets the last error.
SIZE_T GSize(Kind kind, HANDLE h) {
  void* p = GPointer(kind, h, nullptr);
  Block b;
  if (!p || !Lookup(kind, p, &b)) {
    SetErr(ERROR_INVALID_HANDLE);
    return 0;
  }
  return b.size;
}

HANDLE GReAlloc(Kind kind, HANDLE h, SIZE_T size, UINT flags) {
  Movable* mv;
  void* p = GPointer(kind, h, &mv);
  if (!p) {
    SetErr(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DWORD err = 0;
  // Not limited to in-place changes, so a success always moves the data, and pointers from an
  // earlier lock become invalid.
  void* q = Realloc(kind, p, size, (flags & GMEM_ZEROINIT) != 0, false, &err);
  if (!q) {
    SetErr(err);
    return nullptr;
  }
  if (mv) {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    mv->ptr = q;
    // A movable block keeps its handle; for a fixed one the caller must go on with the returned
    // pointer.
    return h;
  }
  return q;
}

}  // namespace

extern "C" {

// These wrappers differ just in the kind, which keeps Global and Local blocks apart in the leak
// report and the failure policy.
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T size) { return GAlloc(Kind::Global, flags, size); }
HGLOBAL WINAPI GlobalReAlloc(HGLOBAL h, SIZE_T size, UINT flags) { return GReAlloc(Kind::Global, h, size, flags); }
HGLOBAL WINAPI GlobalFree(HGLOBAL h) { return GFree(Kind::Global, h, "GlobalFree"); }
LPVOID WINAPI GlobalLock(HGLOBAL h) { return GLock(Kind::Global, h); }
BOOL WINAPI GlobalUnlock(HGLOBAL h) { return GUnlock(Kind::Global, h); }
SIZE_T WINAPI GlobalSize(HGLOBAL h) { return GSize(Kind::Global, h); }
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T size) { return GAlloc(Kind::Local, flags, size); }
HLOCAL WINAPI LocalReAlloc(HLOCAL h, SIZE_T size, UINT flags) { return GReAlloc(Kind::Local, h, size, flags); }
HLOCAL WINAPI LocalFree(HLOCAL h) { return GFree(Kind::Local, h, "LocalFree"); }
LPVOID WINAPI LocalLock(HLOCAL h) { return GLock(Kind::Local, h); }
BOOL WINAPI LocalUnlock(HLOCAL h) { return GUnlock(Kind::Local, h); }
SIZE_T WINAPI LocalSize(HLOCAL h) { return GSize(Kind::Local, h); }

// Reports fixed figures, whatever the host has or the program allocated. They agree with each
// other: 38 of 128 MB in use is about 30 percent. The totals stay below 2^31, so they are also
// positive when read as signed numbers.
VOID WINAPI GlobalMemoryStatus(LPMEMORYSTATUS m) {
  if (!m) return;
  m->dwLength = sizeof(*m);
  m->dwMemoryLoad = 30;
  m->dwTotalPhys = 128u << 20;
  m->dwAvailPhys = 90u << 20;
  m->dwTotalPageFile = 256u << 20;
  m->dwAvailPageFile = 200u << 20;
  m->dwTotalVirtual = 2047u << 20;
  m->dwAvailVirtual = 2000u << 20;
}

}  // extern "C"
