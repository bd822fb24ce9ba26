// The program's side of the machine server: the link over the socket.
//
// Calls of program threads go out with the thread's id and a sequence number; the thread
// then waits (a machine wait without a deadline of its own) on its reply slot. One reader
// thread, not a machine thread, takes the machine's messages: replies, completions of
// ReadFileEx/WriteFileEx (queued as APCs to the thread that started them) and clock ticks.
// Every message carries the machine's time. While the reader handles a message the process
// counts as running; when every thread of the process waits, the process tells the machine
// its earliest deadline and how many messages it has seen, so that the machine's clock
// moves only when nothing here can run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/kobjects.h"
#include "platform/machine_server.h"
#include "platform/user.h"
#include "winbase.h"
#include "wire.h"

namespace avplat {

namespace {

std::mutex& SchedLock() { return Scheduler::Get().Lock(); }

// What avmachine's window commands ask of this process's windows, through the window
// manager's automation calls: read, click, type, describe.
int Automate(const std::vector<std::string>& r, std::string* text) {
  namespace a = avuser::automation;
  if (r.size() < 2) {
    *text = "a window title is needed";
    return 2;
  }
  HWND top = a::WaitForWindow(r[1], 0);
  if (!top) {
    *text = "no window '" + r[1] + "'";
    return 1;
  }
  auto control = [&](const std::string& name) -> HWND {
    char* end = nullptr;
    long id = strtol(name.c_str(), &end, 0);
    if (!name.empty() && end && *end == 0) return a::Control(top, int(id));
    return a::ControlByText(top, name);
  };
  const std::string& cmd = r[0];
  HWND h = top;
  if (r.size() > 2 && !(h = control(r[2]))) {
    *text = "no control '" + r[2] + "' in '" + r[1] + "'";
    return 1;
  }
  if (cmd == "read") {
    *text = a::Text(h);
    return 0;
  }
  if (cmd == "click") {
    if (h == top || !a::Click(h)) {
      *text = "'" + (r.size() > 2 ? r[2] : r[1]) + "' cannot be clicked (hidden or disabled)";
      return 1;
    }
    *text = "clicked " + r[2];
    return 0;
  }
  if (cmd == "type" && r.size() == 4) {
    if (!a::Type(h, r[3])) {
      *text = "cannot type into '" + r[2] + "'";
      return 1;
    }
    *text = "typed";
    return 0;
  }
  if (cmd == "describe") {
    avuser::WindowInfo info;
    if (!avuser::DescribeWindow(top, &info)) {
      *text = "no window";
      return 1;
    }
    std::string out = "\"" + info.title + "\" (" + info.className + (info.enabled ? "" : ", disabled") + ")\n";
    for (auto& c : info.controls) {
      char line[64];
      snprintf(line, sizeof line, "  %5d %-9s %s%s ", c.id, c.kind.c_str(), c.visible ? "" : "hidden ",
               c.enabled ? "" : "disabled ");
      out += line + ("\"" + c.text + "\"\n");
    }
    *text = out;
    return 0;
  }
  *text = "unknown window command '" + cmd + "'";
  return 2;
}

class ReplySlot : public Waitable {
 public:
  bool done = false;
  std::vector<uint8_t> body;
  std::string what;
  bool IsSignaledLocked(const ThreadCtx*) const override { return done; }
  std::string Describe() const override { return what; }
};

const char* OpName(Op op) {
  switch (op) {
    case Op::WaitForMultipleObjects:
      return "a wait on objects of the machine";
    case Op::DeviceIoControl:
      return "a device control request on the machine";
    default:
      return "an answer of the machine";
  }
}

class ClientLink : public MachineLink {
 public:
  explicit ClientLink(int fd) : ch_(fd) {}

  wire::Channel& Channel() { return ch_; }

