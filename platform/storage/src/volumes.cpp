// The volume table: the storage stack's volumes by drive letter, and the file system that
// gives each one its Win32 view.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/blockvolume.h"
#include "platform/fatvolume.h"
#include "volumes.h"

namespace avplat::storage {

namespace {
std::mutex g_mu;
FileSystemMounter g_mounter = MountFatVolume;  // the FAT file system, unless a test sets another
std::map<char, std::shared_ptr<BlockVolume>> g_volumes;
}  // namespace

void SetFileSystemMounter(FileSystemMounter mounter) {
  std::lock_guard<std::mutex> g(g_mu);
  g_mounter = std::move(mounter);
}

FileSystemMounter CurrentMounter() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_mounter;
}

std::shared_ptr<BlockVolume> VolumeAtLetter(char letter) {
  letter = (char)toupper((unsigned char)letter);
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_volumes.find(letter);
  return it == g_volumes.end() ? nullptr : it->second;
}

std::vector<char> VolumeLetters() {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<char> out;
  for (auto& [l, v] : g_volumes) out.push_back(l);
  return out;
}

void RegisterVolume(char letter, std::shared_ptr<BlockVolume> v) {
  std::lock_guard<std::mutex> g(g_mu);
  g_volumes[letter] = std::move(v);
}

void UnregisterVolume(char letter) {
  std::lock_guard<std::mutex> g(g_mu);
  g_volumes.erase(letter);
}

}  // namespace avplat::storage
