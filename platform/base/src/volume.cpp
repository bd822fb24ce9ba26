/*
 * Maps the drive letters A to Z to volumes and makes a host folder behave like a Windows disk.
 * Resolve turns path components into a host path, ignoring case and refusing symbolic links, and
 * the folder operations start from its result. Open checks attributes and sharing modes, records
 * the open and returns a HostFile, which does the I/O and removes its record when its last handle
 * closes. Windows attributes live in attrs_ and open files in opens_, both keyed by host path and
 * guarded by mu_. Volume operations return Win32 error codes, while HostFile sets the last error.
 */
#include "platform/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "internal.h"
#include "platform/kobjects.h"
#include "platform/machine.h"
#include "platform/wintime.h"
#include "winbase.h"

namespace avplat::fs {

namespace stdfs = std::filesystem;
using detail::SetErr;

Volume::~Volume() = default;

// ---- mount table -------------------------------------------------------------------------

namespace {
struct Mounts {
  std::mutex mu;
  // Index 0 is drive A; a null pointer means that nothing is mounted there.
  std::array<std::shared_ptr<Volume>, 26> at;
};
Mounts& M() {
  static Mounts* m = new Mounts();
  return *m;
}
// Gives 2 for 'C' and for 'c', and -1 for anything that is not a letter.
int Slot(char letter) {
  char c = detail::Fold(letter);
  return (c >= 'A' && c <= 'Z') ? c - 'A' : -1;
}
}  // namespace

// Replaces whatever was mounted there, and a null volume empties the slot, which is how
// UnmountVolume works. A character that is not a letter is ignored.
void MountVolume(char letter, std::shared_ptr<Volume> volume) {
  int i = Slot(letter);
  if (i < 0) return;
  std::lock_guard<std::mutex> g(M().mu);
  M().at[size_t(i)] = std::move(volume);
}

void UnmountVolume(char letter) { MountVolume(letter, nullptr); }

void UnmountAllVolumes() {
  std::lock_guard<std::mutex> g(M().mu);
  for (auto& v : M().at) v.reset();
}

// The caller gets a share in the volume, so it can finish its work even if the letter is unmounted
// meanwhile.
std::shared_ptr<Volume> VolumeAt(char letter) {
  int i = Slot(letter);
  if (i < 0) return nullptr;
  std::lock_guard<std::mutex> g(M().mu);
  return M().at[size_t(i)];
}

// Bit 0 stands for A, so with C and D mounted the mask is 4 + 8 = 12.
DWORD MountedDrivesMask() {
  std::lock_guard<std::mutex> g(M().mu);
  DWORD mask = 0;
  for (size_t i = 0; i < 26; ++i)
    if (M().at[i]) mask |= 1u << i;
  return mask;
}

// ---- host folder volume ------------------------------------------------------------------

namespace {

// The attributes that a program can set. The directory and normal bits are worked out in
// AttributesOf instead of being stored.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

bool WantsRead(DWORD a) { return a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA); }
bool WantsWrite(DWORD a) { return a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA); }

FILETIME TimeOf(const struct timespec& ts) { return FileTimeFromUnixNs(int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec); }

// A file of the host folder behind a handle.
class HostFile : public HandleObject {
 public:
  // Takes over the descriptor, which the destructor closes. The weak pointer means that an open
  // file does not keep its volume alive.
  HostFile(int fd, DWORD access, DWORD flags, std::string host, std::weak_ptr<HostFolderVolume> vol)
      : fd_(fd), access_(access), flags_(flags), host_(std::move(host)), vol_(std::move(vol)) {}
  ~HostFile() override {
    if (fd_ >= 0) close(fd_);
  }
  const char* TypeName() const override { return "File"; }

  void OnLastHandleClosed() override {
    // Drops the sharing record first, so the path no longer counts as open. The volume may be gone
    // already; then there is no record to remove.
    if (auto v = vol_.lock()) v->ForgetOpen(host_, this);
    // Removes the name only; the host keeps the data until the descriptor is closed in the
    // destructor.
    if (flags_ & FILE_FLAG_DELETE_ON_CLOSE) unlink(host_.c_str());
  }

  BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override {
    return DoRead(buffer, length, transferred, ov, true);
  }
  BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override {
    return DoWrite(buffer, length, transferred, ov, true);
  }

