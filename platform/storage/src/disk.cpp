// The disk class driver and its volumes. A disk device sits on each unit the SCSI port
// exposes; it learns the capacity (READ CAPACITY), reads the partition table and makes one
// volume per partition (the player's media carry one primary partition, or none: a
// superfloppy), mounted at a drive letter. It answers raw opens of the disk
// ("\\.\PhysicalDriveN") and of the volumes ("\\.\X:"), sector reads and writes, the storage
// control codes and the volume file system controls; pass-through goes on to the port.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ntdddisk.h>
#include <ntddscsi.h>
#include <ntddstor.h>
#include <scsi.h>

#include "footprints.h"
#include "irputil.h"
#include "ntos/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/scsiport.h"
#include "platform/storage.h"
#include "usbstor.h"
#include "volumes.h"

namespace avplat::storage {

namespace {

constexpr ULONG kDiskTag = 0x6B736944;  // "Disk"
constexpr uint32_t kDiskMagic = 0x4B534944;
constexpr uint32_t kVolumeMagic = 0x4D554C56;
// With 512-byte sectors this is 64 KB a request, with 4096-byte sectors 512 KB. It must also fit
// the 16-bit sector count of the READ(10) and WRITE(10) commands.
constexpr ULONG kMaxSectorsPerRequest = 128;

// Each char becomes one UTF-16 unit, which is right for the ASCII device and link names built
// here.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// RtlInitUnicodeString does not copy: the UNICODE_STRING points into this object's own text. Keep
// the object where it was built, and alive for as long as the kernel call uses the name.
struct UString {
  std::u16string text;
  UNICODE_STRING us{};
  explicit UString(const std::string& s) : text(W(s)) { RtlInitUnicodeString(&us, (PCWSTR)text.c_str()); }
};

// An open of the disk or of a volume, as the share and lock rules see it.
struct OpenEntry {
  PFILE_OBJECT file;
  ACCESS_MASK access;
  ULONG share;
};

bool WantsRead(ACCESS_MASK a) { return a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA); }
bool WantsWrite(ACCESS_MASK a) { return a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA); }

