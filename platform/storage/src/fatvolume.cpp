// Drive-letter volumes through the FAT file system.
#include "platform/fatvolume.h"

#include <windows.h>

#include "fatfs/fatfs.h"
#include "platform/machine.h"
#include "platform/sched.h"
#include "platform/wintime.h"

namespace avplat::storage {

namespace {

// Presents a block volume as a mountable volume whose open files are handle objects.
// MountFatVolume wraps the block volume in a FatVolume, whose FAT engine does its sector I/O
// through BlockDevice. Path calls lock, check for a medium, mount if needed and then ask the
// engine. Open hands out a FatHandle that keeps the volume alive and sends its I/O back through
// the same lock. A generation number from the block volume tells when the mounted state is stale.
// Each successful AcquireFile is paired with one ReleaseFile, either when the open fails or when
// the handle closes.
DWORD Win32From(NTSTATUS st, bool write) {
  switch (st) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_NO_MEDIA_IN_DEVICE: return ERROR_NOT_READY;
    case STATUS_MEDIA_WRITE_PROTECTED: return ERROR_WRITE_PROTECT;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    // A status without its own case still reports the direction: the same unlisted code becomes
    // ERROR_WRITE_FAULT from WriteSectors and ERROR_READ_FAULT from ReadSectors.
    default: return write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
  }
}

// The volume's sectors as the FAT engine reads them.
class BlockDevice : public fat::SectorDevice {
 public:
  explicit BlockDevice(std::shared_ptr<BlockVolume> v) : v_(std::move(v)) {}
  uint32_t SectorSize() const override { return v_->SectorSize(); }
  uint64_t SectorCount() const override { return v_->SectorCount(); }
  DWORD ReadSectors(uint64_t lba, uint32_t count, void* buffer) override {
    return Win32From(v_->ReadSectors(lba, count, buffer), false);
  }
  DWORD WriteSectors(uint64_t lba, uint32_t count, const void* buffer) override {
    return Win32From(v_->WriteSectors(lba, count, buffer), true);
  }

 private:
  std::shared_ptr<BlockVolume> v_;
};

// Offset of local time from UTC in FILETIME's 100 ns units, 600,000,000 to the minute: 120 minutes
// gives 72,000,000,000, two hours. With no current machine, local time is taken as UTC.
int64_t LocalOffset() {
  Machine* m = Machine::Current();
  return m ? int64_t(m->Settings().utcOffsetMinutes) * 600000000LL : 0;
}

// Zero means no time recorded and stays an all-zero FILETIME; subtracting the offset from it would
// turn it into a bogus date.
FILETIME Utc(int64_t local) { return local ? ToFileTime(local - LocalOffset()) : FILETIME{}; }

fs::FileInfo InfoOf(const fat::Entry& e) {
  fs::FileInfo fi;
  fi.name = e.name;
  // Keeps just the bits that mean the same to Win32 callers, so anything else in the engine's
  // attribute value stays out of the result.
  fi.attributes = e.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
  // Win32 reports a file without attributes as NORMAL, not as 0.
  if (!fi.attributes) fi.attributes = FILE_ATTRIBUTE_NORMAL;
  fi.size = e.size;
  fi.created = Utc(e.created);
  fi.accessed = Utc(e.accessed);
  fi.written = Utc(e.written);
  return fi;
}

// True when at least one of the bits is present, not all of them, so callers can pass a list of
// alternative rights.
bool Wants(DWORD access, DWORD bits) { return (access & bits) != 0; }

class FatHandle;

// One volume's FAT view. Calls are serialised by a critical section (it waits through the
// machine's scheduler, as the sector I/O below it may).
class FatVolume : public fs::Volume, public std::enable_shared_from_this<FatVolume> {
 public:
  // The initialisers depend on member order: dev_ is built from bv_, and fs_ is built on dev_.
  explicit FatVolume(std::shared_ptr<BlockVolume> v)
      : bv_(std::move(v)), dev_(bv_), fs_(dev_, Options()) {
    InitializeCriticalSection(&cs_);
  }
  ~FatVolume() override { DeleteCriticalSection(&cs_); }

  // Evaluated once, during construction, so the OS family stays fixed for this volume's life.
  // Without a current machine the NT family is assumed.
  static fat::Options Options() {
    Machine* m = Machine::Current();
    return {.ntFamily = !m || IsNtFamily(m->Settings().os), .localNow = fat::MachineLocalNow};
  }

