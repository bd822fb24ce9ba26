// avtestprog: a small program of the simulated machine for the process tests. It is
// started on a machine (CreateProcessA, avmachine start) with a command and its arguments,
// does what the command says with the machine's shared objects, and ends with a result
// the test reads as its exit code:
//
//   instance MUTEX READY GO      create the named mutex; 183 if it existed, else set the
//                                 event READY, wait for the event GO and end with 0
//   reg-write KEY NAME VALUE     HKLM\KEY\NAME = VALUE (a DWORD); 0 or 1000 + error
//   reg-read KEY NAME            the DWORD HKLM\KEY\NAME, or 1000 + error
//   sleep MS                     sleep, then end with 7
//   wait-event NAME MS           the result of waiting for the named event
//   spawn COMMAND LINE...        start the command, wait for it, end with its exit code
//   winexec COMMAND LINE...      WinExec's answer
//   cmdline KEY                  HKLM\KEY "CommandLine" and "Arguments" as the program sees them
//   hold-owned MUTEX READY       take the named mutex, set READY, wait forever
//   read-then-abort DEVICE READY start a read on \\.\DEVICE, own mutex "AvTestOwned", set
//                                 READY, and abort() while the read is pending
//   player KEY                   open the player through the device library, record its
//                                 status and chip id in HKLM\KEY, close; end with the status
//   window TITLE READY           a top-level window titled TITLE; WM_APP records its wParam
//                                 in HKLM\SOFTWARE\AvTest\Win "Received" and answers 77,
//                                 WM_APP+1 answers 78; set READY, pump until WM_CLOSE; 0
//   window-then-abort TITLE READY  the window, READY, then abort()
//   find-send TITLE              find the window by title, send it WM_APP with "E:" packed,
//                                 show a box it owns (answered at once), record the window and
//                                 the box's owner, post WM_CLOSE; end with the send's answer
//   dialog TITLE                 a window with a static text "Ready to finish" (101), an edit
//                                 (102) and a "Finish" button (100); Finish records the edit's
//                                 text in HKLM\SOFTWARE\AvTest\Win "Typed", shows the box
//                                 "Finished" and, once it is answered, ends the program with 0
//   devlib READY GO KEY          open the player through the device library, record its
//                                 status in HKLM\KEY "Status", set READY, wait for GO, ask
//                                 the player again, close, end with 0 if it still answered
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "AvMp3.h"
#include "platform/user.h"

namespace {

std::vector<std::string> Words(const char* line) {
  std::istringstream in(line ? line : "");
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The text after the first `skip` words of the arguments.
std::string Rest(const char* line, int skip) {
  const char* p = line;
  for (int i = 0; i < skip; ++i) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  while (*p == ' ') ++p;
  return p;
}

void SignalNamed(const std::string& name) {
  HANDLE e = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
  if (e) {
    SetEvent(e);
    CloseHandle(e);
  }
}

DWORD WaitNamed(const std::string& name, DWORD ms) {
  HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  if (!e) return 3000 + GetLastError();
  DWORD r = WaitForSingleObject(e, ms);
  CloseHandle(e);
  return r;
}

LONG WriteValue(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
  HKEY k;
  LONG e = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (e != ERROR_SUCCESS) return e;
  e = RegSetValueExA(k, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(k);
  return e;
}

VOID CALLBACK ReadDone(DWORD, DWORD, LPOVERLAPPED) {}

LRESULT CALLBACK WindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_APP: {
      DWORD v = DWORD(wp);
      WriteValue("SOFTWARE\\AvTest\\Win", "Received", REG_DWORD, &v, sizeof v);
      return 77;
    }
    case WM_APP + 1:
      return 78;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

LRESULT CALLBACK DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND && LOWORD(wp) == 100) {
    char typed[64] = "";
    GetWindowTextA(GetDlgItem(h, 102), typed, sizeof typed);
    WriteValue("SOFTWARE\\AvTest\\Win", "Typed", REG_SZ, typed, DWORD(strlen(typed) + 1));
    MessageBoxA(h, "The work is done.", "Finished", MB_OK);
    DestroyWindow(h);
    return 0;
  }
  return WindowProc(h, msg, wp, lp);
}

HWND MakeWindow(const std::string& title) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "AvTestWindow";
  RegisterClassA(&wc);
  return CreateWindowExA(0, "AvTestWindow", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                         nullptr, wc.hInstance, nullptr);
}

