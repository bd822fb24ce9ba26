// A FAT file system (FAT12, FAT16 and FAT32) over a device of sectors.
//
// The engine reads and writes the volume the way Windows' FAT driver lays it out: the boot
// sector is checked at mount and never trusted past the device, every FAT copy is kept in step,
// directories stay in their on-disk order, names follow Windows' 8.3 case rules and carry VFAT
// long-name entries with their checksum. Every change is written through at once, in an order
// that leaves at worst lost clusters (never a cross-link or a file pointing at free space) when
// the device goes away between two writes.
//
// Errors are Win32 codes (ERROR_SUCCESS on success). The engine is not locked: its owner
// serialises the calls (a device may block on the machine's clock, so the owner's lock must
// be one that waits through the scheduler).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "windows.h"

namespace avplat::fat {

// Where the file system lives: a run of equal sectors (a partition, or a whole disk).
class SectorDevice {
 public:
  virtual ~SectorDevice();
  virtual uint32_t SectorSize() const = 0;
  virtual uint64_t SectorCount() const = 0;
  virtual DWORD ReadSectors(uint64_t lba, uint32_t count, void* buffer) = 0;
  virtual DWORD WriteSectors(uint64_t lba, uint32_t count, const void* buffer) = 0;
};

// A device over bytes in memory (tests, the fuzz target). Sectors outside it answer
// ERROR_SECTOR_NOT_FOUND and are counted in `outOfRange`; `readCount` and `writeCount`
// count the calls.
class MemoryDevice : public SectorDevice {
 public:
  MemoryDevice(std::vector<uint8_t> bytes, uint32_t sectorSize = 512);
  uint32_t SectorSize() const override { return sectorSize_; }
  uint64_t SectorCount() const override { return bytes_.size() / sectorSize_; }
  DWORD ReadSectors(uint64_t lba, uint32_t count, void* buffer) override;
  DWORD WriteSectors(uint64_t lba, uint32_t count, const void* buffer) override;
  std::vector<uint8_t>& Bytes() { return bytes_; }
  uint64_t readCount = 0, writeCount = 0, outOfRange = 0;
  // Writes fail with this code once `failWritesAfter` more writes have gone through
  // (an unplug in the middle of an operation); -1: never.
  int64_t failWritesAfter = -1;
  DWORD failWith = ERROR_NOT_READY;

 private:
  std::vector<uint8_t> bytes_;
  uint32_t sectorSize_;
};

enum class FatType { Fat12, Fat16, Fat32 };

// The volume as its boot sector describes it, after the checks of ReadLayout.
struct Layout {
  uint32_t bytesPerSector = 0, sectorsPerCluster = 0, reservedSectors = 0, fatCount = 0;
  uint32_t rootEntries = 0;   // FAT12/16: entries of the fixed root directory
  uint64_t totalSectors = 0;  // of the volume
  uint32_t fatSectors = 0;    // of one FAT
  uint32_t rootSectors = 0;   // FAT12/16: of the fixed root directory
  uint64_t rootStart = 0;     // FAT12/16: first sector of the root directory
  uint64_t dataStart = 0;     // first sector of cluster 2
  uint32_t clusters = 0;      // data clusters: valid numbers are 2 .. clusters + 1
  FatType type = FatType::Fat12;
  uint32_t rootCluster = 0;   // FAT32: first cluster of the root directory
  uint32_t fsInfoSector = 0;  // FAT32: 0 when there is none
  bool extendedBoot = false;  // the boot sector carries a serial number and a label
  uint32_t serial = 0;
  uint8_t media = 0;
  uint32_t ClusterBytes() const { return bytesPerSector * sectorsPerCluster; }
};

// Checks a boot sector against the device it was read from. ERROR_UNRECOGNIZED_VOLUME when
// it does not describe a FAT volume that lies inside the device.
DWORD ReadLayout(const uint8_t* boot, uint32_t deviceSectorSize, uint64_t deviceSectors, Layout* out);

// FAT attribute bits (the same values as FILE_ATTRIBUTE_*).
enum : uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolumeId = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrLongName = 0x0F,
};

// A directory entry as a listing shows it. Times are local FILETIME counts (FAT keeps local
// time); 0 where the entry holds none.
struct Entry {
  std::string name;       // the long name if there is one, else the short name in its case
  std::string shortName;  // "NAME.EXT" as stored (upper case)
  uint8_t attributes = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
  int64_t created = 0, accessed = 0, written = 0;
};

using Path = std::vector<std::string>;  // components below the root; empty: the root

struct Options {
  // Windows NT, 2000 and XP keep a name whose base and extension are each all lower or all
  // upper case as a short entry with case flags; Windows 9x gives it a long-name entry.
  bool ntFamily = true;
  // The machine's local time now, as a FILETIME count; empty: 1 January 1980.
  std::function<int64_t()> localNow;
};

// The simulated machine's local time now (its clock and time zone), for Options::localNow.
int64_t MachineLocalNow();

// How a file is opened (CreateFileA's access, share mode and disposition).
struct OpenMode {
  bool read = true, write = false;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  DWORD disposition = OPEN_EXISTING;
  uint8_t attributes = 0;  // for a file that is created
};

class FileSystem;
struct Node;

// An open file. Handles that open one file share its size and clusters; a file opened
// before a dismount answers ERROR_FILE_INVALID from then on.
class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool CanRead() const { return read_; }
  bool CanWrite() const { return write_; }

 private:
  friend class FileSystem;
  File(std::shared_ptr<Node> node, bool read, bool write, DWORD share);
  std::shared_ptr<Node> node_;
  bool read_, write_;
  DWORD share_;
};

class FileSystem {
 public:
  explicit FileSystem(SectorDevice& device, Options options = {});
  ~FileSystem();

