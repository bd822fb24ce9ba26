// The volumes of the storage stack as a file system sees them: one partition of a disk (or
// a whole disk without a partition table), mounted at a drive letter, read and written in
// sectors through the disk class driver, the SCSI port and the transport below.
//
// A file system registers a mounter; for each volume that arrives the storage stack asks
// it for the Win32 view (an fs::Volume) and mounts that at the letter. The FAT file system
// (platform/fatvolume.h over platform/fatfs) is the mounter unless one is set. Without a
// mounter, or when it declines, the letter holds a raw volume whose files cannot be opened
// (ERROR_UNRECOGNIZED_VOLUME) but whose drive type and raw opens work.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wdm.h>

#include "platform/volume.h"

namespace avplat::storage {

class BlockVolume {
 public:
  virtual ~BlockVolume() = default;

  // The drive letter ('D'..'Z'), 0 once the volume has lost it (unplugged).
  virtual char Letter() const = 0;
  virtual ULONG SectorSize() const = 0;       // bytes per sector (512 for the player's media)
  virtual ULONGLONG SectorCount() const = 0;  // sectors of the volume (the partition's length)
  virtual bool Removable() const = 0;
  virtual bool WriteProtected() const = 0;
  // False once the disk is gone (unplugged); every call then fails with STATUS_NO_SUCH_DEVICE.
  virtual bool Present() const = 0;

  // Sector I/O relative to the volume's first sector, at PASSIVE_LEVEL on any machine
  // thread. Answers STATUS_SUCCESS, or: STATUS_INVALID_PARAMETER (range outside the
  // volume), STATUS_NO_SUCH_DEVICE (gone), STATUS_NO_MEDIA_IN_DEVICE,
  // STATUS_MEDIA_WRITE_PROTECTED, STATUS_ACCESS_DENIED (another handle holds the volume
  // lock), STATUS_IO_DEVICE_ERROR (the device failed the request after the retries).
  virtual NTSTATUS ReadSectors(ULONGLONG first, ULONG count, void* buffer) = 0;
  virtual NTSTATUS WriteSectors(ULONGLONG first, ULONG count, const void* buffer) = 0;

  // Changes whenever what a file system read may no longer hold: a media change, a
  // dismount (FSCTL_DISMOUNT_VOLUME), a partition table that changed on disk. A file
  // system keeps its cached state under the generation it read it in, and starts over
  // (remounts) when it changes. Sector counts and sizes are those of the current one.
  virtual uint64_t Generation() const = 0;

  // The volume lock (FSCTL_LOCK_VOLUME through a handle to "\\.\X:"). While it is held,
  // file opens fail (AcquireFile answers STATUS_ACCESS_DENIED) and only the locking handle
  // reads and writes sectors.
  virtual bool Locked() const = 0;
  // Files a file system holds open on the volume: the lock is refused while any is open
  // (ERROR_ACCESS_DENIED). AcquireFile fails with STATUS_ACCESS_DENIED while the volume
  // is locked and STATUS_NO_SUCH_DEVICE once it is gone; each success needs one
  // ReleaseFile.
  virtual NTSTATUS AcquireFile() = 0;
  virtual void ReleaseFile() = 0;
};

// The Win32 view of a volume, or null when the file system does not recognise it. Called
// at PASSIVE_LEVEL when the volume arrives and again after each change of its generation
// that a raw access or remount needs.
using FileSystemMounter = std::function<std::shared_ptr<fs::Volume>(std::shared_ptr<BlockVolume>)>;
void SetFileSystemMounter(FileSystemMounter mounter);

// The volume at a drive letter, or null.
std::shared_ptr<BlockVolume> VolumeAtLetter(char letter);
// The letters of the storage stack's volumes, in order.
std::vector<char> VolumeLetters();

}  // namespace avplat::storage
