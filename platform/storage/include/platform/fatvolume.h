// The player's FAT volumes at their drive letters: the Win32 file calls (CreateFileA,
// ReadFile, WriteFile, FindFirstFileA, DeleteFileA, ...) over platform/fatfs on a volume of
// the storage stack.
//
// A FAT view follows the volume's generation: after a media change, a dismount or a format
// through the raw volume, the next call mounts what the volume holds then, and files opened
// before fail with ERROR_FILE_INVALID. Every open file holds the volume (AcquireFile), so a
// volume lock is refused while one is open; while the volume is locked, opens fail with
// ERROR_ACCESS_DENIED. A volume that holds no FAT file system answers
// ERROR_UNRECOGNIZED_VOLUME.
#pragma once
#include <memory>

#include "platform/blockvolume.h"

namespace avplat::storage {

// The Win32 view of a volume through the FAT file system (never null).
std::shared_ptr<fs::Volume> MountFatVolume(std::shared_ptr<BlockVolume> volume);

}  // namespace avplat::storage