  // Reads and checks the boot sector and the FAT. ERROR_UNRECOGNIZED_VOLUME for what is not
  // a FAT volume inside the device; a device error as the device answered it.
  DWORD Mount();
  // Forgets the volume: cached FAT and directories are dropped and open files go stale.
  void Dismount();
  bool Mounted() const { return mounted_; }
  const Layout& layout() const { return layout_; }
  // Files open now (a volume lock must not succeed while there are any).
  size_t OpenFiles() const;

  DWORD Stat(const Path& path, Entry* out);
  // A folder's entries in on-disk order, without the volume label, "." and "..".
  DWORD List(const Path& dir, std::vector<Entry>* out);
  DWORD Open(const Path& path, const OpenMode& mode, std::shared_ptr<File>* out, bool* existed);
  DWORD Read(File& file, uint64_t offset, void* buffer, uint32_t length, uint32_t* done);
  // Writes all of `length` or nothing (ERROR_DISK_FULL when the clusters are not there).
  DWORD Write(File& file, uint64_t offset, const void* buffer, uint32_t length, uint32_t* done);
  DWORD SetSize(File& file, uint64_t size);
  DWORD Size(const File& file, uint64_t* size);
  DWORD SetAttributes(const Path& path, uint8_t attributes);
  DWORD Delete(const Path& path);
  DWORD MakeDir(const Path& path);
  DWORD RemoveDir(const Path& path);
  DWORD Rename(const Path& from, const Path& to, bool replace);
  DWORD FreeSpace(uint32_t* freeClusters, uint32_t* totalClusters);
  // The label of the root directory's volume entry ("" when there is none).
  DWORD Label(std::string* label);
  // Writes the root directory's volume entry and the boot sector's label field; "" removes it.
  DWORD SetLabel(const std::string& label);

 private:
  struct Dir;
  struct Slot;
  struct Found;

  int64_t Now() const;
  DWORD NeedMounted() const;
  DWORD LiveNode(const Node& n) const;
  // FAT
  DWORD LoadFat();
  uint32_t FatGet(uint32_t cluster) const;
  void FatSet(uint32_t cluster, uint32_t value);
  DWORD FlushFat();
  bool IsEnd(uint32_t value) const;
  bool ValidCluster(uint32_t c) const { return c >= 2 && c <= layout_.clusters + 1; }
  DWORD Chain(uint32_t first, std::vector<uint32_t>* out) const;
  DWORD Allocate(uint32_t count, std::vector<uint32_t>* out);
  DWORD ExtendChain(std::vector<uint32_t>* chain, uint32_t count);
  DWORD FreeChainFrom(std::vector<uint32_t>* chain, size_t keep);
  uint64_t ClusterSector(uint32_t c) const { return layout_.dataStart + uint64_t(c - 2) * layout_.sectorsPerCluster; }
  // Directories
  DWORD LoadDir(uint32_t first, Dir* out);
  DWORD WriteDirSlots(Dir& dir, uint32_t from, uint32_t count);
  void Parse(const Dir& dir, std::vector<Found>* out) const;
  DWORD Walk(const Path& path, size_t depth, Dir* dir);
  DWORD Lookup(const Path& path, Dir* parent, Found* found);
  DWORD FindSlots(Dir& dir, uint32_t count, uint32_t* first);
  DWORD AddEntry(Dir& dir, const std::string& name, const uint8_t shortEntry[32], uint32_t* slot);
  DWORD RemoveEntry(Dir& dir, const Found& f);
  DWORD MakeShortName(const Dir& dir, const std::string& name, uint8_t shortName[11], uint8_t* caseFlags,
                      bool* needLong);
  DWORD UpdateEntry(Node& n, bool touchWritten);
  DWORD LoadChain(Node& n);
  std::shared_ptr<Node> NodeFor(uint32_t dirFirst, uint32_t slot, const Found& f);
  bool OpenAnywhere(uint32_t dirFirst, uint32_t slot, bool* allShareDelete) const;
  DWORD WriteZeros(Node& n, uint64_t from, uint64_t to);
  DWORD ReadWrite(Node& n, uint64_t offset, uint8_t* rd, const uint8_t* wr, uint32_t length);
  DWORD ReadBoot(std::vector<uint8_t>* boot);
  uint32_t RootFirst() const { return layout_.type == FatType::Fat32 ? layout_.rootCluster : 0; }

  SectorDevice& dev_;
  Options opt_;
  bool mounted_ = false;
  uint64_t generation_ = 1;
  Layout layout_;
  std::vector<uint8_t> fat_;          // the first FAT, in memory
  std::vector<bool> fatDirty_;        // per FAT sector
  uint32_t freeClusters_ = 0, nextFree_ = 2;
  std::map<std::pair<uint32_t, uint32_t>, std::weak_ptr<Node>> nodes_;  // (folder, slot) -> open file
};

// Names: exposed for the tests and for the file-call layer.
namespace names {
// The checksum of an 11-byte short name that its long-name entries carry.
uint8_t Checksum(const uint8_t shortName[11]);
// A long name Windows accepts on FAT: 1..255 characters, none of  " * / : < > ? \ |  or a
// control character, not "." or "..".
DWORD CheckLongName(const std::string& name);
// Whether `name` fits 8.3 without change of anything but case; fills the 11-byte form.
bool FitsShort(const std::string& name, uint8_t shortName[11]);
// "NAME.EXT" from the 11-byte form; `caseFlags` (0x08 base, 0x10 extension) lower-cases.
std::string ShortToString(const uint8_t shortName[11], uint8_t caseFlags = 0);
bool SameName(const std::string& a, const std::string& b);  // without regard to case
}  // namespace names

}  // namespace avplat::fat
