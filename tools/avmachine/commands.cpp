// avmachine's subcommands: a machine that stays up (boot, stop) and the commands that
// drive it from outside, one invocation each, through the machine's socket.
//
// `boot` starts a machine server in the background: the booted machine with its kernel and
// the player's drivers, listening on <state>/machine.sock, its output in
// <state>/machine.log. The other commands are control clients: each sends one request, which
// the server runs in a thread of the machine, prints the answer and ends with 0, or with 1
// and a message on stderr when the machine refuses or is not running.
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "ntos/kernel.h"
#include "platform/kobjects.h"
#include "platform/machine_server.h"
#include "platform/osversion.h"
#include "platform/registry.h"
#include "platform/usbhost.h"
#include "player/player.h"
#include "usbfn_install.h"
#include "../../platform/machine/src/wire.h"

using namespace avplat;

namespace avmachine {

namespace {

// Holds both ends of the control connection. On the client side RunCommand parses the command
// line, starts a server through Boot or sends the words with Ask, and Print turns the Answer into
// output and an exit code. On the server side Serve boots the machine, registers Control as the
// handler and sleeps until the stop event is set; Control picks the action by the first word and
// answers with a code and a text. Players, process handles and the stop event are shared through
// g_daemon, whose mutex covers the two containers.
constexpr const char* kUsage =
    "usage: avmachine [--state DIR] [--os OS] [--user] [--virtual-clock] [--no-player]\n"
    "         runs the main job: boots, plugs a player, shows what the device library sees, stops\n"
    "       avmachine COMMAND [--state DIR] [options] [arguments]\n"
    "\n"
    "commands of a machine that stays up (state folder ./state unless --state DIR):\n"
    "  boot [--os 95|98|me|nt4|2000|xp] [--user] [--virtual-clock]\n"
    "                         boot a machine server in the background\n"
    "  stop                   shut it down (programs still running are ended)\n"
    "  status                 what the machine holds\n"
    "  plug [--variant 7300|7310|disk] [--flash-mb N] [--bad-blocks B,B,...] [--card-mb N]\n"
    "       [--recovery]      plug a player in; prints its port\n"
    "  unplug [--port N]      unplug a player (the first one by default)\n"
    "  install HOSTFILE WINPATH\n"
    "                         put a program file onto drive C: (\"C:\\Program Files\\X\\x.exe\")\n"
    "  start [--wait [--timeout MS]] COMMAND LINE...\n"
    "                         start a program; prints its process id, with --wait its exit code\n"
    "  wait [--timeout MS] PID  wait for a program's end; prints its exit code\n"
    "  ps                     the programs started on the machine\n"
    "  reg KEY VALUE          a registry value (\"HKLM\\SOFTWARE\\X\" Name)\n"
    "  log                    the debugger log\n"
    "  wire [--port N]        the wire log of the USB bus\n"
    "  flash [--port N] FILE  copy a player's flash image to FILE\n"
    "  windows                the top-level windows of the programs\n"
    "  wait-window [--timeout MS] TITLE\n"
    "                         wait until a program has a window titled TITLE\n"
    "  describe TITLE         the window's controls (id, kind, state, text)\n"
    "  read TITLE [CONTROL]   the text of the window or of a control (by text or id)\n"
    "  click TITLE CONTROL    click a button (by its text or id)\n"
    "  type TITLE CONTROL TEXT  type into an edit control\n"
    "  answer CAPTION BUTTON  answer a message box by its caption and button text\n"
    "  show                   the windows in the terminal (not yet)\n";

int Fail(const std::string& what) {
  fprintf(stderr, "avmachine: %s\n", what.c_str());
  return 1;
}

// ---- the control client ------------------------------------------------------------------

struct Answer {
  // True once a reply has been decoded, even one that refuses the request: then code is not 0.
  // While it is false, text holds a message made by the client itself.
  bool ok = false;
  int code = 0;
  std::string text;
};

std::string SocketOf(const std::filesystem::path& state) { return (state / "machine.sock").string(); }

// Connects and hangs up without sending a request. Boot and Stop poll with it to see the machine
// come and go.
bool MachineAnswers(const std::filesystem::path& state) {
  int fd = wire::Connect(SocketOf(state));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Uses one connection per request: a Hello with seq 1, the words in a Control message with seq 2,
// then reading until the reply to seq 2. Failures are not thrown but returned as text with ok
// false.
Answer Ask(const std::filesystem::path& state, const std::vector<std::string>& request) {
  Answer a;
  int fd = wire::Connect(SocketOf(state));
  if (fd < 0) {
    a.text = "no machine is running in " + state.string() + " (avmachine boot starts one)";
    return a;
  }
  wire::Channel ch(fd);
  Frame hello;
  hello.PutVal(0);
  wire::Message m;
  m.op = uint32_t(Op::Hello);
  m.seq = 1;
  m.body = hello.Bytes();
  if (!ch.SendNow(m) || !ch.Receive(&m)) {
    a.text = "the machine does not answer";
    return a;
  }
  Frame f;
  for (const auto& s : request) f.PutStr(s);
  m = wire::Message();
  m.op = uint32_t(Op::Control);
  m.tid = 1;
  m.seq = 2;
  m.body = f.Bytes();
  if (!ch.SendNow(m)) {
    a.text = "the machine does not answer";
    return a;
  }
  while (ch.Receive(&m)) {
    // Skips whatever is not the reply to the Control message, such as an answer to the Hello.
    if (m.op != uint32_t(Op::Reply) || m.seq != 2) continue;
    Frame r;
    r.MutableBytes() = m.body;
    try {
      // If decoding throws, ok is still false and the exception's message becomes the text.
      auto items = r.Items();
      if (items.size() >= 2) {
        a.ok = true;
        a.code = int(int64_t(items[0].val));
        // Reply() puts a string here; a number in its place is shown as an error number.
        if (items[1].tag == Tag::Str) a.text.assign(items[1].bytes.begin(), items[1].bytes.end());
        else a.text = "error " + std::to_string(items[1].val);
      }
    } catch (const std::exception& e) {
      a.text = e.what();
    }
    return a;
  }
  // Reached when the connection ends before the reply has come.
  a.text = "the machine went away";
  return a;
}

// Folds the server's codes into the client's exit code: 0 prints the text to stdout, and any other
// code, like a failed request, prints it to stderr and gives 1.
int Print(const Answer& a) {
  if (!a.ok) return Fail(a.text);
  if (a.code != 0) return Fail(a.text);
  fputs(a.text.c_str(), stdout);
  // Tables and logs may already end in a newline; adding one just where it is missing avoids a
  // blank line.
  if (!a.text.empty() && a.text.back() != '\n') fputc('\n', stdout);
  return 0;
}

// ---- the server's side of the commands ------------------------------------------------------

Frame Reply(int code, const std::string& text) {
  Frame f;
  // Widened with its sign: -1 travels as 64 one bits, and the casts in Ask turn it back into -1.
  f.PutVal(uint64_t(int64_t(code)));
  f.PutStr(text);
  return f;
}

struct Daemon {
  // Held for every access to players and started. PlayerOn does not take it, so its callers must.
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<avplayer::Player>, uint32_t>> players;
  // Process id to process handle. The handle stays open after the program has ended, so that
  // `wait` can still read the exit code, more than once if asked.
  std::map<DWORD, HANDLE> started;
  // Set by the stop command, waited for by Serve.
  HANDLE stop = nullptr;
};
Daemon g_daemon;

// An index past the end gives an empty string, so an empty request ends up as an unknown command
// instead of reading outside the vector.
std::string Arg(const std::vector<Frame::Item>& r, size_t i) {
  return i < r.size() ? std::string(r[i].bytes.begin(), r[i].bytes.end()) : std::string();
}

// Options of a request: "--name value" pairs and flags, then the rest.
struct Options {
  // Keyed with the leading dashes; flags hold "1", and a repeated option keeps its last value.
  std::map<std::string, std::string> named;
  std::vector<std::string> rest;
};
// Options end at the first word without "--"; from there on everything goes to rest, even words
// with dashes. "--port 2 out.img" gives named["--port"] = "2" and rest = {"out.img"}.
Options ParseOptions(const std::vector<std::string>& args, const std::vector<std::string>& flags) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0 && o.rest.empty()) {
      bool flag = std::find(flags.begin(), flags.end(), a) != flags.end();
      // A last option with nothing after it is stored as "1", like a flag.
      if (flag || i + 1 >= args.size())
        o.named[a] = "1";
      else
        o.named[a] = args[++i];
    } else {
      o.rest.push_back(a);
    }
  }
  return o;
}

