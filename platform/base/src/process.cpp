// Processes: CreateProcessA and its relatives, the command line, the process's end.
//
// The machine starts programs through the process launcher its host installs (the machine
// server of platform/machine); a program whose machine is in another process asks it
// through the link. Finding the program file follows Windows' rules for a command line
// without an application name, the unquoted-path-with-blanks search included.
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "internal.h"
#include "platform/kobjects.h"
#include "platform/link.h"
#include "platform/machine.h"
#include "shellapi.h"
#include "winbase.h"

namespace avplat {

using detail::SetErr;

namespace {

// The pseudo handle that stands for the calling process. It is in no handle table, so functions
// that accept it must test for it before they look a handle up.
constexpr uintptr_t kCurrentProcess = (uintptr_t)-1;

// What this process knows about itself. mu guards all the other fields. commandLineSet tells a
// command line that was set to an empty string from one that was never set, and commandLineBuffer
// is the storage behind the pointer GetCommandLineA hands out.
struct Identity {
  std::mutex mu;
  ProcessLauncher launcher;
  DWORD processId = 0x100;
  std::string commandLine;
  bool commandLineSet = false;
  std::vector<char> commandLineBuffer;
};
// Allocated once and never freed, so it stays usable for threads and destructors that run while
// the process exits.
Identity& Id() {
  static Identity* i = new Identity();
  return *i;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasFolder(const std::string& s) { return s.find_first_of("\\/:") != std::string::npos; }

// Keeps the backslash of a drive root, since "C:" alone means something else: "C:\a\b.exe" gives
// "C:\a", "C:\b.exe" gives "C:\", "C:b.exe" gives "C:", and "b.exe" gives an empty string.
std::string FolderOf(const std::string& s) {
  size_t p = s.find_last_of("\\/");
  if (p == std::string::npos) return s.size() >= 2 && s[1] == ':' ? s.substr(0, 2) : std::string();
  return s.substr(0, p == 2 && s[1] == ':' ? 3 : p);
}

// Only a dot after the last slash counts as an extension, so "C:\v1.2\tool" still gets ".exe"
// while "tool.com" stays as it is.
std::string WithExe(const std::string& s) {
  size_t slash = s.find_last_of("\\/");
  size_t dot = s.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return s;
  return s + ".exe";
}

bool IsFile(DWORD attrs) { return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY); }

// Probes a path without disturbing the thread's last error. A search may miss many times before it
// succeeds, and CreateProcessA sets its own error at the end.
DWORD MachineAttributes(const std::string& path) {
  ThreadCtx* t = Scheduler::Get().Current();
  const DWORD saved = t->lastError;
  DWORD a = GetFileAttributesA(path.c_str());
  t->lastError = saved;
  return a;
}

// The order is the search order: the program's own folder, the current one, then the system and
// Windows folders. A length of 0 or one that does not fit MAX_PATH drops that folder from the
// search.
std::vector<std::string> SearchDirs() {
  std::vector<std::string> dirs;
  char buf[MAX_PATH];
  if (DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH); n && n < MAX_PATH) dirs.push_back(FolderOf(buf));
  if (DWORD n = GetCurrentDirectoryA(MAX_PATH, buf); n && n < MAX_PATH) dirs.push_back(buf);
  if (Machine* m = Machine::Current()) {
    dirs.push_back(m->SystemDirectory());
    dirs.push_back(m->WindowsDirectory());
  }
  return dirs;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '\\' || dir.back() == '/' ? dir + name : dir + "\\" + name;
}

}  // namespace

std::string ProcessObject::Describe() const {
  return "the end of process " + std::to_string(id) + " '" + image + "'";
}

// The first end wins; later calls change nothing. The primary thread ends with the same code, and
// waiters on either object are woken to test it again. The caller holds the scheduler's lock.
void ProcessObject::EndLocked(DWORD code) {
  if (ended_) return;
  ended_ = true;
  exitCode_ = code;
  primary->exitCode_ = code;
  primary->exited_ = true;
  primary->WakeWaitersLocked();
  WakeWaitersLocked();
}

void SetProcessLauncher(ProcessLauncher launcher) {
  std::lock_guard<std::mutex> g(Id().mu);
  Id().launcher = std::move(launcher);
}

// Clearing the buffer makes the next GetCommandLineA build it anew, so a pointer obtained earlier
// should not be kept across this call.
void SetProcessIdentity(DWORD processId, const std::string& commandLine) {
  std::lock_guard<std::mutex> g(Id().mu);
  Id().processId = processId;
  Id().commandLine = commandLine;
  Id().commandLineSet = true;
  Id().commandLineBuffer.clear();
}

namespace detail {
DWORD CurrentProcessId() {
  std::lock_guard<std::mutex> g(Id().mu);
  return Id().processId;
}
}  // namespace detail

