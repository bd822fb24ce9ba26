// A sparse backing file for the player's media. Regions never written read as zero
// bytes; an empty path gives an anonymous file that disappears with the object.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace avplayer {

class ImageFile {
 public:
  // Opens `path` (creating it when missing) and sets its length to `size` when it is
  // shorter or `truncate` is set (truncate first empties it). Throws std::system_error.
  ImageFile(const std::string& path, uint64_t size, bool truncate);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Both throw std::system_error on an I/O failure. Reads past the end give zeros.
  void Read(uint64_t offset, std::span<uint8_t> out) const;
  void Write(uint64_t offset, std::span<const uint8_t> in);
  // Gives the range back to the file system (it then reads as zeros); false when the
  // file system cannot, in which case the caller writes the bytes itself.
  bool PunchHole(uint64_t offset, uint64_t length);
  uint64_t Length() const;
  void Flush();
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace avplayer
