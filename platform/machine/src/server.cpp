// The machine server: program processes, their connections, agents and cleanup.
//
// Threads. The accept thread and one reader per connection are plain threads of the host
// (never machine threads: they only take the machine lock to hand work over). Each program
// thread that calls the machine gets an agent, a machine thread that runs its requests in
// order; a cleanup thread per ended connection closes what the program held; a wait thread
// per program process collects its exit status.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/kobjects.h"
#include "platform/machine_server.h"
#include "platform/user.h"
#include "platform/volume.h"
#include "winbase.h"
#include "winreg.h"
#include "wire.h"

extern char** environ;

namespace avplat {

namespace {

// The lock that the comments here call the machine lock is the scheduler's own mutex. Methods
// whose names end in Locked expect the caller to hold it.
std::mutex& SchedLock() { return Scheduler::Get().Lock(); }

struct Conn;

// One request as it came off the wire. The reply carries the same seq, which is how the program
// matches it to its call.
struct Job {
  uint32_t op;
  uint64_t seq;
  std::vector<uint8_t> body;
};

// The queue between a connection's reader and one agent, guarded by the machine lock. Being
// signaled is computed from the fields, so whoever adds a job or sets quit must also call
// WakeWaitersLocked, or a waiting agent sleeps on.
class Inbox : public Waitable {
 public:
  std::deque<Job> jobs;
  bool quit = false;
  bool IsSignaledLocked(const ThreadCtx*) const override { return quit || !jobs.empty(); }
  std::string Describe() const override { return describe; }
  std::string describe = "requests";
};

// Stands in the machine for one thread of a program. Cleanup sets abort, which drops waiting
// requests and fails a running wait, together with the inbox's quit, which ends the loop; ended is
// set once the agent's thread is over.
struct Agent {
  // A plain pointer, since the connection owns its agents and a shared one would make a cycle. The
  // agent's thread holds its own reference to the connection.
  Conn* conn = nullptr;
  uint32_t tid = 0;
  ThreadCtx* ctx = nullptr;
  Inbox inbox;
  bool abort = false;
  bool ended = false;
};

struct Proc;
struct Conn;

// Signaled once every agent of a connection has ended.
class AgentsEnded : public Waitable {
 public:
  explicit AgentsEnded(Conn& c) : c_(c) {}
  bool IsSignaledLocked(const ThreadCtx*) const override;
  std::string Describe() const override;

 private:
  Conn& c_;
};

// One connected program or control client. The machine lock guards what is marked so, while
// ownedMu guards only the handle set and is held just for short lookups and changes.
struct Conn {
  std::unique_ptr<wire::Channel> ch;
  std::shared_ptr<Proc> proc;  // null for a control client
  // Counts the messages sent to the program. An idle report names the count the program has seen,
  // and Dispatch compares the two.
  uint64_t sent = 0;           // machine lock
  bool dead = false;           // machine lock
  std::map<uint32_t, std::shared_ptr<Agent>> agents;  // machine lock
  std::mutex ownedMu;
  // A handle enters when a reply hands it out and leaves when the program closes it. What is left
  // at the end is closed by CleanupBody.
  std::set<uint64_t> owned;  // the machine handles this program holds
  std::string name;
  std::string idleReport;  // what its threads wait on, when all wait without a deadline
  AgentsEnded agentsEnded{*this};
};

// With no agents the loop finds nothing and the answer is true, so the cleanup of a connection
// that made no calls does not wait.
bool AgentsEnded::IsSignaledLocked(const ThreadCtx*) const {
  for (auto& [tid, a] : c_.agents)
    if (!a->ended) return false;
  return true;
}
std::string AgentsEnded::Describe() const { return "the end of the agents of " + c_.name; }

// A program as the server tracks it from launch to exit code. Two events end it, in either order:
// its connection is cleaned up and its host process is collected. FinishLocked runs at the later
// one, or at the host's exit alone if the program never connected.
struct Proc {
  std::shared_ptr<ProcessObject> obj;
  pid_t pid = 0;
  // Handed to the program in its environment and returned in its greeting, which ties the new
  // connection to this process.
  uint64_t token = 0;
  uint64_t remoteId = 0;
  std::shared_ptr<Conn> conn;  // machine lock
  bool connected = false;
  bool cleanedUp = false;   // machine lock: its connection's handles are closed
  bool hostExited = false;  // machine lock
  int status = 0;
  bool exitReported = false;
  // The code the program sent with Op::Exit, valid only when exitReported is set.
  DWORD exitCode = 0;
  bool terminated = false;
  DWORD terminateCode = 0;
  bool finished = false;
  std::string currentDirectory;
};

// A value that no handle has, for a handle a program does not hold.
const HANDLE kForeign = (HANDLE)(uintptr_t)3;

// A message sent to a window of a program, until the program answers it.
class Delivery : public Waitable {
 public:
  bool done = false;
  // Stays 0 when the program ends without answering; Automate puts in another value beforehand.
  LRESULT result = 0;
  std::string text;
  // Lets cleanup find the answers that can no longer come.
  std::weak_ptr<Conn> conn;
  bool IsSignaledLocked(const ThreadCtx*) const override { return done; }
  std::string Describe() const override { return "the answer of a message to a window of another process"; }
};

// A top-level window of a program, as the machine knows it.
struct ProgramWindow {
  HWND hwnd;
  std::weak_ptr<Conn> conn;
  std::string className;
  std::string title;
};

// Compares without regard to case, byte by byte. The casts matter: toupper is undefined for the
// negative values a plain char can have.
bool FoldEquals(const std::string& a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i])) return false;
  return true;
}

}  // namespace

// The server's state and its working parts. A request goes from ReaderLoop through Dispatch to an
// agent's inbox, AgentBody has Run carry it out, and SendLocked returns the reply. The mutex mu
// and the machine lock guard different fields, and the code takes them one after the other, not
// one inside the other.
struct MachineServer::Impl {
  Machine* machine = nullptr;
  int listenFd = -1;
  std::thread acceptor;
  std::mutex mu;  // procs, conns, handler
  std::vector<std::shared_ptr<Proc>> procs;
  std::vector<std::shared_ptr<Conn>> conns;
  ControlHandler control;
  // Process ids go up in steps of 4: 0x1000, 0x1004, 0x1008.
  DWORD nextPid = 0x1000;
  std::atomic<bool> stopping{false};
  std::mt19937_64 rng{std::random_device{}()};
  std::string socketPath;
  // Machine lock: the programs' top-level windows, most recently created first, and the
  // messages sent to them that wait for their answer.
  std::vector<ProgramWindow> windows;
  // Keyed by the sequence number sent with Op::Deliver or Op::Automate; the program's
  // Op::Delivered brings the same number back.
  std::map<uint64_t, std::shared_ptr<Delivery>> deliveries;
  // Starts at 1 because messages that expect no answer, such as posted ones, carry 0.
  uint64_t nextDelivery = 1;
  std::unique_ptr<avuser::ForeignWindows> foreign;
  bool HasWindowLocked(HWND h);
  LRESULT Deliver(HWND h, UINT msg, WPARAM wp, LPARAM lp, bool post);

