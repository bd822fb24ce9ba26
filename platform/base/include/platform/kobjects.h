// The machine's user-mode kernel objects behind handles: events, mutexes, semaphores and
// threads, and the machine-wide namespace of named objects.
//
// Every state change happens under the machine lock (Scheduler::Lock()); the *Locked
// members are for callers that already hold it, such as the kernel stand-in completing an
// I/O request whose OVERLAPPED.hEvent must be set.
#pragma once
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "platform/handles.h"
#include "platform/sched.h"

namespace avplat {

class EventObject : public HandleObject, public Waitable {
 public:
  EventObject(bool manualReset, bool initial) : manual_(manualReset), signaled_(initial) {}
  const char* TypeName() const override { return "Event"; }
  Waitable* AsWaitable() override { return this; }
  bool IsSignaledLocked(const ThreadCtx* who) const override;
  void AcquireLocked(ThreadCtx* who) override;
  std::string Describe() const override;
  void OnLastHandleClosed() override;

  void SetLocked();
  void ResetLocked();
  void PulseLocked();
  bool SignaledLocked() const { return signaled_; }
  bool ManualReset() const { return manual_; }
  std::string name;

 private:
  bool manual_;
  bool signaled_;
  std::vector<const ThreadCtx*> pulseGrants_;  // waiters a PulseEvent released
};

class MutexObject : public HandleObject, public Waitable {
 public:
  const char* TypeName() const override { return "Mutex"; }
  Waitable* AsWaitable() override { return this; }
  bool IsSignaledLocked(const ThreadCtx* who) const override { return !owner_ || owner_ == who; }
  void AcquireLocked(ThreadCtx* who) override {
    owner_ = who;
    ++count_;
    if (abandoned_) {
      abandoned_ = false;
      abandonedTo_ = who;
    }
  }
  std::string Describe() const override;
  void OnLastHandleClosed() override;
  // FALSE (ERROR_NOT_OWNER) when `who` does not own it.
  bool ReleaseLocked(ThreadCtx* who);
  ThreadCtx* OwnerLocked() const { return owner_; }
  // The owner `who` ended without releasing it: the mutex is free, and the next thread to
  // take it hears WAIT_ABANDONED.
  void AbandonLocked(ThreadCtx* who);
  // Whether `who` took it abandoned (answered once).
  bool TakeAbandonedLocked(ThreadCtx* who);
  std::string name;

 private:
  ThreadCtx* owner_ = nullptr;
  int count_ = 0;
  bool abandoned_ = false;
  ThreadCtx* abandonedTo_ = nullptr;
};

class SemaphoreObject : public HandleObject, public Waitable {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}
  const char* TypeName() const override { return "Semaphore"; }
  Waitable* AsWaitable() override { return this; }
  bool IsSignaledLocked(const ThreadCtx*) const override { return count_ > 0; }
  void AcquireLocked(ThreadCtx*) override { --count_; }
  std::string Describe() const override;
  void OnLastHandleClosed() override;
  // FALSE (ERROR_TOO_MANY_POSTS) when the count would pass the maximum.
  bool ReleaseLocked(LONG n, LONG* previous);
  std::string name;

 private:
  LONG count_;
  LONG max_;
};

// A thread of the machine as a handle sees it: signaled once the thread has ended.
class ThreadObject : public HandleObject, public Waitable {
 public:
  const char* TypeName() const override { return "Thread"; }
  Waitable* AsWaitable() override { return this; }
  bool IsSignaledLocked(const ThreadCtx*) const override { return exited_; }
  std::string Describe() const override;
  ThreadCtx* ctx = nullptr;
  bool exited_ = false;
  DWORD exitCode_ = STILL_ACTIVE_CODE;
  int suspendCount_ = 0;
  static constexpr DWORD STILL_ACTIVE_CODE = 259;
};

// A program started on the machine: signaled once it has ended and its handles are closed.
// The host that started it (platform/machine's server) sets `terminate` and calls
// EndLocked.
class ProcessObject : public HandleObject, public Waitable {
 public:
  const char* TypeName() const override { return "Process"; }
  Waitable* AsWaitable() override { return this; }
  bool IsSignaledLocked(const ThreadCtx*) const override { return ended_; }
  std::string Describe() const override;
  // Marks the end with `code` and wakes the waiters; a second call changes nothing.
  void EndLocked(DWORD code);
  bool EndedLocked() const { return ended_; }
  DWORD ExitCodeLocked() const { return ended_ ? exitCode_ : DWORD(ThreadObject::STILL_ACTIVE_CODE); }

  DWORD id = 0;
  std::string image;        // the program file, as a Windows path
  std::string commandLine;  // as the program sees it
  // Ends the program with this exit code (TerminateProcess); set by the host.
  std::function<void(DWORD code)> terminate;
  // The primary thread's object, signaled with the process.
  std::shared_ptr<ThreadObject> primary = std::make_shared<ThreadObject>();

 private:
  bool ended_ = false;
  DWORD exitCode_ = 0;
};

// What CreateProcessA hands the machine's process host once the program file is found.
struct ProcessStart {
  std::string image;        // Windows path of the program file
  std::string commandLine;  // the command line the program sees
  std::string currentDirectory;
  DWORD creationFlags = 0;
};
// Starts a program; answers its object, or null with `*error` set (a Win32 code). Installed
// by the machine (platform/machine's server); without one, CreateProcessA fails.
using ProcessLauncher = std::function<std::shared_ptr<ProcessObject>(const ProcessStart& start, DWORD* error)>;
void SetProcessLauncher(ProcessLauncher launcher);

// Windows' rules for the program token of a command line: the first token (quoted, or up
// to the first blank); for an unquoted token with blanks, each prefix ending at a blank in
// turn, shortest first ("C:\Program Files\x\a.exe arg" tries "C:\Program" first). `exists`
// says whether a candidate (".exe" added when the name has no extension) is a file; names
// without a folder are looked for in `searchDirs`. Answers the file found, or "" with
// `*error` ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
std::string FindProgramFile(const std::string& commandLine, const std::vector<std::string>& searchDirs,
                            const std::function<DWORD(const std::string&)>& attributes, DWORD* error);
// The arguments part of a command line (what WinMain's lpCmdLine holds): the text after
// the program token and the blanks that follow it.
const char* CommandLineArguments(const char* commandLine);
// Sets what GetCommandLineA and GetCurrentProcessId answer (a program joining its machine).
void SetProcessIdentity(DWORD processId, const std::string& commandLine);

// The thread behind a thread handle or GetCurrentThread()'s pseudo handle, or null.
ThreadCtx* ThreadFromHandle(HANDLE h);

// Sets the event behind `h` with the machine lock held; FALSE if `h` is no event.
bool SetEventByHandleLocked(HANDLE h);

// Converts a Win32 time-out in milliseconds (INFINITE included) to machine time.
Nanos TimeoutFromMs(DWORD ms);

}  // namespace avplat