  BOOL DoRead(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov, bool signal) {
    if (transferred) *transferred = 0;
    if (!WantsRead(access_)) return Fail(ERROR_ACCESS_DENIED);
    // An OVERLAPPED brings its own offset, even on a handle opened without FILE_FLAG_OVERLAPPED;
    // otherwise the file pointer is used.
    uint64_t at = ov ? OffsetOf(ov) : pos_;
    // pread and pwrite leave the descriptor's own offset alone, so pos_ is the single file
    // pointer.
    ssize_t n = pread(fd_, buffer, length, off_t(at));
    if (n < 0) return Fail(ERROR_READ_FAULT);
    // Zero bytes mean end of file only if some were asked for; a read of length 0 is an ordinary
    // success.
    return Done(DWORD(n), at, transferred, ov, n == 0 && length > 0, signal);
  }

  BOOL DoWrite(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov, bool signal) {
    if (transferred) *transferred = 0;
    if (!WantsWrite(access_)) return Fail(ERROR_ACCESS_DENIED);
    uint64_t at = ov ? OffsetOf(ov) : pos_;
    ssize_t n = pwrite(fd_, buffer, length, off_t(at));
    if (n < 0) return Fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return Done(DWORD(n), at, transferred, ov, false, signal);
  }

  BOOL ReadEx(void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    DWORD n = 0;
    // Without an OVERLAPPED nothing is read, and Complete reports the bad parameter. The event is
    // not signalled, since the routine announces the result.
    BOOL ok = ov ? DoRead(buffer, length, &n, ov, false) : FALSE;
    return Complete(ok, n, ov, routine);
  }

  BOOL WriteEx(const void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    DWORD n = 0;
    BOOL ok = ov ? DoWrite(buffer, length, &n, ov, false) : FALSE;
    return Complete(ok, n, ov, routine);
  }

  BOOL CancelIo() override { return TRUE; }  // host file I/O completes at once