  void AcceptLoop();
  void ReaderLoop(std::shared_ptr<Conn> c);
  void SendLocked(Conn& c, Op op, uint64_t seq, const Frame& f);
  void Dispatch(const std::shared_ptr<Conn>& c, wire::Message&& m);
  void AgentBody(std::shared_ptr<Conn> c, std::shared_ptr<Agent> a);
  Frame Run(Conn& c, Agent& a, const Job& job);
  void BeginCleanup(const std::shared_ptr<Conn>& c);
  void CleanupBody(std::shared_ptr<Conn> c);
  void FinishLocked(Proc& p);
  std::shared_ptr<ProcessObject> Launch(const ProcessStart& st, DWORD* error);
  Frame Hello(Conn& c, const std::shared_ptr<Proc>& p);
};

namespace {

MachineServer* g_server = nullptr;
// Guards the creation, lookup and retirement of g_server.
std::mutex g_serverMu;

// The arguments of a call, taken apart, with the storage for what the call writes.
class Args {
 public:
  // All the storage is sized here, one slot per argument, and not resized afterwards. The pointers
  // that S, O, IO and HO give out therefore stay good until Reply has read the results.
  Args(Conn& c, const std::vector<uint8_t>& body) : c_(c) {
    Frame f;
    f.MutableBytes() = body;
    items_ = f.Items();
    strs_.resize(items_.size());
    outs_.resize(items_.size());
    ios_.resize(items_.size());
    houts_.resize(items_.size());
  }
  size_t Count() const { return items_.size(); }
  const Frame::Item& At(size_t i) const {
    // A request with too few arguments ends here; AgentBody catches the exception and answers
    // ERROR_INVALID_PARAMETER.
    if (i >= items_.size()) throw std::runtime_error("missing argument");
    return items_[i];
  }
  uint64_t V(size_t i) const { return At(i).val; }
  bool IsNull(size_t i) const { return At(i).tag == Tag::Null; }
  // A handle the program holds, a pseudo handle or predefined key, or a value that fails.
  HANDLE H(size_t i) const {
    uint64_t v = At(i).val;
    if (v > 0xFFFFFFFFu) return (HANDLE)(uintptr_t)v;
    std::lock_guard<std::mutex> g(c_.ownedMu);
    // A value the program was never given turns into kForeign, so the call fails as it would for a
    // bad handle and does not reach an object of another program.
    return c_.owned.count(v) ? (HANDLE)(uintptr_t)v : kForeign;
  }
  const char* S(size_t i) {
    if (IsNull(i)) return nullptr;
    // The copy adds the terminating null that the bytes of the argument need not have.
    strs_[i].assign(At(i).bytes.begin(), At(i).bytes.end());
    return strs_[i].c_str();
  }
  const void* InP(size_t i) const { return IsNull(i) ? nullptr : At(i).bytes.data(); }
  DWORD InN(size_t i) const { return DWORD(At(i).bytes.size()); }
  void* O(size_t i) {
    if (IsNull(i)) return nullptr;
    // The buffer starts with the bytes the program sent, so parts that the call leaves alone go
    // back unchanged.
    outs_[i] = At(i).bytes;
    // An empty vector may give a null data(), and many calls treat a null buffer differently from
    // one of length zero. The reservation gives it a real address.
    if (outs_[i].empty()) outs_[i].reserve(1);
    return outs_[i].data();
  }
  DWORD ON(size_t i) const { return DWORD(At(i).bytes.size()); }
  DWORD* IO(size_t i) {
    if (IsNull(i)) return nullptr;
    // Carries a count both ways: the call sees the program's value and Reply sends back what it
    // became.
    ios_[i] = DWORD(At(i).val);
    return &ios_[i];
  }
  HANDLE* HO(size_t i) {
    if (IsNull(i)) return nullptr;
    // The slot starts as null, so a call that fails without writing it gives Reply nothing to
    // record.
    return &houts_[i];
  }
  void Own(HANDLE h) {
    // Both failure values are ignored, so callers can pass a result on without testing it.
    if (!h || h == INVALID_HANDLE_VALUE) return;
    std::lock_guard<std::mutex> g(c_.ownedMu);
    c_.owned.insert(uint64_t(uintptr_t(h)));
  }
  // The reply: result, last error, and what the call wrote, in argument order.
  Frame Reply(uint64_t result) {
    // The last error is read before the outputs are handled, so that nothing done for the reply
    // can change it. Arguments the call could not write add nothing: a ReadFile reply is the
    // result, the last error, the buffer and the count, without the handle.
    Frame f;
    f.PutVal(result);
    f.PutVal(GetLastError());
    for (size_t i = 0; i < items_.size(); ++i) {
      switch (items_[i].tag) {
        case Tag::Out:
          f.PutBytes(Tag::Bytes, outs_[i].data(), outs_[i].size());
          break;
        case Tag::Io:
          f.PutVal(ios_[i]);
          break;
        case Tag::HandleOut:
          Own(houts_[i]);
          f.PutVal(uint64_t(uintptr_t(houts_[i])));
          break;
        default:
          break;
      }
    }
    return f;
  }

 private:
  Conn& c_;
  std::vector<Frame::Item> items_;
  std::vector<std::string> strs_;
  std::vector<std::vector<uint8_t>> outs_;
  std::vector<DWORD> ios_;
  std::vector<HANDLE> houts_;
};

// Result 0 and an error, with no outputs. With error 0 it also serves as the plain acknowledgement
// of Op::Exit.
Frame ErrorReply(DWORD error) {
  Frame f;
  f.PutVal(0);
  f.PutVal(error);
  return f;
}

// The record of a ReadFileEx or WriteFileEx that a program started; the completion routine
// finds it from the OVERLAPPED, its first member.
struct AsyncIo {
  OVERLAPPED ov;
  // The connection may be gone when the transfer ends, and the record must not keep it alive.
  std::weak_ptr<Conn> conn;
  // The program's own number for the transfer, sent back as the sequence number of the completion.
  uint64_t tag = 0;
  bool write = false;
  std::vector<uint8_t> buffer;
};

MachineServer::Impl* g_impl = nullptr;

VOID CALLBACK AsyncDone(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
  // Takes the record over first, so it is freed on every way out, also when there is nobody left
  // to tell.
  std::unique_ptr<AsyncIo> a(reinterpret_cast<AsyncIo*>(ov));
  auto c = a->conn.lock();
  if (!c || !g_impl) return;
  Frame f;
  f.PutVal(error);
  f.PutVal(bytes);
  // Only a read sends data back, and only the part that arrived: 100 bytes read into a buffer of
  // 4096 send 100.
  if (!a->write) f.PutBytes(Tag::Bytes, a->buffer.data(), std::min<size_t>(bytes, a->buffer.size()));
  std::lock_guard<std::mutex> g(SchedLock());
  if (!c->dead) g_impl->SendLocked(*c, Op::Completion, a->tag, f);
}

// A wait of a program's thread: alertable here, so that the server can end it when the
// program goes, and so that completions of the program's requests are reported meanwhile.
DWORD AgentWait(Agent& a, const std::vector<HANDLE>& hs, bool all, DWORD ms) {
  // An alertable wait returns whenever a queued routine has run, which need not mean the end of
  // the program's wait. The loop fixes the deadline once and waits again for what is left, so
  // interruptions do not lengthen the wait.
  auto& s = Scheduler::Get();
  const Nanos deadline = ms == INFINITE ? kForever : s.Now() + Nanos(ms) * kNsPerMs;
  for (;;) {
    DWORD left = INFINITE;
    if (deadline != kForever) {
      Nanos now = s.Now();
      // Rounded up to whole milliseconds: 1,500,000 ns left give 2 ms. Rounding down would let the
      // wait time out before its deadline.
      left = now >= deadline ? 0 : DWORD((deadline - now + kNsPerMs - 1) / kNsPerMs);
    }
    DWORD r = WaitForMultipleObjectsEx(DWORD(hs.size()), hs.data(), all, left, TRUE);
    if (r != WAIT_IO_COMPLETION) return r;
    std::lock_guard<std::mutex> g(SchedLock());
    // The empty APC from BeginCleanup leads here. Without this test an endless wait would outlive
    // its program and hold up the cleanup.
    if (a.abort) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return WAIT_FAILED;
    }
  }
}

}  // namespace

