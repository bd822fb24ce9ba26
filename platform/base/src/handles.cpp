/*
 * Hands out numeric handle values for shared objects and finds the objects again, through one
 * process-wide table behind a mutex. InsertHandle counts a handle reference on the object and puts
 * it in a slot. LookupHandle returns a shared pointer, so an object stays alive for its user even
 * when another thread closes the handle meanwhile. RemoveHandle empties the slot under the lock
 * and runs the last-close step after releasing it. The HandleObject defaults refuse operations
 * with ERROR_INVALID_FUNCTION, so a kind of object overrides just what it supports.
 */
#include "platform/handles.h"

#include <deque>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal.h"
#include "winbase.h"

namespace avplat {

namespace {

// A handle value is (generation << 20 | index) << 2: below 2^32, never 0, never a pseudo
// handle. Freed slots are reused oldest first, so a stale value meets its slot again only
// after 1024 reuses of that slot.
constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenMask = 0x3FF;

struct Entry {
  // Grows past ten bits; MakeHandle and the comparisons mask it with kGenMask.
  uint32_t gen = 1;
  std::shared_ptr<HandleObject> obj;
};

struct Table {
  std::mutex mu;
  std::vector<Entry> entries{1};  // slot 0 unused
  std::deque<uint32_t> freeSlots;
  size_t open = 0;
  DeviceOpenHook deviceHook;
};

Table& T() {
  // Not deleted, so code that runs during static destruction can still close handles.
  static Table* t = new Table();
  return *t;
}

// Index 1 in generation 1 gives 0x100001 << 2 = 0x400004; after one close the same slot gives
// 0x800004.
HANDLE MakeHandle(uint32_t index, uint32_t gen) {
  return (HANDLE)(uintptr_t)((((gen & kGenMask) << kIndexBits) | index) << 2);
}

// Checks the form of the value alone: the caller must still compare the index with the table size
// and the generation with the slot's.
bool Decode(HANDLE h, uint32_t* index, uint32_t* gen) {
  uintptr_t v = (uintptr_t)h;
  if (v == 0 || (v & 3) || v > 0xFFFFFFFFu) return false;
  v >>= 2;
  *index = uint32_t(v & kIndexMask);
  *gen = uint32_t(v >> kIndexBits) & kGenMask;
  return *index != 0;
}

}  // namespace

HandleObject::~HandleObject() = default;

BOOL HandleObject::Read(void*, DWORD, DWORD*, OVERLAPPED*) {
  detail::SetErr(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL HandleObject::Write(const void*, DWORD, DWORD*, OVERLAPPED*) {
  detail::SetErr(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL HandleObject::ReadEx(void*, DWORD, OVERLAPPED*, LPOVERLAPPED_COMPLETION_ROUTINE) {
  detail::SetErr(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL HandleObject::WriteEx(const void*, DWORD, OVERLAPPED*, LPOVERLAPPED_COMPLETION_ROUTINE) {
  detail::SetErr(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL HandleObject::IoControl(DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) {
  detail::SetErr(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL HandleObject::CancelIo() {
  detail::SetErr(ERROR_INVALID_FUNCTION);
  return FALSE;
}
DWORD HandleObject::GetSize(DWORD*) {
  detail::SetErr(ERROR_INVALID_FUNCTION);
  return INVALID_FILE_SIZE;
}
DWORD HandleObject::SetPointer(LONG, LONG*, DWORD) {
  detail::SetErr(ERROR_INVALID_FUNCTION);
  return INVALID_SET_FILE_POINTER;
}
// Succeeds by default, unlike its neighbours, so flushing an object that buffers nothing is no
// error.
BOOL HandleObject::Flush() { return TRUE; }
BOOL HandleObject::SetEnd() {
  detail::SetErr(ERROR_INVALID_FUNCTION);
  return FALSE;
}
// The cast keeps the low 32 bits, so a sign-extended status still matches. Status 0 also gives
// ERROR_GEN_FAILURE: the answer has meaning just for a failed operation.
DWORD HandleObject::ErrorFromStatus(ULONG_PTR status) {
  return DWORD(status) == 0xC0000120u ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE;
}

HANDLE InsertHandle(std::shared_ptr<HandleObject> obj) {
  if (!obj) return nullptr;
  obj->AddHandleRef();
  auto& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  uint32_t index;
  // Keep a reserve of free slots before reusing one, so stale values stay stale long.
  if (t.freeSlots.size() > 64 || t.entries.size() > kIndexMask) {
    index = t.freeSlots.front();
    t.freeSlots.pop_front();
  } else {
    index = uint32_t(t.entries.size());
    t.entries.emplace_back();
  }
  Entry& e = t.entries[index];
  e.obj = std::move(obj);
  ++t.open;
  return MakeHandle(index, e.gen);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE h) {
  uint32_t index, gen;
  auto& t = T();
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (Decode(h, &index, &gen) && index < t.entries.size()) {
      Entry& e = t.entries[index];
      if ((e.gen & kGenMask) == gen && e.obj) return e.obj;
    }
  }
  // Unlike SetErr, this records nothing when the calling thread has no known context.
  if (ThreadCtx* c = Scheduler::CurrentIfKnown()) c->lastError = ERROR_INVALID_HANDLE;
  return nullptr;
}

BOOL RemoveHandle(HANDLE h) {
  uint32_t index, gen;
  std::shared_ptr<HandleObject> obj;
  auto& t = T();
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (Decode(h, &index, &gen) && index < t.entries.size()) {
      Entry& e = t.entries[index];
      if ((e.gen & kGenMask) == gen && e.obj) {
        // Moved out so that the object's close step and destructor run without the lock; either
        // may close further handles, and the mutex is not recursive.
        obj = std::move(e.obj);
        e.obj.reset();
        ++e.gen;
        t.freeSlots.push_back(index);
        --t.open;
      }
    }
  }
  if (!obj) {
    detail::SetErr(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (obj->ReleaseHandleRef()) obj->OnLastHandleClosed();
  return TRUE;
}

// Counts handles, not objects: two handles on one object count as two.
size_t OpenHandleCount() {
  auto& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  return t.open;
}

// TypeName runs with the table locked, so an implementation must not call back into the handle
// functions.
std::string DescribeOpenHandles() {
  auto& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  std::ostringstream os;
  for (uint32_t i = 1; i < t.entries.size(); ++i)
    if (t.entries[i].obj)
      os << "handle 0x" << std::hex << (uintptr_t)MakeHandle(i, t.entries[i].gen) << std::dec << ": "
         << t.entries[i].obj->TypeName() << "\n";
  return os.str();
}

void SetDeviceOpenHook(DeviceOpenHook hook) {
  auto& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  t.deviceHook = std::move(hook);
}

namespace detail {
// Returns a copy, so the caller runs the hook without holding the table lock.
DeviceOpenHook GetDeviceOpenHook() {
  auto& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  return t.deviceHook;
}
}  // namespace detail

}  // namespace avplat