// Base 0 lets the prefix choose: "16" and "0x10" are both 16, "010" is 8. The whole string must be
// used up, so "12MB" fails. *out may be overwritten even when the result is false.
bool ParseNumber(const std::string& s, unsigned long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  *out = strtoul(s.c_str(), &end, 0);
  return end && *end == 0;
}

// Checks all options before it builds the player, so a refused request leaves the bus as it was.
// Without --variant the product id and mode keep the defaults of PlayerSettings.
Frame Plug(const Options& o) {
  avplayer::PlayerSettings ps;
  // An absent option reads as an empty string, which the checks below take as "not given".
  auto opt = [&](const char* k) { auto it = o.named.find(k); return it == o.named.end() ? std::string() : it->second; };
  const std::string variant = opt("--variant");
  if (variant == "7300")
    ps.productId = 0x7300;
  else if (variant == "disk")
    ps.mode = avplayer::PlayerMode::MassStorage;
  else if (!variant.empty() && variant != "7310")
    return Reply(2, "unknown variant '" + variant + "' (7300, 7310 or disk)");
  unsigned long n;
  if (!opt("--flash-mb").empty()) {
    if (!ParseNumber(opt("--flash-mb"), &n) || n < 8 || n > 512 || n % 4 != 0 || (n > 32 && n % 16 != 0))
      return Reply(2, "--flash-mb takes 8, 16, 32, or 48 to 512 in steps of 16");
    ps.nandMaker = 0;
    // The device code is the size in units of 4 MB: 64 MB gives 16, and the largest, 512 MB, gives
    // 128, which fits the byte.
    ps.nandDevice = uint8_t(n / 4);
  }
  if (!opt("--bad-blocks").empty()) {
    // "3,17" marks blocks 3 and 17. An empty entry, as in "3,,17", is refused because ParseNumber
    // rejects an empty string.
    std::stringstream in(opt("--bad-blocks"));
    for (std::string b; std::getline(in, b, ',');) {
      if (!ParseNumber(b, &n)) return Reply(2, "--bad-blocks takes block numbers separated by commas");
      ps.factoryBadBlocks.push_back(uint32_t(n));
    }
  }
  if (!opt("--card-mb").empty()) {
    if (!ParseNumber(opt("--card-mb"), &n) || n == 0 || n > 2048) return Reply(2, "--card-mb takes 1 to 2048");
    ps.card.present = true;
    // 2048 sectors to the megabyte: a 16 MB card has 32768.
    ps.card.sectors = uint32_t(n * 2048);
  }
  // Comes after the variant, so --recovery replaces the mode that "--variant disk" has set.
  if (o.named.count("--recovery")) ps.mode = avplayer::PlayerMode::Recovery;
  Machine* m = Machine::Current();
  // Held from the choice of the file names until the player is in the list. Two plug requests at
  // the same time would otherwise count the same players and share image files.
  std::lock_guard<std::mutex> g(g_daemon.mu);
  const std::string stem = (m->Settings().stateDir / ("player" + std::to_string(g_daemon.players.size()))).string();
  ps.flashImagePath = stem + "-flash.img";
  ps.card.imagePath = stem + "-card.img";
  ps.diskImagePath = stem + "-disk.img";
  auto player = std::make_shared<avplayer::Player>(ps);
  const uint32_t port = usb::UsbBus::Get().Plug(player);
  if (port == 0) return Reply(1, "no free port on the bus");
  // The answer waits until Plug and Play has settled, so a program started right after it does not
  // race the driver's start.
  ntos::WaitForPnpIdle();
  g_daemon.players.push_back({player, port});
  return Reply(0, "port " + std::to_string(port));
}