// Returns the first candidate that is a file, or an empty string with *error set; on success
// *error is left alone. An unquoted "C:\My App\run.exe -x" is tried as "C:\My.exe", then "C:\My
// App\run.exe", then as the whole line. The file system is reached only through attributes.
std::string FindProgramFile(const std::string& commandLine, const std::vector<std::string>& searchDirs,
                            const std::function<DWORD(const std::string&)>& attributes, DWORD* error) {
  size_t i = 0;
  while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
  std::vector<std::string> candidates;
  // A quoted name is the only candidate. Without a closing quote it runs to the end of the line.
  if (i < commandLine.size() && commandLine[i] == '"') {
    size_t end = commandLine.find('"', i + 1);
    candidates.push_back(commandLine.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1));
  } else {
    for (size_t j = i; j <= commandLine.size(); ++j)
      if (j == commandLine.size() || IsBlank(commandLine[j])) {
        // Only the first blank of a run ends a candidate, so two blanks in a row do not add the
        // same name twice with a trailing blank.
        if (j > i && (j == commandLine.size() || !IsBlank(commandLine[j - 1])))
          candidates.push_back(commandLine.substr(i, j - i));
      }
  }
  bool folderSeen = false;
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    const std::string name = WithExe(c);
    std::vector<std::string> tries;
    if (HasFolder(name))
      tries.push_back(name);
    else
      for (const auto& d : searchDirs) tries.push_back(Join(d, name));
    for (const std::string& t : tries) {
      if (IsFile(attributes(t))) return t;
      // Decides between the two errors: one existing folder among the tries is enough for "file
      // not found". A path without a folder part counts as having one.
      const std::string folder = FolderOf(t);
      if (folder.empty() || attributes(folder) != INVALID_FILE_ATTRIBUTES) folderSeen = true;
    }
  }
  *error = folderSeen || candidates.empty() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  return {};
}

// The result points into s, or at an empty string for null. For "C:\a b.exe" -x, with the name in
// quotes, it points at -x; with no arguments it points at the terminator.
const char* CommandLineArguments(const char* s) {
  if (!s) return "";
  while (IsBlank(*s)) ++s;
  if (*s == '"') {
    ++s;
    while (*s && *s != '"') ++s;
    if (*s == '"') ++s;
  } else {
    while (*s && !IsBlank(*s)) ++s;
  }
  while (IsBlank(*s)) ++s;
  return s;
}

}  // namespace avplat

using namespace avplat;
using namespace avplat::link;