// Windows' share check: the new open must allow what the others do, and they must allow
// what it asks for.
bool ShareConflict(const std::vector<OpenEntry>& opens, ACCESS_MASK access, ULONG share) {
  for (auto& o : opens) {
    if (WantsRead(access) && !(o.share & FILE_SHARE_READ)) return true;
    if (WantsWrite(access) && !(o.share & FILE_SHARE_WRITE)) return true;
    if (WantsRead(o.access) && !(share & FILE_SHARE_READ)) return true;
    if (WantsWrite(o.access) && !(share & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

class DiskVolume;

// Shared by the disk device and its volumes: a volume outlives its disk's removal in the
// hands of the file system and the volume table, and then answers STATUS_NO_SUCH_DEVICE.
struct Disk {
  uint32_t magic = kDiskMagic;
  // A weak reference, since a strong one would keep the record alive for ever. CreateVolume turns
  // it into the strong one that a volume holds.
  std::weak_ptr<Disk> self;
  int number = 0;
  PDEVICE_OBJECT fdo = nullptr, lower = nullptr, pdo = nullptr;
  std::mutex mu;  // the fields below, and one request at a time to the unit
  // Held around each DiskTransfer, so that the split requests of two transfers do not mix. It is
  // taken before mu. RefreshMedia must be called without it, because LayOutVolume takes it and the
  // mutex is not recursive.
  std::mutex ioMu;
  bool started = false, gone = false;
  INQUIRYDATA inquiry{};
  bool removable = false;
  bool mediaPresent = false;
  bool writeProtected = false;
  ULONG sectorSize = 512;
  ULONGLONG sectors = 0;
  // Counts the media changes seen by the disk itself; the check-verify request compares it before
  // and after its command. Volumes keep a generation of their own, which dismounts also raise.
  uint64_t mediaGeneration = 1;
  bool refresh = false;  // the medium changed: capacity and layout are read again
  bool mcnDisabled = false;
  int preventCount = 0;
  std::vector<OpenEntry> opens;
  // Disk and volumes hold each other through shared pointers. RemoveVolumes breaks the circle by
  // clearing this list when the devices are deleted.
  std::vector<std::shared_ptr<DiskVolume>> volumes;
  UnitIdentity identity;
};

// The extension is plain memory from the I/O manager, for which no constructor or destructor runs.
// The shared pointer therefore lives on the heap: DiskAddDevice creates it and the remove request
// deletes it.
struct DiskExt {
  uint32_t magic;
  uint32_t pad;
  Disk* disk;
  std::shared_ptr<Disk>* owner;
};

// The layout must match DiskExt: the magic first, the pointer at byte 8. DiskDispatch reads the
// magic before it knows the kind of device. Once RemoveVolumes has cleared both fields, a late
// request is taken for a disk with a null pointer and answered STATUS_NO_SUCH_DEVICE.
struct VolumeExt {
  uint32_t magic;
  uint32_t pad;
  std::shared_ptr<DiskVolume>* volume;
};

std::mutex g_mu;
// Both counters are guarded by g_mu and only go up, so the number of a removed disk or volume is
// not used again.
int g_nextDisk = 0, g_nextVolume = 1;
std::atomic<bool> g_installed{false};

// ---- commands to the unit -----------------------------------------------------------

struct CommandResult {
  NTSTATUS status = STATUS_SUCCESS;
  UCHAR srbStatus = 0, scsiStatus = 0;
  UCHAR senseKey = 0, asc = 0;
  ULONG transferred = 0;
};

// Sends one CDB to the unit and waits (PASSIVE_LEVEL).
CommandResult SendCdb(Disk* d, const UCHAR* cdb, UCHAR cdbLength, void* data, ULONG length, bool in, ULONG timeout = 10) {
  CommandResult res;
  SCSI_REQUEST_BLOCK srb{};
  UCHAR sense[SENSE_BUFFER_SIZE] = {};
  srb.Length = sizeof srb;
  srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb.CdbLength = cdbLength;
  memcpy(srb.Cdb, cdb, cdbLength);
  srb.DataBuffer = data;
  srb.DataTransferLength = length;
  srb.SrbFlags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
  srb.SenseInfoBuffer = sense;
  srb.SenseInfoBufferLength = sizeof sense;
  srb.TimeOutValue = timeout;
  // A device that sends less than was asked for then leaves zeros in the rest, not old memory
  // contents.
  if (data && in) memset(data, 0, length);
  PIRP irp = IoAllocateIrp((CCHAR)(d->lower->StackSize + 1), FALSE);
  if (!irp) {
    res.status = STATUS_INSUFFICIENT_RESOURCES;
    return res;
  }
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_SCSI;
  sp->Parameters.Scsi.Srb = &srb;
  IoSetCompletionRoutine(irp, SignalAndKeep, &ev, TRUE, TRUE, TRUE);
  // Any answer other than STATUS_PENDING means the request has already completed, so there is
  // nothing to wait for.
  if (IoCallDriver(d->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
  res.status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  res.srbStatus = SRB_STATUS(srb.SrbStatus);
  res.scsiStatus = srb.ScsiStatus;
  // The port writes the count really moved back into the SRB, and callers use it to notice a short
  // transfer.
  res.transferred = srb.DataTransferLength;
  // The key is the low four bits of byte 2 and the additional code is byte 12, so shorter sense
  // data is not used. Without valid sense both stay 0, and Command treats the failure as a general
  // device error.
  if ((srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb.SenseInfoBufferLength >= 14) {
    res.senseKey = sense[2] & 0x0F;
    res.asc = sense[12];
  }
  return res;
}

void MediaChangedLocked(Disk* d);

// A command with the disk's error handling: a unit attention (media changed, reset) is
// noted and the command sent again; a medium error is tried once more; no media and
// write protection become their own statuses.
NTSTATUS Command(Disk* d, const UCHAR* cdb, UCHAR cdbLength, void* data, ULONG length, bool in, ULONG* transferred = nullptr) {
  NTSTATUS st = STATUS_IO_DEVICE_ERROR;
  for (int attempt = 0; attempt < 4; ++attempt) {
    {
      std::lock_guard<std::mutex> g(d->mu);
      if (d->gone) return STATUS_NO_SUCH_DEVICE;
    }
    CommandResult r = SendCdb(d, cdb, cdbLength, data, length, in);
    // An overrun status also covers a device that sent less than asked, which is normal for MODE
    // SENSE with its generous buffer. Callers that need the full length compare the count
    // themselves.
    if (NT_SUCCESS(r.status) && (r.srbStatus == SRB_STATUS_SUCCESS || r.srbStatus == SRB_STATUS_DATA_OVERRUN)) {
      if (transferred) *transferred = r.transferred;
      return STATUS_SUCCESS;
    }
    if (r.status == STATUS_NO_SUCH_DEVICE) return STATUS_NO_SUCH_DEVICE;
    if (r.scsiStatus == SCSISTAT_CHECK_CONDITION) {
      switch (r.senseKey) {
        case SCSI_SENSE_UNIT_ATTENTION: {
          std::lock_guard<std::mutex> g(d->mu);
          // Other unit attentions, such as one after a reset, are retried too, but they leave the
          // generations and the layout alone.
          if (r.asc == SCSI_ADSENSE_MEDIUM_CHANGED) MediaChangedLocked(d);
          st = STATUS_VERIFY_REQUIRED;
          continue;
        }
        case SCSI_SENSE_NOT_READY:
          if (r.asc == SCSI_ADSENSE_NO_MEDIA_IN_DEVICE) {
            std::lock_guard<std::mutex> g(d->mu);
            // The change is noted only on the step from present to absent. Repeated requests to an
            // empty drive therefore do not raise the generation each time.
            if (d->mediaPresent) MediaChangedLocked(d);
            d->mediaPresent = false;
            return STATUS_NO_MEDIA_IN_DEVICE;
          }
          st = STATUS_DEVICE_NOT_READY;
          if (attempt >= 1) return st;
          continue;
        case SCSI_SENSE_DATA_PROTECT: return STATUS_MEDIA_WRITE_PROTECTED;
        case SCSI_SENSE_ILLEGAL_REQUEST: return STATUS_INVALID_DEVICE_REQUEST;
        case SCSI_SENSE_MEDIUM_ERROR:
          st = STATUS_DEVICE_DATA_ERROR;
          if (attempt >= 1) return st;
          continue;
        default: break;
      }
    }
    // The request may have succeeded as an IRP while the SRB reports a failure; that becomes an
    // I/O error. The first such failure is tried again, a later one is returned.
    st = NT_SUCCESS(r.status) ? STATUS_IO_DEVICE_ERROR : r.status;
    if (attempt >= 1) return st;
  }
  return st;
}

// The unit reports the address of its last sector, so the count is one more: a last address of
// 0xFFFFFFFF gives 4294967296 sectors, which is why the sum is made in 64 bits. Without a medium
// the count becomes 0; other failures leave the stored values as they were.
NTSTATUS ReadCapacity(Disk* d) {
  UCHAR cdb[10] = {SCSIOP_READ_CAPACITY};
  UCHAR data[8];
  NTSTATUS st = Command(d, cdb, 10, data, 8, true);
  std::lock_guard<std::mutex> g(d->mu);
  if (!NT_SUCCESS(st)) {
    if (st == STATUS_NO_MEDIA_IN_DEVICE) d->sectors = 0;
    return st;
  }
  ULONG last = (ULONG)data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3];
  ULONG size = (ULONG)data[4] << 24 | data[5] << 16 | data[6] << 8 | data[7];
  // Accepted sizes are powers of two up to 4096. A size of 520, for example, shares bits with 519
  // and falls back to 512.
  if (size == 0 || size > 4096 || (size & (size - 1))) size = 512;  // a nonsense answer
  d->sectorSize = size;
  d->sectors = (ULONGLONG)last + 1;
  d->mediaPresent = true;
  return STATUS_SUCCESS;
}

void SenseWriteProtect(Disk* d) {
  // Page code 0x3F asks for all pages, but just the header is used: bit 7 of its byte 2 is the
  // write-protect flag. If the command fails or returns fewer than three bytes, the medium counts
  // as writable.
  UCHAR cdb[6] = {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 192, 0};
  UCHAR data[192];
  ULONG got = 0;
  NTSTATUS st = Command(d, cdb, 6, data, sizeof data, true, &got);
  std::lock_guard<std::mutex> g(d->mu);
  d->writeProtected = NT_SUCCESS(st) && got >= 3 && (data[2] & 0x80);
}

// Sector I/O on the disk, split into requests of at most 128 sectors.
NTSTATUS DiskTransfer(Disk* d, ULONGLONG first, ULONG count, void* buffer, bool write) {
  ULONG size;
  ULONGLONG sectors;
  {
    std::lock_guard<std::mutex> g(d->mu);
    if (d->gone) return STATUS_NO_SUCH_DEVICE;
    size = d->sectorSize;
    sectors = d->sectors;
  }
  // Comparing count with what is left after first avoids an overflow in the sum. The last test
  // keeps the transfer within the 32-bit sector address of the ten-byte commands.
  if (first > sectors || count > sectors - first || first + count > 0xFFFFFFFFull + 1) return STATUS_INVALID_PARAMETER;
  auto* p = static_cast<UCHAR*>(buffer);
  while (count) {
    ULONG n = std::min(count, kMaxSectorsPerRequest);
    // Address and count go out with the high byte first: sector 0x12345 with 128 sectors gives 00
    // 01 23 45 for the address and 00 80 for the count.
    UCHAR cdb[10] = {write ? (UCHAR)SCSIOP_WRITE : (UCHAR)SCSIOP_READ, 0, (UCHAR)(first >> 24), (UCHAR)(first >> 16),
                     (UCHAR)(first >> 8), (UCHAR)first, 0, (UCHAR)(n >> 8), (UCHAR)n, 0};
    ULONG got = 0;
    NTSTATUS st = Command(d, cdb, 10, p, n * size, !write, &got);
    if (!NT_SUCCESS(st)) return st;
    if (got != n * size) return STATUS_IO_DEVICE_ERROR;  // a short transfer is not success
    first += n;
    count -= n;
    p += (size_t)n * size;
  }
  return STATUS_SUCCESS;
}

// ---- volumes ------------------------------------------------------------------------

struct Partition {
  ULONGLONG first = 0, count = 0;
  UCHAR type = 0;
  bool superfloppy = false;
};

// A FAT boot sector ends in 55 AA just like a partition table, so the signature cannot tell them
// apart. The jump opcode, a plausible sector size at byte 11 and a nonzero cluster size at byte 13
// do.
bool LooksLikeBootSector(const UCHAR* s) {
  USHORT bps = (USHORT)(s[11] | s[12] << 8);
  return (s[0] == 0xEB || s[0] == 0xE9) && (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) && s[13] != 0;
}

// The partition the disk's first sector describes: the first used primary entry of a
// partition table, the whole disk for a boot sector of its own (a superfloppy) or for a
// blank sector.
Partition FindPartition(const std::vector<UCHAR>& s0, ULONGLONG sectors) {
  Partition p;
  // The whole disk is the starting answer, so each early return, and a table without a usable
  // entry, gives a volume from sector 0 to the end.
  p.count = sectors;
  p.superfloppy = true;
  if (s0.size() < 512 || s0[510] != 0x55 || s0[511] != 0xAA || LooksLikeBootSector(s0.data())) return p;
  for (int i = 0; i < 4; ++i) {
    const UCHAR* e = s0.data() + 446 + 16 * i;
    ULONG start = (ULONG)e[8] | e[9] << 8 | e[10] << 16 | (ULONG)e[11] << 24;
    ULONG len = (ULONG)e[12] | e[13] << 8 | e[14] << 16 | (ULONG)e[15] << 24;
    // An entry is skipped when it has no type, no length or a start beyond the disk.
    if (e[4] == 0 || len == 0 || start >= sectors) continue;
    p.first = start;
    // A length that runs past the end is cut. On a disk of 1000 sectors, an entry with start 63
    // and length 2000 gives 937 sectors.
    p.count = std::min<ULONGLONG>(len, sectors - start);
    p.type = e[4];
    p.superfloppy = false;
    return p;
  }
  return p;
}

void RefreshMedia(Disk* d);

class DiskVolume : public BlockVolume, public std::enable_shared_from_this<DiskVolume> {
 public:
  // disk_ is declared before diskRef_ and so is initialised first. The raw pointer must be taken
  // before the shared pointer is moved away.
  DiskVolume(std::shared_ptr<Disk> d, int number) : disk_(d.get()), number_(number), diskRef_(std::move(d)) {}

  char Letter() const override {
    std::lock_guard<std::mutex> g(mu_);
    return letter_;
  }
  ULONG SectorSize() const override {
    std::lock_guard<std::mutex> g(disk_->mu);
    return disk_->sectorSize;
  }
  ULONGLONG SectorCount() const override {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
  }
  bool Removable() const override { return disk_->removable; }
  bool WriteProtected() const override {
    std::lock_guard<std::mutex> g(disk_->mu);
    return disk_->writeProtected;
  }
  bool Present() const override {
    std::lock_guard<std::mutex> g(mu_);
    return present_;
  }
  NTSTATUS ReadSectors(ULONGLONG first, ULONG count, void* buffer) override { return Io(nullptr, first, count, buffer, false); }
  NTSTATUS WriteSectors(ULONGLONG first, ULONG count, const void* buffer) override {
    return Io(nullptr, first, count, const_cast<void*>(buffer), true);
  }
  uint64_t Generation() const override {
    std::lock_guard<std::mutex> g(mu_);
    return generation_;
  }
  bool Locked() const override {
    std::lock_guard<std::mutex> g(mu_);
    return lockOwner_ != nullptr;
  }
  // Counts an open file so that Lock can refuse while one exists. The test and the count share one
  // hold of mu_, so a lock cannot slip in between them.
  NTSTATUS AcquireFile() override {
    std::lock_guard<std::mutex> g(mu_);
    if (!present_) return STATUS_NO_SUCH_DEVICE;
    if (lockOwner_) return STATUS_ACCESS_DENIED;
    ++files_;
    return STATUS_SUCCESS;
  }
  // Works after the volume is gone as well, since files may be closed late. The count stops at
  // zero.
  void ReleaseFile() override {
    std::lock_guard<std::mutex> g(mu_);
    if (files_ > 0) --files_;
  }

  // I/O through a handle (`file`) or from the file system (null).
  NTSTATUS Io(PFILE_OBJECT file, ULONGLONG first, ULONG count, void* buffer, bool write) {
    RefreshMedia(disk_);
    ULONGLONG start, len;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!present_) return STATUS_NO_SUCH_DEVICE;
      // The file system passes null, which never equals a set lock owner, so its I/O is refused
      // while a handle holds the lock.
      if (lockOwner_ && lockOwner_ != file) return STATUS_ACCESS_DENIED;
      start = first_;
      len = count_;
    }
    {
      std::lock_guard<std::mutex> g(disk_->mu);
      if (!disk_->mediaPresent) return STATUS_NO_MEDIA_IN_DEVICE;
      if (write && disk_->writeProtected) return STATUS_MEDIA_WRITE_PROTECTED;
    }
    // The range is checked against the volume before its start is added; otherwise a request could
    // reach sectors outside the partition.
    if (first > len || count > len - first) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> io(disk_->ioMu);
    return DiskTransfer(disk_, start + first, count, buffer, write);
  }

  void SetExtent(ULONGLONG first, ULONGLONG count) {
    std::lock_guard<std::mutex> g(mu_);
    first_ = first;
    count_ = count;
  }
  ULONGLONG First() const {
    std::lock_guard<std::mutex> g(mu_);
    return first_;
  }
  // Tells the file system that what it has cached belongs to an earlier medium.
  void Bump() {
    std::lock_guard<std::mutex> g(mu_);
    ++generation_;
  }
  void SetLetter(char l) {
    std::lock_guard<std::mutex> g(mu_);
    letter_ = l;
  }
  // The generation rises too, so a file system that compares it notices the removal even before
  // its next sector request fails.
  void Gone() {
    std::lock_guard<std::mutex> g(mu_);
    present_ = false;
    ++generation_;
  }

  // Opens of "\\.\X:".
  NTSTATUS Open(PFILE_OBJECT file, ACCESS_MASK access, ULONG share) {
    std::lock_guard<std::mutex> g(mu_);
    if (!present_) return STATUS_NO_SUCH_DEVICE;
    if (lockOwner_) return STATUS_ACCESS_DENIED;
    if (ShareConflict(opens_, access, share)) return STATUS_SHARING_VIOLATION;
    opens_.push_back({file, access, share});
    return STATUS_SUCCESS;
  }
  // Closing the handle that owns the lock also frees the lock, so a program that ends without
  // unlocking does not leave the volume blocked.
  void Cleanup(PFILE_OBJECT file) {
    std::lock_guard<std::mutex> g(mu_);
    opens_.erase(std::remove_if(opens_.begin(), opens_.end(), [&](auto& o) { return o.file == file; }), opens_.end());
    if (lockOwner_ == file) lockOwner_ = nullptr;
  }
  // The lock needs the volume to itself: no file open through the file system and no raw handle
  // but the caller's own. A second lock by the owner is refused as well.
  NTSTATUS Lock(PFILE_OBJECT file) {
    std::lock_guard<std::mutex> g(mu_);
    if (lockOwner_ || files_ > 0) return STATUS_ACCESS_DENIED;
    for (auto& o : opens_)
      if (o.file != file) return STATUS_ACCESS_DENIED;
    lockOwner_ = file;
    return STATUS_SUCCESS;
  }
  NTSTATUS Unlock(PFILE_OBJECT file) {
    std::lock_guard<std::mutex> g(mu_);
    if (lockOwner_ != file) return STATUS_NOT_LOCKED;
    lockOwner_ = nullptr;
    return STATUS_SUCCESS;
  }
  // Nothing is written or closed here. The raised generation makes the file system start over at
  // its next call. The lock, if held, stays with its owner.
  NTSTATUS Dismount() {
    std::lock_guard<std::mutex> g(mu_);
    ++generation_;
    ++dismounts_;
    return STATUS_SUCCESS;
  }

  Disk* disk_;
  int number_;
  std::shared_ptr<Disk> diskRef_;  // keeps disk_ alive
  PDEVICE_OBJECT device = nullptr;
  std::string deviceName, linkName;

 private:
  mutable std::mutex mu_;
  char letter_ = 0;
  ULONGLONG first_ = 0, count_ = 0;
  bool present_ = true;
  uint64_t generation_ = 1;
  int files_ = 0;
  int dismounts_ = 0;
  PFILE_OBJECT lockOwner_ = nullptr;
  std::vector<OpenEntry> opens_;
};

// The caller holds d->mu, and Bump takes the volume's mu_. The disk lock thus comes before the
// volume lock, and a volume must not take them the other way round. The unit is not read here,
// because Command may be running inside a transfer that holds ioMu; the flag leaves that to the
// next RefreshMedia.
void MediaChangedLocked(Disk* d) {
  ++d->mediaGeneration;
  d->refresh = true;
  for (auto& v : d->volumes) v->Bump();
}

// Reads the partition table and sets the volume's extent (after READ CAPACITY).
void LayOutVolume(Disk* d, DiskVolume* v) {
  ULONGLONG sectors;
  ULONG size;
  {
    std::lock_guard<std::mutex> g(d->mu);
    sectors = d->mediaPresent ? d->sectors : 0;
    size = d->sectorSize;
  }
  if (!sectors) {
    // Without a medium the volume stays but has no sectors. RefreshMedia gives it an extent once a
    // medium is found.
    v->SetExtent(0, 0);
    return;
  }
  std::vector<UCHAR> s0(size);
  Partition p;
  {
    std::lock_guard<std::mutex> io(d->ioMu);
    // If sector 0 cannot be read, the volume covers the whole disk, so raw access can still reach
    // it.
    if (NT_SUCCESS(DiskTransfer(d, 0, 1, s0.data(), false)))
      p = FindPartition(s0, sectors);
    else
      p.count = sectors;
  }
  v->SetExtent(p.first, p.count);
}

// After a media change, or while no medium is in: the capacity and the partition table are
// read again (a medium that came back is found here), and the volumes take the new extents.
void RefreshMedia(Disk* d) {
  std::vector<std::shared_ptr<DiskVolume>> vols;
  {
    std::lock_guard<std::mutex> g(d->mu);
    // With a medium in and no change noted this returns at once, so it is cheap before each
    // transfer. While the drive is empty it asks the unit again each time.
    if (d->gone || (!d->refresh && d->mediaPresent)) return;
    // Cleared before the unit is read: a change that Command notes during the reading sets the
    // flag again, and the next call repeats the work.
    d->refresh = false;
    vols = d->volumes;
  }
  bool wasPresent;
  {
    std::lock_guard<std::mutex> g(d->mu);
    wasPresent = d->mediaPresent;
  }
  if (!NT_SUCCESS(ReadCapacity(d))) return;
  SenseWriteProtect(d);
  for (auto& v : vols) {
    LayOutVolume(d, v.get());
    // The new extent is set before the generation rises, so a file system that remounts because of
    // it finds the sectors of the new medium.
    if (!wasPresent) v->Bump();
  }
}

// The letter for a new volume: the one the machine remembers or pins for it when that is
// free, else the first free one from D:.
char ChooseLetter(const UnitIdentity& id, const std::string& uniqueId) {
  // Bit 0 stands for A, so E is bit 4, or 0x10. Letters of mounted drives and those of the storage
  // stack's own volumes are merged.
  DWORD used = fs::MountedDrivesMask();
  for (char l : VolumeLetters()) used |= 1u << (l - 'A');
  if (char pinned = RememberedLetter(id, uniqueId); pinned && !(used & (1u << (pinned - 'A')))) return pinned;
  for (char l = 'D'; l <= 'Z'; ++l)
    if (!(used & (1u << (l - 'A')))) return l;
  // With D to Z all taken the volume gets no letter. CreateVolume then makes the device but no
  // link and no file system view.
  return 0;
}

// A raw view of a volume no file system took: the drive type answers, files do not open.
class RawFsVolume : public fs::Volume {
 public:
  std::string Describe() const override { return "raw volume"; }
  UINT DriveType() const override { return 2; }  // DRIVE_REMOVABLE
  // 1005 is ERROR_UNRECOGNIZED_VOLUME, and the calls below answer the same.
  DWORD Open(const fs::VolPath&, const fs::OpenRequest&, std::shared_ptr<HandleObject>*, bool*) override { return 1005; }
  DWORD Stat(const fs::VolPath&, fs::FileInfo*) override { return 1005; }
  DWORD SetAttributes(const fs::VolPath&, DWORD) override { return 1005; }
  DWORD Unlink(const fs::VolPath&) override { return 1005; }
  DWORD MakeDir(const fs::VolPath&) override { return 1005; }
  DWORD RemoveDir(const fs::VolPath&) override { return 1005; }
  DWORD Rename(const fs::VolPath&, const fs::VolPath&, bool) override { return 1005; }
  DWORD List(const fs::VolPath&, std::vector<fs::FileInfo>*) override { return 1005; }
  DWORD FreeSpace(DWORD*, DWORD*, DWORD*, DWORD*) override { return 1005; }
};

NTSTATUS VolumeDispatch(PDEVICE_OBJECT dev, PIRP irp);

// The steps build on each other: extent, device, letter and link, the entry in the disk's list,
// and the mount last. The mounter may read sectors at once, so d->mu is not held by then. If the
// device cannot be created, the volume is dropped before anything else refers to it.
void CreateVolume(Disk* d) {
  int number;
  {
    std::lock_guard<std::mutex> g(g_mu);
    number = g_nextVolume++;
  }
  auto v = std::make_shared<DiskVolume>(d->self.lock(), number);
  LayOutVolume(d, v.get());
  char name[64];
  snprintf(name, sizeof name, "\\Device\\HarddiskVolume%d", number);
  v->deviceName = name;
  UString us(name);
  PDEVICE_OBJECT dev;
  if (!NT_SUCCESS(IoCreateDevice(d->fdo->DriverObject, sizeof(VolumeExt), &us.us, FILE_DEVICE_DISK,
                                 d->removable ? FILE_REMOVABLE_MEDIA : 0, FALSE, &dev)))
    return;
  auto* ext = static_cast<VolumeExt*>(dev->DeviceExtension);
  ext->magic = kVolumeMagic;
  // This heap copy is the device's own reference, which RemoveVolumes deletes before it deletes
  // the device.
  ext->volume = new std::shared_ptr<DiskVolume>(v);
  dev->Flags |= DO_DIRECT_IO;
  // One stack location more than the disk's device, under which the volume's requests are handled.
  dev->StackSize = (CCHAR)(d->fdo->StackSize + 1);
  dev->Flags &= ~DO_DEVICE_INITIALIZING;
  v->device = dev;
  std::string uniqueId = VolumeUniqueId(d->identity);
  char letter = ChooseLetter(d->identity, uniqueId);
  if (letter) {
    v->SetLetter(letter);
    v->linkName = std::string("\\DosDevices\\") + letter + ":";
    UString link(v->linkName);
    IoCreateSymbolicLink(&link.us, &us.us);
  }
  {
    std::lock_guard<std::mutex> g(d->mu);
    // The volume must be in the list before it is mounted, or a media change found by the
    // mounter's first reads would not raise its generation.
    d->volumes.push_back(v);
  }
  if (letter) {
    RegisterVolume(letter, v);
    std::shared_ptr<fs::Volume> view;
    if (auto mount = CurrentMounter()) view = mount(v);
    fs::MountVolume(letter, view ? view : std::make_shared<RawFsVolume>());
    WriteVolumeFootprints(d->identity, letter, uniqueId);
  }
}

// The disk and its volumes leave: letters first, so no new open finds them.
void RemoveVolumes(Disk* d, bool deleteDevices) {
  std::vector<std::shared_ptr<DiskVolume>> vols;
  {
    std::lock_guard<std::mutex> g(d->mu);
    // From here on Command and DiskTransfer refuse new work, so taking the volumes apart sends
    // nothing more to the unit.
    d->gone = true;
    vols = d->volumes;
    if (deleteDevices) d->volumes.clear();
  }
  for (auto& v : vols) {
    char letter = v->Letter();
    if (letter) {
      fs::UnmountVolume(letter);
      UnregisterVolume(letter);
      UString link(v->linkName);
      IoDeleteSymbolicLink(&link.us);
      RemoveVolumeFootprints(d->identity, letter);
      v->SetLetter(0);
    }
    v->Gone();
    if (deleteDevices && v->device) {
      auto* ext = static_cast<VolumeExt*>(v->device->DeviceExtension);
      PDEVICE_OBJECT dev = v->device;
      v->device = nullptr;
      // Clearing the magic and the pointer turns away a request that still reaches the device
      // object.
      ext->magic = 0;
      delete ext->volume;
      ext->volume = nullptr;
      IoDeleteDevice(dev);
    }
  }
}

// ---- control codes shared by the disk and its volumes --------------------------------------

bool IsNtFamilyMachine() { return IsNtFamily(Machine::Current()->Settings().os); }
bool IsAdministrator() { return Machine::Current()->Settings().administrator; }

NTSTATUS ForwardSync(Disk* d, PIRP irp) { return ForwardAndWait(d->lower, irp); }

// `volume` is null for the disk itself.
NTSTATUS Control(Disk* d, DiskVolume* volume, PDEVICE_OBJECT dev, PIRP irp) {
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  auto& p = sp->Parameters.DeviceIoControl;
  void* buf = irp->AssociatedIrp.SystemBuffer;
  {
    std::lock_guard<std::mutex> g(d->mu);
    if (d->gone) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
  }
  switch (p.IoControlCode) {
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_GET_ADDRESS:
    case IOCTL_STORAGE_QUERY_PROPERTY: {
      // The port answers these for the unit: the request goes on down.
      if (p.IoControlCode == IOCTL_SCSI_PASS_THROUGH && !IsNtFamilyMachine()) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
      NTSTATUS st = ForwardSync(d, irp);
      // The port's byte count is carried over to the completion, so the caller learns how much of
      // the output buffer is valid.
      ULONG_PTR info = irp->IoStatus.Information;
      return CompleteIrp(irp, st, info);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      if (p.OutputBufferLength < sizeof(DISK_GEOMETRY)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
      NTSTATUS st = ReadCapacity(d);
      if (!NT_SUCCESS(st)) return CompleteIrp(irp, st);
      std::lock_guard<std::mutex> g(d->mu);
      DISK_GEOMETRY geo{};
      geo.MediaType = d->removable ? RemovableMedia : FixedMedia;
      geo.TracksPerCylinder = 255;
      geo.SectorsPerTrack = 63;
      geo.BytesPerSector = d->sectorSize;
      // The geometry is invented from 255 heads and 63 sectors, and a partial cylinder is dropped:
      // 1000000 sectors give 62 cylinders, which cover 996030. The exact size comes from the
      // length request.
      geo.Cylinders.QuadPart = (LONGLONG)(d->sectors / (255 * 63));
      memcpy(buf, &geo, sizeof geo);
      return CompleteIrp(irp, STATUS_SUCCESS, sizeof geo);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (p.OutputBufferLength < sizeof(GET_LENGTH_INFORMATION)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
      GET_LENGTH_INFORMATION li{};
      std::lock_guard<std::mutex> g(d->mu);
      // SectorCount takes the volume's lock while the disk's is held, in the same order as
      // MediaChangedLocked.
      li.Length.QuadPart = (LONGLONG)((volume ? volume->SectorCount() : d->sectors) * d->sectorSize);
      memcpy(buf, &li, sizeof li);
      return CompleteIrp(irp, STATUS_SUCCESS, sizeof li);
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (p.OutputBufferLength < sizeof(PARTITION_INFORMATION)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
      PARTITION_INFORMATION pi{};
      std::lock_guard<std::mutex> g(d->mu);
      ULONGLONG first = volume ? volume->First() : 0, count = volume ? volume->SectorCount() : d->sectors;
      pi.StartingOffset.QuadPart = (LONGLONG)(first * d->sectorSize);
      pi.PartitionLength.QuadPart = (LONGLONG)(count * d->sectorSize);
      pi.HiddenSectors = (DWORD)first;
      // A volume reports itself as partition 1 and the disk as 0, in agreement with the device
      // number request below.
      pi.PartitionNumber = volume ? 1 : 0;
      pi.RecognizedPartition = TRUE;
      memcpy(buf, &pi, sizeof pi);
      return CompleteIrp(irp, STATUS_SUCCESS, sizeof pi);
    }
    case IOCTL_DISK_IS_WRITABLE: {
      NTSTATUS st = ReadCapacity(d);
      if (!NT_SUCCESS(st)) return CompleteIrp(irp, st);
      SenseWriteProtect(d);
      std::lock_guard<std::mutex> g(d->mu);
      return CompleteIrp(irp, d->writeProtected ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
    }
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_DISK_CHECK_VERIFY: {
      uint64_t before;
      {
        std::lock_guard<std::mutex> g(d->mu);
        before = d->mediaGeneration;
      }
      UCHAR cdb[6] = {SCSIOP_TEST_UNIT_READY};
      NTSTATUS st = Command(d, cdb, 6, nullptr, 0, false);
      std::lock_guard<std::mutex> g(d->mu);
      // Command swallows the unit attention and succeeds on the retry. The change is recognised by
      // comparing the generations, and the caller is told to look at the medium again.
      if (NT_SUCCESS(st) && d->mediaGeneration != before) st = STATUS_VERIFY_REQUIRED;
      return CompleteIrp(irp, st);
    }
    case IOCTL_STORAGE_MEDIA_REMOVAL:
    case IOCTL_DISK_MEDIA_REMOVAL: {
      if (p.InputBufferLength < sizeof(PREVENT_MEDIA_REMOVAL)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
      bool prevent = static_cast<PPREVENT_MEDIA_REMOVAL>(buf)->PreventMediaRemoval != 0;
      UCHAR cdb[6] = {SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, (UCHAR)(prevent ? 1 : 0), 0};
      NTSTATUS st = Command(d, cdb, 6, nullptr, 0, false);
      if (NT_SUCCESS(st)) {
        std::lock_guard<std::mutex> g(d->mu);
        // The count follows commands the unit accepted and does not fall below zero.
        d->preventCount = prevent ? d->preventCount + 1 : std::max(0, d->preventCount - 1);
      }
      return CompleteIrp(irp, st);
    }
    case IOCTL_STORAGE_EJECT_MEDIA:
    case IOCTL_DISK_EJECT_MEDIA:
    case IOCTL_STORAGE_LOAD_MEDIA: {
      bool load = p.IoControlCode == IOCTL_STORAGE_LOAD_MEDIA;
      // Bit 0 of byte 4 starts the unit and bit 1 moves the medium, so 3 loads and starts while 2
      // stops and ejects.
      UCHAR cdb[6] = {SCSIOP_START_STOP_UNIT, 0, 0, 0, (UCHAR)(load ? 3 : 2), 0};
      return CompleteIrp(irp, Command(d, cdb, 6, nullptr, 0, false));
    }
    case IOCTL_STORAGE_MCN_CONTROL: {
      if (p.InputBufferLength < sizeof(BOOLEAN)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
      std::lock_guard<std::mutex> g(d->mu);
      d->mcnDisabled = static_cast<UCHAR*>(buf)[0] != 0;
      return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      if (p.OutputBufferLength < sizeof(STORAGE_DEVICE_NUMBER)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
      // Disk and volume report the same device number, which lets a program find the PhysicalDrive
      // that belongs to a letter.
      STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, (ULONG)d->number, volume ? 1u : 0u};
      memcpy(buf, &n, sizeof n);
      return CompleteIrp(irp, STATUS_SUCCESS, sizeof n);
    }
    default: (void)dev; return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Read and write requests: byte offset and length in whole sectors.
NTSTATUS ReadWrite(Disk* d, DiskVolume* volume, PIRP irp) {
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  bool write = sp->MajorFunction == IRP_MJ_WRITE;
  // The write parameters have the same layout as the read ones, so one set of fields serves both.
  ULONG length = sp->Parameters.Read.Length;
  LONGLONG offset = sp->Parameters.Read.ByteOffset.QuadPart;
  ULONG size;
  {
    std::lock_guard<std::mutex> g(d->mu);
    if (d->gone) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    size = d->sectorSize;
  }
  if (length == 0) return CompleteIrp(irp, STATUS_SUCCESS);
  // With 512-byte sectors, offset 1024 and length 512 become sector 2, count 1; a length of 100 is
  // refused. A length of zero has already succeeded above.
  if (offset < 0 || offset % size || length % size) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  if (!volume) RefreshMedia(d);  // a volume's I/O refreshes on its own
  // The devices use direct I/O, so the data normally arrives as an MDL and has to be mapped before
  // use.
  void* buf = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : irp->UserBuffer;
  if (!buf) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
  NTSTATUS st;
  if (volume) {
    st = volume->Io(sp->FileObject, (ULONGLONG)offset / size, length / size, buf, write);
  } else {
    {
      std::lock_guard<std::mutex> g(d->mu);
      if (write && d->writeProtected) return CompleteIrp(irp, STATUS_MEDIA_WRITE_PROTECTED);
    }
    std::lock_guard<std::mutex> io(d->ioMu);
    st = DiskTransfer(d, (ULONGLONG)offset / size, length / size, buf, write);
  }
  // A failed request reports zero bytes, even if some of its pieces had gone through.
  return CompleteIrp(irp, st, NT_SUCCESS(st) ? length : 0);
}

NTSTATUS CheckOpenRights(ACCESS_MASK access) {
  // Windows 9x has no raw volume or disk opens (programs use vwin32 there); on the NT
  // family they open for writing only for administrators.
  if (!IsNtFamilyMachine()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!IsAdministrator() && WantsWrite(access)) return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

NTSTATUS VolumeDispatch(PDEVICE_OBJECT dev, PIRP irp) {
  auto* ext = static_cast<VolumeExt*>(dev->DeviceExtension);
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  if (ext->magic != kVolumeMagic || !ext->volume) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
  // A copy of the shared pointer keeps the volume alive for the whole request, even if the
  // device's own reference is deleted meanwhile.
  std::shared_ptr<DiskVolume> v = *ext->volume;
  Disk* d = v->disk_;
  switch (sp->MajorFunction) {
    case IRP_MJ_CREATE: {
      if (sp->FileObject->FileName.Length) return CompleteIrp(irp, STATUS_NO_SUCH_FILE);  // no files below the raw volume
      ACCESS_MASK access = sp->Parameters.Create.SecurityContext ? sp->Parameters.Create.SecurityContext->DesiredAccess : 0;
      NTSTATUS st = CheckOpenRights(access);
      if (NT_SUCCESS(st)) st = v->Open(sp->FileObject, access, sp->Parameters.Create.ShareAccess);
      return CompleteIrp(irp, st);
    }
    // Cleanup comes when the last handle closes, so the share entry and a held lock end here and
    // close has nothing left to do.
    case IRP_MJ_CLEANUP: v->Cleanup(sp->FileObject); return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE: return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: return ReadWrite(d, v.get(), irp);
    case IRP_MJ_DEVICE_CONTROL: {
      if (!v->Present()) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
      return Control(d, v.get(), dev, irp);
    }
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
      if (!v->Present()) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
      switch (sp->Parameters.FileSystemControl.FsControlCode) {
        case FSCTL_LOCK_VOLUME: return CompleteIrp(irp, v->Lock(sp->FileObject));
        case FSCTL_UNLOCK_VOLUME: return CompleteIrp(irp, v->Unlock(sp->FileObject));
        case FSCTL_DISMOUNT_VOLUME: return CompleteIrp(irp, v->Dismount());
        case FSCTL_IS_VOLUME_MOUNTED: return CompleteIrp(irp, STATUS_SUCCESS);
        default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
      }
    }
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// ---- the disk device --------------------------------------------------------------------

void StartDisk(Disk* d) {
  // The unit's identity from the port.
  STORAGE_PROPERTY_QUERY q{StorageDeviceProperty, PropertyStandardQuery, {0}};
  UCHAR out[256] = {};
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_STORAGE_QUERY_PROPERTY, d->lower, &q, sizeof q, out, sizeof out, FALSE,
                                           &ev, &iosb);
  if (irp && IoCallDriver(d->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
  if (irp && NT_SUCCESS(iosb.Status)) {
    auto* desc = reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(out);
    d->removable = desc->RemovableMedia;
    d->inquiry.DeviceType = desc->DeviceType;
    d->inquiry.RemovableMedia = desc->RemovableMedia;
    // Copies one text of the descriptor into a fixed field padded with blanks, so a
    // three-character product leaves 13 blanks. An offset of 0 or past the returned bytes leaves
    // the field blank, and the search for the terminator stops where those bytes end.
    auto field = [&](ULONG off, UCHAR* dst, size_t n) {
      memset(dst, ' ', n);
      if (off && off < iosb.Information)
        memcpy(dst, out + off, std::min<size_t>(n, strnlen((char*)out + off, iosb.Information - off)));
    };
    field(desc->VendorIdOffset, d->inquiry.VendorId, 8);
    field(desc->ProductIdOffset, d->inquiry.ProductId, 16);
    field(desc->ProductRevisionOffset, d->inquiry.ProductRevisionLevel, 4);
  }
  d->identity = IdentityOf(d->pdo, d->inquiry, d->number);
  WriteDiskFootprints(d->identity);
  // Capacity: a unit attention after a reset or a media change is answered again.
  UCHAR tur[6] = {SCSIOP_TEST_UNIT_READY};
  // The result is not needed. The command draws out a waiting unit attention, so that Command
  // deals with it before the capacity is read.
  Command(d, tur, 6, nullptr, 0, false);
  if (NT_SUCCESS(ReadCapacity(d))) SenseWriteProtect(d);
  CreateVolume(d);
}

NTSTATUS DiskPnp(Disk* d, PDEVICE_OBJECT dev, PIRP irp) {
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS st = ForwardSync(d, irp);
      // The lower driver has to be started before the unit can be asked anything. The flag keeps a
      // later start, after a stop, from creating a second volume.
      if (NT_SUCCESS(st) && !d->started) {
        d->started = true;
        StartDisk(d);
      }
      return CompleteIrp(irp, st);
    }
    case IRP_MN_SURPRISE_REMOVAL:
      // Letters and links go now, but the device objects stay until the remove request.
      RemoveVolumes(d, false);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      RemoveVolumes(d, true);
      RemoveDiskFootprints(d->identity);
      char link[48];
      snprintf(link, sizeof link, "\\DosDevices\\PhysicalDrive%d", d->number);
      UString l(link);
      IoDeleteSymbolicLink(&l.us);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      // The status is kept because the IRP may be gone once it has been passed down.
      NTSTATUS st = IoCallDriver(d->lower, irp);
      // The lower device is detached while d is still valid. Deleting the owner below may free the
      // disk record, so d is not used after that.
      IoDetachDevice(d->lower);
      d->magic = 0;
      auto* ext = static_cast<DiskExt*>(dev->DeviceExtension);
      ext->disk = nullptr;
      delete ext->owner;  // volumes still held elsewhere keep the record
      ext->owner = nullptr;
      IoDeleteDevice(dev);
      return st;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; break;
    default: break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(d->lower, irp);
}

NTSTATUS DiskDispatch(PDEVICE_OBJECT dev, PIRP irp) {
  // Disk and volume devices belong to one driver object, so requests for both arrive here. The
  // first word of the extension tells them apart.
  if (*static_cast<uint32_t*>(dev->DeviceExtension) == kVolumeMagic) return VolumeDispatch(dev, irp);
  auto* ext = static_cast<DiskExt*>(dev->DeviceExtension);
  Disk* d = ext->disk;
  auto* sp = IoGetCurrentIrpStackLocation(irp);
  if (!d) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
  switch (sp->MajorFunction) {
    case IRP_MJ_PNP: return DiskPnp(d, dev, irp);
    case IRP_MJ_POWER:
      // The next power request has to be allowed before the stack location is skipped and this one
      // is passed on.
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      return PoCallDriver(d->lower, irp);
    case IRP_MJ_CREATE: {
      ACCESS_MASK access = sp->Parameters.Create.SecurityContext ? sp->Parameters.Create.SecurityContext->DesiredAccess : 0;
      NTSTATUS st = CheckOpenRights(access);
      if (NT_SUCCESS(st)) {
        // Testing and adding under one lock keeps two simultaneous opens from both passing the
        // share check.
        std::lock_guard<std::mutex> g(d->mu);
        if (d->gone)
          st = STATUS_NO_SUCH_DEVICE;
        else if (ShareConflict(d->opens, access, sp->Parameters.Create.ShareAccess))
          st = STATUS_SHARING_VIOLATION;
        else
          d->opens.push_back({sp->FileObject, access, sp->Parameters.Create.ShareAccess});
      }
      return CompleteIrp(irp, st);
    }
    case IRP_MJ_CLEANUP: {
      std::lock_guard<std::mutex> g(d->mu);
      d->opens.erase(std::remove_if(d->opens.begin(), d->opens.end(), [&](auto& o) { return o.file == sp->FileObject; }),
                     d->opens.end());
      return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLOSE: return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: return ReadWrite(d, nullptr, irp);
    case IRP_MJ_DEVICE_CONTROL: return Control(d, nullptr, dev, irp);
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS DiskAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  int number;
  {
    std::lock_guard<std::mutex> g(g_mu);
    number = g_nextDisk++;
  }
  char name[64];
  snprintf(name, sizeof name, "\\Device\\Harddisk%d\\DR%d", number, number);
  UString us(name);
  PDEVICE_OBJECT fdo;
  NTSTATUS st = IoCreateDevice(driver, sizeof(DiskExt), &us.us, FILE_DEVICE_DISK, FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  auto shared = std::make_shared<Disk>();
  Disk* d = shared.get();
  d->self = shared;
  d->number = number;
  d->fdo = fdo;
  d->pdo = pdo;
  auto* ext = static_cast<DiskExt*>(fdo->DeviceExtension);
  ext->magic = kDiskMagic;
  ext->disk = d;
  ext->owner = new std::shared_ptr<Disk>(shared);
  d->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // When attaching fails, the heap reference and the device are undone here; the record itself
  // goes with the local shared pointer.
  if (!d->lower) {
    delete ext->owner;
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  // Devices made outside the driver's entry routine keep this flag until the driver clears it, and
  // they cannot be opened while it is set.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  char link[48];
  snprintf(link, sizeof link, "\\DosDevices\\PhysicalDrive%d", number);
  UString l(link);
  IoCreateSymbolicLink(&l.us, &us.us);
  return STATUS_SUCCESS;
}

NTSTATUS DiskEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // The bound is inclusive because the constant is the highest function code, not the number of
  // codes.
  for (int m = 0; m <= IRP_MJ_MAXIMUM_FUNCTION; ++m) driver->MajorFunction[m] = DiskDispatch;
  driver->DriverExtension->AddDevice = DiskAddDevice;
  return STATUS_SUCCESS;
}

}  // namespace

// Needs a current machine, because the keys go into its registry. The same service name is used
// for the entry point, the service key and the value under the hardware id, and that links the
// three. Binding an id again replaces its earlier service.
void InstallBuiltinService(const std::string& service, PDRIVER_INITIALIZE entry, const std::string& image,
                           const std::string& boundId) {
  ntos::RegisterBuiltinDriver(service, entry);
  auto& r = Machine::Current()->Registry();
  std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + service;
  r.Create(key);
  r.SetDword(key, "Type", 1);
  r.SetDword(key, "Start", 3);
  r.SetString(key, "ImagePath", "System32\\DRIVERS\\" + image, REG_EXPAND_SZ);
  std::string map = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\HardwareIdServices";
  r.Create(map);
  r.SetString(map, boundId, service);
}

void Install() {
  InstallBuiltinService("Disk", DiskEntry, "disk.sys", "GenDisk");
  InstallUsbMassStorage();
  g_installed = true;
}

}  // namespace avplat::storage