  std::string Describe() const override { return "FAT volume"; }
  UINT DriveType() const override { return bv_->Removable() ? DRIVE_REMOVABLE : DRIVE_FIXED; }

  DWORD Open(const fs::VolPath& p, const fs::OpenRequest& rq, std::shared_ptr<HandleObject>* out, bool* existed) override;
  DWORD Stat(const fs::VolPath& p, fs::FileInfo* out) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    fat::Entry e;
    DWORD r = fs_.Stat(p, &e);
    if (r == ERROR_SUCCESS) *out = InfoOf(e);
    return r;
  }
  DWORD SetAttributes(const fs::VolPath& p, DWORD attributes) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    // 0x27 is read-only, hidden, system and archive. The directory bit (0x10) can't be changed
    // this way, and FILE_ATTRIBUTE_NORMAL (0x80) masks down to 0, which clears all four.
    return fs_.SetAttributes(p, uint8_t(attributes & 0x27));
  }
  DWORD Unlink(const fs::VolPath& p) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    return fs_.Delete(p);
  }
  DWORD MakeDir(const fs::VolPath& p) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    return fs_.MakeDir(p);
  }
  DWORD RemoveDir(const fs::VolPath& p) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    return fs_.RemoveDir(p);
  }
  DWORD Rename(const fs::VolPath& from, const fs::VolPath& to, bool replace) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    return fs_.Rename(from, to, replace);
  }
  DWORD List(const fs::VolPath& dir, std::vector<fs::FileInfo>* out) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    std::vector<fat::Entry> list;
    DWORD r = fs_.List(dir, &list);
    // The caller's list is replaced even when the engine reports an error, and then holds whatever
    // entries the engine had gathered. If Ready fails, the list is left untouched.
    out->clear();
    for (auto& e : list) out->push_back(InfoOf(e));
    return r;
  }
  DWORD FreeSpace(DWORD* spc, DWORD* bps, DWORD* freeClusters, DWORD* totalClusters) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    uint32_t f, t;
    DWORD r = fs_.FreeSpace(&f, &t);
    // The four outputs are written only on success.
    if (r != ERROR_SUCCESS) return r;
    *spc = fs_.layout().sectorsPerCluster;
    *bps = fs_.layout().bytesPerSector;
    *freeClusters = f;
    *totalClusters = t;
    return ERROR_SUCCESS;
  }

  DWORD QueryInformation(Information* out) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    if (DWORD e = fs_.Label(&out->label)) return e;
    out->serial = fs_.layout().serial;
    out->maxComponent = 255;
    out->flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    out->fileSystem = fs_.layout().type == fat::FatType::Fat32 ? "FAT32" : "FAT";
    return ERROR_SUCCESS;
  }
  DWORD SetLabel(const std::string& label) override {
    Guard g(this);
    if (DWORD e = Ready()) return e;
    return fs_.SetLabel(label);
  }

  // Used by the handles.
  DWORD Read(fat::File& f, uint64_t at, void* buffer, DWORD length, DWORD* done) {
    Guard g(this);
    // Unlike the path calls, handle I/O uses Follow without Ready: it drops a stale mount but
    // doesn't mount the new contents.
    Follow();
    uint32_t n = 0;
    DWORD e = fs_.Read(f, at, buffer, length, &n);
    *done = n;
    return e;
  }
  DWORD Write(fat::File& f, uint64_t at, const void* buffer, DWORD length, DWORD* done) {
    Guard g(this);
    Follow();
    uint32_t n = 0;
    DWORD e = fs_.Write(f, at, buffer, length, &n);
    *done = n;
    return e;
  }
  DWORD Size(fat::File& f, uint64_t* size) {
    Guard g(this);
    Follow();
    return fs_.Size(f, size);
  }
  DWORD SetSize(fat::File& f, uint64_t size) {
    Guard g(this);
    Follow();
    return fs_.SetSize(f, size);
  }
  // Takes the handle's own pointer by reference and empties it, so a second call for the same
  // handle does nothing and the block volume's file count is released just once.
  void Close(std::shared_ptr<fat::File>& f, bool deleteOnClose, const fs::VolPath& path) {
    Guard g(this);
    if (!f) return;
    // The engine's file is let go before the delete below, so this handle no longer holds open the
    // file being removed.
    f.reset();
    bv_->ReleaseFile();
    // The delete goes by path, so it is skipped when the generation has changed: the same path
    // could now name a different file on other contents.
    if (deleteOnClose && Follow() && fs_.Mounted()) fs_.Delete(path);
  }

 private:
  // Holds the critical section for its scope, so every early return in the callers releases it.
  struct Guard {
    explicit Guard(FatVolume* v) : v_(v) { EnterCriticalSection(&v->cs_); }
    ~Guard() { LeaveCriticalSection(&v_->cs_); }
    FatVolume* v_;
  };

  // Drops what was read under an older generation of the volume; true if still the same.
  bool Follow() {
    const uint64_t g = bv_->Generation();
    if (g == generation_) return true;
    fs_.Dismount();
    generation_ = g;
    return false;
  }
  // Mounts what the volume holds now, when nothing is mounted.
  DWORD Ready() {
    // An absent medium returns before Follow, so the existing mount is kept until a later call
    // sees a new generation.
    if (!bv_->Present()) return ERROR_NOT_READY;
    Follow();
    if (fs_.Mounted()) return ERROR_SUCCESS;
    DWORD e = fs_.Mount();
    return e;
  }

  friend class FatHandle;
  std::shared_ptr<BlockVolume> bv_;
  BlockDevice dev_;
  fat::FileSystem fs_;
  uint64_t generation_ = 0;
  CRITICAL_SECTION cs_;
};