// Call with g_daemon.mu held. Without --port, or with port 0, it takes the first player in the
// list. Returns null for a port that is no number or has no player, and writes *port just when it
// finds one.
std::shared_ptr<avplayer::Player> PlayerOn(const Options& o, uint32_t* port) {
  unsigned long want = 0;
  auto it = o.named.find("--port");
  if (it != o.named.end() && !ParseNumber(it->second, &want)) return nullptr;
  for (auto& [p, pt] : g_daemon.players)
    if (want == 0 || pt == want) {
      *port = pt;
      return p;
    }
  return nullptr;
}

std::string ProcessTable() {
  std::ostringstream os;
  os << "  PID  STATE       EXIT  COMMAND LINE\n";
  for (auto& p : MachineServer::Get().Processes()) {
    // Holds the fixed columns alone; the command line has no bounded length and goes to the stream
    // directly.
    char line[64];
    snprintf(line, sizeof line, "%5u  %-10s %5s  ", unsigned(p.id), p.ended ? "ended" : "running",
             p.ended ? std::to_string(p.exitCode).c_str() : "");
    os << line << p.commandLine << "\n";
  }
  return os.str();
}

// Looks the handle up under the lock but waits without it, so other commands can go on while a
// program runs. The handle stays valid because entries are not removed from started. Code 4 means
// that the time ran out.
Frame Wait(DWORD pid, DWORD ms) {
  HANDLE h;
  {
    std::lock_guard<std::mutex> g(g_daemon.mu);
    auto it = g_daemon.started.find(pid);
    if (it == g_daemon.started.end()) return Reply(2, "no program with process id " + std::to_string(pid));
    h = it->second;
  }
  if (WaitForSingleObject(h, ms) != WAIT_OBJECT_0) return Reply(4, "still running");
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  return Reply(0, "exit code " + std::to_string(code));
}

