// Drive-letter volumes of the simulated machine.
//
// The Win32 file functions (CreateFileA, FindFirstFileA, DeleteFileA, ...) take a path
// apart (platform/winpath.h), find the volume mounted at its drive letter and call it with
// the components below the root. Drive C: is a HostFolderVolume over a folder of the
// machine's state folder; the storage stand-in mounts the player's FAT volumes at their
// letters. A volume answers Win32 error codes (ERROR_SUCCESS on success).
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "minwinbase.h"
#include "winerror.h"
#include "platform/handles.h"

namespace avplat::fs {

using VolPath = std::vector<std::string>;  // components below the root; empty: the root

struct FileInfo {
  std::string name;  // as stored (case preserved)
  DWORD attributes = 0;
  uint64_t size = 0;
  FILETIME created{}, accessed{}, written{};
};

struct OpenRequest {
  DWORD access;       // GENERIC_READ, GENERIC_WRITE, FILE_READ_DATA, ...
  DWORD share;        // FILE_SHARE_*
  DWORD disposition;  // CREATE_NEW .. TRUNCATE_EXISTING
  DWORD flags;        // FILE_FLAG_* and FILE_ATTRIBUTE_* of CreateFileA
};

class Volume {
 public:
  virtual ~Volume();
  virtual std::string Describe() const = 0;
  virtual UINT DriveType() const = 0;  // DRIVE_FIXED, DRIVE_REMOVABLE, ...
  // Opens or creates a file; *existed tells whether it existed before (CreateFileA then
  // reports ERROR_ALREADY_EXISTS for OPEN_ALWAYS and CREATE_ALWAYS).
  virtual DWORD Open(const VolPath& p, const OpenRequest& rq, std::shared_ptr<HandleObject>* out,
                     bool* existed) = 0;
  // ERROR_FILE_NOT_FOUND when the last component is missing, ERROR_PATH_NOT_FOUND when
  // a folder on the way is.
  virtual DWORD Stat(const VolPath& p, FileInfo* out) = 0;
  virtual DWORD SetAttributes(const VolPath& p, DWORD attributes) = 0;
  virtual DWORD Unlink(const VolPath& p) = 0;
  virtual DWORD MakeDir(const VolPath& p) = 0;
  virtual DWORD RemoveDir(const VolPath& p) = 0;
  virtual DWORD Rename(const VolPath& from, const VolPath& to, bool replace) = 0;
  // The entries of a folder in the volume's directory order, without "." and "..".
  virtual DWORD List(const VolPath& dir, std::vector<FileInfo>* out) = 0;
  virtual DWORD FreeSpace(DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                          DWORD* totalClusters) = 0;
  // What GetVolumeInformationA answers: the label, serial number, longest name, flags
  // (FILE_CASE_PRESERVED_NAMES, ...) and the file system's name. Volumes without a file
  // system of their own answer ERROR_INVALID_FUNCTION.
  struct Information {
    std::string label, fileSystem;
    DWORD serial = 0, maxComponent = 255, flags = 0;
  };
  virtual DWORD QueryInformation(Information* out) { return ERROR_INVALID_FUNCTION; }
  // SetVolumeLabelA; "" removes the label.
  virtual DWORD SetLabel(const std::string& label) { return ERROR_INVALID_FUNCTION; }
  // The host file behind a path, for volumes that keep files on the host; else empty.
  virtual std::filesystem::path HostPath(const VolPath& p) { return {}; }
};

void MountVolume(char letter, std::shared_ptr<Volume> volume);
void UnmountVolume(char letter);
void UnmountAllVolumes();
std::shared_ptr<Volume> VolumeAt(char letter);
DWORD MountedDrivesMask();

// Drive C: of the machine: a host folder, with Windows' name rules over it. Names match
// without regard to case; host symbolic links are refused (ERROR_ACCESS_DENIED), so no
// path leaves the folder. Read-only, hidden, system and archive attributes and the share
// modes of open files are kept by the volume; a file open without FILE_SHARE_DELETE
// cannot be deleted (ERROR_SHARING_VIOLATION). Folders list in name order.
class HostFolderVolume : public Volume, public std::enable_shared_from_this<HostFolderVolume> {
 public:
  explicit HostFolderVolume(std::filesystem::path root);
  std::string Describe() const override { return "host folder " + root_.string(); }
  UINT DriveType() const override;
  DWORD Open(const VolPath& p, const OpenRequest& rq, std::shared_ptr<HandleObject>* out, bool* existed) override;
  DWORD Stat(const VolPath& p, FileInfo* out) override;
  DWORD SetAttributes(const VolPath& p, DWORD attributes) override;
  DWORD Unlink(const VolPath& p) override;
  DWORD MakeDir(const VolPath& p) override;
  DWORD RemoveDir(const VolPath& p) override;
  DWORD Rename(const VolPath& from, const VolPath& to, bool replace) override;
  DWORD List(const VolPath& dir, std::vector<FileInfo>* out) override;
  DWORD FreeSpace(DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                  DWORD* totalClusters) override;
  std::filesystem::path HostPath(const VolPath& p) override;
  const std::filesystem::path& Root() const { return root_; }

  struct Resolved {
    std::filesystem::path host;
    bool exists = false;
    bool isDir = false;
  };
  struct OpenFile {
    const void* file;
    DWORD access;
    DWORD share;
  };
  // Called by a file's last handle close.
  void ForgetOpen(const std::string& host, const void* file);

 private:
  DWORD Resolve(const VolPath& p, Resolved* r);
  DWORD AttributesOf(const std::filesystem::path& host, bool dir);
  bool SharedForDeleteLocked(const std::string& host);

  std::filesystem::path root_;
  std::mutex mu_;
  std::map<std::string, DWORD> attrs_;  // host path -> R/H/S/A bits, when set by a program
  std::map<std::string, std::vector<OpenFile>> opens_;
};

}  // namespace avplat::fs