// The one way out to a program. It is marked busy before the message leaves, so the clock cannot
// pass it while the message is on its way. A control client has no process and does not hold the
// clock. The caller must have checked that the connection is not dead.
void MachineServer::Impl::SendLocked(Conn& c, Op op, uint64_t seq, const Frame& f) {
  if (c.proc) Scheduler::Get().RemoteBusyLocked(c.proc->remoteId);
  ++c.sent;
  wire::Message m;
  m.op = uint32_t(op);
  m.seq = seq;
  m.time = Scheduler::Get().NowLocked();
  m.body = f.Bytes();
  c.ch->Send(std::move(m));
}

void MachineServer::Impl::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two errors concern a single call or a single connection; any other, such as that of
      // a closed listening socket, ends the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (stopping) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->ch = std::make_unique<wire::Channel>(fd);
    {
      std::lock_guard<std::mutex> g(mu);
      conns.push_back(c);
    }
    // The thread's copy of the pointer keeps the connection alive while it reads.
    std::thread([this, c] { ReaderLoop(c); }).detach();
  }
}

// The answer to a greeting: all the program needs to join the machine. The values have no names on
// the wire, so their order is part of the protocol and must change on both sides together. A
// control client gets the settings' program path, an empty command line, process id 0 and "C:\".
Frame MachineServer::Impl::Hello(Conn& c, const std::shared_ptr<Proc>& p) {
  const MachineSettings& s = machine->Settings();
  Frame f;
  f.PutVal(uint64_t(s.os));
  f.PutVal(s.administrator);
  f.PutStr(s.stateDir.string());
  f.PutVal(uint64_t(s.clock));
  f.PutVal(uint64_t(s.bootUnixTime));
  f.PutVal(uint64_t(int64_t(s.utcOffsetMinutes)));
  f.PutStr(p ? p->obj->image : s.programPath);
  f.PutStr(p ? p->obj->commandLine : "");
  f.PutVal(p ? p->obj->id : 0);
  f.PutVal(Scheduler::Get().RealBase());
  f.PutVal(s.echoDebugLog);
  f.PutStr(p ? p->currentDirectory : "C:\\");
  (void)c;
  return f;
}

// Runs for the whole life of a connection. The first message must be a greeting; one without a
// token, or with token 0, makes a control client, any other token must belong to a launched
// program. Every way out leads to BeginCleanup, also for a connection that is refused.
void MachineServer::Impl::ReaderLoop(std::shared_ptr<Conn> c) {
  wire::Message m;
  std::shared_ptr<Proc> proc;
  bool ok = c->ch->Receive(&m) && m.op == uint32_t(Op::Hello);
  if (ok) {
    uint64_t token = 0;
    try {
      Frame f;
      f.MutableBytes() = m.body;
      auto items = f.Items();
      if (!items.empty()) token = items[0].val;
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok && token != 0) {
      std::lock_guard<std::mutex> g(mu);
      for (auto& p : procs)
        if (p->token == token && !p->connected) proc = p;
      if (!proc) ok = false;  // an unknown program: refused
    }
  }
  if (ok) {
    // Held from here on except while receiving or printing, because Dispatch and SendLocked need
    // it. Receive can block for as long as the program is silent, and holding the lock there would
    // stop the machine.
    std::unique_lock<std::mutex> lock(SchedLock());
    if (proc) {
      proc->connected = true;
      proc->conn = c;
      c->proc = proc;
      c->name = proc->obj->image + " (process " + std::to_string(proc->obj->id) + ")";
    } else {
      c->name = "control client";
    }
    SendLocked(*c, Op::Reply, m.seq, Hello(*c, proc));
    while (true) {
      lock.unlock();
      bool got = c->ch->Receive(&m);
      lock.lock();
      if (!got) break;
      // Handled by the reader itself, with no agent and no reply. A malformed message is dropped
      // and the connection goes on.
      if (m.op == uint32_t(Op::DebugPrint)) {
        lock.unlock();
        try {
          Frame f;
          f.MutableBytes() = m.body;
          auto items = f.Items();
          if (!items.empty()) machine->DebugPrint(std::string(items[0].bytes.begin(), items[0].bytes.end()));
        } catch (const std::exception&) {
        }
        lock.lock();
        continue;
      }
      Dispatch(c, std::move(m));
    }
  }
  // An accepted connection is closed later, by CleanupBody, once its agents have ended.
  if (!ok) c->ch->Close();
  BeginCleanup(c);
}

