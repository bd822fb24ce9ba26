// The program's side of the link to a machine in another process: frames, remote handles.
#include "platform/link.h"

#include <atomic>

#include "internal.h"
#include "platform/kobjects.h"
#include "winbase.h"

namespace avplat {

namespace {
// Null while no link is set. The release store pairs with the acquire load, so a thread that sees
// the pointer also sees the link's finished construction. The pointer is not owned: SetLink does
// not delete the link it replaces.
std::atomic<MachineLink*> g_link{nullptr};
}

MachineLink::~MachineLink() = default;
MachineLink* Link() { return g_link.load(std::memory_order_acquire); }
void SetLink(MachineLink* link) { g_link.store(link, std::memory_order_release); }

// Each item is a tag byte followed by eight bytes, least significant first. For Bytes, Out and Str
// that number is a length and the data follows; for the other tags it is the value itself. A value
// of 5 thus takes nine bytes: the tag, 05 and seven zeros. Malformed input throws instead of
// returning a partial list.
std::vector<Frame::Item> Frame::Items() const {
  std::vector<Item> out;
  size_t i = 0;
  auto get64 = [&](uint64_t* v) {
    // The position never passes the end, so this subtraction cannot wrap.
    if (b_.size() - i < 8) throw std::runtime_error("truncated frame");
    *v = 0;
    for (int k = 0; k < 8; ++k) *v |= uint64_t(b_[i + k]) << (8 * k);
    i += 8;
  };
  while (i < b_.size()) {
    Item it;
    it.tag = Tag(b_[i++]);
    switch (it.tag) {
      case Tag::Val:
      case Tag::Null:
      case Tag::Io:
      case Tag::HandleIn:
      case Tag::HandleOut:
        get64(&it.val);
        break;
      case Tag::Bytes:
      case Tag::Out:
      case Tag::Str: {
        uint64_t n;
        get64(&n);
        // Compared with the bytes left, since adding a huge length to the position could overflow
        // and pass the test.
        if (n > b_.size() - i) throw std::runtime_error("truncated frame");
        it.bytes.assign(b_.begin() + i, b_.begin() + i + n);
        i += n;
        break;
      }
      default:
        throw std::runtime_error("unknown frame item");
    }
    out.push_back(std::move(it));
  }
  return out;
}

// Null means the handle is not a remote one: there is no link, the value is unknown, or the object
// is local.
std::shared_ptr<RemoteObject> AsRemote(HANDLE h) {
  if (!Link()) return nullptr;
  uintptr_t v = (uintptr_t)h;
  if (v == 0 || v > 0xFFFFFFFFu) return nullptr;  // pseudo handles and predefined keys
  ThreadCtx* t = Scheduler::CurrentIfKnown();
  // LookupHandle sets ERROR_INVALID_HANDLE on a miss, but a miss is a normal answer here, so the
  // caller's last error is put back.
  const DWORD saved = t ? t->lastError : 0;
  auto r = std::dynamic_pointer_cast<RemoteObject>(LookupHandle(h));
  if (t) t->lastError = saved;
  return r;
}

namespace link {

// Translates a remote handle to the machine's own value; others, null and pseudo handles included,
// go through unchanged.
uint64_t HandleValue(const void* h) {
  if (auto r = AsRemote((HANDLE)h)) return r->Remote();
  return uint64_t(uintptr_t(h));
}

// Items are consumed strictly in order, so the Unpack calls must follow the order of the reply.
// The reference stays valid as long as the item list is not changed.
const Frame::Item& Unpacker::Take() {
  if (next >= items.size()) throw std::runtime_error("short reply from the machine");
  return items[next++];
}

void Unpack(Unpacker& u, const Out& a) {
  // A null out parameter consumes no item, so the reply must not carry one for it.
  if (!a.p) return;
  const auto& it = u.Take();
  // Copies at most the caller's buffer size; a shorter reply leaves the rest of the buffer as it
  // was.
  memcpy(a.p, it.bytes.data(), std::min(a.n, it.bytes.size()));
}

void Unpack(Unpacker& u, const Io& a) {
  if (!a.p) return;
  *a.p = DWORD(u.Take().val);
}

// A remote value of 0 stays a null handle and takes no table slot.
HANDLE WrapRemote(uint64_t remote, const char* type) {
  if (remote == 0) return nullptr;
  return InsertHandle(std::make_shared<RemoteObject>(remote, type));
}

void Unpack(Unpacker& u, const HOut& a) {
  if (!a.p) return;
  *static_cast<HANDLE*>(a.p) = WrapRemote(u.Take().val, a.type);
}

void ApplyError(DWORD error) { detail::SetErr(error); }

}  // namespace link

using namespace link;

// RemoveHandle calls this after releasing the table lock, so the remote call does not hold up
// other handle users. The last error is restored, and a failed remote close is not reported.
void RemoteObject::OnLastHandleClosed() {
  if (!Link()) return;
  const DWORD saved = Scheduler::Get().Current()->lastError;
  RemoteCall(Op::CloseHandle, remote_);
  ApplyError(saved);
}

namespace {
// A synchronous read or write: overlapped ones on a machine handle take the Ex calls.
template <class Buffer>
BOOL SyncIo(Op op, uint64_t remote, Buffer buffer, DWORD* transferred, OVERLAPPED* ov) {
  if (ov) {
    detail::SetErr(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Starts at 0, so the caller's count is defined even if the reply leaves it alone.
  DWORD n = 0;
  auto r = RemoteCall(op, remote, buffer, Io{&n});
  if (transferred) *transferred = n;
  return BOOL(r.value);
}
}  // namespace

BOOL RemoteObject::Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) {
  return SyncIo(Op::ReadFile, remote_, Out{buffer, length}, transferred, ov);
}

BOOL RemoteObject::Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) {
  return SyncIo(Op::WriteFile, remote_, In{buffer, length}, transferred, ov);
}

namespace {
// Reads pass `buffer` and writes pass `data`, with the other one null. The completion keeps raw
// pointers, so the buffer of a read and the OVERLAPPED must stay valid until the routine has run.
BOOL StartEx(Op op, uint64_t remote, void* buffer, const void* data, DWORD length, OVERLAPPED* ov,
             LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (!ov || !routine) {
    detail::SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Set before StartIo, because a completion that ran first would have its result overwritten with
  // the pending mark.
  ov->Internal = 0x103;  // STATUS_PENDING
  ov->InternalHigh = 0;
  return Link()->StartIo(op, remote, data, length,
                         [ov, routine, buffer, length](DWORD error, DWORD bytes, const std::vector<uint8_t>& in) {
                           if (buffer) memcpy(buffer, in.data(), std::min<size_t>(in.size(), length));
                           // Any error becomes one general failure status here; the exact code
                           // reaches the caller through the routine's first argument. Both fields
                           // are filled before the routine runs, so it can read them.
                           ov->Internal = error ? 0xC0000001 : 0;
                           ov->InternalHigh = bytes;
                           routine(error, bytes, ov);
                         });
}
}  // namespace

BOOL RemoteObject::ReadEx(void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  return StartEx(Op::ReadFileEx, remote_, buffer, nullptr, length, ov, routine);
}

BOOL RemoteObject::WriteEx(const void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  return StartEx(Op::WriteFileEx, remote_, nullptr, buffer, length, ov, routine);
}

BOOL RemoteObject::IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                             OVERLAPPED* ov) {
  if (ov) {
    detail::SetErr(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  DWORD n = 0;
  // A null buffer is sent with length 0, whatever length the caller gave.
  auto r = RemoteCall(Op::DeviceIoControl, remote_, uint64_t(code), In{in, in ? inLength : 0},
                      Out{out, out ? outLength : 0}, Io{&n});
  if (returned) *returned = n;
  return BOOL(r.value);
}

BOOL RemoteObject::CancelIo() { return BOOL(RemoteCall(Op::CancelIo, remote_).value); }

}  // namespace avplat
