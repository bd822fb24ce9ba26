// The volume table's side for the disk class driver.
#pragma once
#include "platform/blockvolume.h"

namespace avplat::storage {
FileSystemMounter CurrentMounter();
void RegisterVolume(char letter, std::shared_ptr<BlockVolume> v);
void UnregisterVolume(char letter);
}  // namespace avplat::storage