// An open file on a FAT volume: its position, access and the engine's file.
class FatHandle : public HandleObject {
 public:
  FatHandle(std::shared_ptr<FatVolume> v, std::shared_ptr<fat::File> f, DWORD flags, bool appendOnly, fs::VolPath path)
      : v_(std::move(v)), f_(std::move(f)), flags_(flags), append_(appendOnly), path_(std::move(path)) {}
  ~FatHandle() override { OnLastHandleClosed(); }
  const char* TypeName() const override { return "File"; }
  // Also run by the destructor. Close empties f_, so whichever comes second finds nothing to do.
  void OnLastHandleClosed() override {
    if (f_) v_->Close(f_, flags_ & FILE_FLAG_DELETE_ON_CLOSE, path_);
  }

  BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override {
    // Zeroed first so that a failed call reports no bytes, whatever count the engine returned.
    if (transferred) *transferred = 0;
    // An OVERLAPPED supplies its own offset; otherwise the handle's position is used.
    const uint64_t at = ov ? OffsetOf(ov) : pos_;
    DWORD n = 0;
    DWORD e = v_->Read(*f_, at, buffer, length, &n);
    if (e != ERROR_SUCCESS) return Fail(e);
    return Done(n, at, transferred, ov);
  }
  BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override {
    if (transferred) *transferred = 0;
    uint64_t at = ov ? OffsetOf(ov) : pos_;
    if (!ov && append_) {  // FILE_APPEND_DATA without FILE_WRITE_DATA writes at the end
      uint64_t size;
      if (DWORD e = v_->Size(*f_, &size)) return Fail(e);
      at = size;
    }
    DWORD n = 0;
    DWORD e = v_->Write(*f_, at, buffer, length, &n);
    if (e != ERROR_SUCCESS) return Fail(e);
    return Done(n, at, transferred, ov);
  }
  DWORD GetSize(DWORD* high) override {
    uint64_t size;
    if (DWORD e = v_->Size(*f_, &size)) {
      SetLastError(e);
      return INVALID_FILE_SIZE;
    }
    if (high) *high = DWORD(size >> 32);
    // A size whose low half is 0xFFFFFFFF looks just like INVALID_FILE_SIZE, so callers need the
    // cleared last error to tell success from failure.
    SetLastError(NO_ERROR);
    return DWORD(size);
  }
  DWORD SetPointer(LONG distance, LONG* high, DWORD method) override {
    // With a high part the two halves form one signed 64-bit distance: high -1 and low 0xFFFFFFF0
    // make -16. Without it, the 32-bit distance is sign-extended, so -1 still moves back one byte.
    int64_t d = high ? int64_t((uint64_t(uint32_t(*high)) << 32) | uint32_t(distance)) : int64_t(distance);
    int64_t base = 0;
    if (method == FILE_CURRENT) {
      base = int64_t(pos_);
    } else if (method == FILE_END) {
      uint64_t size;
      if (DWORD e = v_->Size(*f_, &size)) {
        SetLastError(e);
        return INVALID_SET_FILE_POINTER;
      }
      base = int64_t(size);
    } else if (method != FILE_BEGIN) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    const int64_t np = base + d;
    // Without a high part the result must fit in 32 bits and stay below 0xFFFFFFFF, which is
    // INVALID_SET_FILE_POINTER. pos_ is unchanged on every failure.
    if (np < 0 || (!high && np > int64_t(0xFFFFFFFE))) {
      SetLastError(np < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    pos_ = uint64_t(np);
    if (high) *high = LONG(uint32_t(pos_ >> 32));
    SetLastError(NO_ERROR);
    return DWORD(pos_);
  }
  BOOL Flush() override {
    if (!f_->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    return TRUE;  // every write is already on the volume
  }
  BOOL SetEnd() override {
    // The current position becomes the file's size, so callers move the pointer first.
    if (DWORD e = v_->SetSize(*f_, pos_)) return Fail(e);
    return TRUE;
  }

 private:
  static uint64_t OffsetOf(const OVERLAPPED* ov) { return uint64_t(ov->Offset) | (uint64_t(ov->OffsetHigh) << 32); }
  static BOOL Fail(DWORD e) {
    SetLastError(e);
    return FALSE;
  }
  // Completes a successful transfer before the call returns, for overlapped requests too.
  BOOL Done(DWORD n, uint64_t at, DWORD* transferred, OVERLAPPED* ov) {
    if (transferred) *transferred = n;
    // Only an OVERLAPPED request on a FILE_FLAG_OVERLAPPED handle leaves the position alone.
    // Otherwise it moves past the transfer, even when the offset came from ov: 512 bytes at 4096
    // leave it at 4608.
    if (!ov || !(flags_ & FILE_FLAG_OVERLAPPED)) pos_ = at + n;
    if (ov) {
      ov->Internal = 0;
      ov->InternalHigh = n;
      // Signalled last, so a waiter finds the status and byte count already filled in.
      if (ov->hEvent) SetEvent(ov->hEvent);
    }
    return TRUE;
  }

  std::shared_ptr<FatVolume> v_;
  std::shared_ptr<fat::File> f_;
  DWORD flags_;
  bool append_;
  fs::VolPath path_;
  uint64_t pos_ = 0;
};

DWORD FatVolume::Open(const fs::VolPath& p, const fs::OpenRequest& rq, std::shared_ptr<HandleObject>* out,
                      bool* existed) {
  Guard g(this);
  if (DWORD e = Ready()) return e;
  fat::OpenMode mode;
  mode.read = Wants(rq.access, GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  // FILE_APPEND_DATA alone gives a handle that appends; adding FILE_WRITE_DATA or a generic write
  // right makes it an ordinary writer. Both count as write access for the engine below.
  const bool appendOnly = Wants(rq.access, FILE_APPEND_DATA) && !Wants(rq.access, GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
  mode.write = Wants(rq.access, GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  mode.share = rq.share;
  mode.disposition = rq.disposition;
  // rq.flags carries attributes and FILE_FLAG_ bits together; the mask picks out the three that
  // are passed on and fit in a byte.
  mode.attributes = uint8_t(rq.flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // Taken before the engine opens anything, so a refusal by the block volume leaves nothing to
  // undo.
  const NTSTATUS st = bv_->AcquireFile();
  if (st != STATUS_SUCCESS) return st == STATUS_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_NOT_READY;
  std::shared_ptr<fat::File> f;
  DWORD e = fs_.Open(p, mode, &f, existed);
  if (e != ERROR_SUCCESS) {
    // No handle exists yet to give the acquisition back on close, so it is returned here.
    bv_->ReleaseFile();
    return e;
  }
  *out = std::make_shared<FatHandle>(shared_from_this(), std::move(f), rq.flags, appendOnly, p);
  return ERROR_SUCCESS;
}

}  // namespace

// The volume must be owned by a shared_ptr, because Open calls shared_from_this. Nothing is read
// here; the first call that needs the contents mounts them.
std::shared_ptr<fs::Volume> MountFatVolume(std::shared_ptr<BlockVolume> volume) {
  return std::make_shared<FatVolume>(std::move(volume));
}

}  // namespace avplat::storage