  Frame Call(Op op, const Frame& request) override {
    ThreadCtx* me = Scheduler::Get().Current();
    auto slot = std::make_shared<ReplySlot>();
    slot->what = OpName(op);
    uint64_t seq;
    {
      std::lock_guard<std::mutex> g(SchedLock());
      seq = nextSeq_++;
      slots_[seq] = slot;
    }
    wire::Message m;
    m.op = uint32_t(op);
    m.tid = me->Id();
    m.seq = seq;
    m.body = request.Bytes();
    ch_.Send(std::move(m));
    Waitable* w = slot.get();
    Scheduler::Get().Wait(std::span<Waitable* const>(&w, 1), false, kForever, false);
    std::lock_guard<std::mutex> g(SchedLock());
    slots_.erase(seq);
    Frame f;
    f.MutableBytes() = std::move(slot->body);
    return f;
  }

  void Post(Op op, const Frame& request) override {
    wire::Message m;
    m.op = uint32_t(op);
    ThreadCtx* t = Scheduler::CurrentIfKnown();
    m.tid = t ? t->Id() : 0;
    m.body = request.Bytes();
    ch_.Send(std::move(m));
  }

  BOOL StartIo(Op op, uint64_t handle, const void* data, DWORD length,
               std::function<void(DWORD, DWORD, const std::vector<uint8_t>&)> done) override {
    ThreadCtx* me = Scheduler::Get().Current();
    uint64_t tag;
    {
      std::lock_guard<std::mutex> g(SchedLock());
      tag = nextTag_++;
      ios_[tag] = Pending{me, std::move(done)};
    }
    Frame f;
    f.Put(Tag::HandleIn, handle);
    f.PutVal(tag);
    if (op == Op::WriteFileEx)
      f.PutBytes(Tag::Bytes, data, length);
    else
      f.PutVal(length);
    auto items = Call(op, f).Items();
    const BOOL ok = items.size() >= 2 && items[0].val != 0;
    link::ApplyError(items.size() >= 2 ? DWORD(items[1].val) : ERROR_GEN_FAILURE);
    if (!ok) {
      std::lock_guard<std::mutex> g(SchedLock());
      ios_.erase(tag);
    }
    return ok;
  }

  // Under the machine lock, when every thread of this process waits.
  void IdleLocked(Nanos earliest) {
    Frame f;
    f.PutVal(earliest);
    f.PutVal(seen_);
    if (earliest == kForever) f.PutStr(Scheduler::Get().DescribeThreadsLocked());
    wire::Message m;
    m.op = uint32_t(Op::Idle);
    m.body = f.Bytes();
    ch_.Send(std::move(m));
  }

  void SeenGreeting() { seen_ = 1; }

  // An automation request for this process's windows (tools/avmachine's click, read, type,
  // answer): run by a thread of the machine with the window manager's automation calls.
  void AutomateLocked(wire::Message&& m) {
    std::vector<std::string> req;
    try {
      Frame f;
      f.MutableBytes() = std::move(m.body);
      for (auto& it : f.Items()) req.emplace_back(it.bytes.begin(), it.bytes.end());
    } catch (const std::exception&) {
      return;
    }
    const uint64_t seq = m.seq;
    Scheduler::Get().StartThreadLocked("automation", [this, seq, req] {
      std::string text;
      const int code = Automate(req, &text);
      Frame r;
      r.PutVal(uint64_t(int64_t(code)));
      r.PutStr(text);
      wire::Message out;
      out.op = uint32_t(Op::Delivered);
      out.seq = seq;
      out.body = r.Bytes();
      ch_.Send(std::move(out));
    });
  }

  // A message for one of this process's windows: a thread of the machine hands it to the
  // window's thread (which receives it as it pumps) and, for a send, answers the machine.
  void DeliverLocked(wire::Message&& m) {
    std::vector<Frame::Item> items;
    try {
      Frame f;
      f.MutableBytes() = std::move(m.body);
      items = f.Items();
    } catch (const std::exception&) {
      return;
    }
    if (items.size() < 4) return;
    const uint64_t seq = m.seq;
    HWND h = (HWND)(uintptr_t)items[0].val;
    UINT msg = UINT(items[1].val);
    WPARAM wp = WPARAM(items[2].val);
    LPARAM lp = LPARAM(items[3].val);
    Scheduler::Get().StartThreadLocked("delivery to window " + std::to_string(uintptr_t(h)), [this, seq, h, msg, wp, lp] {
      if (seq == 0) {
        PostMessageA(h, msg, wp, lp);
        return;
      }
      Frame r;
      r.PutVal(uint64_t(SendMessageA(h, msg, wp, lp)));
      wire::Message out;
      out.op = uint32_t(Op::Delivered);
      out.seq = seq;
      out.body = r.Bytes();
      ch_.Send(std::move(out));
    });
  }

