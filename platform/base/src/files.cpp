// The Win32 file, folder and device-path functions over the machine's volumes.
#include <algorithm>
#include <map>
#include <mutex>

#include "internal.h"
#include "platform/kobjects.h"
#include "platform/machine.h"
#include "platform/modules.h"
#include "platform/volume.h"
#include "platform/winpath.h"
#include "winbase.h"

namespace avplat {
namespace detail {
// Resolves path arguments to a volume and the components below its root, hands the work to that
// volume and turns its error code into the Win32 result plus the last error. Locate and Result do
// this for calls such as DeleteFileA, while CreateFileA parses for itself because it also serves
// device names through a hook. Calls on an open handle look up its HandleObject and forward to it;
// searches are handle objects too, holding a listing taken at the start. A separate map under its
// own lock ties module handles to paths.
DeviceOpenHook GetDeviceOpenHook();
}

namespace {

using detail::SetErr;
using fs::FileInfo;
using fs::VolPath;
using fs::WinPath;

// A path taken apart and the volume it lies on; false with the last error set otherwise.
struct Target {
  WinPath path;
  std::shared_ptr<fs::Volume> vol;
};

// With `wild`, the last component may hold wildcards, which only a search wants. On success both
// fields of the target are filled, so callers use t.vol without a null test.
bool Locate(LPCSTR name, Target* t, bool wild = false) {
  if (!name) {
    SetErr(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD e = fs::ParseWinPath(name, &t->path, wild);
  if (e != ERROR_SUCCESS) {
    SetErr(e);
    return false;
  }
  // Device names lie on no volume; only CreateFileA opens them, so the other name-based calls
  // answer as for a missing file.
  if (t->path.kind == WinPath::Kind::Device) {
    SetErr(ERROR_FILE_NOT_FOUND);
    return false;
  }
  t->vol = fs::VolumeAt(t->path.drive);
  if (!t->vol) {
    SetErr(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

// Bridges the volumes' error codes to the BOOL convention. Success leaves the last error as it
// was.
BOOL Result(DWORD e) {
  if (e == ERROR_SUCCESS) return TRUE;
  SetErr(e);
  return FALSE;
}

// State of one search: the matching entries, gathered in full by FindFirstFileA, and the index of
// the one FindNextFileA gives next. Later changes in the folder do not alter a running search.
class FindObject : public HandleObject {
 public:
  const char* TypeName() const override { return "Find"; }
  std::vector<FileInfo> entries;
  size_t next = 0;
};

void FillFind(const FileInfo& fi, LPWIN32_FIND_DATAA d) {
  memset(d, 0, sizeof(*d));
  d->dwFileAttributes = fi.attributes;
  d->ftCreationTime = fi.created;
  d->ftLastAccessTime = fi.accessed;
  d->ftLastWriteTime = fi.written;
  // The 64-bit size is split in two: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
  d->nFileSizeHigh = DWORD(fi.size >> 32);
  d->nFileSizeLow = DWORD(fi.size);
  // Copies at most MAX_PATH - 1 characters; the memset above supplies the terminator when a name
  // fills that space.
  strncpy(d->cFileName, fi.name.c_str(), MAX_PATH - 1);
}

struct Modules {
  std::mutex mu;
  std::map<HMODULE, std::string> paths;
};
// Created on first use and never destroyed, so the map stays usable while other static objects are
// torn down at exit.
Modules& Mods() {
  static Modules* m = new Modules();
  return *m;
}
// The handle that stands for the program itself: GetModuleHandleA answers it for a null name, and
// GetModuleFileNameA treats it like a null module.
const HMODULE kProgramModule = (HMODULE)(uintptr_t)0x00400000;

// Copies one file, on one volume or across two, and answers an error code instead of setting the
// last error itself. Folders are refused with ERROR_ACCESS_DENIED, which is why MoveFileExA cannot
// carry a folder to another volume.
DWORD CopyBetween(const Target& from, const Target& to, bool failIfExists) {
  FileInfo info;
  DWORD e = from.vol->Stat(from.path.parts, &info);
  if (e != ERROR_SUCCESS) return e;
  if (info.attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  std::shared_ptr<HandleObject> src, dst;
  bool existed;
  e = from.vol->Open(from.path.parts, {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0}, &src, &existed);
  if (e != ERROR_SUCCESS) return e;
  // The target is opened with share mode 0, and takes over the read-only, hidden and system bits
  // of the source but not its archive bit.
  e = to.vol->Open(to.path.parts,
                   {GENERIC_WRITE, 0, DWORD(failIfExists ? CREATE_NEW : CREATE_ALWAYS),
                    info.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)},
                   &dst, &existed);
  // The source gets its handle before the target's result is tested, so the failure exit and the
  // normal one both release it through RemoveHandle.
  HANDLE hs = InsertHandle(src);
  if (e != ERROR_SUCCESS) {
    RemoveHandle(hs);
    return e;
  }
  HANDLE hd = InsertHandle(dst);
  std::vector<char> buf(64 * 1024);
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    DWORD n = 0, w = 0;
    if (!src->Read(buf.data(), DWORD(buf.size()), &n, nullptr)) {
      // Fetched at once, before the RemoveHandle calls below get a chance to replace the last
      // error.
      result = GetLastError();
      break;
    }
    // A successful read of zero bytes marks the end of the source; an empty file leaves here on
    // the first pass.
    if (n == 0) break;
    if (!dst->Write(buf.data(), n, &w, nullptr) || w != n) {
      // A short write may report success without an error code; ERROR_DISK_FULL then stands in, so
      // the copy does not end as ERROR_SUCCESS.
      result = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
      break;
    }
  }
  RemoveHandle(hs);
  RemoveHandle(hd);
  return result;
}

}  // namespace

// A second call for the same handle replaces its path.
void RegisterModulePath(HMODULE module, const std::string& path) {
  std::lock_guard<std::mutex> g(Mods().mu);
  Mods().paths[module] = path;
}

void ForgetModule(HMODULE module) {
  std::lock_guard<std::mutex> g(Mods().mu);
  Mods().paths.erase(module);
}

}  // namespace avplat

using namespace avplat;
using detail::SetErr;
using fs::FileInfo;
using fs::WinPath;

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags, HANDLE) {
  // Null and empty names both give ERROR_PATH_NOT_FOUND here, unlike Locate, which answers
  // ERROR_INVALID_PARAMETER for null.
  if (!name || !*name) {
    SetErr(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  WinPath wp;
  DWORD e = fs::ParseWinPath(name, &wp);
  if (e != ERROR_SUCCESS) {
    SetErr(e);
    return INVALID_HANDLE_VALUE;
  }
  if (wp.kind == WinPath::Kind::Device) {
    auto hook = detail::GetDeviceOpenHook();
    if (!hook) {
      SetErr(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // The hook's handle is passed on unchanged and the last error is not touched here, so
    // reporting a failure is up to the hook.
    return hook(wp.device.c_str(), access, share, flags);
  }
  auto vol = fs::VolumeAt(wp.drive);
  if (!vol) {
    SetErr(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<HandleObject> obj;
  bool existed = false;
  e = vol->Open(wp.parts, {access, share, disposition, flags}, &obj, &existed);
  if (e != ERROR_SUCCESS) {
    SetErr(e);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = InsertHandle(obj);
  // The last error is written on success too: callers tell an opened file from a new one by
  // ERROR_ALREADY_EXISTS, and otherwise see a stale error cleared. It comes after InsertHandle so
  // that nothing later overwrites it.
  SetErr(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                : ERROR_SUCCESS);
  return h;
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  // The object gets a valid place for the byte count even when the caller passes null; WriteFile
  // and DeviceIoControl do the same.
  DWORD dummy = 0;
  return obj->Read(buf, n, done ? done : &dummy, ov);
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  DWORD dummy = 0;
  return obj->Write(buf, n, done ? done : &dummy, ov);
}

BOOL WINAPI ReadFileEx(HANDLE h, LPVOID buf, DWORD n, LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  if (!ov) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return obj->ReadEx(buf, n, ov, routine);
}

BOOL WINAPI WriteFileEx(HANDLE h, LPCVOID buf, DWORD n, LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  if (!ov) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return obj->WriteEx(buf, n, ov, routine);
}

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inLen, LPVOID out, DWORD outLen, LPDWORD returned,
                            LPOVERLAPPED ov) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  DWORD dummy = 0;
  return obj->IoControl(code, in, inLen, out, outLen, returned ? returned : &dummy, ov);
}

BOOL WINAPI CancelIo(HANDLE h) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  return obj->CancelIo();
}

// Reads the outcome of an overlapped request from its OVERLAPPED: Internal holds the status and
// InternalHigh the byte count. While the request is pending and `wait` is false, it answers
// ERROR_IO_INCOMPLETE and leaves *transferred alone.
BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  if (!ov || !transferred) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // STATUS_PENDING, the value Internal holds until the request completes.
  constexpr ULONG_PTR kPending = 0x103;
  if (ov->Internal == kPending) {
    if (!wait) {
      SetErr(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    // Without an event in the request, the file handle itself is waited on. It may be signalled
    // for another request, hence the loop that tests the status again after each wait.
    HANDLE w = ov->hEvent ? ov->hEvent : h;
    // The status is written by whoever completes the request; wait until it leaves pending.
    while (ov->Internal == kPending)
      if (WaitForSingleObject(w, INFINITE) == WAIT_FAILED) return FALSE;
  }
  *transferred = DWORD(ov->InternalHigh);
  // The count has already been stored, so a failed request still reports it. The object translates
  // the status, since the mapping to Win32 errors is its own.
  if (ov->Internal != 0) {
    SetErr(obj->ErrorFromStatus(ov->Internal));
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE h, LPDWORD high) {
  auto obj = LookupHandle(h);
  if (!obj) return INVALID_FILE_SIZE;
  return obj->GetSize(high);
}

BOOL WINAPI GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  DWORD high = 0;
  DWORD low = GetFileSize(h, &high);
  // 0xFFFFFFFF is also a valid low half, for example of a file of 0x1FFFFFFFF bytes, so only a
  // last error other than NO_ERROR means failure. GetSize therefore has to set NO_ERROR when it
  // succeeds with that value.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return FALSE;
  size->QuadPart = LONGLONG((uint64_t(high) << 32) | low);
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG high, DWORD method) {
  auto obj = LookupHandle(h);
  if (!obj) return INVALID_SET_FILE_POINTER;
  return obj->SetPointer(distance, high, method);
}

BOOL WINAPI SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPos, DWORD method) {
  // Passing the high half makes SetFilePointer take a 64-bit distance: 0x100000010 goes in as high
  // 1 and low 0x10. The same variable brings back the high half of the new position.
  LONG high = distance.HighPart;
  DWORD low = SetFilePointer(h, LONG(distance.LowPart), &high, method);
  // As with GetFileSizeEx, this low value can belong to a valid position, so the last error
  // decides.
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return FALSE;
  if (newPos) newPos->QuadPart = LONGLONG((uint64_t(uint32_t(high)) << 32) | low);
  return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE h) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  return obj->SetEnd();
}

BOOL WINAPI FlushFileBuffers(HANDLE h) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  return obj->Flush();
}

BOOL WINAPI DeleteFileA(LPCSTR name) {
  Target t;
  if (!Locate(name, &t)) return FALSE;
  return Result(t.vol->Unlink(t.path.parts));
}

BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  Target a, b;
  if (!Locate(from, &a) || !Locate(to, &b)) return FALSE;
  return Result(CopyBetween(a, b, failIfExists != 0));
}

// Renames within a volume; between volumes it copies and then deletes, which needs
// MOVEFILE_COPY_ALLOWED. A null target, which in Windows goes with a delayed delete, is refused.
BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  Target a, b;
  if (!Locate(from, &a)) return FALSE;
  if (!to) {
    SetErr(ERROR_INVALID_PARAMETER);  // deleting at the next boot is not offered
    return FALSE;
  }
  if (!Locate(to, &b)) return FALSE;
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  // Volumes are compared by object, not by letter, so two letters that share one volume object
  // still rename in place.
  if (a.vol == b.vol) return Result(a.vol->Rename(a.path.parts, b.path.parts, replace));
  if (!(flags & MOVEFILE_COPY_ALLOWED)) return Result(ERROR_NOT_SAME_DEVICE);
  FileInfo fi;
  // CopyBetween is called below with permission to overwrite, so an existing target has to be
  // caught here when replacing was not asked for.
  if (!replace && b.vol->Stat(b.path.parts, &fi) == ERROR_SUCCESS) return Result(ERROR_ALREADY_EXISTS);
  DWORD e = CopyBetween(a, b, false);
  if (e != ERROR_SUCCESS) return Result(e);
  // The source goes only after a complete copy; a failed copy returns above and leaves it in
  // place.
  return Result(a.vol->Unlink(a.path.parts));
}

// Allows the copy between volumes but not replacing: an existing target on another volume gives
// ERROR_ALREADY_EXISTS.
BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attributes) {
  Target t;
  if (!Locate(name, &t)) return FALSE;
  return Result(t.vol->SetAttributes(t.path.parts, attributes));
}

DWORD WINAPI GetFileAttributesA(LPCSTR name) {
  Target t;
  if (!Locate(name, &t)) return INVALID_FILE_ATTRIBUTES;
  FileInfo fi;
  DWORD e = t.vol->Stat(t.path.parts, &fi);
  if (e != ERROR_SUCCESS) {
    SetErr(e);
    return INVALID_FILE_ATTRIBUTES;
  }
  return fi.attributes;
}

// Splits the path into a folder and a pattern, lists the folder once and keeps the matches. The
// first goes to `data`, the rest wait in the FindObject. A last component without wildcards works
// as a pattern for that one name.
HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  Target t;
  if (!data) {
    SetErr(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!Locate(pattern, &t, true)) return INVALID_HANDLE_VALUE;
  if (t.path.parts.empty()) {  // "C:\" names no file
    SetErr(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string pat = t.path.parts.back();
  fs::VolPath dir(t.path.parts.begin(), t.path.parts.end() - 1);
  std::vector<FileInfo> all;
  DWORD e = t.vol->List(dir, &all);
  if (e != ERROR_SUCCESS) {
    // Whatever error List gives, the caller sees ERROR_PATH_NOT_FOUND; ERROR_FILE_NOT_FOUND is
    // kept for a folder that lists but holds no match.
    SetErr(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  // List leaves out "." and "..", so they are added here, ahead of the other entries and only if
  // the pattern matches them. A drive's root has neither. Both carry the times of the searched
  // folder.
  if (!dir.empty()) {
    FileInfo self;
    t.vol->Stat(dir, &self);
    for (const char* dots : {".", ".."}) {
      FileInfo d = self;
      d.name = dots;
      d.attributes = FILE_ATTRIBUTE_DIRECTORY;
      if (fs::MatchWildcard(pat, dots)) find->entries.push_back(d);
    }
  }
  for (auto& fi : all)
    if (fs::MatchWildcard(pat, fi.name)) find->entries.push_back(fi);
  if (find->entries.empty()) {
    SetErr(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  FillFind(find->entries[0], data);
  // Entry 0 has just been delivered. With a single match, the next FindNextFileA finds 1 >= 1 and
  // answers ERROR_NO_MORE_FILES.
  find->next = 1;
  return InsertHandle(find);
}

BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) {
  // The cast gives null for an unknown handle as well as for a handle of another type, so a file
  // handle is refused with ERROR_INVALID_HANDLE.
  auto find = std::dynamic_pointer_cast<FindObject>(LookupHandle(h));
  if (!find || !data) {
    SetErr(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (find->next >= find->entries.size()) {
    SetErr(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  FillFind(find->entries[find->next++], data);
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE h) {
  // The type is tested first so that FindClose cannot close a file or device handle.
  if (!std::dynamic_pointer_cast<FindObject>(LookupHandle(h))) {
    SetErr(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return RemoveHandle(h);
}

BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  Target t;
  if (!Locate(name, &t)) return FALSE;
  return Result(t.vol->MakeDir(t.path.parts));
}

BOOL WINAPI RemoveDirectoryA(LPCSTR name) {
  Target t;
  if (!Locate(name, &t)) return FALSE;
  return Result(t.vol->RemoveDir(t.path.parts));
}

DWORD WINAPI GetTempPathA(DWORD size, LPSTR buf) {
  Machine* m = Machine::Current();
  return detail::CopyOutString(m ? m->TempDirectory() : "C:\\TEMP\\", buf, size);
}

// Builds dir, a backslash if needed, up to three prefix characters, a hex number and ".TMP":
// "C:\TEMP", "setup" and 0x1A give "C:\TEMP\set1A.TMP". `out` must have room for the whole name.
UINT WINAPI GetTempFileNameA(LPCSTR dir, LPCSTR prefix, UINT unique, LPSTR out) {
  if (!dir || !out) {
    SetErr(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string base = dir;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  base += std::string(prefix ? prefix : "").substr(0, 3);
  auto nameFor = [&](UINT n) {
    char hex[8];
    // The mask leaves at most four hex digits, which fit the buffer with the terminator.
    snprintf(hex, sizeof(hex), "%X", n & 0xFFFF);
    return base + hex + ".TMP";
  };
  // With a number given, the name is only composed: no file is created and none is looked for.
  if (unique) {
    std::string s = nameFor(unique);
    strcpy(out, s.c_str());
    return unique & 0xFFFF;
  }
  UINT start = GetTickCount() & 0xFFFF;
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // 0 is replaced by 1, because a return value of 0 means failure.
    UINT n = ((start + i) & 0xFFFF) ? ((start + i) & 0xFFFF) : 1;
    std::string s = nameFor(n);
    // CREATE_NEW tests and claims the name in one step. The empty file stays behind after the
    // close and keeps the name taken.
    HANDLE h = CreateFileA(s.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      strcpy(out, s.c_str());
      return n;
    }
    // Only a taken name is worth another try; another error, such as a missing folder, would come
    // back for each number.
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  SetErr(ERROR_FILE_EXISTS);
  return 0;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size) {
  std::string path;
  if (!module || module == kProgramModule) {
    Machine* m = Machine::Current();
    path = m ? m->Settings().programPath : "C:\\program.exe";
  } else {
    // The path is copied out under the lock, so the buffer work below does not need it.
    std::lock_guard<std::mutex> g(Mods().mu);
    auto it = Mods().paths.find(module);
    if (it == Mods().paths.end()) {
      SetErr(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = it->second;
  }
  // A size of 0 has to leave here, or size - 1 below would wrap around.
  if (!buf || size == 0) {
    SetErr(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // For "C:\program.exe" (14 characters) and size 10, the buffer gets "C:\progra" with a
  // terminator and the answer is 10.
  if (path.size() + 1 > size) {
    // Truncated to the buffer, terminated, and the full size answered.
    memcpy(buf, path.data(), size - 1);
    buf[size - 1] = 0;
    SetErr(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(buf, path.c_str(), path.size() + 1);
  return DWORD(path.size());
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  if (!name) return kProgramModule;
  std::string want = name;
  std::lock_guard<std::mutex> g(Mods().mu);
  for (auto& [mod, path] : Mods().paths) {
    // Without a separator find_last_of gives npos, and npos + 1 is 0, so the whole path counts as
    // the file name.
    std::string file = path.substr(path.find_last_of("\\/") + 1);
    std::string stem = file.substr(0, file.find_last_of('.'));
    // A module is found by file name, by name without extension or by full path, without regard to
    // case. With several matches, the first in handle order wins.
    if (detail::IEquals(file, want) || detail::IEquals(stem, want) || detail::IEquals(path, want)) return mod;
  }
  SetErr(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

UINT WINAPI GetWindowsDirectoryA(LPSTR buf, UINT size) {
  Machine* m = Machine::Current();
  return detail::CopyOutString(m ? m->WindowsDirectory() : "C:\\WINDOWS", buf, size);
}

UINT WINAPI GetSystemDirectoryA(LPSTR buf, UINT size) {
  Machine* m = Machine::Current();
  return detail::CopyOutString(m ? m->SystemDirectory() : "C:\\WINDOWS\\SYSTEM", buf, size);
}

DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buf) {
  return detail::CopyOutString(fs::CurrentDirectory().ToString(), buf, size);
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR name) {
  Target t;
  if (!Locate(name, &t)) return FALSE;
  FileInfo fi;
  DWORD e = t.vol->Stat(t.path.parts, &fi);
  if (e != ERROR_SUCCESS) return Result(e);
  // The current directory changes only after the path has proved to be an existing folder, so a
  // failed call keeps the old one.
  if (!(fi.attributes & FILE_ATTRIBUTE_DIRECTORY)) return Result(ERROR_DIRECTORY);
  fs::SetCurrentDirectoryPath(t.path);
  return TRUE;
}

// Works on the text alone: the file need not exist, and wildcards are accepted in the last
// component.
DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buf, LPSTR* filePart) {
  WinPath wp;
  DWORD e = name ? fs::ParseWinPath(name, &wp, true) : ERROR_INVALID_PARAMETER;
  if (e != ERROR_SUCCESS) {
    SetErr(e);
    return 0;
  }
  std::string s = wp.ToString();
  DWORD r = detail::CopyOutString(s, buf, size);
  // Set only when the answer shows that the string fitted. The last component is found from the
  // end: "C:\a\bc.txt" has 11 characters, "bc.txt" 6, so the pointer is buf + 5. A drive's root or
  // a device gives null.
  if (filePart && r < size) {
    *filePart = wp.kind == WinPath::Kind::Drive && !wp.parts.empty() ? buf + s.size() - wp.parts.back().size()
                                                                     : nullptr;
  }
  return r;
}

UINT WINAPI GetDriveTypeA(LPCSTR root) {
  char letter;
  if (!root) {
    letter = fs::CurrentDirectory().drive;
  } else {
    std::string r = root;
    // Accepts "X:" and "X:" with one separator; longer paths answer DRIVE_NO_ROOT_DIR. The last
    // error is not set.
    if (r.size() < 2 || r[1] != ':' || (r.size() > 3) || (r.size() == 3 && r[2] != '\\' && r[2] != '/'))
      return DRIVE_NO_ROOT_DIR;
    letter = r[0];
  }
  auto v = fs::VolumeAt(letter);
  return v ? v->DriveType() : DRIVE_NO_ROOT_DIR;
}

BOOL WINAPI GetDiskFreeSpaceA(LPCSTR root, LPDWORD spc, LPDWORD bps, LPDWORD freeClusters, LPDWORD totalClusters) {
  // Looser than GetDriveTypeA: only the first two characters count, so "C:\dir" means drive C:,
  // and text without a colon in second place falls back to the current drive.
  char letter = root && root[0] && root[1] == ':' ? root[0] : fs::CurrentDirectory().drive;
  auto v = fs::VolumeAt(letter);
  if (!v) return Result(ERROR_PATH_NOT_FOUND);
  return Result(v->FreeSpace(spc, bps, freeClusters, totalClusters));
}

DWORD WINAPI GetLogicalDrives(void) { return fs::MountedDrivesMask(); }

// A root path "X:\" (or NULL: the current drive) and its volume; false with the error set.
static bool RootVolume(LPCSTR root, std::shared_ptr<fs::Volume>* v) {
  char letter = fs::CurrentDirectory().drive;
  if (root) {
    // The tests run left to right and stop at the terminator, so "C:" fails at root[2] and nothing
    // past its end is read.
    if (!(root[0] && root[1] == ':' && (root[2] == '\\' || root[2] == '/') && root[3] == 0)) {
      SetErr(ERROR_INVALID_NAME);
      return false;
    }
    letter = root[0];
  }
  *v = fs::VolumeAt(letter);
  if (!*v) SetErr(ERROR_PATH_NOT_FOUND);
  return *v != nullptr;
}

BOOL WINAPI GetVolumeInformationA(LPCSTR root, LPSTR name, DWORD nameSize, LPDWORD serial, LPDWORD maxComponent,
                                  LPDWORD flags, LPSTR fsName, DWORD fsNameSize) {
  std::shared_ptr<fs::Volume> v;
  if (!RootVolume(root, &v)) return FALSE;
  fs::Volume::Information info;
  // ERROR_SUCCESS is 0, so the branch is taken only for an error.
  if (DWORD e = v->QueryInformation(&info)) return Result(e);
  // Both lengths are checked before anything is written, so a failure leaves the caller's buffers
  // untouched. The terminator counts: a label of 4 characters needs nameSize 5.
  if ((name && info.label.size() + 1 > nameSize) || (fsName && info.fileSystem.size() + 1 > fsNameSize))
    return Result(ERROR_BAD_LENGTH);
  if (name) memcpy(name, info.label.c_str(), info.label.size() + 1);
  if (fsName) memcpy(fsName, info.fileSystem.c_str(), info.fileSystem.size() + 1);
  if (serial) *serial = info.serial;
  if (maxComponent) *maxComponent = info.maxComponent;
  if (flags) *flags = info.flags;
  return TRUE;
}

BOOL WINAPI SetVolumeLabelA(LPCSTR root, LPCSTR label) {
  std::shared_ptr<fs::Volume> v;
  if (!RootVolume(root, &v)) return FALSE;
  // A null label is passed on as "", which removes the label.
  return Result(v->SetLabel(label ? label : ""));
}

}  // extern "C"