// Under the machine lock: hands a message of a program to the scheduler or an agent.
void MachineServer::Impl::Dispatch(const std::shared_ptr<Conn>& c, wire::Message&& m) {
  // Must not block, as the reader holds the machine lock. Idle reports, window news, answers and
  // exit codes are dealt with on the spot; everything else goes to the agent of the sending
  // thread.
  if (m.op == uint32_t(Op::Idle)) {
    if (!c->proc) return;
    try {
      Frame f;
      f.MutableBytes() = m.body;
      auto items = f.Items();
      if (items.size() < 2) return;
      c->idleReport = items.size() > 2 ? std::string(items[2].bytes.begin(), items[2].bytes.end()) : "";
      // Only an up-to-date report counts: a message still on its way wakes the program.
      if (items[1].val == c->sent) Scheduler::Get().RemoteIdleLocked(c->proc->remoteId, items[0].val);
    } catch (const std::exception&) {
    }
    return;
  }
  if (m.op == uint32_t(Op::WindowChanged) || m.op == uint32_t(Op::Delivered)) {
    try {
      Frame f;
      f.MutableBytes() = m.body;
      auto items = f.Items();
      if (m.op == uint32_t(Op::Delivered)) {
        auto it = deliveries.find(m.seq);
        // An answer whose number is no longer in the map comes too late and is ignored.
        if (it != deliveries.end() && !items.empty()) {
          it->second->result = LRESULT(items[0].val);
          if (items.size() > 1) it->second->text.assign(items[1].bytes.begin(), items[1].bytes.end());
          // Set after the result and the text, and followed by the wake, so the waiting sender
          // finds a full answer.
          it->second->done = true;
          it->second->WakeWaitersLocked();
          deliveries.erase(it);
        }
        return;
      }
      if (items.size() < 4 || !c->proc) return;
      HWND h = (HWND)(uintptr_t)items[0].val;
      // The old entry goes first, whatever the news is. A nonzero fourth item puts the window back
      // at the front with its new class and title; zero means it is gone. A handle thus appears at
      // most once.
      std::erase_if(windows, [&](const ProgramWindow& w) { return w.hwnd == h; });
      if (items[3].val)
        windows.insert(windows.begin(), ProgramWindow{h, c, std::string(items[1].bytes.begin(), items[1].bytes.end()),
                                                      std::string(items[2].bytes.begin(), items[2].bytes.end())});
    } catch (const std::exception&) {
    }
    return;
  }
  if (m.op == uint32_t(Op::Exit) && c->proc) {
    try {
      Frame f;
      f.MutableBytes() = m.body;
      auto items = f.Items();
      if (!items.empty()) {
        // Only noted here. The process object ends later, in FinishLocked, after the host process
        // is gone and the handles are closed.
        c->proc->exitReported = true;
        c->proc->exitCode = DWORD(items[0].val);
      }
    } catch (const std::exception&) {
    }
    SendLocked(*c, Op::Reply, m.seq, ErrorReply(0));
    return;
  }
  // Looking up a new thread id inserts an empty pointer, and that marks the first request of this
  // thread.
  auto& a = c->agents[m.tid];
  if (!a) {
    a = std::make_shared<Agent>();
    a->conn = c.get();
    a->tid = m.tid;
    a->inbox.describe = "requests of thread " + std::to_string(m.tid) + " of " + c->name;
    // a refers to the slot in the map; the lambdas below need a pointer of their own that keeps
    // the agent alive.
    auto agent = a;
    // The second function runs when the agent's thread ends. It wakes the cleanup, which waits
    // until all agents of the connection are marked ended.
    a->ctx = Scheduler::Get().StartThreadLocked(
        "agent of thread " + std::to_string(m.tid) + " of " + c->name, [this, c, agent] { AgentBody(c, agent); },
        [c, agent](ThreadCtx*) {
          agent->ended = true;
          c->agentsEnded.WakeWaitersLocked();
        });
  }
  // Requests of one thread are queued in the order they arrive and answered in that order, while
  // those of different threads can overlap.
  a->inbox.jobs.push_back(Job{m.op, m.seq, std::move(m.body)});
  a->inbox.WakeWaitersLocked();
}

// Takes one request at a time and runs it without the machine lock, since the calls take that lock
// themselves and may block. After cleanup has set abort and quit, the remaining requests are
// thrown away one by one and the loop ends with the empty inbox.
void MachineServer::Impl::AgentBody(std::shared_ptr<Conn> c, std::shared_ptr<Agent> a) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(SchedLock());
      // Tested again after every wake, because the wait can also end through a completion routine
      // or the APC from BeginCleanup, with no job there.
      while (a->inbox.jobs.empty() && !a->inbox.quit) {
        Waitable* w = &a->inbox;
        Scheduler::Get().WaitLocked(lock, std::span<Waitable* const>(&w, 1), false, kForever, true);
      }
      if (a->inbox.jobs.empty()) break;
      job = std::move(a->inbox.jobs.front());
      a->inbox.jobs.pop_front();
      if (a->abort) continue;
    }
    Frame reply;
    try {
      reply = Run(*c, *a, job);
    } catch (const std::exception&) {
      // A malformed request costs the program only this call: it gets an error and the agent
      // carries on.
      reply = ErrorReply(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> g(SchedLock());
    if (!c->dead) SendLocked(*c, Op::Reply, job.seq, reply);
  }
  // The thread stood for ends with its program: what it owned is released as abandoned.
  std::vector<uint64_t> owned;
  {
    std::lock_guard<std::mutex> g(c->ownedMu);
    // A copy, so that ownedMu is not held during the handle calls below. The handles are not
    // closed here, as other agents may still be using them.
    owned.assign(c->owned.begin(), c->owned.end());
  }
  ThreadCtx* me = Scheduler::Get().Current();
  for (uint64_t v : owned) {
    HANDLE h = (HANDLE)(uintptr_t)v;
    // CancelIo reaches only transfers started by the calling thread, so each agent must do this
    // itself. The cleanup thread could not do it for them.
    CancelIo(h);
    auto m = std::dynamic_pointer_cast<MutexObject>(LookupHandle(h));
    if (m) {
      std::lock_guard<std::mutex> g(SchedLock());
      // A mutex belongs to a thread, not to a handle, so each agent goes through all the handles
      // and gives up what it holds under its own identity.
      m->AbandonLocked(me);
    }
  }
}