  void ReaderLoop() {
    auto& s = Scheduler::Get();
    const bool virtualClock = s.Mode() == ClockMode::Virtual;
    wire::Message m;
    while (ch_.Receive(&m)) {
      std::unique_lock<std::mutex> lock(SchedLock());
      s.HoldLocked();
      if (virtualClock) s.SetVirtualNowLocked(m.time);
      switch (Op(m.op)) {
        case Op::Reply: {
          auto it = slots_.find(m.seq);
          if (it != slots_.end()) {
            it->second->body = std::move(m.body);
            it->second->done = true;
            it->second->WakeWaitersLocked();
          }
          break;
        }
        case Op::Completion: {
          auto it = ios_.find(m.seq);
          if (it == ios_.end()) break;
          Pending p = std::move(it->second);
          ios_.erase(it);
          lock.unlock();
          DWORD error = ERROR_GEN_FAILURE, bytes = 0;
          std::vector<uint8_t> data;
          try {
            Frame f;
            f.MutableBytes() = std::move(m.body);
            auto items = f.Items();
            if (items.size() >= 2) {
              error = DWORD(items[0].val);
              bytes = DWORD(items[1].val);
            }
            if (items.size() >= 3) data = std::move(items[2].bytes);
          } catch (const std::exception&) {
          }
          s.QueueApc(p.thread, [done = std::move(p.done), error, bytes, data = std::move(data)] {
            done(error, bytes, data);
          });
          lock.lock();
          break;
        }
        case Op::Deliver:
          DeliverLocked(std::move(m));
          break;
        case Op::Automate:
          AutomateLocked(std::move(m));
          break;
        default:  // Tick: the time is all it says
          break;
      }
      ++seen_;
      s.UnholdLocked();
    }
    // The machine has gone: so does its program.
    fprintf(stderr, "the machine has stopped; the program ends\n");
    fflush(nullptr);
    _exit(1);
  }

 private:
  struct Pending {
    ThreadCtx* thread = nullptr;
    std::function<void(DWORD, DWORD, const std::vector<uint8_t>&)> done;
  };
  wire::Channel ch_;
  uint64_t nextSeq_ = 2;  // 1 is the greeting
  uint64_t nextTag_ = 1;
  uint64_t seen_ = 0;  // machine lock
  std::map<uint64_t, std::shared_ptr<ReplySlot>> slots_;
  std::map<uint64_t, Pending> ios_;
};

// The top-level windows of the machine's other processes, reached through the machine.
class MachineWindows : public avuser::ForeignWindows {
 public:
  MachineWindows(ClientLink* link, uintptr_t base, uintptr_t size) : link_(link), base_(base), size_(size) {}
  bool Has(HWND h) override {
    const uintptr_t v = uintptr_t(h);
    if (!v || (v >= base_ && v < base_ + size_)) return false;
    return link::RemoteCall(Op::IsWindow, uint64_t(v)).value != 0;
  }
  HWND Find(const char* cls, const char* title) override {
    if (cls && IS_INTRESOURCE(cls)) return nullptr;  // class atoms are this process's own
    return (HWND)(uintptr_t)link::RemoteCall(Op::FindWindowA, link::Str{cls}, link::Str{title}).value;
  }
  LRESULT Send(HWND h, UINT msg, WPARAM wp, LPARAM lp) override {
    return LRESULT(link::RemoteCall(Op::SendMessageA, uint64_t(uintptr_t(h)), uint64_t(msg), uint64_t(wp),
                                    uint64_t(lp))
                       .value);
  }
  BOOL Post(HWND h, UINT msg, WPARAM wp, LPARAM lp) override {
    return BOOL(link::RemoteCall(Op::PostMessageA, uint64_t(uintptr_t(h)), uint64_t(msg), uint64_t(wp),
                                 uint64_t(lp))
                    .value);
  }
  void LocalTopLevelLocked(HWND h, const std::string& cls, const std::string& title, bool alive) override {
    Frame f;
    f.PutVal(uint64_t(uintptr_t(h)));
    f.PutStr(cls);
    f.PutStr(title);
    f.PutVal(alive);
    link_->Post(Op::WindowChanged, f);
  }