int Spawn(const std::string& line) {
  std::vector<char> cmd(line.begin(), line.end());
  cmd.push_back(0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return int(2000 + GetLastError());
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) return int(4000 + GetLastError());
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return int(code);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR args, int) {
  const auto w = Words(args);
  if (w.empty()) return 100;
  const std::string& cmd = w[0];
  if (cmd == "instance" && w.size() == 4) {
    HANDLE m = CreateMutexA(nullptr, FALSE, w[1].c_str());
    if (!m) return 101;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(m);
      return 183;
    }
    SignalNamed(w[2]);
    DWORD r = WaitNamed(w[3], INFINITE);
    CloseHandle(m);
    return int(r);
  }
  if (cmd == "reg-write" && w.size() == 4) {
    DWORD v = DWORD(strtoul(w[3].c_str(), nullptr, 0));
    LONG e = WriteValue(w[1], w[2], REG_DWORD, &v, sizeof v);
    return e == ERROR_SUCCESS ? 0 : int(1000 + e);
  }
  if (cmd == "reg-read" && w.size() == 3) {
    HKEY k;
    LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, w[1].c_str(), 0, KEY_QUERY_VALUE, &k);
    if (e != ERROR_SUCCESS) return int(1000 + e);
    DWORD v = 0, type = 0, size = sizeof v;
    e = RegQueryValueExA(k, w[2].c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    return e == ERROR_SUCCESS ? int(v) : int(1000 + e);
  }
  if (cmd == "sleep" && w.size() == 2) {
    Sleep(DWORD(strtoul(w[1].c_str(), nullptr, 0)));
    return 7;
  }
  if (cmd == "wait-event" && w.size() == 3) return int(WaitNamed(w[1], DWORD(strtoul(w[2].c_str(), nullptr, 0))));
  if (cmd == "spawn" && w.size() >= 2) return Spawn(Rest(args, 1));
  if (cmd == "winexec" && w.size() >= 2) return int(WinExec(Rest(args, 1).c_str(), 1 /* SW_SHOWNORMAL */));
  if (cmd == "cmdline" && w.size() == 2) {
    const char* line = GetCommandLineA();
    WriteValue(w[1], "CommandLine", REG_SZ, line, DWORD(strlen(line) + 1));
    WriteValue(w[1], "Arguments", REG_SZ, args, DWORD(strlen(args) + 1));
    return 0;
  }
  if (cmd == "hold-owned" && w.size() == 3) {
    // The mutex may exist already (then an initial owner is ignored): take it by a wait.
    HANDLE m = CreateMutexA(nullptr, FALSE, w[1].c_str());
    if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 101;
    SignalNamed(w[2]);
    Sleep(INFINITE);
    return 0;
  }
  if (cmd == "read-then-abort" && w.size() == 3) {
    HANDLE h = CreateFileA(("\\\\.\\" + w[1]).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return int(2000 + GetLastError());
    static BYTE buffer[64];
    static OVERLAPPED ov;
    if (!ReadFileEx(h, buffer, sizeof buffer, &ov, ReadDone)) return int(3000 + GetLastError());
    if (!CreateMutexA(nullptr, TRUE, "AvTestOwned")) return 102;
    SignalNamed(w[2]);
    SleepEx(50, TRUE);
    abort();
  }
  if ((cmd == "window" || cmd == "window-then-abort") && w.size() >= 3) {
    // The title is every word between the command and the event's name.
    std::string title = Rest(args, 1);
    title = title.substr(0, title.size() - w.back().size());
    while (!title.empty() && title.back() == ' ') title.pop_back();
    if (!MakeWindow(title)) return 120;
    SignalNamed(w.back());
    if (cmd == "window-then-abort") {
      Sleep(10);
      abort();
    }
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    return 0;
  }
  if (cmd == "dialog" && w.size() >= 2) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DialogProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "AvTestDialog";
    RegisterClassA(&wc);
    HWND h = CreateWindowExA(0, "AvTestDialog", Rest(args, 1).c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300,
                             200, nullptr, nullptr, wc.hInstance, nullptr);
    if (!h) return 120;
    CreateWindowExA(0, "Static", "Ready to finish", WS_CHILD | WS_VISIBLE, 10, 10, 200, 20, h, (HMENU)101,
                    wc.hInstance, nullptr);
    CreateWindowExA(0, "Edit", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 40, 200, 20, h, (HMENU)102, wc.hInstance,
                    nullptr);
    CreateWindowExA(0, "Button", "Finish", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 10, 70, 80, 24, h,
                    (HMENU)100, wc.hInstance, nullptr);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    return 0;
  }
  if (cmd == "find-send" && w.size() >= 2) {
    HWND h = FindWindowA(nullptr, Rest(args, 1).c_str());
    if (!h) return 121;
    avuser::SetMessageBoxResponder([](const avuser::MessageBoxRecord&) { return IDOK; });
    const LRESULT r = SendMessageA(h, WM_APP, WPARAM('E' | (':' << 8)), 0);
    MessageBoxA(h, "Only one formatter or upgrader can be running at one time.", "Format Audio Player",
                MB_ICONWARNING);
    DWORD found = DWORD(uintptr_t(h)), owner = DWORD(uintptr_t(avuser::MessageBoxLog().back().owner));
    WriteValue("SOFTWARE\\AvTest\\Win", "FoundWindow", REG_DWORD, &found, sizeof found);
    WriteValue("SOFTWARE\\AvTest\\Win", "BoxOwner", REG_DWORD, &owner, sizeof owner);
    PostMessageA(h, WM_CLOSE, 0, 0);
    return int(r);
  }
  if (cmd == "player" && w.size() == 2) {
    if (!AvMp3OpenDriver(DEVICE_STATUS_NORMAL)) return 110;
    DWORD status = DWORD(AvMp3GetDeviceStatus()), chip = DWORD(AvMp3GetChipId(0));
    WriteValue(w[1], "Status", REG_DWORD, &status, sizeof status);
    WriteValue(w[1], "ChipId", REG_DWORD, &chip, sizeof chip);
    AvMp3CloseDriver();
    return int(status);
  }
  if (cmd == "devlib" && w.size() == 4) {
    if (!AvMp3OpenDriver(DEVICE_STATUS_NORMAL)) return 110;
    DWORD status = DWORD(AvMp3GetDeviceStatus());
    WriteValue(w[3], "Status", REG_DWORD, &status, sizeof status);
    SignalNamed(w[1]);
    WaitNamed(w[2], INFINITE);
    ULONG version = 0;
    const bool answered = AvMp3GetDeviceVersion(&version) != 0 && AvMp3GetDeviceStatus() == DEVICE_STATUS_NORMAL;
    AvMp3CloseDriver();
    return answered ? 0 : 111;
  }
  return 100;
}