// Carries out a request by making the same call in the machine's process. It runs on the agent's
// thread, so mutex ownership, the last error and completion routines belong to the right program
// thread. The argument numbers in each case follow the order in which the program packs them.
Frame MachineServer::Impl::Run(Conn& c, Agent& a, const Job& job) {
  Args x(c, job.body);
  // The agent serves many requests; without this a reply could carry the error of an earlier one.
  SetLastError(0);
  // For calls that return a handle: it is recorded as the program's before the reply leaves, so
  // the program's next request can already use it.
  auto own = [&](HANDLE h) {
    x.Own(h);
    return x.Reply(uint64_t(uintptr_t(h)));
  };
  switch (Op(job.op)) {
    case Op::CreateEventA:
      return own(CreateEventA(nullptr, BOOL(x.V(0)), BOOL(x.V(1)), x.S(2)));
    case Op::CreateMutexA:
      return own(CreateMutexA(nullptr, BOOL(x.V(0)), x.S(1)));
    case Op::CreateSemaphoreA:
      return own(CreateSemaphoreA(nullptr, LONG(x.V(0)), LONG(x.V(1)), x.S(2)));
    case Op::OpenEventA:
      return own(OpenEventA(DWORD(x.V(0)), BOOL(x.V(1)), x.S(2)));
    case Op::OpenMutexA:
      return own(OpenMutexA(DWORD(x.V(0)), BOOL(x.V(1)), x.S(2)));
    case Op::OpenSemaphoreA:
      return own(OpenSemaphoreA(DWORD(x.V(0)), BOOL(x.V(1)), x.S(2)));
    case Op::SetEvent:
      return x.Reply(SetEvent(x.H(0)));
    case Op::ResetEvent:
      return x.Reply(ResetEvent(x.H(0)));
    case Op::PulseEvent:
      return x.Reply(PulseEvent(x.H(0)));
    case Op::ReleaseMutex:
      return x.Reply(ReleaseMutex(x.H(0)));
    case Op::ReleaseSemaphore: {
      LONG prev = 0;
      BOOL r = ReleaseSemaphore(x.H(0), LONG(int32_t(x.V(1))), &prev);
      // IO gives null when the program did not ask for the previous count.
      if (DWORD* p = x.IO(2)) *p = DWORD(prev);
      return x.Reply(r);
    }
    case Op::WaitForMultipleObjects: {
      const auto& raw = x.At(0).bytes;
      std::vector<HANDLE> hs;
      // The handles come packed, eight bytes each with the lowest byte first: 16 bytes make two
      // handles, and a rest of fewer than eight is ignored.
      for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= uint64_t(raw[i + k]) << (8 * k);
        bool held;
        {
          std::lock_guard<std::mutex> g(c.ownedMu);
          held = c.owned.count(v) != 0;
        }
        // A foreign handle keeps its place in the list and is not left out, so the wait fails.
        // Skipping it would also shift the index that a successful wait returns.
        hs.push_back(held ? (HANDLE)(uintptr_t)v : kForeign);
      }
      return x.Reply(AgentWait(a, hs, x.V(1) != 0, DWORD(x.V(2))));
    }
    case Op::CloseHandle:
    case Op::RegCloseKey: {
      HANDLE h = x.H(0);
      {
        // Taken off the list before the handle is closed. Should the value be given out again at
        // once to another thread of the program, its new entry is not erased by mistake.
        std::lock_guard<std::mutex> g(c.ownedMu);
        c.owned.erase(uint64_t(uintptr_t(h)));
      }
      // Both requests are answered with a BOOL, so for RegCloseKey too a nonzero result means
      // success. The comma sets the error and yields FALSE.
      return x.Reply(h == kForeign ? (SetLastError(ERROR_INVALID_HANDLE), FALSE) : CloseHandle(h));
    }
    case Op::CreateFileA: {
      const char* path = x.S(0);
      // Only devices are opened for a program: its files on drive C: it opens itself.
      if (!path || strncmp(path, "\\\\.\\", 4) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return x.Reply(uint64_t(uintptr_t(INVALID_HANDLE_VALUE)));
      }
      // The request carries access, sharing and flags, but no creation choice: that is fixed as
      // OPEN_EXISTING.
      HANDLE h = CreateFileA(path, DWORD(x.V(1)), DWORD(x.V(2)), nullptr, OPEN_EXISTING, DWORD(x.V(3)), nullptr);
      return own(h);
    }
    case Op::DeviceIoControl: {
      DWORD* n = x.IO(4);
      // The lengths are those of the byte arguments themselves; a null buffer gets length 0.
      return x.Reply(DeviceIoControl(x.H(0), DWORD(x.V(1)), const_cast<void*>(x.InP(2)), x.IsNull(2) ? 0 : x.InN(2),
                                     x.O(3), x.IsNull(3) ? 0 : x.ON(3), n, nullptr));
    }
    case Op::ReadFile:
      return x.Reply(ReadFile(x.H(0), x.O(1), x.ON(1), x.IO(2), nullptr));
    case Op::WriteFile:
      return x.Reply(WriteFile(x.H(0), x.InP(1), x.InN(1), x.IO(2), nullptr));
    case Op::ReadFileEx:
    case Op::WriteFileEx: {
      // Owned here until the call has succeeded. From then on AsyncDone frees the record, and
      // after a failure it is freed at the end of this block.
      auto io = std::make_unique<AsyncIo>();
      memset(&io->ov, 0, sizeof io->ov);
      // Run has only a reference, so the shared pointer is fetched through the process. A control
      // client has none, and its completions are not reported.
      io->conn = c.proc ? c.proc->conn : std::shared_ptr<Conn>();
      io->tag = x.V(1);
      io->write = Op(job.op) == Op::WriteFileEx;
      if (io->write)
        io->buffer = x.At(2).bytes;
      else
        io->buffer.resize(std::min<uint64_t>(x.V(2), wire::kMaxBody / 2));
      BOOL ok = io->write ? WriteFileEx(x.H(0), io->buffer.data(), DWORD(io->buffer.size()), &io->ov, AsyncDone)
                          : ReadFileEx(x.H(0), io->buffer.data(), DWORD(io->buffer.size()), &io->ov, AsyncDone);
      if (ok) io.release();  // the completion routine frees it
      return x.Reply(ok);
    }
    case Op::CancelIo:
      return x.Reply(CancelIo(x.H(0)));
    case Op::CreateProcessA: {
      std::string cmd = x.IsNull(1) ? std::string() : std::string(x.S(1));
      // CreateProcessA may write to the command line, so it gets a buffer of its own with a
      // terminating null.
      std::vector<char> line(cmd.begin(), cmd.end());
      line.push_back(0);
      STARTUPINFOA si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      BOOL r = CreateProcessA(x.S(0), x.IsNull(1) ? nullptr : line.data(), nullptr, nullptr, FALSE, DWORD(x.V(3)),
                              nullptr, x.S(2), &si, &pi);
      // The outputs are filled before Reply, which records the two handles as the program's and
      // sends all four values. An output the program passed as null is skipped.
      if (HANDLE* p = x.HO(4)) *p = pi.hProcess;
      if (HANDLE* t = x.HO(5)) *t = pi.hThread;
      if (DWORD* p = x.IO(6)) *p = pi.dwProcessId;
      if (DWORD* t = x.IO(7)) *t = pi.dwThreadId;
      return x.Reply(r);
    }
    case Op::GetExitCodeProcess: {
      DWORD code = 0;
      BOOL r = GetExitCodeProcess(x.H(0), &code);
      if (DWORD* p = x.IO(1)) *p = code;
      return x.Reply(r);
    }
    case Op::TerminateProcess:
      return x.Reply(TerminateProcess(x.H(0), UINT(x.V(1))));
    case Op::RegOpenKeyExA:
      // The registry functions return an error code, not a BOOL, so 0 is success. The step through
      // uint32_t keeps a LONG from being sign-extended to 64 bits.
      return x.Reply(uint64_t(uint32_t(RegOpenKeyExA((HKEY)x.H(0), x.S(1), 0, REGSAM(x.V(2)), (PHKEY)x.HO(3)))));
    case Op::RegCreateKeyExA:
      return x.Reply(uint64_t(uint32_t(
          RegCreateKeyExA((HKEY)x.H(0), x.S(1), 0, nullptr, 0, REGSAM(x.V(2)), nullptr, (PHKEY)x.HO(3), x.IO(4)))));
    case Op::RegFlushKey:
      return x.Reply(uint64_t(uint32_t(RegFlushKey((HKEY)x.H(0)))));
    case Op::RegQueryValueExA:
      return x.Reply(uint64_t(uint32_t(
          RegQueryValueExA((HKEY)x.H(0), x.S(1), nullptr, x.IO(2), (LPBYTE)x.O(3), x.IO(4)))));
    case Op::RegSetValueExA:
      return x.Reply(uint64_t(uint32_t(
          RegSetValueExA((HKEY)x.H(0), x.S(1), 0, DWORD(x.V(2)), (const BYTE*)x.InP(3), x.IsNull(3) ? 0 : x.InN(3)))));
    case Op::RegDeleteValueA:
      return x.Reply(uint64_t(uint32_t(RegDeleteValueA((HKEY)x.H(0), x.S(1)))));
    case Op::RegDeleteKeyA:
      return x.Reply(uint64_t(uint32_t(RegDeleteKeyA((HKEY)x.H(0), x.S(1)))));
    case Op::RegEnumKeyExA:
      return x.Reply(uint64_t(uint32_t(RegEnumKeyExA((HKEY)x.H(0), DWORD(x.V(1)), (LPSTR)x.O(2), x.IO(3), nullptr,
                                                     (LPSTR)x.O(4), x.IO(5), (PFILETIME)x.O(6)))));
    case Op::RegEnumValueA:
      return x.Reply(uint64_t(uint32_t(RegEnumValueA((HKEY)x.H(0), DWORD(x.V(1)), (LPSTR)x.O(2), x.IO(3), nullptr,
                                                     x.IO(4), (LPBYTE)x.O(5), x.IO(6)))));
    case Op::RegQueryInfoKeyA:
      return x.Reply(uint64_t(uint32_t(RegQueryInfoKeyA((HKEY)x.H(0), (LPSTR)x.O(1), x.IO(2), nullptr, x.IO(3),
                                                        x.IO(4), x.IO(5), x.IO(6), x.IO(7), x.IO(8), x.IO(9),
                                                        (PFILETIME)x.O(10)))));
    case Op::FindWindowA:
      return x.Reply(uint64_t(uintptr_t(FindWindowA(x.S(0), x.S(1)))));
    case Op::IsWindow:
      return x.Reply(IsWindow((HWND)(uintptr_t)x.V(0)));
    case Op::SendMessageA:
      return x.Reply(uint64_t(SendMessageA((HWND)(uintptr_t)x.V(0), UINT(x.V(1)), WPARAM(x.V(2)), LPARAM(x.V(3)))));
    case Op::PostMessageA:
      return x.Reply(PostMessageA((HWND)(uintptr_t)x.V(0), UINT(x.V(1)), WPARAM(x.V(2)), LPARAM(x.V(3))));
    case Op::Control: {
      ControlHandler h;
      {
        // The handler is copied under the lock and called without it, so a long command does not
        // block new connections or a change of handler.
        std::lock_guard<std::mutex> g(mu);
        h = control;
      }
      if (!h) return ErrorReply(ERROR_NOT_SUPPORTED);
      Frame f;
      f.MutableBytes() = job.body;
      return h(f.Items());
    }
    default:
      return ErrorReply(ERROR_INVALID_FUNCTION);
  }
}