 private:
  ClientLink* link_;
  uintptr_t base_, size_;
};

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "cannot join the machine: %s\n", what.c_str());
  fflush(nullptr);
  _exit(1);
}

std::string Text(const Frame::Item& i) { return std::string(i.bytes.begin(), i.bytes.end()); }

}  // namespace

bool JoinMachineFromEnvironment() {
  const char* socket = getenv("AV_MACHINE_SOCKET");
  const char* token = getenv("AV_MACHINE_TOKEN");
  if (!socket || !token) return false;
  int fd = wire::Connect(socket);
  if (fd < 0) Fail(std::string(socket) + ": " + strerror(errno));
  auto* link = new ClientLink(fd);  // lives as long as the process
  Frame hello;
  hello.PutVal(strtoull(token, nullptr, 10));
  wire::Message m;
  m.op = uint32_t(Op::Hello);
  m.seq = 1;
  m.body = hello.Bytes();
  if (!link->Channel().SendNow(m) || !link->Channel().Receive(&m) || m.op != uint32_t(Op::Reply))
    Fail("the machine refused the program");
  Frame f;
  f.MutableBytes() = m.body;
  std::vector<Frame::Item> it;
  try {
    it = f.Items();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  if (it.size() < 12) Fail("the machine's greeting is short");
  MachineSettings s;
  s.os = OsIdentity(it[0].val);
  s.administrator = it[1].val != 0;
  s.stateDir = Text(it[2]);
  s.clock = ClockMode(it[3].val);
  s.bootUnixTime = int64_t(it[4].val);
  s.utcOffsetMinutes = int(int64_t(it[5].val));
  s.programPath = Text(it[6]);
  const std::string commandLine = Text(it[7]);
  const DWORD pid = DWORD(it[8].val);
  const Nanos realBase = it[9].val;
  s.echoDebugLog = false;  // the machine echoes its own log
  const std::string currentDirectory = Text(it[11]);

  Machine::Join(s, 0);
  auto& sched = Scheduler::Get();
  sched.SetUpstream([link](Nanos earliest) { link->IdleLocked(earliest); }, realBase);
  {
    std::lock_guard<std::mutex> g(SchedLock());
    if (s.clock == ClockMode::Virtual) sched.SetVirtualNowLocked(m.time);
  }
  link->SeenGreeting();
  SetProcessIdentity(pid, commandLine);
  SetLink(link);
  SetDeviceOpenHook([](const char* name, DWORD access, DWORD share, DWORD flags) -> HANDLE {
    std::string path = std::string("\\\\.\\") + name;
    uint64_t h = link::RemoteCall(Op::CreateFileA, link::Str{path.c_str()}, uint64_t(access), uint64_t(share),
                                  uint64_t(flags))
                     .value;
    if (h == uint64_t(uintptr_t(INVALID_HANDLE_VALUE)) || h == 0) return INVALID_HANDLE_VALUE;
    return link::WrapRemote(h, "File");
  });
  // Window handles of this process come from a range of its own, so that a handle names
  // one window machine-wide.
  constexpr uintptr_t kWindowRange = 0x100000;
  const uintptr_t windowBase = 0x01000000 + uintptr_t((pid - 0x1000) / 4 + 1) * kWindowRange;
  avuser::SetWindowHandleBase(windowBase);
  avuser::SetForeignWindows(new MachineWindows(link, windowBase, kWindowRange));
  std::thread([link] { link->ReaderLoop(); }).detach();
  SetCurrentDirectoryA(currentDirectory.c_str());
  return true;
}

}  // namespace avplat
