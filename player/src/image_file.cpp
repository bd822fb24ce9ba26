/*
 * Gives random access to a disk image through one file descriptor, either a named file or an
 * anonymous temporary one. The constructor opens the file and grows it to the wanted size, and the
 * destructor closes it. Reads and writes carry their own offset, so no file position is shared
 * between calls. System call failures become exceptions, except in PunchHole, whose false return
 * lets the caller fall back to writing.
 */
#include "player/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace avplayer {

namespace {
// Takes the reason from errno, so nothing that may change errno can run between the failed call
// and this one.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}
}  // namespace

ImageFile::ImageFile(const std::string& path, uint64_t size, bool truncate) : path_(path) {
  if (path.empty()) {
    FILE* f = std::tmpfile();
    if (!f) Fail("cannot create an anonymous image file", "");
    // Closing the stream would also close its descriptor, so a duplicate is kept. The temporary
    // file has no name and disappears once that duplicate is closed.
    fd_ = dup(fileno(f));
    std::fclose(f);
    if (fd_ < 0) Fail("cannot create an anonymous image file", "");
  } else {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    if (fd_ < 0) Fail("cannot open image file", path);
  }
  // Only grows the file, and the added part reads as zeros. A longer existing file keeps its
  // length and contents.
  if (Length() < size && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here,
    // with errno saved because close may overwrite it.
    int e = errno;
    ::close(fd_);
    errno = e;
    Fail("cannot size image file", path);
  }
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ImageFile::Read(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("read failed on image file", path_);
    }
    if (n == 0) {  // past the end of the file
      std::memset(out.data() + done, 0, out.size() - done);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void ImageFile::Write(uint64_t offset, std::span<const uint8_t> in) {
  size_t done = 0;
  while (done < in.size()) {
    ssize_t n = ::pwrite(fd_, in.data() + done, in.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write failed on image file", path_);
    }
    done += static_cast<size_t>(n);
  }
}

bool ImageFile::PunchHole(uint64_t offset, uint64_t length) {
#ifdef FALLOC_FL_PUNCH_HOLE
  // Keeps the file size, so a hole at the end does not shorten the image. Fails on file systems
  // without hole support.
  return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) == 0;
#else
  (void)offset;
  (void)length;
  return false;
#endif
}

uint64_t ImageFile::Length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail("cannot stat image file", path_);
  return static_cast<uint64_t>(st.st_size);
}

void ImageFile::Flush() { ::fdatasync(fd_); }

}  // namespace avplayer
