// The machine server: the machine's programs as processes of their own.
//
// The process that booted the machine (a test, or `avmachine boot`) holds the machine's
// shared state: the registry, named kernel objects, the kernel with its devices, the
// player, the clock. Each program started on it (CreateProcessA, WinExec, ShellExecuteA)
// is a real process of the build host, started from the program file on drive C: (an
// executable of this build copied there, see InstallProgram). It reaches the machine
// through a Unix socket in the machine's state folder (`machine.sock`) and runs its own
// code, with its own globals, in its own address space: a program that crashes takes only
// itself down. What it asks of the shared state runs in an agent thread of the server that
// stands for the asking thread.
//
// The clock: each program process counts as one participant of the machine's scheduler,
// running while any of its threads runs, and otherwise waiting until its earliest deadline.
// So time moves only when every thread of every program waits, as in-process.
//
// When a program ends, or crashes, or is killed, the server closes every handle it held
// (a device sees its cleanup and close), frees the mutexes its threads owned (abandoned),
// and only then signals the process object.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/link.h"
#include "platform/machine.h"
#include "windef.h"

namespace avplat {

struct ProcessInfo {
  DWORD id = 0;
  int hostPid = 0;
  std::string image;
  std::string commandLine;
  bool ended = false;
  DWORD exitCode = 0;
};

struct ProgramWindowInfo {
  HWND hwnd = nullptr;
  DWORD processId = 0;
  std::string className;
  std::string title;
};

class MachineServer {
 public:
  // The running machine's server, started on first use.
  static MachineServer& Get();
  // The server if it has started.
  static MachineServer* Running();

  const std::string& SocketPath() const { return socketPath_; }
  // Every program started on this machine (ended ones included), oldest first.
  std::vector<ProcessInfo> Processes();

  // The top-level windows of the programs, most recent first.
  std::vector<ProgramWindowInfo> Windows();
  // Runs a window command in the program that has a top-level window titled request[1]:
  // {"read", title[, control]}, {"click", title, control}, {"type", title, control, text},
  // {"describe", title}; a control is named by its text or its id. Answers 0 and the result
  // text, or nonzero and what went wrong.
  int Automate(const std::vector<std::string>& request, std::string* text);

  // Requests of control clients (Op::Control; tools/avmachine) run here, in a machine
  // thread. The reply's first item is the result, the second a text.
  using ControlHandler = std::function<Frame(const std::vector<Frame::Item>& request)>;
  void SetControlHandler(ControlHandler handler);

  // Ends every program still running and stops listening (at the machine's shutdown).
  void Stop();

  struct Impl;
  Impl* Internals() { return impl_; }

 private:
  MachineServer() = default;
  std::string socketPath_;
  Impl* impl_ = nullptr;
};

// Installs the process launcher of the booted machine (Machine::Boot does): programs are
// started through a server that starts with the first of them.
void InstallProcessHosting(Machine& machine);

// Copies a program file of the build host onto the machine as `winPath` ("C:\Program
// Files\X\a.exe"), creating its folders. False when the source is missing or the path is
// not on drive C:.
bool InstallProgram(const std::string& hostExecutable, const std::string& winPath);

// The program's side (platform/machine's client): when this process was started by a
// machine server, joins that machine and answers true; false when it was not.
bool JoinMachineFromEnvironment();

}  // namespace avplat