// Called by the reader when the connection is over. It marks the connection dead, so that no more
// messages are sent to it, tells every agent to stop, and leaves the waiting to a machine thread,
// as the reader is not one.
void MachineServer::Impl::BeginCleanup(const std::shared_ptr<Conn>& c) {
  std::vector<std::shared_ptr<Agent>> agents;
  {
    std::lock_guard<std::mutex> g(SchedLock());
    c->dead = true;
    for (auto& [tid, a] : c->agents) {
      a->abort = true;
      a->inbox.quit = true;
      a->inbox.WakeWaitersLocked();
      agents.push_back(a);
    }
  }
  // An agent in a wait for the program hears the end through an APC.
  for (auto& a : agents) Scheduler::Get().QueueApc(a->ctx, [] {});
  Scheduler::Get().StartThreadFromOutside("cleanup of " + c->name, [this, c] { CleanupBody(c); });
}

void MachineServer::Impl::CleanupBody(std::shared_ptr<Conn> c) {
  // Agents end after their current request.
  Waitable* w = &c->agentsEnded;
  // The handles may be closed only after this. Until then an agent could be using one, or still
  // have to abandon a mutex it holds.
  Scheduler::Get().Wait(std::span<Waitable* const>(&w, 1), false, kForever, false);
  std::vector<uint64_t> owned;
  {
    std::lock_guard<std::mutex> g(c->ownedMu);
    owned.assign(c->owned.begin(), c->owned.end());
    c->owned.clear();
  }
  // Done without the machine lock and without ownedMu, on the copy taken above.
  for (uint64_t v : owned) CloseHandle((HANDLE)(uintptr_t)v);
  c->ch->Close();
  std::lock_guard<std::mutex> g(SchedLock());
  // Its windows go with it; messages sent to them are answered 0.
  std::erase_if(windows, [&](const ProgramWindow& w) { return w.conn.lock() == c || w.conn.expired(); });
  for (auto it = deliveries.begin(); it != deliveries.end();) {
    if (it->second->conn.lock() == c) {
      // Wakes the sender with the result already in the delivery: 0 for a sent message, or what
      // Automate prepared.
      it->second->done = true;
      it->second->WakeWaitersLocked();
      it = deliveries.erase(it);
    } else {
      ++it;
    }
  }
  if (c->proc) {
    // The wait thread makes the matching test under the same lock, so whichever of the two comes
    // second finishes the process.
    c->proc->cleanedUp = true;
    if (c->proc->hostExited) FinishLocked(*c->proc);
  }
}

// Settles the exit code and ends the process object, once. The order of the tests matters: a
// terminated program was killed by a signal but must show the code given to TerminateProcess. A
// reported code comes before the host's status, which keeps only 8 bits: 300 would come back as
// 44.
void MachineServer::Impl::FinishLocked(Proc& p) {
  if (p.finished) return;
  p.finished = true;
  DWORD code;
  if (p.terminated)
    code = p.terminateCode;
  else if (p.exitReported)
    code = p.exitCode;
  else if (WIFEXITED(p.status))
    code = DWORD(WEXITSTATUS(p.status));
  else if (WIFSIGNALED(p.status) && (WTERMSIG(p.status) == SIGSEGV || WTERMSIG(p.status) == SIGBUS))
    code = 0xC0000005;  // an access violation
  else if (WIFSIGNALED(p.status) && WTERMSIG(p.status) == SIGABRT)
    code = 3;  // abort()
  else
    code = 1;
  p.obj->EndLocked(code);
  // From here on the clock no longer waits for this program.
  Scheduler::Get().RemoveRemoteLocked(p.remoteId);
}