// Answers every outcome with a Reply: 0 for done, 1 when the machine cannot do it, 2 for wrong
// arguments or an unknown name, 4 for a wait that ran out. Automate's codes are passed on as they
// come.
Frame Control(const std::vector<Frame::Item>& request) {
  std::vector<std::string> args;
  for (size_t i = 1; i < request.size(); ++i) args.push_back(Arg(request, i));
  const std::string cmd = Arg(request, 0);
  Machine* m = Machine::Current();
  if (!m) return Reply(1, "the machine is shutting down");
  if (cmd == "stop") {
    // Just signals. Serve does the shutdown in its own thread, which leaves this one free to
    // answer.
    SetEvent(g_daemon.stop);
    return Reply(0, "stopping");
  }
  if (cmd == "status") {
    std::ostringstream os;
    os << "OS: " << OsName(m->Os()) << ", " << (IsAdministrator() ? "administrator" : "user without administrator rights")
       << "\nClock: " << (m->Settings().clock == ClockMode::Real ? "real" : "virtual") << ", " << GetTickCount()
       << " ms since boot\nState: " << m->Settings().stateDir.string() << "\nComponents:\n";
    for (auto& c : m->Components()) os << "  " << c.name << ": " << c.detail << "\n";
    os << usb::UsbBus::Get().DescribeAttached();
    return Reply(0, os.str());
  }
  // --recovery has to be named as a flag, or it would take the next word as its value: in
  // "--recovery --card-mb 16" the card option would be lost.
  if (cmd == "plug") return Plug(ParseOptions(args, {"--recovery"}));
  if (cmd == "unplug") {
    Options o = ParseOptions(args, {});
    std::lock_guard<std::mutex> g(g_daemon.mu);
    uint32_t port = 0;
    auto p = PlayerOn(o, &port);
    if (!p) return Reply(2, "no such player");
    usb::UsbBus::Get().Unplug(port);
    // Flushed once the player is off the bus, so that no later transfer can change the images. p
    // keeps the player alive after its entry is erased.
    p->FlushImages();
    std::erase_if(g_daemon.players, [&](auto& e) { return e.second == port; });
    return Reply(0, "unplugged port " + std::to_string(port));
  }
  if (cmd == "install") {
    if (args.size() != 2) return Reply(2, "install takes HOSTFILE WINPATH");
    if (!InstallProgram(args[0], args[1])) return Reply(1, "cannot install " + args[0] + " as " + args[1]);
    return Reply(0, "installed " + args[1]);
  }
  if (cmd == "start") {
    if (args.empty()) return Reply(2, "start takes a command line");
    // The client has already joined the words, so the whole command line is one argument.
    std::string line = args[0];
    // CreateProcessA takes a writable, zero-terminated command line, hence the copy.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return Reply(1, "cannot start " + line + ": error " + std::to_string(GetLastError()));
    // Nothing uses the thread handle; the process handle is kept for `wait`.
    CloseHandle(pi.hThread);
    std::lock_guard<std::mutex> g(g_daemon.mu);
    g_daemon.started[pi.dwProcessId] = pi.hProcess;
    return Reply(0, std::to_string(pi.dwProcessId));
  }
  if (cmd == "wait") {
    // Both numbers must be in the request. The client fills in INFINITE when the user gives no
    // timeout.
    unsigned long pid = 0, ms = INFINITE;
    if (args.size() != 2 || !ParseNumber(args[0], &pid) || !ParseNumber(args[1], &ms))
      return Reply(2, "wait takes PID TIMEOUT");
    return Wait(DWORD(pid), DWORD(ms));
  }
  if (cmd == "ps") return Reply(0, ProcessTable());
  if (cmd == "reg") {
    if (args.size() != 2) return Reply(2, "reg takes KEY VALUE");
    // A number is tried first, then a string. A value of another type is reported as missing.
    if (auto d = m->Registry().GetDword(args[0], args[1])) return Reply(0, std::to_string(*d));
    if (auto t = m->Registry().GetString(args[0], args[1])) return Reply(0, *t);
    return Reply(1, "no value " + args[1] + " in " + args[0]);
  }
  if (cmd == "log") return Reply(0, m->DebugLog());
  if (cmd == "wire") {
    Options o = ParseOptions(args, {});
    // 0 stands for all ports.
    unsigned long port = 0;
    if (o.named.count("--port") && !ParseNumber(o.named["--port"], &port)) return Reply(2, "--port takes a number");
    std::string out;
    for (auto& r : usb::UsbBus::Get().WireLog())
      if (port == 0 || r.port == port) out += usb::FormatWireRecord(r) + "\n";
    return Reply(0, out);
  }
  if (cmd == "windows") {
    std::ostringstream os;
    os << "    HWND   PID  CLASS            TITLE\n";
    for (auto& w : MachineServer::Get().Windows()) {
      // snprintf cuts a row at 79 characters, which can shorten a long class name but not the
      // title, as that is written separately.
      char line[80];
      snprintf(line, sizeof line, "%8lX %5u  %-16s ", (unsigned long)(uintptr_t)w.hwnd, unsigned(w.processId),
               w.className.c_str());
      os << line << "\"" << w.title << "\"\n";
    }
    return Reply(0, os.str());
  }
  if (cmd == "wait-window") {
    unsigned long ms = 0;
    if (args.size() != 2 || !ParseNumber(args[1], &ms)) return Reply(2, "wait-window takes TITLE TIMEOUT");
    const DWORD start = GetTickCount();
    for (;;) {
      // Looks before it checks the time, so a timeout of 0 still gets one look. Titles must match
      // in full, but not in case.
      for (auto& w : MachineServer::Get().Windows())
        if (lstrcmpiA(w.title.c_str(), args[0].c_str()) == 0) return Reply(0, "process " + std::to_string(w.processId));
      // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
      // 32 ms.
      if (GetTickCount() - start >= ms) return Reply(4, "no window '" + args[0] + "' appeared");
      Sleep(20);
    }
  }
  if (cmd == "describe" || cmd == "read" || cmd == "click" || cmd == "type") {
    // Automate gets the command word followed by the arguments; their number is not checked here.
    std::vector<std::string> request{cmd};
    request.insert(request.end(), args.begin(), args.end());
    std::string text;
    int code = MachineServer::Get().Automate(request, &text);
    return Reply(code, text);
  }
  if (cmd == "answer") {
    if (args.size() != 2) return Reply(2, "answer takes CAPTION BUTTON");
    std::string text;
    // A message box is handled as a window whose title is the caption, so answering it is a click
    // on its button.
    int code = MachineServer::Get().Automate({"click", args[0], args[1]}, &text);
    return Reply(code, text);
  }
  if (cmd == "flash") {
    Options o = ParseOptions(args, {});
    if (o.rest.size() != 1) return Reply(2, "flash takes the file to write");
    std::lock_guard<std::mutex> g(g_daemon.mu);
    uint32_t port = 0;
    auto p = PlayerOn(o, &port);
    if (!p) return Reply(2, "no such player");
    // Brings the file up to date before it is copied. The lock is held through the copy, so no
    // unplug command can remove the player meanwhile.
    p->FlushImages();
    std::error_code ec;
    std::filesystem::copy_file(p->Settings().flashImagePath, o.rest[0],
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Reply(1, "cannot write " + o.rest[0] + ": " + ec.message());
    return Reply(0, "flash image of the player on port " + std::to_string(port) + " written to " + o.rest[0]);
  }
  return Reply(2, "unknown command '" + cmd + "'");
}

// The server: boots, serves until `stop`, shuts down.
int Serve(MachineSettings s) {
  Machine* m;
  try {
    m = &Machine::Boot(s);
    Scheduler::Get().Current();
    ntos::Start();
    avusb::InstallDrivers(*m);
    m->AttachComponent("kernel", std::string("drivers ") + avusb::FunctionServiceFor(m->Os()));
    // Registered last, so a command finds the kernel and the drivers running.
    MachineServer::Get().SetControlHandler(Control);
  } catch (const std::exception& e) {
    fprintf(stderr, "avmachine: %s\n", e.what());
    return 1;
  }
  // A machine that waits for its next command is idle, not stuck.
  Scheduler::Get().SetDeadlockHandler([](const std::string&) {});
  // Manual reset and not yet set: a stop that arrives before the wait below still ends it.
  g_daemon.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  printf("machine up: %s, state %s\n", OsName(m->Os()), s.stateDir.string().c_str());
  fflush(stdout);
  WaitForSingleObject(g_daemon.stop, INFINITE);
  {
    std::lock_guard<std::mutex> g(g_daemon.mu);
    // The players leave the bus and write their images while the machine is still up.
    for (auto& [p, port] : g_daemon.players) {
      usb::UsbBus::Get().Unplug(port);
      p->FlushImages();
    }
    g_daemon.players.clear();
  }
  Machine::Shutdown();
  printf("machine down\n");
  // _exit does not flush stdio, so the last line would be lost without this. It also skips static
  // destructors and exit handlers.
  fflush(stdout);
  _exit(0);
}

// Forks twice to detach the server, then polls its socket, because the start happens in a process
// whose result it cannot wait for.
int Boot(const MachineSettings& s) {
  if (MachineAnswers(s.stateDir)) return Fail("a machine is already running in " + s.stateDir.string());
  std::error_code ec;
  std::filesystem::create_directories(s.stateDir, ec);
  if (ec) return Fail("cannot create " + s.stateDir.string() + ": " + ec.message());
  const std::string log = (s.stateDir / "machine.log").string();
  // Both processes inherit unwritten output; flushing before the fork keeps it from appearing
  // twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Fail(std::string("cannot start the machine: ") + strerror(errno));
  if (pid == 0) {
    // A session of its own separates the server from the terminal, so closing that or pressing
    // Ctrl-C does not end the machine.
    setsid();
    // Each boot starts the log afresh, readable by its owner alone. Close-on-exec applies to fd
    // itself; the copies made by dup2 stay open as stdout and stderr.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (devnull >= 0) dup2(devnull, 0);
    // The grandchild serves, so that the machine is nobody's child.
    pid_t server = fork();
    // The first child ends at once, so the waitpid below returns quickly and leaves no zombie.
    if (server != 0) _exit(server < 0 ? 1 : 0);
    _exit(Serve(s));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Up once its socket answers.
  for (int i = 0; i < 200; ++i) {
    if (MachineAnswers(s.stateDir)) {
      printf("machine running: %s, state %s\n", OsName(s.os), s.stateDir.string().c_str());
      return 0;
    }
    usleep(50 * 1000);
  }
  // The server has no terminal, so its log is the place where the reason of a failed start can be
  // found.
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Fail("the machine did not come up" + (text.empty() ? std::string() : ":\n" + text));
}

// The server's answer just means that the stop event is set. The command ends when the socket no
// longer accepts a connection, or fails after about 10 seconds.
int Stop(const std::filesystem::path& state) {
  Answer a = Ask(state, {"stop"});
  if (!a.ok) return Fail(a.text);
  for (int i = 0; i < 200 && MachineAnswers(state); ++i) usleep(50 * 1000);
  if (MachineAnswers(state)) return Fail("the machine did not stop");
  printf("machine stopped\n");
  return 0;
}

}  // namespace

// Knows the words alone, not their arguments. Keep the list in step with RunCommand and Control: a
// word missing here is not recognised, even if they have a branch for it.
bool IsCommand(const std::string& word) {
  static const char* kCommands[] = {"boot", "stop",  "status", "plug",    "unplug", "install", "start", "wait",
                                    "ps",   "reg",  "log",   "wire",   "flash",   "windows", "click",  "read",  "type",
                                    "answer", "show", "wait-window", "describe", "help"};
  for (const char* c : kCommands)
    if (word == c) return true;
  return word == "--help" || word == "-h";
}

int Usage(FILE* to, int code) {
  fputs(kUsage, to);
  return code;
}

// Needs argv[1], the command word, so argc must be at least 2. s brings the caller's defaults,
// which the options then change; parseOs returns false for a name it does not know.
int RunCommand(int argc, char** argv, MachineSettings s,
               const std::function<bool(const std::string&, OsIdentity*)>& parseOs) {
  const std::string cmd = argv[1];
  if (cmd == "help" || cmd == "--help" || cmd == "-h") return Usage(stdout, 0);
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Taken just ahead of the other arguments, so a --state later in the line goes through to the
    // program being started.
    if (a == "--state" && i + 1 < argc && args.empty()) {
      s.stateDir = argv[++i];
    } else if (a == "--help") {
      return Usage(stdout, 0);
    } else {
      args.push_back(a);
    }
  }
  // Made absolute so that the paths derived from it no longer depend on the working directory.
  s.stateDir = std::filesystem::absolute(s.stateDir);
  if (cmd == "boot") {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--os" && i + 1 < args.size()) {
        if (!parseOs(args[++i], &s.os)) return Fail("unknown OS '" + args[i] + "' (95, 98, me, nt4, 2000 or xp)");
      } else if (args[i] == "--user") {
        s.administrator = false;
      } else if (args[i] == "--virtual-clock") {
        s.clock = ClockMode::Virtual;
        // With a fixed start time, machines on the virtual clock all begin at the same moment.
        s.bootUnixTime = 1054555200;
      } else {
        return Fail("boot: unknown option '" + args[i] + "'");
      }
    }
    return Boot(s);
  }
  if (cmd == "stop") return args.empty() ? Stop(s.stateDir) : Fail("stop takes no arguments");
  if (cmd == "show") return Fail("show: the terminal back-end does not yet draw the programs' windows");
  if (cmd == "wait-window") {
    // Waits 30 seconds by default. The remaining words are joined with spaces, so a title of
    // several words needs no quotes.
    std::string timeout = "30000", title;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--timeout" && i + 1 < args.size())
        timeout = args[++i];
      else
        title += (title.empty() ? "" : " ") + args[i];
    }
    if (title.empty()) return Fail("wait-window takes a title");
    return Print(Ask(s.stateDir, {"wait-window", title, timeout}));
  }
  if (cmd == "start") {
    bool wait = false;
    std::string timeout = std::to_string(INFINITE);
    size_t i = 0;
    // Stops at the first word that is not an option of `start`, which leaves the program's own
    // options alone: "--wait a.exe --timeout 5" waits without limit for "a.exe --timeout 5".
    for (; i < args.size(); ++i) {
      if (args[i] == "--wait")
        wait = true;
      else if (args[i] == "--timeout" && i + 1 < args.size())
        timeout = args[++i];
      else
        break;
    }
    if (i >= args.size()) return Fail("start takes a command line");
    std::string line;
    // Joined with single spaces. The shell has removed its quotes by now, so a path with spaces
    // needs quotes that reach the program.
    for (; i < args.size(); ++i) line += (line.empty() ? "" : " ") + args[i];
    Answer a = Ask(s.stateDir, {"start", line});
    if (!wait || !a.ok || a.code != 0) return Print(a);
    // The process id is printed before the wait, so it is known even if the wait runs out.
    printf("%s\n", a.text.c_str());
    Answer w = Ask(s.stateDir, {"wait", a.text, timeout});
    int rc = Print(w);
    // Skips the 10 characters of "exit code ". A process status on the host has 8 bits, so a
    // program's 259 becomes 3 and 256 becomes 0.
    if (rc == 0 && w.text.rfind("exit code ", 0) == 0) rc = int(strtoul(w.text.c_str() + 10, nullptr, 10) & 0xFF);
    return rc;
  }
  if (cmd == "wait") {
    std::string timeout = std::to_string(INFINITE), pid;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--timeout" && i + 1 < args.size())
        timeout = args[++i];
      else
        pid = args[i];
    }
    if (pid.empty()) return Fail("wait takes a process id");
    return Print(Ask(s.stateDir, {"wait", pid, timeout}));
  }
  // The remaining commands, unknown ones included, go to the server as typed, and Control judges
  // their arguments.
  std::vector<std::string> request{cmd};
  // The server opens the host file and may run in another working directory, so the client
  // resolves the path. The Windows path stays as given; with a wrong number of arguments nothing
  // is changed and the server refuses.
  if (cmd == "install" && args.size() == 2) args[0] = std::filesystem::absolute(args[0]).string();
  // The file to write is the last word, after any --port.
  if (cmd == "flash" && !args.empty()) args.back() = std::filesystem::absolute(args.back()).string();
  request.insert(request.end(), args.begin(), args.end());
  return Print(Ask(s.stateDir, request));
}

}  // namespace avmachine