  DWORD GetSize(DWORD* high) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      SetErr(ERROR_GEN_FAILURE);
      return INVALID_FILE_SIZE;
    }
    uint64_t size = uint64_t(st.st_size);
    // A file of 5 GiB gives 1 here and 0x40000000 as the return value.
    if (high) *high = DWORD(size >> 32);
    // The low half of a valid size can equal INVALID_FILE_SIZE; a last error of NO_ERROR tells the
    // caller that it is a size.
    SetErr(NO_ERROR);
    return DWORD(size);
  }

  DWORD SetPointer(LONG distance, LONG* high, DWORD method) override {
    // With high the two halves form one signed 64-bit distance; without it the 32-bit value is
    // sign-extended. So -16 alone moves back 16 bytes, and with high pointing to -1 it does the
    // same, but with high pointing to 0 it moves forward by 4294967280.
    int64_t d = high ? int64_t((uint64_t(uint32_t(*high)) << 32) | uint32_t(distance)) : int64_t(distance);
    int64_t base;
    if (method == FILE_BEGIN) {
      base = 0;
    } else if (method == FILE_CURRENT) {
      base = int64_t(pos_);
    } else if (method == FILE_END) {
      struct stat st;
      fstat(fd_, &st);
      base = int64_t(st.st_size);
    } else {
      SetErr(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    int64_t np = base + d;
    // Without high the caller sees 32 bits only, and 0xFFFFFFFF would look like
    // INVALID_SET_FILE_POINTER, so 0xFFFFFFFE is the last position allowed. On failure pos_ is
    // unchanged. A position past the end of the file is accepted.
    if (np < 0 || (!high && np > int64_t(0xFFFFFFFE))) {
      SetErr(np < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    pos_ = uint64_t(np);
    if (high) *high = LONG(uint32_t(pos_ >> 32));
    SetErr(NO_ERROR);
    return DWORD(pos_);
  }

  BOOL Flush() override {
    // DoWrite hands its data straight to the host, so this class has no buffer to write out and
    // only the access right is checked.
    if (!WantsWrite(access_)) return Fail(ERROR_ACCESS_DENIED);
    return TRUE;
  }

  BOOL SetEnd() override {
    if (!WantsWrite(access_)) return Fail(ERROR_ACCESS_DENIED);
    // Cuts or extends the file to the file pointer, so callers set that first.
    if (ftruncate(fd_, off_t(pos_)) != 0) return Fail(ERROR_DISK_FULL);
    return TRUE;
  }

 private:
  static uint64_t OffsetOf(const OVERLAPPED* ov) { return uint64_t(ov->Offset) | (uint64_t(ov->OffsetHigh) << 32); }

  BOOL Fail(DWORD e) {
    SetErr(e);
    return FALSE;
  }

  // `signal`: set OVERLAPPED.hEvent (ReadFile/WriteFile); the Ex calls leave it alone.
  BOOL Done(DWORD n, uint64_t at, DWORD* transferred, OVERLAPPED* ov, bool eof, bool signal) {
    if (transferred) *transferred = n;
    // The pointer moves unless an overlapped handle was used with an OVERLAPPED. On a synchronous
    // handle it ends after the bytes transferred, even if the offset came from the OVERLAPPED.
    if (!ov || !(flags_ & FILE_FLAG_OVERLAPPED)) pos_ = at + n;
    if (ov) {
      // An overlapped read at the end of the file fails with ERROR_HANDLE_EOF.
      const bool overlappedEof = eof && (flags_ & FILE_FLAG_OVERLAPPED);
      ov->Internal = overlappedEof ? 0xC0000011u : 0;  // end of file, or success
      ov->InternalHigh = n;
      // Signalled after both result fields are filled in, because a thread woken by the event may
      // read them at once.
      if (signal && ov->hEvent) SetEvent(ov->hEvent);
      // On a synchronous handle the end of the file is a success with 0 bytes instead.
      if (overlappedEof) return Fail(ERROR_HANDLE_EOF);
    }
    return TRUE;
  }

  BOOL Complete(BOOL ok, DWORD n, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!ov || !routine) return Fail(ERROR_INVALID_PARAMETER);
    if (!ok) {
      // The last error was set by DoRead or DoWrite just before. End of file is not a failure of
      // the call: it goes to the routine as its error code. Other errors are returned at once, and
      // the routine is not queued.
      DWORD e = GetLastError();
      if (e != ERROR_HANDLE_EOF) return FALSE;
    }
    DWORD err = ok ? 0 : ERROR_HANDLE_EOF;
    // The routine goes to the calling thread's own APC queue. Only the pointer ov is captured, so
    // the caller must keep the OVERLAPPED alive until the routine has run.
    Scheduler::Get().QueueApc(Scheduler::Get().Current(), [routine, err, n, ov] { routine(err, n, ov); });
    // Clears the ERROR_HANDLE_EOF that a read at the end leaves behind.
    SetErr(NO_ERROR);
    return TRUE;
  }

  // Translates the status that Done stores in OVERLAPPED.Internal back to the matching error;
  // others go to the base class.
  DWORD ErrorFromStatus(ULONG_PTR status) override {
    return DWORD(status) == 0xC0000011u ? ERROR_HANDLE_EOF : HandleObject::ErrorFromStatus(status);
  }

  int fd_;
  DWORD access_;
  DWORD flags_;
  std::string host_;
  std::weak_ptr<HostFolderVolume> vol_;
  uint64_t pos_ = 0;
};

}  // namespace

HostFolderVolume::HostFolderVolume(stdfs::path root) : root_(std::move(root)) {
  std::error_code ec;
  stdfs::create_directories(root_, ec);
  // Links on the way to the root are resolved once here; Resolve checks only the components below
  // it.
  root_ = stdfs::weakly_canonical(root_, ec);
}

UINT HostFolderVolume::DriveType() const { return DRIVE_FIXED; }

DWORD HostFolderVolume::Resolve(const VolPath& p, Resolved* r) {
  stdfs::path cur = root_;
  for (size_t i = 0; i < p.size(); ++i) {
    std::error_code ec;
    stdfs::path next;
    bool found = false;
    if (stdfs::is_directory(cur, ec)) {
      stdfs::path exact = cur / p[i];
      // symlink_status looks at the link itself, so a dangling link counts as found and is refused
      // below instead of passing for a free name.
      if (stdfs::exists(stdfs::symlink_status(exact, ec))) {
        next = exact;
        found = true;
      } else {
        // If several host names differ only in case, the first that the host lists is taken.
        for (auto& e : stdfs::directory_iterator(cur, ec)) {
          if (detail::IEquals(e.path().filename().string(), p[i])) {
            next = e.path();
            found = true;
            break;
          }
        }
      }
    }
    if (!found) {
      // Missing: the last component may be created; a folder on the way may not.
      r->host = cur / p[i];
      for (size_t j = i + 1; j < p.size(); ++j) r->host /= p[j];
      r->exists = false;
      std::error_code ec2;
      if (!stdfs::is_directory(cur, ec2)) return ERROR_PATH_NOT_FOUND;
      // Only a missing last component is reported as a missing file; a gap earlier in the path is
      // a missing path.
      return i + 1 == p.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    // A link may point outside the root folder, so it is refused at every level, the last
    // included.
    if (stdfs::is_symlink(next, ec)) return ERROR_ACCESS_DENIED;
    if (i + 1 < p.size() && !stdfs::is_directory(next, ec)) {
      r->host = next;
      return ERROR_PATH_NOT_FOUND;
    }
    cur = next;
  }
  r->host = cur;
  r->exists = true;
  std::error_code ec;
  r->isDir = stdfs::is_directory(cur, ec);
  return ERROR_SUCCESS;
}

stdfs::path HostFolderVolume::HostPath(const VolPath& p) {
  Resolved r;
  DWORD e = Resolve(p, &r);
  // A path whose last component does not exist yet is still returned; other errors give an empty
  // path.
  if (e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND) return r.host;
  return {};
}

// Locks mu_ itself, so callers must not hold it. A file without an entry counts as archive, and
// the directory bit is added to whatever is stored. If no bit is left, as after clearing a file's
// attributes, the result is FILE_ATTRIBUTE_NORMAL, since Win32 does not use 0 for this.
DWORD HostFolderVolume::AttributesOf(const stdfs::path& host, bool dir) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = attrs_.find(host.string());
  DWORD a = it != attrs_.end() ? it->second : (dir ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  if (dir) a |= FILE_ATTRIBUTE_DIRECTORY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// Every current opener must have granted FILE_SHARE_DELETE; a file that is not open passes. The
// caller holds mu_.
bool HostFolderVolume::SharedForDeleteLocked(const std::string& host) {
  auto it = opens_.find(host);
  if (it == opens_.end()) return true;
  for (auto& o : it->second)
    if (!(o.share & FILE_SHARE_DELETE)) return false;
  return true;
}

void HostFolderVolume::ForgetOpen(const std::string& host, const void* file) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = opens_.find(host);
  if (it == opens_.end()) return;
  auto& v = it->second;
  // The pointer serves only to recognise the record and is not followed. Empty lists are erased,
  // so an entry in opens_ means that the file is open.
  v.erase(std::remove_if(v.begin(), v.end(), [&](const OpenFile& o) { return o.file == file; }), v.end());
  if (v.empty()) opens_.erase(it);
}

DWORD HostFolderVolume::Open(const VolPath& p, const OpenRequest& rq, std::shared_ptr<HandleObject>* out,
                             bool* existed) {
  *existed = false;
  if (p.empty()) return ERROR_ACCESS_DENIED;  // the root folder itself
  Resolved r;
  DWORD e = Resolve(p, &r);
  // A missing file is no error yet, since the disposition may allow creating it.
  if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return e;
  if (r.exists && r.isDir) return ERROR_ACCESS_DENIED;
  *existed = r.exists;
  const DWORD d = rq.disposition;
  if (d < CREATE_NEW || d > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  if (!r.exists && (d == OPEN_EXISTING || d == TRUNCATE_EXISTING)) return ERROR_FILE_NOT_FOUND;
  if (r.exists && d == CREATE_NEW) return ERROR_FILE_EXISTS;
  if (d == TRUNCATE_EXISTING && !WantsWrite(rq.access)) return ERROR_INVALID_PARAMETER;
  const bool write = WantsWrite(rq.access);
  const std::string host = r.host.string();
  // Held from the checks until the open is recorded, so two conflicting opens cannot both pass.
  std::lock_guard<std::mutex> g(mu_);
  if (r.exists) {
    auto it = attrs_.find(host);
    // Besides writing, dispositions that empty the file are refused on a read-only file.
    if (it != attrs_.end() && (it->second & FILE_ATTRIBUTE_READONLY) &&
        (write || d == CREATE_ALWAYS || d == TRUNCATE_EXISTING))
      return ERROR_ACCESS_DENIED;
    auto op = opens_.find(host);
    if (op != opens_.end()) {
      for (auto& o : op->second) {
        // Sharing is checked both ways: what this request wants must be shared by each earlier
        // opener, and what each of them uses must be shared by this request. A reader that shares
        // only reading blocks a writer, and a second reader that shares nothing is refused too.
        if ((WantsRead(rq.access) && !(o.share & FILE_SHARE_READ)) || (write && !(o.share & FILE_SHARE_WRITE)) ||
            (WantsRead(o.access) && !(rq.share & FILE_SHARE_READ)) ||
            (WantsWrite(o.access) && !(rq.share & FILE_SHARE_WRITE)))
          return ERROR_SHARING_VIOLATION;
      }
    }
  }
  int flags = O_CLOEXEC | (write ? O_RDWR : O_RDONLY);
  // O_EXCL makes the open fail if the file appeared after Resolve looked, instead of taking it
  // over.
  if (!r.exists) flags |= O_CREAT | O_EXCL;
  if (r.exists && (d == CREATE_ALWAYS || d == TRUNCATE_EXISTING)) flags |= O_TRUNC;
  // Truncating needs a writable descriptor even when the caller asked only to read, as with
  // CREATE_ALWAYS and GENERIC_READ. HostFile still refuses writes by its own access mask.
  if (flags & O_TRUNC) flags = (flags & ~O_RDONLY) | O_RDWR;
  int fd = ::open(host.c_str(), flags, 0644);
  if (fd < 0) return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED;
  // A new file, or one replaced by CREATE_ALWAYS, takes its attributes from the request; the other
  // dispositions leave existing ones alone.
  if (!r.exists || d == CREATE_ALWAYS) {
    DWORD a = rq.flags & kKeptAttributes;
    attrs_[host] = a | FILE_ATTRIBUTE_ARCHIVE;
  }
  // weak_from_this works only if the volume is owned by a shared_ptr. Without one, closing could
  // not find the volume, and the record added below would stay.
  auto file = std::make_shared<HostFile>(fd, rq.access, rq.flags, host, weak_from_this());
  opens_[host].push_back(OpenFile{file.get(), rq.access, rq.share});
  *out = file;
  return ERROR_SUCCESS;
}

DWORD HostFolderVolume::Stat(const VolPath& p, FileInfo* out) {
  Resolved r;
  DWORD e = Resolve(p, &r);
  if (e != ERROR_SUCCESS) return e;
  struct stat st;
  if (::stat(r.host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  // The root has no name within the volume.
  out->name = p.empty() ? std::string() : r.host.filename().string();
  out->attributes = AttributesOf(r.host, r.isDir);
  out->size = r.isDir ? 0 : uint64_t(st.st_size);
  out->written = TimeOf(st.st_mtim);
  out->accessed = TimeOf(st.st_atim);
  out->created = TimeOf(st.st_ctim);
  return ERROR_SUCCESS;
}

DWORD HostFolderVolume::SetAttributes(const VolPath& p, DWORD attributes) {
  Resolved r;
  DWORD e = Resolve(p, &r);
  if (e != ERROR_SUCCESS) return e;
  std::lock_guard<std::mutex> g(mu_);
  // Replaces the stored set as a whole; the host file's own permissions are not touched.
  attrs_[r.host.string()] = attributes & kKeptAttributes;
  return ERROR_SUCCESS;
}

DWORD HostFolderVolume::Unlink(const VolPath& p) {
  Resolved r;
  DWORD e = Resolve(p, &r);
  if (e != ERROR_SUCCESS) return e;
  if (r.isDir || p.empty()) return ERROR_ACCESS_DENIED;
  const std::string host = r.host.string();
  std::lock_guard<std::mutex> g(mu_);
  auto it = attrs_.find(host);
  if (it != attrs_.end() && (it->second & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
  if (!SharedForDeleteLocked(host)) return ERROR_SHARING_VIOLATION;
  if (::unlink(host.c_str()) != 0) return ERROR_ACCESS_DENIED;
  // Otherwise a later file of the same name could inherit these attributes.
  attrs_.erase(host);
  return ERROR_SUCCESS;
}

DWORD HostFolderVolume::MakeDir(const VolPath& p) {
  if (p.empty()) return ERROR_ALREADY_EXISTS;
  Resolved r;
  DWORD e = Resolve(p, &r);
  if (e == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;
  // ERROR_FILE_NOT_FOUND is the one result that lets the call go on: the parent exists and the
  // name is free.
  if (e != ERROR_FILE_NOT_FOUND) return e == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
  if (::mkdir(r.host.c_str(), 0755) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

DWORD HostFolderVolume::RemoveDir(const VolPath& p) {
  if (p.empty()) return ERROR_ACCESS_DENIED;
  Resolved r;
  DWORD e = Resolve(p, &r);
  if (e != ERROR_SUCCESS) return e;
  if (!r.isDir) return ERROR_DIRECTORY;
  std::error_code ec;
  // Tested before rmdir to give this case its own error code. If the folder cannot be examined,
  // is_empty returns false and the same code results.
  if (!stdfs::is_empty(r.host, ec)) return ERROR_DIR_NOT_EMPTY;
  if (::rmdir(r.host.c_str()) != 0) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> g(mu_);
  attrs_.erase(r.host.string());
  return ERROR_SUCCESS;
}

DWORD HostFolderVolume::Rename(const VolPath& from, const VolPath& to, bool replace) {
  if (from.empty() || to.empty()) return ERROR_ACCESS_DENIED;
  Resolved a, b;
  DWORD e = Resolve(from, &a);
  if (e != ERROR_SUCCESS) return e;
  e = Resolve(to, &b);
  if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return e;
  // Names match without regard to case, so renaming "a" to "A" can resolve both to the same host
  // file. That must not fail as an existing target.
  const bool sameFile = b.exists && a.host == b.host;
  if (b.exists && !sameFile) {
    if (!replace) return ERROR_ALREADY_EXISTS;
    if (b.isDir) return ERROR_ACCESS_DENIED;
  }
  // Renaming "a" to "A" renames the host file to the new spelling.
  stdfs::path target = sameFile ? a.host.parent_path() / to.back() : b.host;
  std::lock_guard<std::mutex> g(mu_);
  // Only the source is checked: a rename needs the same sharing right as a deletion.
  if (!SharedForDeleteLocked(a.host.string())) return ERROR_SHARING_VIOLATION;
  if (::rename(a.host.c_str(), target.c_str()) != 0) return ERROR_ACCESS_DENIED;
  auto it = attrs_.find(a.host.string());
  if (it != attrs_.end()) {
    // Copied first, because erasing the entry invalidates the iterator. The attributes then follow
    // the file to its new path.
    DWORD v = it->second;
    attrs_.erase(it);
    attrs_[target.string()] = v;
  }
  return ERROR_SUCCESS;
}

DWORD HostFolderVolume::List(const VolPath& dir, std::vector<FileInfo>* out) {
  out->clear();
  Resolved r;
  DWORD e = Resolve(dir, &r);
  // For a listing the folder itself is the path, so a missing one is reported as a missing path.
  if (e != ERROR_SUCCESS) return e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
  if (!r.isDir) return ERROR_PATH_NOT_FOUND;
  std::error_code ec;
  for (auto& ent : stdfs::directory_iterator(r.host, ec)) {
    // Left out because Resolve would refuse to open them.
    if (ent.is_symlink(ec)) continue;
    struct stat st;
    // An entry that vanished since it was listed is skipped instead of failing the whole call.
    if (::stat(ent.path().c_str(), &st) != 0) continue;
    FileInfo fi;
    fi.name = ent.path().filename().string();
    bool isDir = S_ISDIR(st.st_mode);
    fi.attributes = AttributesOf(ent.path(), isDir);
    fi.size = isDir ? 0 : uint64_t(st.st_size);
    fi.written = TimeOf(st.st_mtim);
    fi.accessed = TimeOf(st.st_atim);
    fi.created = TimeOf(st.st_ctim);
    out->push_back(std::move(fi));
  }
  // The host gives no fixed order; sorting by the upper-case name makes the result repeatable and
  // independent of case.
  std::sort(out->begin(), out->end(),
            [](const FileInfo& a, const FileInfo& b) { return detail::Upper(a.name) < detail::Upper(b.name); });
  return ERROR_SUCCESS;
}

DWORD HostFolderVolume::FreeSpace(DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                                  DWORD* totalClusters) {
  struct statvfs sv;
  // Used if the host cannot be asked: 1 GiB free of 4 GiB.
  uint64_t freeBytes = 1ull << 30, total = 4ull << 30;
  if (statvfs(root_.c_str(), &sv) == 0) {
    freeBytes = uint64_t(sv.f_bavail) * sv.f_frsize;
    total = uint64_t(sv.f_blocks) * sv.f_frsize;
  }
  // Must equal the product of the two values reported below, 8 sectors of 512 bytes, since callers
  // multiply them to get bytes. 1 GiB free is thus 262144 clusters.
  const uint64_t cluster = 4096;
  if (sectorsPerCluster) *sectorsPerCluster = 8;
  if (bytesPerSector) *bytesPerSector = 512;
  // Capped instead of wrapping round, so a host disk beyond about 16 TiB reports the largest
  // count.
  if (freeClusters) *freeClusters = DWORD(std::min<uint64_t>(freeBytes / cluster, 0xFFFFFFFFu));
  if (totalClusters) *totalClusters = DWORD(std::min<uint64_t>(total / cluster, 0xFFFFFFFFu));
  return ERROR_SUCCESS;
}

}  // namespace avplat::fs