// Starts a program of drive C: as a process of the host. Everything that its greeting or the clock
// may need is registered before the spawn and taken back if the spawn fails. On failure the result
// is null and *error says why.
std::shared_ptr<ProcessObject> MachineServer::Impl::Launch(const ProcessStart& st, DWORD* error) {
  const std::filesystem::path host = machine->MapDosPath(st.image);
  if (host.empty()) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  {
    std::ifstream f(host, std::ios::binary);
    char magic[4] = {};
    // A file shorter than four bytes fails the read and is refused like one that does not start
    // with the ELF mark.
    if (!f.read(magic, 4) || memcmp(magic, "\x7f" "ELF", 4) != 0) {
      *error = ERROR_BAD_EXE_FORMAT;
      return nullptr;
    }
  }
  auto p = std::make_shared<Proc>();
  p->obj = std::make_shared<ProcessObject>();
  p->obj->image = st.image;
  p->obj->commandLine = st.commandLine;
  p->currentDirectory = st.currentDirectory;
  {
    std::lock_guard<std::mutex> g(mu);
    p->obj->id = nextPid;
    nextPid += 4;
    // The lowest bit is set so that the token cannot be 0, which in a greeting means a control
    // client.
    p->token = rng() | 1;
  }
  std::vector<std::string> env;
  // Drops variables of this prefix that the server's own process may have, so the program sees
  // just the socket and token added below.
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "AV_MACHINE_", 11) != 0) env.push_back(*e);
  env.push_back("AV_MACHINE_SOCKET=" + socketPath);
  env.push_back("AV_MACHINE_TOKEN=" + std::to_string(p->token));
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not change from here until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = host.string();
  char* argv[] = {path.data(), nullptr};
  {
    // Counted from now on: the clock must not move before the program's first step.
    std::lock_guard<std::mutex> g(SchedLock());
    std::weak_ptr<Proc> weak = p;
    // The scheduler calls this with the machine lock held, as SendLocked requires. The weak
    // pointer keeps the callback from holding the process record, and a program that is not
    // connected, or is already dead, gets no tick.
    p->remoteId = Scheduler::Get().AddRemoteLocked(st.image, [this, weak](Nanos) {
      auto proc = weak.lock();
      if (proc && proc->conn && !proc->conn->dead) SendLocked(*proc->conn, Op::Tick, 0, Frame());
    });
  }
  {
    // Known before it starts: its greeting may come at once.
    std::lock_guard<std::mutex> g(mu);
    procs.push_back(p);
  }
  pid_t pid = 0;
  // posix_spawn returns its error and does not set errno, so any nonzero result is a failure.
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    {
      std::lock_guard<std::mutex> g(mu);
      procs.erase(std::find(procs.begin(), procs.end(), p));
    }
    std::lock_guard<std::mutex> g(SchedLock());
    Scheduler::Get().RemoveRemoteLocked(p->remoteId);
    *error = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  p->pid = pid;
  std::weak_ptr<Proc> weak = p;
  p->obj->terminate = [this, weak](DWORD code) {
    auto proc = weak.lock();
    if (!proc) return;
    {
      std::lock_guard<std::mutex> g(SchedLock());
      // A process that has already ended keeps the exit code it has.
      if (proc->hostExited) return;
      // Noted before the kill, so that the wait thread finds the code when it sees the process
      // end.
      proc->terminated = true;
      proc->terminateCode = code;
      // Its end counts as its own step: the clock waits for the clean-up.
      Scheduler::Get().RemoteBusyLocked(proc->remoteId);
    }
    ::kill(proc->pid, SIGKILL);
  };
  // Holds the process record until the program ends. waitpid is repeated when a signal interrupts
  // it; without a waiting thread the ended program would remain as a zombie.
  std::thread([this, p] {
    int status = 0;
    while (::waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> g(SchedLock());
    p->hostExited = true;
    p->status = status;
    // A program that never reached the machine has nothing to clean up.
    if (!p->connected || p->cleanedUp) FinishLocked(*p);
  }).detach();
  return p->obj;
}

std::vector<ProgramWindowInfo> MachineServer::Windows() {
  std::vector<ProgramWindowInfo> out;
  std::lock_guard<std::mutex> g(SchedLock());
  for (auto& w : impl_->windows) {
    auto c = w.conn.lock();
    // The id is 0 when the connection behind the window is already gone.
    out.push_back({w.hwnd, c && c->proc ? c->proc->obj->id : 0, w.className, w.title});
  }
  return out;
}

// Passes a command to the program whose window has the title request[1], and waits for its answer.
// It returns 2 when the title is missing, 1 when no such window is there, and otherwise the
// program's own result.
int MachineServer::Automate(const std::vector<std::string>& request, std::string* text) {
  if (request.size() < 2) {
    *text = "a window title is needed";
    return 2;
  }
  auto d = std::make_shared<Delivery>();
  std::unique_lock<std::mutex> lock(SchedLock());
  std::shared_ptr<Conn> c;
  // Titles are compared without regard to case. The newest entry comes first, so it wins among
  // equal titles.
  for (auto& w : impl_->windows)
    if (FoldEquals(w.title, request[1].c_str())) {
      c = w.conn.lock();
      break;
    }
  if (!c || c->dead) {
    *text = "no program has a window '" + request[1] + "'";
    return 1;
  }
  Frame f;
  for (auto& r : request) f.PutStr(r);
  const uint64_t seq = impl_->nextDelivery++;
  d->conn = c;
  // The answer to give if the program ends first: cleanup only sets done and leaves these two as
  // they are.
  d->result = 1;
  d->text = "the program ended";
  // Entered before the message is sent and under the same lock, so the answer cannot arrive before
  // there is a place for it.
  impl_->deliveries[seq] = d;
  impl_->SendLocked(*c, Op::Automate, seq, f);
  Waitable* w = d.get();
  Scheduler::Get().WaitLocked(lock, std::span<Waitable* const>(&w, 1), false, kForever, false);
  *text = d->text;
  return int(d->result);
}

bool MachineServer::Impl::HasWindowLocked(HWND h) {
  for (auto& w : windows)
    if (w.hwnd == h) return true;
  return false;
}

