// The link from a program's process to its machine.
//
// A machine is hosted one of two ways. In-process (tests, the main job), the machine's
// state lives in the process and every Win32 call acts on it directly. As a machine server,
// the registry, named kernel objects, devices, processes and the clock live in the server
// process, and each program is a process of its own that reaches them through a
// MachineLink (installed at the program's start, see platform/machine's client). The calls
// that act on shared state ask Link(): null means the machine is here.
//
// A call travels as a Frame of tagged items: RemoteCall() packs the arguments of a Win32
// call, the machine runs the same call in an agent thread of its own that stands for the
// calling thread (so mutex ownership and last errors belong to the right thread), and the
// reply carries the result, the last error and every out argument back. Handles the
// machine answers are held here as RemoteObjects; closing the last local handle closes the
// machine's.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/wintypes.h"

namespace avplat {

// What a frame item is, so that either side can take a frame apart without knowing the call.
enum class Tag : uint8_t { Val = 1, Null, Bytes, Str, Out, Io, HandleIn, HandleOut };

class Frame {
 public:
  struct Item {
    Tag tag;
    uint64_t val = 0;            // Val, Io (value), HandleIn
    std::vector<uint8_t> bytes;  // Bytes, Str, Out
  };

  void Put(Tag t, uint64_t v) {
    b_.push_back(uint8_t(t));
    Put64(v);
  }
  void PutBytes(Tag t, const void* p, size_t n) {
    b_.push_back(uint8_t(t));
    Put64(n);
    const auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  void PutVal(uint64_t v) { Put(Tag::Val, v); }
  void PutStr(const std::string& s) { PutBytes(Tag::Str, s.data(), s.size()); }

  // Takes the frame apart; throws std::runtime_error on a malformed frame.
  std::vector<Item> Items() const;

  const std::vector<uint8_t>& Bytes() const { return b_; }
  std::vector<uint8_t>& MutableBytes() { return b_; }

 private:
  void Put64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b_.push_back(uint8_t(v >> (8 * i)));
  }
  std::vector<uint8_t> b_;
};

// Every operation a program asks of its machine.
enum class Op : uint32_t {
  // link housekeeping
  Hello = 1,      // program -> machine: token; answers the machine's settings
  Idle,           // program -> machine: every thread waits (earliest deadline, messages seen)
  Tick,           // machine -> program: the clock moved (new time)
  Reply,          // machine -> program: the answer to a call
  Completion,     // machine -> program: an asynchronous request ended
  DebugPrint,     // program -> machine: debugger output
  ThreadEnd,      // program -> machine: a thread of the program ended
  Exit,           // program -> machine: the program ends with this code
  // kernel objects and waits
  CreateEventA = 32,
  CreateMutexA,
  CreateSemaphoreA,
  OpenEventA,
  OpenMutexA,
  OpenSemaphoreA,
  SetEvent,
  ResetEvent,
  PulseEvent,
  ReleaseMutex,
  ReleaseSemaphore,
  WaitForMultipleObjects,
  CloseHandle,
  // devices
  CreateFileA = 64,
  DeviceIoControl,
  ReadFile,
  WriteFile,
  ReadFileEx,
  WriteFileEx,
  CancelIo,
  // processes
  CreateProcessA = 96,
  GetExitCodeProcess,
  TerminateProcess,
  // the registry
  RegOpenKeyExA = 128,
  RegCreateKeyExA,
  RegCloseKey,
  RegFlushKey,
  RegQueryValueExA,
  RegSetValueExA,
  RegDeleteValueA,
  RegDeleteKeyA,
  RegEnumKeyExA,
  RegEnumValueA,
  RegQueryInfoKeyA,
  // top-level windows across processes
  FindWindowA = 160,  // program -> machine: class, title; answers the window
  IsWindow,
  SendMessageA,       // program -> machine: window, message, wParam, lParam
  PostMessageA,
  WindowChanged,     // program -> machine: a top-level window of its own appeared, changed or went
  Deliver,           // machine -> program: a message for one of its windows (sequence 0: posted)
  Delivered,         // program -> machine: the answer of a delivered message or request
  Automate,          // machine -> program: read, click, type in one of its windows
  // control clients (tools/avmachine)
  Control = 192,
};

class MachineLink {
 public:
  virtual ~MachineLink();
  // Runs `op` on the machine for the calling thread and waits (as a machine wait, without
  // a deadline of its own) for the reply.
  virtual Frame Call(Op op, const Frame& request) = 0;
  // Sends without an answer.
  virtual void Post(Op op, const Frame& request) = 0;
  // ReadFileEx and WriteFileEx: starts the request; `done(error, bytes, data)` runs as an
  // APC of the calling thread once the machine reports the completion.
  virtual BOOL StartIo(Op op, uint64_t handle, const void* data, DWORD length,
                       std::function<void(DWORD error, DWORD bytes, const std::vector<uint8_t>& data)> done) = 0;
};

// The link of this process, or null when the machine runs in this process.
MachineLink* Link();
void SetLink(MachineLink* link);

// A handle of the machine held by this program.
class RemoteObject : public HandleObject {
 public:
  RemoteObject(uint64_t remote, std::string type) : remote_(remote), type_(std::move(type)) {}
  const char* TypeName() const override { return type_.c_str(); }
  uint64_t Remote() const { return remote_; }
  void OnLastHandleClosed() override;
  BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override;
  BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override;
  BOOL ReadEx(void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override;
  BOOL WriteEx(const void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override;
  BOOL IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                 OVERLAPPED* ov) override;
  BOOL CancelIo() override;

 private:
  uint64_t remote_;
  std::string type_;
};

// The RemoteObject behind `h`, or null (a local handle, a pseudo handle, or nothing).
std::shared_ptr<RemoteObject> AsRemote(HANDLE h);

// ---- packing a call ------------------------------------------------------------------
namespace link {

struct In {  // bytes the call reads (null allowed)
  const void* p;
  size_t n;
};
struct Out {  // a buffer the call writes (null allowed)
  void* p;
  size_t n;
};
struct Io {  // a DWORD the call reads and writes (null allowed)
  DWORD* p;
};
struct Str {  // a C string (null allowed)
  const char* s;
};
struct Hnd {  // a handle argument: a remote object's machine handle, or the value itself
  const void* h;
};
struct HOut {  // a handle the call answers through a pointer (null allowed)
  void* p;
  const char* type;
};

inline void Pack(Frame& f, uint64_t v) { f.PutVal(v); }
inline void Pack(Frame& f, const In& a) {
  if (a.p) f.PutBytes(Tag::Bytes, a.p, a.n);
  else f.Put(Tag::Null, 0);
}
inline void Pack(Frame& f, const Out& a) {  // sent with its content: the call may leave part of it
  if (a.p) f.PutBytes(Tag::Out, a.p, a.n);
  else f.Put(Tag::Null, 0);
}
inline void Pack(Frame& f, const Io& a) { f.Put(a.p ? Tag::Io : Tag::Null, a.p ? *a.p : 0); }
inline void Pack(Frame& f, const Str& a) {
  if (a.s) f.PutBytes(Tag::Str, a.s, strlen(a.s));
  else f.Put(Tag::Null, 0);
}
uint64_t HandleValue(const void* h);
inline void Pack(Frame& f, const Hnd& a) { f.Put(Tag::HandleIn, HandleValue(a.h)); }
inline void Pack(Frame& f, const HOut& a) { f.Put(a.p ? Tag::HandleOut : Tag::Null, 0); }

// The reply: the call's result, the last error, then the out arguments in order.
struct Unpacker {
  std::vector<Frame::Item> items;
  size_t next = 2;
  const Frame::Item& Take();
};
inline void Unpack(Unpacker&, uint64_t) {}
inline void Unpack(Unpacker&, const In&) {}
inline void Unpack(Unpacker&, const Str&) {}
inline void Unpack(Unpacker&, const Hnd&) {}
void Unpack(Unpacker& u, const Out& a);
void Unpack(Unpacker& u, const Io& a);
void Unpack(Unpacker& u, const HOut& a);
// A handle the machine answered, as a handle of this process (null stays null).
HANDLE WrapRemote(uint64_t remote, const char* type);

struct Result {
  uint64_t value;
  DWORD error;
};
// Sets the calling thread's last error to the machine's.
void ApplyError(DWORD error);

// Runs a Win32 call on the machine: RemoteCall(Op::RegQueryValueExA, Hnd{h}, Str{name}, ...).
template <class... A>
Result RemoteCall(Op op, const A&... args) {
  Frame f;
  (Pack(f, args), ...);
  Frame reply = Link()->Call(op, f);
  Unpacker u{reply.Items()};
  if (u.items.size() < 2) throw std::runtime_error("short reply from the machine");
  (Unpack(u, args), ...);
  Result r{u.items[0].val, DWORD(u.items[1].val)};
  ApplyError(r.error);
  return r;
}

}  // namespace link
}  // namespace avplat
