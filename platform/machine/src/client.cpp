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
#include "winbase.h"
#include "wire.h"

namespace avplat {

namespace {

std::mutex& SchedLock() { return Scheduler::Get().Lock(); }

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
  std::thread([link] { link->ReaderLoop(); }).detach();
  SetCurrentDirectoryA(currentDirectory.c_str());
  return true;
}

}  // namespace avplat