// Hands a window message to the program that owns the window. A posted one goes out with number 0
// and returns TRUE at once. A sent one is entered in deliveries and waits, without a time limit,
// until the program answers or its connection is cleaned up. An unknown window gives 0 and
// ERROR_INVALID_WINDOW_HANDLE.
LRESULT MachineServer::Impl::Deliver(HWND h, UINT msg, WPARAM wp, LPARAM lp, bool post) {
  auto d = std::make_shared<Delivery>();
  std::unique_lock<std::mutex> lock(SchedLock());
  std::shared_ptr<Conn> c;
  for (auto& w : windows)
    if (w.hwnd == h) c = w.conn.lock();
  if (!c || c->dead) {
    lock.unlock();
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  Frame f;
  f.PutVal(uint64_t(uintptr_t(h)));
  f.PutVal(msg);
  f.PutVal(uint64_t(wp));
  f.PutVal(uint64_t(lp));
  uint64_t seq = 0;
  if (!post) {
    seq = nextDelivery++;
    d->conn = c;
    deliveries[seq] = d;
  }
  SendLocked(*c, Op::Deliver, seq, f);
  if (post) return TRUE;
  Waitable* w = d.get();
  Scheduler::Get().WaitLocked(lock, std::span<Waitable* const>(&w, 1), false, kForever, false);
  return d->result;
}

namespace {
// The machine's view of its programs' windows, for the window manager of the machine's
// own process (and, through the agents, for the programs).
class ProgramWindows : public avuser::ForeignWindows {
 public:
  explicit ProgramWindows(MachineServer::Impl* impl) : impl_(impl) {}
  bool Has(HWND h) override {
    std::lock_guard<std::mutex> g(SchedLock());
    return impl_->HasWindowLocked(h);
  }
  HWND Find(const char* cls, const char* title) override {
    std::lock_guard<std::mutex> g(SchedLock());
    for (auto& w : impl_->windows) {
      // A class given as an atom is a small number in place of a pointer and must not be read as a
      // string, so the names are not compared then. A null class or title matches every window.
      if (cls && !IS_INTRESOURCE(cls) && !FoldEquals(w.className, cls)) continue;
      if (title && !FoldEquals(w.title, title)) continue;
      return w.hwnd;
    }
    return nullptr;
  }
  LRESULT Send(HWND h, UINT msg, WPARAM wp, LPARAM lp) override { return impl_->Deliver(h, msg, wp, lp, false); }
  BOOL Post(HWND h, UINT msg, WPARAM wp, LPARAM lp) override { return BOOL(impl_->Deliver(h, msg, wp, lp, true)); }
  void LocalTopLevelLocked(HWND, const std::string&, const std::string&, bool) override {}

 private:
  MachineServer::Impl* impl_;
};
}  // namespace

// Starts the server at its first use and returns the same one until Stop. The lock is held
// throughout, so two callers cannot both create one. The socket listens before the accept thread
// starts, and failures are thrown to the caller.
MachineServer& MachineServer::Get() {
  std::lock_guard<std::mutex> g(g_serverMu);
  if (g_server) return *g_server;
  Machine* m = Machine::Current();
  if (!m) throw std::logic_error("no machine is running");
  auto* s = new MachineServer();
  s->impl_ = new Impl();
  s->impl_->machine = m;
  s->socketPath_ = (m->Settings().stateDir / "machine.sock").string();
  s->impl_->socketPath = s->socketPath_;
  s->impl_->listenFd = wire::Listen(s->socketPath_);
  if (s->impl_->listenFd < 0)
    throw std::runtime_error("cannot listen on " + s->socketPath_ + ": " + strerror(errno));
  Impl* impl = s->impl_;
  g_impl = impl;
  impl->foreign = std::make_unique<ProgramWindows>(impl);
  avuser::SetForeignWindows(impl->foreign.get());
  impl->acceptor = std::thread([impl] { impl->AcceptLoop(); });
  impl->acceptor.detach();
  // Asks for the running server when the hook runs, so one that was stopped by hand before is not
  // stopped again.
  m->AddShutdownHook([] {
    if (MachineServer* r = MachineServer::Running()) r->Stop();
  });
  g_server = s;
  return *s;
}

MachineServer* MachineServer::Running() {
  std::lock_guard<std::mutex> g(g_serverMu);
  return g_server;
}

std::vector<ProcessInfo> MachineServer::Processes() {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Copied under mu, which is released before the machine lock is taken. Programs that have
    // ended stay in the list with their exit codes.
    procs = impl_->procs;
  }
  std::vector<ProcessInfo> out;
  std::lock_guard<std::mutex> g(SchedLock());
  for (auto& p : procs) {
    ProcessInfo i;
    i.id = p->obj->id;
    i.hostPid = p->pid;
    i.image = p->obj->image;
    i.commandLine = p->obj->commandLine;
    i.ended = p->obj->EndedLocked();
    i.exitCode = p->obj->ExitCodeLocked();
    out.push_back(std::move(i));
  }
  return out;
}

void MachineServer::SetControlHandler(ControlHandler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->control = std::move(handler);
}

// Kills the programs still running, takes their windows from the window manager and closes the
// socket, which ends the accept thread. The exchange makes a second call return at once. The
// cleanup of the killed programs goes on in other threads and is not waited for here.
void MachineServer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    procs = impl_->procs;
  }
  for (auto& p : procs) {
    bool alive;
    {
      std::lock_guard<std::mutex> g(SchedLock());
      alive = !p->hostExited;
    }
    if (alive) ::kill(p->pid, SIGKILL);
  }
  avuser::SetForeignWindows(nullptr);
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  ::close(impl_->listenFd);
  ::unlink(socketPath_.c_str());
  std::lock_guard<std::mutex> g(g_serverMu);
  // The old one stays allocated (and reachable): its threads may still run.
  static auto* retired = new std::vector<MachineServer*>();
  retired->push_back(g_server);
  // With this cleared, Get can start a new server for the next machine.
  g_server = nullptr;
}

void InstallProcessHosting(Machine& machine) {
  (void)machine;
  // The server is started only when the first program is launched. If that fails, the reason goes
  // to the debug log and the caller of the launch sees ERROR_NOT_ENOUGH_MEMORY.
  SetProcessLauncher([](const ProcessStart& st, DWORD* error) -> std::shared_ptr<ProcessObject> {
    MachineServer* s;
    try {
      s = &MachineServer::Get();
    } catch (const std::exception& e) {
      if (Machine* m = Machine::Current()) m->DebugPrint(std::string("machine server: ") + e.what() + "\n");
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    return s->Internals()->Launch(st, error);
  });
}

// Puts a host executable on drive C: under the given path, making the folders and replacing an
// older file. It returns false when no machine runs, the path is not on C:, or the source is not a
// regular file.
bool InstallProgram(const std::string& hostExecutable, const std::string& winPath) {
  Machine* m = Machine::Current();
  if (!m || winPath.size() < 3 || (winPath[0] != 'C' && winPath[0] != 'c') || winPath[1] != ':') return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(hostExecutable, ec)) return false;
  std::filesystem::path dst = m->DriveCRoot();
  std::string rest = winPath.substr(3);
  size_t start = 0;
  // Goes through the names one by one. Empty ones are skipped, so "C:\A\\b.exe" becomes A/b.exe,
  // and "." or ".." is refused, because the target is built by adding names below the drive's
  // folder.
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == ".." || part == ".") return false;
    if (!part.empty()) dst /= part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::filesystem::create_directories(dst.parent_path(), ec);
  if (ec) return false;
  // A hard link cannot be made over an existing name, so the old file goes first. Its error is not
  // tested; the next call sets ec anew.
  std::filesystem::remove(dst, ec);
  // A hard link costs nothing; a copy where the state folder is on another file system.
  std::filesystem::create_hard_link(hostExecutable, dst, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(hostExecutable, dst, std::filesystem::copy_options::overwrite_existing, ec);
  }
  return !ec;
}

}  // namespace avplat