extern "C" {

BOOL WINAPI CreateProcessA(LPCSTR app, LPSTR cmd, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD flags,
                           LPVOID, LPCSTR dir, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi) {
  if ((!app && !cmd) || !si || !pi) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // dir may point into this buffer until the function returns. The current folder is filled in
  // before the link is tried, so the machine in the other process receives the caller's folder.
  char here[MAX_PATH] = "";
  if (!dir) {
    DWORD n = GetCurrentDirectoryA(MAX_PATH, here);
    if (n && n < MAX_PATH) dir = here;
  }
  if (Link()) {
    // The results are gathered in a local, so a failed call leaves *pi unchanged.
    PROCESS_INFORMATION out{};
    auto r = RemoteCall(Op::CreateProcessA, Str{app}, Str{cmd}, Str{dir}, uint64_t(flags), HOut{&out.hProcess, "Process"},
                        HOut{&out.hThread, "Thread"}, Io{&out.dwProcessId}, Io{&out.dwThreadId});
    if (r.value) *pi = out;
    return BOOL(r.value);
  }
  DWORD error = 0;
  std::string image;
  // An explicit application name is taken literally: no search through folders and no added
  // ".exe".
  if (app) {
    image = app;
    if (!IsFile(MachineAttributes(image))) {
      const std::string folder = FolderOf(image);
      SetErr(folder.empty() || MachineAttributes(folder) != INVALID_FILE_ATTRIBUTES ? ERROR_FILE_NOT_FOUND
                                                                                    : ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
  } else {
    image = FindProgramFile(cmd, SearchDirs(), MachineAttributes, &error);
    if (image.empty()) {
      SetErr(error);
      return FALSE;
    }
  }
  // The launcher is copied under the lock and called after its release, so it may itself use
  // functions that take the identity lock, and a slow start does not hold up other threads.
  ProcessLauncher launcher;
  {
    std::lock_guard<std::mutex> g(Id().mu);
    launcher = Id().launcher;
  }
  if (!launcher) {
    SetErr(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  ProcessStart st;
  st.image = image;
  st.commandLine = cmd ? std::string(cmd) : "\"" + image + "\"";
  st.currentDirectory = dir ? dir : "C:\\";
  st.creationFlags = flags;
  auto obj = launcher(st, &error);
  if (!obj) {
    // error is still 0 here unless the launcher set it, because a successful search does not write
    // it.
    SetErr(error ? error : ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // The caller owns both handles and must close each of them. The thread id is derived from the
  // process id: 0x200 gives 0x204.
  pi->hProcess = InsertHandle(obj);
  pi->hThread = InsertHandle(obj->primary);
  pi->dwProcessId = obj->id;
  pi->dwThreadId = obj->id + 4;
  SetErr(ERROR_SUCCESS);
  return TRUE;
}

// Callers take a result above 31 as success. ERROR_BAD_EXE_FORMAT is 193 and would pass for one,
// so it is turned into ERROR_BAD_FORMAT, which is 11; unlisted errors become 0. The command line
// is copied because CreateProcessA takes a writable one.
UINT WINAPI WinExec(LPCSTR cmdLine, UINT) {
  if (!cmdLine) return 0;
  std::vector<char> cmd(cmdLine, cmdLine + strlen(cmdLine) + 1);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
      case ERROR_PATH_NOT_FOUND:
        return ERROR_PATH_NOT_FOUND;
      case ERROR_BAD_FORMAT:
      case ERROR_BAD_EXE_FORMAT:
        return ERROR_BAD_FORMAT;
      default:
        return 0;
    }
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 33;
}

BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
  if (!code) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((uintptr_t)h == kCurrentProcess) {
    *code = STILL_ACTIVE;
    return TRUE;
  }
  if (AsRemote(h)) return BOOL(RemoteCall(Op::GetExitCodeProcess, Hnd{h}, Io{code}).value);
  // The cast also turns away valid handles to other kinds of objects.
  auto p = std::dynamic_pointer_cast<ProcessObject>(LookupHandle(h));
  if (!p) {
    SetErr(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  *code = p->ExitCodeLocked();
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE h, UINT code) {
  // ExitProcess does not return, so the pseudo handle never reaches the lookup below.
  if ((uintptr_t)h == kCurrentProcess) ExitProcess(code);
  if (AsRemote(h)) return BOOL(RemoteCall(Op::TerminateProcess, Hnd{h}, uint64_t(code)).value);
  auto p = std::dynamic_pointer_cast<ProcessObject>(LookupHandle(h));
  if (!p) {
    SetErr(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    // The state is tested under the scheduler's lock, but the callback runs after its release: the
    // mutex is not recursive, and ending a process through EndLocked needs it.
    std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
    if (p->EndedLocked() || !p->terminate) {
      SetErr(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  p->terminate(code);
  return TRUE;
}

VOID WINAPI ExitProcess(UINT code) {
  // The machine hears the code before the process goes, so that waiters read it exactly.
  if (Link()) RemoteCall(Op::Exit, uint64_t(code));
  // _exit skips exit handlers and static destructors, so buffered output has to be flushed here.
  // The host keeps only the low byte of the code: 0x1234 ends as 0x34, while the link was given
  // the full value.
  fflush(nullptr);
  _exit(int(code & 0xFF));
}

LPSTR WINAPI GetCommandLineA(void) {
  auto& id = Id();
  std::lock_guard<std::mutex> g(id.mu);
  if (id.commandLineBuffer.empty()) {
    std::string s = id.commandLine;
    if (!id.commandLineSet) {
      Machine* m = Machine::Current();
      s = "\"" + (m ? m->Settings().programPath : std::string("C:\\program.exe")) + "\"";
    }
    id.commandLineBuffer.assign(s.begin(), s.end());
    // The terminator makes the buffer non-empty even for an empty command line, so empty() above
    // means "not built yet". Later calls return the same pointer.
    id.commandLineBuffer.push_back(0);
  }
  return id.commandLineBuffer.data();
}

// As in Windows, a result above 32 means success and smaller ones are error codes. Folders can be
// opened or explored, ".exe" files only opened; other files have no association.
HINSTANCE WINAPI ShellExecuteA(HWND, LPCSTR op, LPCSTR file, LPCSTR params, LPCSTR dir, INT show) {
  auto result = [](uintptr_t v) { return (HINSTANCE)v; };
  if (!file || !*file) return result(SE_ERR_FNF);
  const bool open = !op || lstrcmpiA(op, "open") == 0;
  const bool explore = op && lstrcmpiA(op, "explore") == 0;
  if (!open && !explore) return result(SE_ERR_NOASSOC);
  const DWORD attrs = GetFileAttributesA(file);
  // The plain query is used here rather than MachineAttributes because its last error tells a
  // missing folder from a missing file.
  if (attrs == INVALID_FILE_ATTRIBUTES) return result(GetLastError() == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_FNF);
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    // A folder opens in a folder window of the shell; the machine records it.
    if (Machine* m = Machine::Current()) m->DebugPrint(std::string("shell: folder window opened on ") + file + "\n");
    return result(42);
  }
  if (explore) return result(SE_ERR_NOASSOC);
  const std::string name = file;
  if (name.size() < 4 || lstrcmpiA(name.c_str() + name.size() - 4, ".exe") != 0) return result(SE_ERR_NOASSOC);
  // The quotes keep a name with blanks together as the first word of the new program's command
  // line.
  std::string line = "\"" + name + "\"";
  if (params && *params) line += std::string(" ") + params;
  std::vector<char> cmd(line.begin(), line.end());
  cmd.push_back(0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = WORD(show);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(name.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir, &si, &pi)) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
        return result(SE_ERR_FNF);
      case ERROR_PATH_NOT_FOUND:
        return result(SE_ERR_PNF);
      case ERROR_ACCESS_DENIED:
        return result(SE_ERR_ACCESSDENIED);
      case ERROR_BAD_EXE_FORMAT:
      case ERROR_BAD_FORMAT:
        return result(ERROR_BAD_FORMAT);
      default:
        return result(0);
    }
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result(42);
}

}  // extern "C"
