// The FAT engine: boot sector checks, the FAT, directories, files.
#include "fatfs/fatfs.h"
#include "platform/wintime.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace avplat::fat {

namespace {

// FAT fields are little-endian and often unaligned, so they are built byte by byte instead of
// through a pointer cast. For the bytes 0x34 0x12 the result is 0x1234.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened to uint32_t before it is shifted, because a top byte of 0x80 or more
// shifted by 24 as a signed int would overflow.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
// Stores the low 16 bits and drops the rest. Put32 relies on this when it passes the full value
// for the lower half, and so does FatSet for a FAT16 link.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
// Zero is refused as well, which keeps a boot sector with zero sectors per cluster away from the
// division in ReadLayout.
bool PowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// Rounds up in 64 bits, so a size just under 4 GB does not wrap while the cluster size is added.
// With 4096-byte clusters, size 0 needs 0 clusters, 4096 needs 1 and 4097 needs 2.
uint32_t ClustersFor(uint64_t size, uint32_t cb) { return uint32_t((size + cb - 1) / cb); }

constexpr uint32_t kMaxDirSlots = 65536;  // Windows' limit on the entries of one folder
// Byte offsets, within a 32-byte slot, of the 13 UTF-16 units that one long-name entry holds. The
// gaps skip byte 11 (attributes), byte 13 (checksum) and bytes 26 and 27 (first cluster). Parse
// and AddEntry share the table, so reading and writing agree.
constexpr int kLongChars[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// ---- time ------------------------------------------------------------------------------------
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kDays1601To1970 = 134774;

// 1 January 1980 as a FILETIME count, the earliest moment a FAT date can express. ToFat clamps to
// it and Now falls back to it.
const int64_t kFat1980 = (kDays1601To1970 + DaysFromCivil(1980, 1, 1)) * 86400 * kTicksPerSecond;

// A local FILETIME count as FAT's date, time (2 s) and hundredths (0..199).
void ToFat(int64_t ft, uint16_t* date, uint16_t* time, uint8_t* tenth) {
  // The year field counts up from 1980, so an earlier time would make it negative. Clamping gives
  // the date word 0x0021, which is year 0, month 1, day 1.
  if (ft < kFat1980) ft = kFat1980;
  int64_t secs = ft / kTicksPerSecond;
  int64_t ms = (ft % kTicksPerSecond) / 10000;
  int64_t days = secs / 86400 - kDays1601To1970;
  int64_t sod = secs % 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // Seven bits of year end at 1980 + 127 = 2107. Later times become the last second of that year
  // instead of wrapping round to 1980.
  if (y > 2107) {
    y = 2107, m = 12, d = 31;
    sod = 86399;
  }
  *date = uint16_t(((y - 1980) << 9) | (m << 5) | d);
  *time = uint16_t(((sod / 3600) << 11) | (((sod / 60) % 60) << 5) | ((sod % 60) / 2));
  // The time word counts in steps of two seconds, so the odd second moves here along with the
  // hundredths. At 12:34:57.890 the word holds 56 seconds and this byte is 100 + 89 = 189. Callers
  // that store only a date and time pass null.
  if (tenth) *tenth = uint8_t((sod % 2) * 100 + ms / 10);
}
// The inverse of ToFat, fed with whatever the disk holds. A bad date gives 0, which means no time
// at all, while a bad time or hundredths value is dropped on its own and leaves the date standing.
int64_t FromFat(uint16_t date, uint16_t time, uint8_t tenth) {
  unsigned d = date & 31, m = (date >> 5) & 15;
  // A day or month of zero, or a month above 12, must not reach the calendar conversion.
  if (!date || !d || !m || m > 12) return 0;
  int64_t y = 1980 + (date >> 9);
  int64_t secs = (kDays1601To1970 + DaysFromCivil(y, m, d)) * 86400;
  unsigned h = time >> 11, mi = (time >> 5) & 63, s = (time & 31) * 2;
  // The bit fields can hold up to 31 hours, 63 minutes and 62 seconds. If any of them is out of
  // range the result stays at midnight of that day.
  if (h < 24 && mi < 60 && s < 60) secs += h * 3600 + mi * 60 + s;
  int64_t t = secs * kTicksPerSecond;
  if (tenth < 200) t += int64_t(tenth) * 100000;
  return t;
}

std::u16string ToUcs2(const std::string& s) {
  std::u16string u;
  // The cast to unsigned char stops bytes from 0x80 up from being sign-extended, which would turn
  // 0xE9 into 0xFFE9 instead of 0x00E9.
  for (char c : s) u += char16_t(static_cast<unsigned char>(c));  // ANSI taken as Latin-1
  return u;
}

// A new short entry's attributes, first cluster and times (created, accessed and written now).
void Stamp(uint8_t* p, uint8_t attributes, uint32_t cluster, int64_t now) {
  // Leaves the name (bytes 0 to 10), the case flags (byte 12) and the size (bytes 28 to 31) alone.
  // Callers set those themselves, either before or after this call.
  uint16_t date, time;
  uint8_t tenth;
  ToFat(now, &date, &time, &tenth);
  p[11] = attributes;
  p[13] = tenth;
  Put16(p + 14, time);
  Put16(p + 16, date);
  Put16(p + 18, date);
  Put16(p + 20, cluster >> 16);  // zero below FAT32's cluster numbers
  Put16(p + 22, time);
  Put16(p + 24, date);
  Put16(p + 26, cluster & 0xFFFF);
}

}  // namespace

// ---- devices -----------------------------------------------------------------------------------

SectorDevice::~SectorDevice() = default;

// Bytes after the last whole sector are kept but cannot be reached, because SectorCount rounds
// down.
MemoryDevice::MemoryDevice(std::vector<uint8_t> bytes, uint32_t sectorSize)
    : bytes_(std::move(bytes)), sectorSize_(sectorSize) {}

DWORD MemoryDevice::ReadSectors(uint64_t lba, uint32_t count, void* buffer) {
  ++readCount;
  // Written as a subtraction so that a huge lba or count cannot wrap past the test. The first half
  // guarantees that SectorCount() - lba does not go below zero.
  if (lba > SectorCount() || count > SectorCount() - lba) {
    ++outOfRange;
    return ERROR_SECTOR_NOT_FOUND;
  }
  std::memcpy(buffer, bytes_.data() + lba * sectorSize_, size_t(count) * sectorSize_);
  return ERROR_SUCCESS;
}

DWORD MemoryDevice::WriteSectors(uint64_t lba, uint32_t count, const void* buffer) {
  // With failWritesAfter at 2, two writes pass and the third and later ones answer failWith. A
  // refused write changes no bytes, is missing from writeCount and is not checked for range. A
  // negative value skips the countdown.
  if (failWritesAfter == 0) return failWith;
  if (failWritesAfter > 0) --failWritesAfter;
  ++writeCount;
  if (lba > SectorCount() || count > SectorCount() - lba) {
    ++outOfRange;
    return ERROR_SECTOR_NOT_FOUND;
  }
  std::memcpy(bytes_.data() + lba * sectorSize_, buffer, size_t(count) * sectorSize_);
  return ERROR_SUCCESS;
}

// ---- the boot sector ---------------------------------------------------------------------------

DWORD ReadLayout(const uint8_t* b, uint32_t deviceSectorSize, uint64_t deviceSectors, Layout* out) {
  // The fields collect in a local and reach `out` only after the last check, so a refused boot
  // sector leaves the caller's layout as it was.
  Layout l;
  // A boot sector starts with an x86 jump, either short (0xEB) or near (0xE9).
  if (!(b[0] == 0xE9 || b[0] == 0xEB)) return ERROR_UNRECOGNIZED_VOLUME;
  l.bytesPerSector = Le16(b + 11);
  l.sectorsPerCluster = b[13];
  l.reservedSectors = Le16(b + 14);
  l.fatCount = b[16];
  l.rootEntries = Le16(b + 17);
  l.media = b[21];
  const uint32_t total16 = Le16(b + 19), fat16 = Le16(b + 22), total32 = Le32(b + 32);
  // The sector size must also equal the device's, because every sector number worked out from this
  // layout goes to the device unconverted.
  if (l.bytesPerSector < 512 || l.bytesPerSector > 4096 || !PowerOfTwo(l.bytesPerSector) ||
      l.bytesPerSector != deviceSectorSize)
    return ERROR_UNRECOGNIZED_VOLUME;
  // Clusters of up to 64 KB are accepted. The product cannot overflow, since the sector size is
  // already limited to 4096 and the other factor is a single byte.
  if (!PowerOfTwo(l.sectorsPerCluster) || l.ClusterBytes() > 65536) return ERROR_UNRECOGNIZED_VOLUME;
  if (l.reservedSectors == 0 || l.fatCount == 0 || l.fatCount > 4) return ERROR_UNRECOGNIZED_VOLUME;
  if (l.media != 0xF0 && l.media < 0xF8) return ERROR_UNRECOGNIZED_VOLUME;
  // The 16-bit count wins when it is set. Zero there means that the volume uses the 32-bit field.
  l.totalSectors = total16 ? total16 : total32;
  if (l.totalSectors == 0 || l.totalSectors > deviceSectors) return ERROR_UNRECOGNIZED_VOLUME;
  // A zero 16-bit FAT size marks the FAT32 form of the boot sector, and this decides the type
  // before any cluster is counted. The root directory rules follow from it: FAT32 has no fixed
  // root, while FAT12 and FAT16 must have one.
  const bool fat32Bpb = fat16 == 0;
  l.fatSectors = fat32Bpb ? Le32(b + 36) : fat16;
  if (l.fatSectors == 0) return ERROR_UNRECOGNIZED_VOLUME;
  if (fat32Bpb && l.rootEntries != 0) return ERROR_UNRECOGNIZED_VOLUME;
  if (!fat32Bpb && l.rootEntries == 0) return ERROR_UNRECOGNIZED_VOLUME;
  // Rounded up, so a root that ends partway into a sector still owns that sector. 224 entries of
  // 32 bytes take 14 sectors of 512.
  l.rootSectors = (l.rootEntries * 32 + l.bytesPerSector - 1) / l.bytesPerSector;
  l.rootStart = l.reservedSectors + uint64_t(l.fatCount) * l.fatSectors;
  l.dataStart = l.rootStart + l.rootSectors;
  // Also keeps the subtraction below from going under zero. A 1.44 MB floppy with 1 reserved
  // sector, two FATs of 9 and 14 root sectors has its data at 33, leaving 2880 - 33 = 2847
  // clusters of one sector, which makes it FAT12.
  if (l.dataStart >= l.totalSectors) return ERROR_UNRECOGNIZED_VOLUME;
  const uint64_t clusters = (l.totalSectors - l.dataStart) / l.sectorsPerCluster;
  if (clusters == 0) return ERROR_UNRECOGNIZED_VOLUME;
  unsigned bits;
  if (fat32Bpb) {
    // The highest cluster number is the count plus one, here at most 0x0FFFFFF6, so no real
    // cluster shares a value with the bad mark 0x0FFFFFF7 or the end marks above it. The FAT12 and
    // FAT16 limits below keep the same distance.
    if (clusters > 0x0FFFFFF5) return ERROR_UNRECOGNIZED_VOLUME;
    l.type = FatType::Fat32;
    bits = 32;
  } else if (clusters < 4085) {
    l.type = FatType::Fat12;
    bits = 12;
  } else if (clusters < 65525) {
    l.type = FatType::Fat16;
    bits = 16;
  } else {
    return ERROR_UNRECOGNIZED_VOLUME;  // too many clusters for a FAT16 boot sector
  }
  // A FAT too short for the data area: use only the clusters it can address, so that no
  // lookup ever leaves the table.
  const uint64_t entries = uint64_t(l.fatSectors) * l.bytesPerSector * 8 / bits;
  // Entries 0 and 1 are reserved, so a table needs at least three entries to describe a single
  // cluster.
  if (entries < 3) return ERROR_UNRECOGNIZED_VOLUME;
  l.clusters = uint32_t(std::min<uint64_t>(clusters, entries - 2));
  const uint8_t* ext = b + 36;
  if (l.type == FatType::Fat32) {
    l.rootCluster = Le32(b + 44);
    // Tested only now because it depends on the cluster count after the cut to the size of the
    // FAT.
    if (l.rootCluster < 2 || l.rootCluster > l.clusters + 1) return ERROR_UNRECOGNIZED_VOLUME;
    l.fsInfoSector = Le16(b + 48);
    // The information sector must lie in the reserved area. Any other number counts as having
    // none, so that FlushFat cannot write over a FAT or file data.
    if (l.fsInfoSector == 0xFFFF || l.fsInfoSector >= l.reservedSectors) l.fsInfoSector = 0;
    ext = b + 64;
  }
  // Signature 0x28 announces a serial number alone and 0x29 a serial number and a label. SetLabel
  // touches the boot sector only in the second case.
  if (ext[2] == 0x29 || ext[2] == 0x28) l.serial = Le32(ext + 3);
  l.extendedBoot = ext[2] == 0x29;
  *out = l;
  return ERROR_SUCCESS;
}

// ---- open files ----------------------------------------------------------------------------------

struct Node {
  // The mount this node belongs to. LiveNode compares it with the file system's own count, which
  // is how a handle from an earlier mount is recognised.
  uint64_t generation = 0;
  uint32_t dirFirst = 0, slot = 0;  // the folder and the slot of the short entry
  // The live values for all handles of the file. They run ahead of the folder entry until
  // UpdateEntry writes them back.
  uint32_t firstCluster = 0, size = 0;
  std::vector<uint32_t> chain;
  // The chain is read on first use. Once this is set, the chain in memory is authoritative, and
  // code that changes the FAT for this file must change both.
  bool chainLoaded = false;
  struct Open {
    const File* file;
    bool read, write;
    DWORD share;
  };
  // One record for each open handle, added and removed by File itself. The share checks in Open
  // and OpenAnywhere read this list.
  std::vector<Open> opens;
};

File::File(std::shared_ptr<Node> node, bool read, bool write, DWORD share)
    : node_(std::move(node)), read_(read), write_(write), share_(share) {
  // The record is found again by the address of this File, which works because a File cannot be
  // copied or moved.
  node_->opens.push_back({this, read, write, share});
}

File::~File() {
  auto& o = node_->opens;
  // The handle owns its node, so this works even after Dismount has emptied the file system's
  // table.
  o.erase(std::remove_if(o.begin(), o.end(), [this](const Node::Open& x) { return x.file == this; }), o.end());
}

// ---- folders ---------------------------------------------------------------------------------------

struct FileSystem::Dir {
  uint32_t first = 0;  // 0: the fixed root folder of FAT12/16
  bool fixed = false;
  // A snapshot of the whole folder. Edits are made here and reach the disk through WriteDirSlots,
  // and a second Dir of the same folder does not see them. Writing from an outdated snapshot would
  // undo changes in the same sector.
  std::vector<uint8_t> raw;
  // Lets WriteDirSlots find its sector without caring whether the folder is the fixed root or a
  // chain of scattered clusters.
  std::vector<uint64_t> sectors;  // the device sector behind each sector of `raw`
  std::vector<uint32_t> chain;
  uint32_t Slots() const { return uint32_t(raw.size() / 32); }
  uint8_t* At(uint32_t slot) { return raw.data() + size_t(slot) * 32; }
  const uint8_t* At(uint32_t slot) const { return raw.data() + size_t(slot) * 32; }
};

struct FileSystem::Found {
  Entry e;
  uint32_t firstSlot = 0, slot = 0;  // the long-name entries (if any) and the short entry
  uint8_t shortName[11]{};
  bool dot = false;                  // "." or ".."
};

FileSystem::FileSystem(SectorDevice& device, Options options) : dev_(device), opt_(std::move(options)) {}
FileSystem::~FileSystem() = default;

int64_t FileSystem::Now() const { return opt_.localNow ? opt_.localNow() : kFat1980; }

DWORD FileSystem::NeedMounted() const { return mounted_ ? ERROR_SUCCESS : ERROR_NOT_READY; }

// Mounting again raises the generation too, so a handle from before stays invalid even if the very
// same volume comes back.
DWORD FileSystem::LiveNode(const Node& n) const {
  return mounted_ && n.generation == generation_ ? ERROR_SUCCESS : ERROR_FILE_INVALID;
}

// Counts handles rather than files: one file opened twice adds 2. Nodes whose handles are all gone
// have expired and add nothing.
size_t FileSystem::OpenFiles() const {
  size_t n = 0;
  for (auto& [k, w] : nodes_)
    if (auto p = w.lock()) n += p->opens.size();
  return n;
}

DWORD FileSystem::ReadBoot(std::vector<uint8_t>* boot) {
  boot->assign(dev_.SectorSize(), 0);
  return dev_.ReadSectors(0, 1, boot->data());
}

DWORD FileSystem::Mount() {
  // Starting from the dismounted state means that a failure further down leaves the volume
  // unmounted and earlier handles invalid.
  Dismount();
  const uint32_t ss = dev_.SectorSize();
  // ReadLayout reads fixed offsets well inside the first 512 bytes, so a smaller sector would not
  // hold them.
  if (ss < 512 || ss > 4096 || dev_.SectorCount() == 0) return ERROR_UNRECOGNIZED_VOLUME;
  std::vector<uint8_t> boot;
  DWORD e = ReadBoot(&boot);
  if (e != ERROR_SUCCESS) return e;
  e = ReadLayout(boot.data(), ss, dev_.SectorCount(), &layout_);
  if (e != ERROR_SUCCESS) return e;
  e = LoadFat();
  if (e != ERROR_SUCCESS) return e;
  // Set last, because the public calls take this flag as proof that the layout and the FAT are
  // loaded.
  mounted_ = true;
  return ERROR_SUCCESS;
}

void FileSystem::Dismount() {
  mounted_ = false;
  // Outdates open files without having to visit them. Their nodes stay in memory for as long as
  // their handles do.
  ++generation_;
  nodes_.clear();
  fat_.clear();
  fatDirty_.clear();
}

// ---- the FAT ---------------------------------------------------------------------------------------

DWORD FileSystem::LoadFat() {
  const Layout& l = layout_;
  const unsigned bits = l.type == FatType::Fat12 ? 12 : l.type == FatType::Fat16 ? 16 : 32;
  // The extra byte covers a FAT12 entry that ends in the middle of a byte. Seven entries need 10.5
  // bytes, the division gives 10, and one more makes 11.
  const uint64_t bytes = (uint64_t(l.clusters) + 2) * bits / 8 + 1;
  // Only the part of the FAT that describes usable clusters is held. Sectors of an oversized FAT
  // beyond it are neither read nor written.
  const uint32_t sectors = uint32_t(std::min<uint64_t>(l.fatSectors, (bytes + l.bytesPerSector - 1) / l.bytesPerSector));
  fat_.assign(size_t(sectors) * l.bytesPerSector, 0);
  fatDirty_.assign(sectors, false);
  // The first FAT that reads; the copies are kept equal, so any one serves.
  DWORD e = ERROR_SUCCESS;
  for (uint32_t k = 0; k < l.fatCount; ++k) {
    e = dev_.ReadSectors(l.reservedSectors + uint64_t(k) * l.fatSectors, sectors, fat_.data());
    if (e == ERROR_SUCCESS) break;
  }
  if (e != ERROR_SUCCESS) return e;
  freeClusters_ = 0;
  // The free count comes from the table itself, not from FAT32's information sector, whose number
  // may be out of date.
  for (uint32_t c = 2; c <= l.clusters + 1; ++c)
    if (FatGet(c) == 0) ++freeClusters_;
  nextFree_ = 2;
  return ERROR_SUCCESS;
}

// The cluster number must be in range, because there is no bounds check here. Chain tests each
// number with ValidCluster before it asks.
uint32_t FileSystem::FatGet(uint32_t c) const {
  switch (layout_.type) {
    case FatType::Fat12: {
      // Two FAT12 entries share three bytes. Cluster 4 starts at byte 6 and takes the low 12 bits,
      // and cluster 5 starts at byte 7 and takes the high 12 bits.
      size_t off = c + c / 2;
      uint32_t v = fat_[off] | (fat_[off + 1] << 8);
      return (c & 1) ? v >> 4 : v & 0xFFF;
    }
    case FatType::Fat16: return Le16(&fat_[size_t(c) * 2]);
    // FAT32 links have 28 bits. The top four are reserved and must not affect comparisons.
    case FatType::Fat32: return Le32(&fat_[size_t(c) * 4]) & 0x0FFFFFFF;
  }
  return 0;
}

// Changes only the table in memory and marks its sector. Nothing reaches the disk until FlushFat,
// and callers use that gap to decide which changes land first.
void FileSystem::FatSet(uint32_t c, uint32_t v) {
  const uint32_t bps = layout_.bytesPerSector;
  size_t off = 0, len = 0;
  switch (layout_.type) {
    case FatType::Fat12: {
      off = c + c / 2, len = 2;
      uint32_t w = fat_[off] | (fat_[off + 1] << 8);
      // The neighbouring entry's four bits in the shared byte are put back unchanged.
      w = (c & 1) ? (w & 0x000F) | ((v & 0xFFF) << 4) : (w & 0xF000) | (v & 0xFFF);
      Put16(&fat_[off], w);
      break;
    }
    case FatType::Fat16: off = size_t(c) * 2, len = 2; Put16(&fat_[off], v); break;
    case FatType::Fat32:
      off = size_t(c) * 4, len = 4;
      // The four reserved bits keep the value they had on disk.
      Put32(&fat_[off], (Le32(&fat_[off]) & 0xF0000000) | (v & 0x0FFFFFFF));
      break;
  }
  fatDirty_[off / bps] = true;
  // A FAT12 entry can straddle two sectors. Cluster 341 lies at bytes 511 and 512, so with
  // 512-byte sectors both sector 0 and sector 1 need writing.
  fatDirty_[(off + len - 1) / bps] = true;
}

// Writes the changed FAT sectors to every copy, the first FAT before the second.
DWORD FileSystem::FlushFat() {
  const Layout& l = layout_;
  DWORD first = ERROR_SUCCESS;
  for (uint32_t k = 0; k < l.fatCount; ++k)
    for (uint32_t s = 0; s < fatDirty_.size(); ++s) {
      if (!fatDirty_[s]) continue;
      DWORD e = dev_.WriteSectors(l.reservedSectors + uint64_t(k) * l.fatSectors + s, 1, &fat_[size_t(s) * l.bytesPerSector]);
      // A failed sector does not stop the loop, so the other sectors and copies still get their
      // chance. The first error is the one reported.
      if (e != ERROR_SUCCESS && first == ERROR_SUCCESS) first = e;
    }
  std::fill(fatDirty_.begin(), fatDirty_.end(), false);
  if (l.type == FatType::Fat32 && l.fsInfoSector) {
    std::vector<uint8_t> s(l.bytesPerSector);
    // The sector is rewritten only when both signatures are there, and only its free count and
    // next-free hint change. If it cannot be read or does not look right it is left alone, and
    // that is not an error.
    if (dev_.ReadSectors(l.fsInfoSector, 1, s.data()) == ERROR_SUCCESS && Le32(&s[0]) == 0x41615252 &&
        Le32(&s[484]) == 0x61417272) {
      Put32(&s[488], freeClusters_);
      Put32(&s[492], nextFree_);
      DWORD e = dev_.WriteSectors(l.fsInfoSector, 1, s.data());
      if (e != ERROR_SUCCESS && first == ERROR_SUCCESS) first = e;
    }
  }
  return first;
}

// The bad-cluster mark, such as 0xFF7 on FAT12, lies just below these ranges and is not an end.
// Chain then rejects it as an invalid cluster number.
bool FileSystem::IsEnd(uint32_t v) const {
  switch (layout_.type) {
    case FatType::Fat12: return v >= 0xFF8;
    case FatType::Fat16: return v >= 0xFFF8;
    case FatType::Fat32: return v >= 0x0FFFFFF8;
  }
  return true;
}

// The clusters of a chain. A chain that leaves the volume, runs into a free or bad cluster,
// or is longer than the volume (a loop) is corrupt.
DWORD FileSystem::Chain(uint32_t first, std::vector<uint32_t>* out) const {
  out->clear();
  // First cluster 0 is how an empty file is stored, so it gives an empty chain and success.
  if (first == 0) return ERROR_SUCCESS;
  uint32_t c = first;
  for (;;) {
    // A chain without repeats can hold at most as many clusters as the volume has, so wanting one
    // more proves a loop. A link to 0 (free) or 1 fails ValidCluster on the next turn. On failure
    // `out` keeps the part walked so far.
    if (!ValidCluster(c) || out->size() >= layout_.clusters) return ERROR_FILE_CORRUPT;
    out->push_back(c);
    uint32_t v = FatGet(c);
    if (IsEnd(v)) return ERROR_SUCCESS;
    c = v;
  }
}

// Takes `count` free clusters and chains them together (in memory; the caller flushes).
DWORD FileSystem::Allocate(uint32_t count, std::vector<uint32_t>* out) {
  out->clear();
  if (count > freeClusters_) return ERROR_DISK_FULL;
  const uint32_t n = layout_.clusters;
  // The search starts after the last allocation, which tends to keep new clusters in order, and
  // falls back to 2 when the hint is outside the volume.
  uint32_t c = nextFree_ >= 2 && nextFree_ <= n + 1 ? nextFree_ : 2;
  // One full lap at most, wrapping from the last cluster to 2. If the volume ends at cluster 11,
  // the hint is 9, and 10 and 2 are in use, a request for three takes 9, 11 and 3.
  for (uint32_t seen = 0; seen < n && out->size() < count; ++seen) {
    if (FatGet(c) == 0) out->push_back(c);
    c = c == n + 1 ? 2 : c + 1;
  }
  // No entry has been changed up to here, so a failed request leaves the FAT as it was.
  if (out->size() < count) return ERROR_DISK_FULL;
  const uint32_t end = layout_.type == FatType::Fat12 ? 0xFFF : layout_.type == FatType::Fat16 ? 0xFFFF : 0x0FFFFFFF;
  // Each cluster links to the next one found and the last gets the end mark, so 9, 11, 3 becomes 9
  // -> 11 -> 3 -> end.
  for (size_t i = 0; i < out->size(); ++i) FatSet((*out)[i], i + 1 < out->size() ? (*out)[i + 1] : end);
  freeClusters_ -= count;
  nextFree_ = out->back() == n + 1 ? 2 : out->back() + 1;
  return ERROR_SUCCESS;
}

// Adds `count` clusters to the end of a chain: the new clusters are written to the
// FAT as a chain of their own first, then the old end is linked to them, so that an
// interruption leaves at most lost clusters.
DWORD FileSystem::ExtendChain(std::vector<uint32_t>* chain, uint32_t count) {
  std::vector<uint32_t> fresh;
  DWORD e = Allocate(count, &fresh);
  if (e != ERROR_SUCCESS) return e;
  e = FlushFat();
  if (e != ERROR_SUCCESS) return e;
  // An empty chain has no old end to link from. The caller then stores the first new cluster in
  // the node, and UpdateEntry puts it in the folder entry.
  if (!chain->empty()) {
    FatSet(chain->back(), fresh.front());
    e = FlushFat();
    if (e != ERROR_SUCCESS) return e;
  }
  chain->insert(chain->end(), fresh.begin(), fresh.end());
  return ERROR_SUCCESS;
}

// Keeps the first `keep` clusters: the new end is written before the rest is freed.
DWORD FileSystem::FreeChainFrom(std::vector<uint32_t>* chain, size_t keep) {
  // Covers an empty chain too, so callers can pass the chain of an empty file without a test of
  // their own.
  if (keep >= chain->size()) return ERROR_SUCCESS;
  DWORD e = ERROR_SUCCESS;
  // With `keep` at 0 no cluster is left to carry an end mark, so the caller must already have
  // removed the reference in the folder entry. For 5 -> 6 -> 9 with `keep` at 1, cluster 5 becomes
  // the end on disk first, and then 6 and 9 are freed.
  if (keep > 0) {
    FatSet((*chain)[keep - 1], layout_.type == FatType::Fat12 ? 0xFFF : layout_.type == FatType::Fat16 ? 0xFFFF : 0x0FFFFFFF);
    e = FlushFat();
    if (e != ERROR_SUCCESS) return e;
  }
  for (size_t i = keep; i < chain->size(); ++i) {
    FatSet((*chain)[i], 0);
    ++freeClusters_;
  }
  chain->resize(keep);
  return FlushFat();
}

// ---- folders on disk -------------------------------------------------------------------------------

DWORD FileSystem::LoadDir(uint32_t first, Dir* d) {
  const Layout& l = layout_;
  *d = Dir();
  d->first = first;
  // First cluster 0 stands for the root on every FAT type, but only FAT12 and FAT16 keep it in a
  // fixed area outside the clusters.
  if (first == 0 && l.type != FatType::Fat32) {
    d->fixed = true;
    d->raw.resize(size_t(l.rootSectors) * l.bytesPerSector);
    for (uint32_t s = 0; s < l.rootSectors; ++s) d->sectors.push_back(l.rootStart + s);
    return dev_.ReadSectors(l.rootStart, l.rootSectors, d->raw.data());
  }
  if (first == 0) first = l.rootCluster;
  // On FAT32 the real root cluster replaces the 0. Open files are keyed by this number and Rename
  // compares folders by it, so one folder must not appear under two values.
  d->first = first;
  DWORD e = Chain(first, &d->chain);
  if (e != ERROR_SUCCESS) return e;
  // 65536 slots of 32 bytes make 2 MB. The test comes before the buffer is sized, so a damaged
  // chain cannot demand a huge allocation.
  if (uint64_t(d->chain.size()) * l.ClusterBytes() > uint64_t(kMaxDirSlots) * 32) return ERROR_FILE_CORRUPT;
  d->raw.resize(d->chain.size() * l.ClusterBytes());
  for (size_t i = 0; i < d->chain.size(); ++i) {
    const uint64_t s0 = ClusterSector(d->chain[i]);
    for (uint32_t s = 0; s < l.sectorsPerCluster; ++s) d->sectors.push_back(s0 + s);
    e = dev_.ReadSectors(s0, l.sectorsPerCluster, d->raw.data() + i * l.ClusterBytes());
    if (e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

DWORD FileSystem::WriteDirSlots(Dir& d, uint32_t from, uint32_t count) {
  const uint32_t bps = layout_.bytesPerSector;
  // Whole sectors are written, from the one with the first slot to the one with the last. With
  // 512-byte sectors, slots 15 and 16 cover bytes 480 to 543 and therefore sectors 0 and 1.
  const uint32_t s0 = from * 32 / bps, s1 = (from + count) * 32 - 1;
  for (uint32_t s = s0; s <= s1 / bps; ++s) {
    DWORD e = dev_.WriteSectors(d.sectors[s], 1, d.raw.data() + size_t(s) * bps);
    if (e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

// The entries of a folder, with their long names where the long-name entries before them
// are whole, in sequence and carry their checksum.
void FileSystem::Parse(const Dir& d, std::vector<Found>* out) const {
  out->clear();
  std::u16string longName;
  int expect = 0;  // the sequence number the next long-name entry must carry; 0: none pending
  bool whole = false;
  uint8_t sum = 0;
  uint32_t longFirst = 0;
  for (uint32_t i = 0; i < d.Slots(); ++i) {
    const uint8_t* p = d.At(i);
    // A first byte of 0 ends the folder. Whatever the later slots still contain is ignored.
    if (p[0] == 0) break;
    if (p[0] == 0xE5) {
      expect = 0, whole = false;
      continue;
    }
    // Tested before the label bit below, because long-name entries have that bit set too.
    if ((p[11] & 0x3F) == kAttrLongName) {
      const int ord = p[0] & 0x1F;
      // The piece with the end of the name comes first on disk, marked 0x40 and numbered with the
      // count of pieces. A 20-character name is stored as 0x42, then 0x01, then the short entry.
      if (p[0] & 0x40) {
        // Twenty pieces of 13 characters already hold more than the 255 a long name may have.
        if (ord == 0 || ord > 20) {
          expect = 0, whole = false;
          continue;
        }
        longName.assign(size_t(ord) * 13, u'\0');
        sum = p[13];
        longFirst = i;
        expect = ord;
      } else if (!(expect > 1 && ord == expect - 1 && p[13] == sum && !whole)) {
        // A piece out of order, or with another checksum, discards the whole pending name. The
        // short entry that follows is then listed under its short name.
        expect = 0, whole = false;
        continue;
      } else {
        expect = ord;
      }
      for (int k = 0; k < 13; ++k) longName[size_t(ord - 1) * 13 + k] = char16_t(Le16(p + kLongChars[k]));
      whole = expect == 1;
      continue;
    }
    Found f;
    std::memcpy(f.shortName, p, 11);
    f.slot = i;
    f.firstSlot = i;
    // The checksum ties the long name to this short entry. If software that ignores long names
    // replaced the entry, the sums normally differ and the leftover pieces are not used.
    const bool useLong = whole && names::Checksum(f.shortName) == sum;
    // Reset before the label is skipped, so that a pending long name cannot attach itself to a
    // later entry.
    expect = 0, whole = false;
    if (p[11] & kAttrVolumeId) continue;  // the volume label
    f.e.attributes = p[11];
    // The upper half of the number has a meaning only on FAT32. On the other types those bytes
    // could hold anything.
    f.e.firstCluster = Le16(p + 26) | (layout_.type == FatType::Fat32 ? uint32_t(Le16(p + 20)) << 16 : 0);
    f.e.size = Le32(p + 28);
    f.e.created = FromFat(Le16(p + 16), Le16(p + 14), p[13]);
    f.e.accessed = FromFat(Le16(p + 18), 0, 0);
    f.e.written = FromFat(Le16(p + 24), Le16(p + 22), 0);
    f.e.shortName = names::ShortToString(f.shortName);
    if (std::memcmp(p, ".          ", 11) == 0 || std::memcmp(p, "..         ", 11) == 0) f.dot = true;
    if (useLong) {
      f.firstSlot = longFirst;
      std::string s;
      for (char16_t c : longName) {
        if (c == 0) break;
        // Characters beyond Latin-1 cannot be carried in this one-byte form and are shown as a
        // question mark.
        s += c < 0x100 ? char(c) : '?';
      }
      f.e.name = s;
    }
    // Also catches a long name that begins with a terminator and so came out empty. Bits 0x08 and
    // 0x10 of byte 12 choose lower case for the base and the extension.
    if (f.e.name.empty()) f.e.name = names::ShortToString(f.shortName, p[12] & 0x18);
    out->push_back(std::move(f));
  }
}

// Loads the folder named by the first `depth` components of `path`.
DWORD FileSystem::Walk(const Path& path, size_t depth, Dir* d) {
  DWORD e = LoadDir(0, d);
  if (e != ERROR_SUCCESS) return e;
  std::vector<Found> list;
  for (size_t i = 0; i < depth; ++i) {
    Parse(*d, &list);
    auto it = std::find_if(list.begin(), list.end(), [&](const Found& f) {
      // A folder can be reached by its long or its short name. The dot entries are skipped, so a
      // path cannot climb through "..".
      return !f.dot && (names::SameName(f.e.name, path[i]) || names::SameName(f.e.shortName, path[i]));
    });
    if (it == list.end() || !(it->e.attributes & kAttrDirectory)) return ERROR_PATH_NOT_FOUND;
    // LoadDir takes 0 for the root, so following a damaged entry would silently land the caller
    // there.
    if (it->e.firstCluster == 0) return ERROR_FILE_CORRUPT;
    e = LoadDir(it->e.firstCluster, d);
    if (e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

DWORD FileSystem::Lookup(const Path& path, Dir* parent, Found* found) {
  // The path must have at least one component. Callers deal with the empty path, the root, before
  // they come here.
  DWORD e = Walk(path, path.size() - 1, parent);
  if (e != ERROR_SUCCESS) return e;
  std::vector<Found> list;
  Parse(*parent, &list);
  for (auto& f : list)
    if (!f.dot && (names::SameName(f.e.name, path.back()) || names::SameName(f.e.shortName, path.back()))) {
      *found = f;
      return ERROR_SUCCESS;
    }
  // At this point `parent` is loaded, and Open and MakeDir use it to create the missing name.
  // Errors from Walk mean that there is no such folder to create it in.
  return ERROR_FILE_NOT_FOUND;
}

// A run of `count` free slots, growing the folder by zeroed clusters when it has none.
DWORD FileSystem::FindSlots(Dir& d, uint32_t count, uint32_t* first) {
  uint32_t run = 0;
  for (uint32_t i = 0; i < d.Slots(); ++i) {
    const uint8_t b = d.At(i)[0];
    if (b == 0) {  // the end: everything from here on is free
      // Deleted slots directly before the end marker count as part of the run, so the result can
      // start before slot i.
      if (d.Slots() - i >= count) {
        *first = i - run;
        return ERROR_SUCCESS;
      }
      run += d.Slots() - i;
      break;
    }
    // Only neighbouring deleted slots count, because long-name entries and their short entry must
    // stand together.
    run = b == 0xE5 ? run + 1 : 0;
    if (run == count) {
      *first = i + 1 - count;
      return ERROR_SUCCESS;
    }
  }
  // The fixed root sits between the FATs and the data area and has no room to grow.
  if (d.fixed) return ERROR_CANNOT_MAKE;
  const uint32_t cb = layout_.ClusterBytes();
  const uint32_t more = ((count - run) * 32 + cb - 1) / cb;
  if (d.Slots() + uint64_t(more) * cb / 32 > kMaxDirSlots) return ERROR_CANNOT_MAKE;
  std::vector<uint32_t> fresh;
  DWORD e = Allocate(more, &fresh);
  if (e != ERROR_SUCCESS) return e;
  e = FlushFat();
  if (e != ERROR_SUCCESS) return e;
  std::vector<uint8_t> zero(cb, 0);
  // The new clusters are cleared on disk while nothing points to them yet. If they were linked
  // first, an interruption could make their old contents appear as folder entries.
  for (uint32_t c : fresh) {
    e = dev_.WriteSectors(ClusterSector(c), layout_.sectorsPerCluster, zero.data());
    if (e != ERROR_SUCCESS) return e;
  }
  FatSet(d.chain.back(), fresh.front());
  e = FlushFat();
  if (e != ERROR_SUCCESS) return e;
  const uint32_t before = d.Slots();
  // The snapshot grows along with the folder on disk, so that the caller's WriteDirSlots can
  // address the new slots.
  for (uint32_t c : fresh) {
    d.chain.push_back(c);
    for (uint32_t s = 0; s < layout_.sectorsPerCluster; ++s) d.sectors.push_back(ClusterSector(c) + s);
  }
  d.raw.resize(d.raw.size() + size_t(more) * cb, 0);
  *first = before - run;
  return ERROR_SUCCESS;
}

DWORD FileSystem::AddEntry(Dir& d, const std::string& longName, const uint8_t entry[32], uint32_t* slot) {
  const std::u16string u = ToUcs2(longName);
  // Thirteen characters fit in one slot: 13 need one and 14 need two. An empty long name means
  // that the short entry stands alone.
  const uint32_t longCount = u.empty() ? 0 : uint32_t((u.size() + 12) / 13);
  uint32_t first = 0;
  DWORD e = FindSlots(d, longCount + 1, &first);
  if (e != ERROR_SUCCESS) return e;
  // Slots taken from past the end marker: the slot after them becomes the new end.
  bool pastEnd = false;
  // Looks for the end marker at or before the last slot taken. This must happen before the slots
  // are filled, since filling them overwrites the marker.
  for (uint32_t i = 0; i < first + longCount + 1 && i < d.Slots(); ++i)
    if (d.At(i)[0] == 0) pastEnd = true;
  const uint8_t sum = names::Checksum(entry);
  for (uint32_t k = 0; k < longCount; ++k) {
    const uint32_t ord = longCount - k;  // the last part comes first
    uint8_t* p = d.At(first + k);
    std::memset(p, 0, 32);
    p[0] = uint8_t(ord | (k == 0 ? 0x40 : 0));
    p[11] = kAttrLongName;
    p[13] = sum;
    for (int c = 0; c < 13; ++c) {
      const size_t at = size_t(ord - 1) * 13 + c;
      // The name is followed by one zero and then by 0xFFFF padding. A name whose length is a
      // multiple of 13 fills its last slot exactly and has no terminator.
      const uint16_t v = at < u.size() ? u[at] : at == u.size() ? 0 : 0xFFFF;
      Put16(p + kLongChars[c], v);
    }
  }
  *slot = first + longCount;
  std::memcpy(d.At(*slot), entry, 32);
  uint32_t written = longCount + 1;
  // Slots behind the old end may still hold leftovers that would come to life once the marker is
  // gone. When the new entry takes the last slot, the end of the folder itself serves as the
  // marker.
  if (pastEnd && *slot + 1 < d.Slots()) {
    std::memset(d.At(*slot + 1), 0, 32);
    ++written;
  }
  return WriteDirSlots(d, first, written);
}

DWORD FileSystem::RemoveEntry(Dir& d, const Found& f) {
  // Only the first byte of each slot changes. The long-name pieces are marked with the short
  // entry, so none are left behind as orphans.
  for (uint32_t i = f.firstSlot; i <= f.slot; ++i) d.At(i)[0] = 0xE5;
  return WriteDirSlots(d, f.firstSlot, f.slot - f.firstSlot + 1);
}

// The short name a new entry gets in `d`, as Windows chooses it: a name that fits 8.3 keeps
// it; one in a single case per part is kept with case flags on the NT family; any other name
// gets a long-name entry and a short name of its own (NAME~N.EXT when it had to be changed).
DWORD FileSystem::MakeShortName(const Dir& d, const std::string& name, uint8_t sn[11], uint8_t* caseFlags,
                                bool* needLong) {
  std::vector<Found> list;
  Parse(d, &list);
  std::set<std::string> names;
  // The raw 11 bytes are compared, because that is the form in which two entries of one folder
  // must not be equal.
  for (auto& f : list) names.emplace(reinterpret_cast<const char*>(f.shortName), 11);
  auto taken = [&](const uint8_t* s) { return names.count(std::string(reinterpret_cast<const char*>(s), 11)) != 0; };
  *caseFlags = 0;
  *needLong = false;
  if (names::FitsShort(name, sn)) {
    const size_t dot = name.find('.');
    auto caseOf = [](const std::string& s) {  // 1 upper, 2 lower, 3 mixed (no letters: upper)
      // Works as a bit mask: upper-case letters set 1 and lower-case letters set 2, so a mix gives
      // 3.
      int c = 0;
      for (char ch : s) c |= (ch >= 'A' && ch <= 'Z') ? 1 : (ch >= 'a' && ch <= 'z') ? 2 : 0;
      return c == 0 ? 1 : c;
    };
    // A missing extension counts as upper case and asks for no flag. "readme.TXT" gives 2 and 1,
    // so the NT family stores it with flag 0x08 alone, while "ReadMe.txt" gives 3 and needs a
    // long-name entry.
    const int b = caseOf(name.substr(0, dot)), x = dot == std::string::npos ? 1 : caseOf(name.substr(dot + 1));
    if (b == 1 && x == 1) {
      // upper case only: nothing to add
    } else if (opt_.ntFamily && b != 3 && x != 3) {
      *caseFlags = uint8_t((b == 2 ? 0x08 : 0) | (x == 2 ? 0x10 : 0));
    } else {
      *needLong = true;
    }
    // If another entry already has this short name, the code goes on to the numeric tail. A
    // long-name entry then has to carry the name as it was asked for.
    if (!taken(sn)) return ERROR_SUCCESS;
    *needLong = true;
    *caseFlags = 0;
  } else {
    // The basis name: upper case, no spaces, no leading dots, the last dot starts the extension.
    *needLong = true;
    std::string s;
    for (char c : name)
      if (c != ' ') s += c;
    size_t lead = s.find_first_not_of('.');
    // ".gitignore" becomes "gitignore", which has no dot left and so no extension. Its short name
    // comes out as GITIGN~1.
    s = lead == std::string::npos ? "" : s.substr(lead);
    const size_t dot = s.rfind('.');
    std::string base = dot == std::string::npos ? s : s.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : s.substr(dot + 1);
    auto fold = [](const std::string& part, size_t n) {
      std::string r;
      for (char c : part) {
        if (r.size() == n) break;
        if (c == '.') continue;
        uint8_t t[11];
        std::string one(1, c);
        // Asks FitsShort about each character alone and takes the upper-case form it returns. A
        // character that a short name cannot hold becomes an underscore.
        r += names::FitsShort(one, t) ? char(t[0]) : '_';
      }
      return r;
    };
    base = fold(base, 8);
    ext = fold(ext, 3);
    if (base.empty()) base = "_";
    std::memset(sn, ' ', 11);
    std::memcpy(sn, base.data(), base.size());
    std::memcpy(sn + 8, ext.data(), ext.size());
  }
  // A numeric tail, ~1 upwards, in place of the end of the base name.
  size_t baseLen = 8;
  while (baseLen > 0 && sn[baseLen - 1] == ' ') --baseLen;
  const std::string base(reinterpret_cast<const char*>(sn), baseLen);
  for (uint32_t n = 1; n <= 999999; ++n) {
    const std::string tail = "~" + std::to_string(n);
    // The tail eats into the base only as far as it must: "~1" leaves six characters, "~10" five,
    // and the longest tail one. "New file with a long name.txt" has the base NEWFILEW and becomes
    // NEWFIL~1.TXT.
    const size_t keep = std::min(base.size(), 8 - tail.size());
    uint8_t c[11];
    std::memset(c, ' ', 8);
    std::memcpy(c, base.data(), keep);
    std::memcpy(c + keep, tail.data(), tail.size());
    std::memcpy(c + 8, sn + 8, 3);
    if (!taken(c)) {
      std::memcpy(sn, c, 11);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_CANNOT_MAKE;
}

// ---- files -----------------------------------------------------------------------------------------

DWORD FileSystem::LoadChain(Node& n) {
  // A failed load leaves the flag unset, so the next operation walks the chain again and reports
  // the damage again.
  if (n.chainLoaded) return ERROR_SUCCESS;
  DWORD e = Chain(n.firstCluster, &n.chain);
  n.chainLoaded = e == ERROR_SUCCESS;
  return e;
}

std::shared_ptr<Node> FileSystem::NodeFor(uint32_t dirFirst, uint32_t slot, const Found& f) {
  auto key = std::make_pair(dirFirst, slot);
  // Every handle on one folder slot gets the same node, so a size changed through one is seen by
  // the others. The table holds weak references, and an expired one is replaced by a new node.
  if (auto it = nodes_.find(key); it != nodes_.end())
    if (auto n = it->second.lock()) return n;
  auto n = std::make_shared<Node>();
  n->generation = generation_;
  n->dirFirst = dirFirst;
  n->slot = slot;
  n->firstCluster = f.e.firstCluster;
  n->size = f.e.size;
  nodes_[key] = n;
  return n;
}

bool FileSystem::OpenAnywhere(uint32_t dirFirst, uint32_t slot, bool* allShareDelete) const {
  *allShareDelete = true;
  auto it = nodes_.find({dirFirst, slot});
  if (it == nodes_.end()) return false;
  auto n = it->second.lock();
  // `allShareDelete` stays true when nothing is open, so callers have to look at the return value
  // as well.
  if (!n || n->opens.empty()) return false;
  for (auto& o : n->opens)
    if (!(o.share & FILE_SHARE_DELETE)) *allShareDelete = false;
  return true;
}

// Writes the file's size, first cluster and times back into its entry.
DWORD FileSystem::UpdateEntry(Node& n, bool touchWritten) {
  // The folder is read afresh because other entries in the same sector may have changed since the
  // file was opened.
  Dir d;
  DWORD e = LoadDir(n.dirFirst, &d);
  if (e != ERROR_SUCCESS) return e;
  if (n.slot >= d.Slots()) return ERROR_FILE_INVALID;
  uint8_t* p = d.At(n.slot);
  // A slot that is now free or deleted belongs to no file, and writing into it could damage the
  // folder.
  if (p[0] == 0 || p[0] == 0xE5) return ERROR_FILE_INVALID;
  Put16(p + 26, n.firstCluster & 0xFFFF);
  if (layout_.type == FatType::Fat32) Put16(p + 20, n.firstCluster >> 16);
  Put32(p + 28, n.size);
  uint16_t date, time;
  ToFat(Now(), &date, &time, nullptr);
  // FAT keeps only a date for the last access, so there is no time to store with it.
  Put16(p + 18, date);
  if (touchWritten) {
    Put16(p + 22, time);
    Put16(p + 24, date);
    p[11] |= kAttrArchive;
  }
  return WriteDirSlots(d, n.slot, 1);
}

DWORD FileSystem::Stat(const Path& path, Entry* out) {
  if (DWORD e = NeedMounted()) return e;
  if (path.empty()) {
    *out = Entry();
    // The root has no entry of its own in any folder, so its answer is made up: a folder without
    // name, times or size.
    out->attributes = kAttrDirectory;
    return ERROR_SUCCESS;
  }
  Dir d;
  Found f;
  DWORD e = Lookup(path, &d, &f);
  if (e == ERROR_SUCCESS) *out = f.e;
  return e;
}

DWORD FileSystem::List(const Path& dir, std::vector<Entry>* out) {
  if (DWORD e = NeedMounted()) return e;
  Dir d;
  DWORD e = Walk(dir, dir.size(), &d);
  if (e != ERROR_SUCCESS) return e;
  std::vector<Found> list;
  Parse(d, &list);
  out->clear();
  for (auto& f : list)
    if (!f.dot) out->push_back(f.e);
  return ERROR_SUCCESS;
}

DWORD FileSystem::Open(const Path& path, const OpenMode& mode, std::shared_ptr<File>* out, bool* existed) {
  if (DWORD e = NeedMounted()) return e;
  *existed = false;
  if (path.empty()) return ERROR_ACCESS_DENIED;
  if (DWORD e = names::CheckLongName(path.back())) return e;
  Dir d;
  Found f;
  DWORD e = Lookup(path, &d, &f);
  // A missing file is not yet a failure here. The disposition further down decides whether it is
  // created.
  if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return e;
  const DWORD disp = mode.disposition;
  if (disp < CREATE_NEW || disp > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  uint32_t slot;
  if (e == ERROR_SUCCESS) {
    *existed = true;
    if (f.e.attributes & kAttrDirectory) return ERROR_ACCESS_DENIED;
    if (disp == CREATE_NEW) return ERROR_FILE_EXISTS;
    const bool truncate = disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING;
    if ((mode.write || truncate) && (f.e.attributes & kAttrReadOnly)) return ERROR_ACCESS_DENIED;
    // Replacing a hidden or system file needs those attributes asked for again.
    if (disp == CREATE_ALWAYS && (f.e.attributes & (kAttrHidden | kAttrSystem) & ~mode.attributes))
      return ERROR_ACCESS_DENIED;
    if (disp == TRUNCATE_EXISTING && !mode.write) return ERROR_INVALID_PARAMETER;
    slot = f.slot;
    auto it = nodes_.find({d.first, slot});
    // Sharing is checked in both directions: what this caller wants against what each open handle
    // allows, and what each handle already does against what this caller allows.
    if (auto n = it == nodes_.end() ? nullptr : it->second.lock())
      for (auto& o : n->opens)
        if ((mode.read && !(o.share & FILE_SHARE_READ)) || (mode.write && !(o.share & FILE_SHARE_WRITE)) ||
            (o.read && !(mode.share & FILE_SHARE_READ)) || (o.write && !(mode.share & FILE_SHARE_WRITE)))
          return ERROR_SHARING_VIOLATION;
    auto n = NodeFor(d.first, slot, f);
    if (truncate) {
      if (disp == CREATE_ALWAYS) {
        uint8_t* p = d.At(slot);
        p[11] = uint8_t((mode.attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem)) | kAttrArchive);
        e = WriteDirSlots(d, slot, 1);
        if (e != ERROR_SUCCESS) return e;
      }
      // The old chain must be in memory before the first cluster is cleared. Loaded afterwards it
      // would come out empty, and the old clusters would stay marked as used with no owner.
      if ((e = LoadChain(*n))) return e;
      if (n->size != 0 || n->firstCluster != 0) {
        n->size = 0;
        n->firstCluster = 0;
        // The entry lets go of the clusters before they are freed, so it does not name free space
        // if the second step is cut off.
        e = UpdateEntry(*n, true);
        if (e != ERROR_SUCCESS) return e;
        e = FreeChainFrom(&n->chain, 0);
        if (e != ERROR_SUCCESS) return e;
      }
    }
    out->reset(new File(n, mode.read, mode.write, mode.share));
    return ERROR_SUCCESS;
  }
  if (disp == OPEN_EXISTING || disp == TRUNCATE_EXISTING) return ERROR_FILE_NOT_FOUND;
  uint8_t entry[32] = {};
  uint8_t caseFlags;
  bool needLong;
  // `entry` receives the 11 name bytes directly, since they are its first field.
  e = MakeShortName(d, path.back(), entry, &caseFlags, &needLong);
  if (e != ERROR_SUCCESS) return e;
  Stamp(entry, uint8_t((mode.attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem)) | kAttrArchive), 0, Now());
  entry[12] = caseFlags;
  e = AddEntry(d, needLong ? path.back() : "", entry, &slot);
  if (e != ERROR_SUCCESS) return e;
  Found made;
  made.e.firstCluster = 0;
  made.e.size = 0;
  auto n = NodeFor(d.first, slot, made);
  // A new file owns no clusters, so its empty chain is already complete.
  n->chainLoaded = true;
  out->reset(new File(n, mode.read, mode.write, mode.share));
  return ERROR_SUCCESS;
}

DWORD FileSystem::Size(const File& file, uint64_t* size) {
  if (DWORD e = LiveNode(*file.node_)) return e;
  *size = file.node_->size;
  return ERROR_SUCCESS;
}

// Moves bytes between the file's clusters and a buffer (`rd` to read into, `wr` to write
// from); the clusters must be there.
DWORD FileSystem::ReadWrite(Node& n, uint64_t offset, uint8_t* rd, const uint8_t* wr, uint32_t length) {
  const uint32_t bps = layout_.bytesPerSector, cb = layout_.ClusterBytes();
  if (DWORD e = LoadChain(n)) return e;
  std::vector<uint8_t> sector(bps);
  while (length > 0) {
    const uint64_t index = offset / cb;
    // Also the guard that keeps an offset past the last cluster from indexing outside the chain.
    if (index >= n.chain.size()) return ERROR_FILE_CORRUPT;  // the chain is shorter than the size
    const uint32_t within = uint32_t(offset % cb);
    // With 4096-byte clusters and 512-byte sectors, offset 5000 is 904 bytes into the second
    // cluster, which is its sector 1 at byte 392.
    const uint64_t lba = ClusterSector(n.chain[index]) + within / bps;
    const uint32_t inSector = within % bps;
    DWORD e;
    uint32_t chunk;
    if (inSector == 0 && length >= bps) {
      // Whole sectors go straight between device and buffer in one call, but only to the end of
      // this cluster, because the next one may lie elsewhere.
      const uint32_t sectors = std::min(length / bps, (cb - within) / bps);
      chunk = sectors * bps;
      e = rd ? dev_.ReadSectors(lba, sectors, rd) : dev_.WriteSectors(lba, sectors, wr);
    } else {
      chunk = std::min(length, bps - inSector);
      // Partial sectors pass through a temporary buffer. For a write the sector is read first, so
      // the bytes around the new ones survive.
      e = dev_.ReadSectors(lba, 1, sector.data());
      if (e == ERROR_SUCCESS) {
        if (rd) {
          std::memcpy(rd, sector.data() + inSector, chunk);
        } else {
          std::memcpy(sector.data() + inSector, wr, chunk);
          e = dev_.WriteSectors(lba, 1, sector.data());
        }
      }
    }
    if (e != ERROR_SUCCESS) return e;
    offset += chunk;
    length -= chunk;
    if (rd) rd += chunk;
    if (wr) wr += chunk;
  }
  return ERROR_SUCCESS;
}

DWORD FileSystem::Read(File& file, uint64_t offset, void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  Node& n = *file.node_;
  if (DWORD e = LiveNode(n)) return e;
  if (!file.read_) return ERROR_ACCESS_DENIED;
  // Reading at or past the end is not an error. It succeeds with `done` at 0.
  if (offset >= n.size) return ERROR_SUCCESS;
  const uint32_t count = uint32_t(std::min<uint64_t>(length, n.size - offset));
  // If the device fails midway, part of the buffer may already be filled, but `done` stays at 0.
  DWORD e = ReadWrite(n, offset, static_cast<uint8_t*>(buffer), nullptr, count);
  if (e == ERROR_SUCCESS) *done = count;
  return e;
}

DWORD FileSystem::WriteZeros(Node& n, uint64_t from, uint64_t to) {
  // The buffer is capped at 64 KB, so a large gap is filled in several rounds rather than from one
  // huge block. When `from` equals `to` nothing is written.
  std::vector<uint8_t> zero(std::min<uint64_t>(to - from, 65536), 0);
  while (from < to) {
    const uint32_t chunk = uint32_t(std::min<uint64_t>(to - from, zero.size()));
    DWORD e = ReadWrite(n, from, nullptr, zero.data(), chunk);
    if (e != ERROR_SUCCESS) return e;
    from += chunk;
  }
  return ERROR_SUCCESS;
}

DWORD FileSystem::Write(File& file, uint64_t offset, const void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  Node& n = *file.node_;
  if (DWORD e = LiveNode(n)) return e;
  if (!file.write_) return ERROR_ACCESS_DENIED;
  if (length == 0) return ERROR_SUCCESS;
  const uint64_t end = offset + length;
  if (end > 0xFFFFFFFFull) return ERROR_DISK_FULL;  // a FAT file holds less than 4 GB
  if (DWORD e = LoadChain(n)) return e;
  const uint32_t cb = layout_.ClusterBytes();
  if (n.chain.size() < ClustersFor(n.size, cb)) return ERROR_FILE_CORRUPT;  // the size says more than the chain holds
  // The current size is taken into account, so an overwrite inside the file asks for no extra
  // clusters.
  const uint32_t need = ClustersFor(std::max<uint64_t>(end, n.size), cb);
  if (need > n.chain.size()) {
    DWORD e = ExtendChain(&n.chain, uint32_t(need - n.chain.size()));
    if (e != ERROR_SUCCESS) return e;
    // Matters for a file that was empty until now. UpdateEntry below carries the number to disk.
    n.firstCluster = n.chain.front();
  }
  // New clusters still hold whatever was there before, so the gap up to the offset is cleared.
  // Writing 3000 bytes at offset 100 of an empty file first writes 100 zeros and ends with a size
  // of 3100.
  if (offset > n.size) {
    DWORD e = WriteZeros(n, n.size, offset);
    if (e != ERROR_SUCCESS) return e;
  }
  DWORD e = ReadWrite(n, offset, nullptr, static_cast<const uint8_t*>(buffer), length);
  if (e != ERROR_SUCCESS) return e;
  n.size = uint32_t(std::max<uint64_t>(end, n.size));
  // The entry comes after the data, so the size on disk does not announce bytes that have not been
  // written.
  e = UpdateEntry(n, true);
  if (e == ERROR_SUCCESS) *done = length;
  return e;
}

DWORD FileSystem::SetSize(File& file, uint64_t size) {
  Node& n = *file.node_;
  if (DWORD e = LiveNode(n)) return e;
  if (!file.write_) return ERROR_ACCESS_DENIED;
  if (size > 0xFFFFFFFFull) return ERROR_DISK_FULL;
  if (DWORD e = LoadChain(n)) return e;
  const uint32_t cb = layout_.ClusterBytes();
  if (n.chain.size() < ClustersFor(n.size, cb)) return ERROR_FILE_CORRUPT;
  const uint32_t need = ClustersFor(size, cb);
  // An unchanged size takes this branch too. No zeros are written, but the entry still gets a new
  // write time and the archive bit.
  if (size >= n.size) {
    if (need > n.chain.size()) {
      DWORD e = ExtendChain(&n.chain, uint32_t(need - n.chain.size()));
      if (e != ERROR_SUCCESS) return e;
      n.firstCluster = n.chain.front();
    }
    DWORD e = WriteZeros(n, n.size, size);
    if (e != ERROR_SUCCESS) return e;
    n.size = uint32_t(size);
    return UpdateEntry(n, true);
  }
  // Shorter: the entry first, then the clusters it no longer names.
  n.size = uint32_t(size);
  // An empty file must name no cluster, because its whole chain is about to be freed.
  if (need == 0) n.firstCluster = 0;
  DWORD e = UpdateEntry(n, true);
  if (e != ERROR_SUCCESS) return e;
  // Cutting 3100 bytes to 1500 with 512-byte clusters keeps three of seven clusters and frees
  // four.
  return FreeChainFrom(&n.chain, need);
}

// ---- names in folders ------------------------------------------------------------------------------

DWORD FileSystem::SetAttributes(const Path& path, uint8_t attributes) {
  if (DWORD e = NeedMounted()) return e;
  if (path.empty()) return ERROR_ACCESS_DENIED;
  Dir d;
  Found f;
  DWORD e = Lookup(path, &d, &f);
  if (e != ERROR_SUCCESS) return e;
  uint8_t* p = d.At(f.slot);
  const uint8_t keep = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  // The folder and label bits stay as they are on disk, so this call cannot turn a file into a
  // folder or the reverse.
  p[11] = uint8_t((p[11] & ~keep) | (attributes & keep));
  return WriteDirSlots(d, f.slot, 1);
}

DWORD FileSystem::Delete(const Path& path) {
  if (DWORD e = NeedMounted()) return e;
  if (path.empty()) return ERROR_ACCESS_DENIED;
  Dir d;
  Found f;
  DWORD e = Lookup(path, &d, &f);
  if (e != ERROR_SUCCESS) return e;
  if (f.e.attributes & (kAttrDirectory | kAttrReadOnly)) return ERROR_ACCESS_DENIED;
  bool shareDelete;
  // Any open handle blocks the deletion, whatever sharing it allows, because its node still refers
  // to this slot and these clusters.
  if (OpenAnywhere(d.first, f.slot, &shareDelete)) return ERROR_SHARING_VIOLATION;
  // A chain that does not hold together is left for a disk check: freeing it could free
  // clusters of another file.
  std::vector<uint32_t> chain;
  // The chain is collected before the entry goes, but freed only afterwards.
  const bool sound = Chain(f.e.firstCluster, &chain) == ERROR_SUCCESS;
  e = RemoveEntry(d, f);
  if (e != ERROR_SUCCESS) return e;
  return sound ? FreeChainFrom(&chain, 0) : ERROR_SUCCESS;
}

DWORD FileSystem::MakeDir(const Path& path) {
  if (DWORD e = NeedMounted()) return e;
  if (path.empty()) return ERROR_ALREADY_EXISTS;
  if (DWORD e = names::CheckLongName(path.back())) return e;
  Dir d;
  Found f;
  DWORD e = Lookup(path, &d, &f);
  if (e == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;
  if (e != ERROR_FILE_NOT_FOUND) return e;
  uint8_t entry[32] = {};
  uint8_t caseFlags;
  bool needLong;
  // The name is chosen before a cluster is taken, so a failure here has nothing to undo.
  e = MakeShortName(d, path.back(), entry, &caseFlags, &needLong);
  if (e != ERROR_SUCCESS) return e;
  // The folder's cluster, with "." and "..", before the entry that names it.
  std::vector<uint32_t> chain;
  e = Allocate(1, &chain);
  if (e != ERROR_SUCCESS) return e;
  e = FlushFat();
  if (e != ERROR_SUCCESS) return e;
  const int64_t now = Now();
  auto stamp = [&](uint8_t* p, uint32_t cluster) { Stamp(p, kAttrDirectory, cluster, now); };
  std::vector<uint8_t> cluster(layout_.ClusterBytes(), 0);
  std::memcpy(&cluster[0], ".          ", 11);
  stamp(&cluster[0], chain[0]);
  std::memcpy(&cluster[32], "..         ", 11);
  // A ".." that leads to the root stores 0, even on FAT32, where the root has a real cluster
  // number.
  stamp(&cluster[32], d.first == RootFirst() ? 0 : d.first);
  e = dev_.WriteSectors(ClusterSector(chain[0]), layout_.sectorsPerCluster, cluster.data());
  if (e == ERROR_SUCCESS) {
    // Stamp leaves byte 12 alone, so the case flags go in separately. The size stays 0, as is
    // usual for a folder.
    stamp(entry, chain[0]);
    entry[12] = caseFlags;
    uint32_t slot;
    e = AddEntry(d, needLong ? path.back() : "", entry, &slot);
  }
  if (e != ERROR_SUCCESS) FreeChainFrom(&chain, 0);
  return e;
}

DWORD FileSystem::RemoveDir(const Path& path) {
  if (DWORD e = NeedMounted()) return e;
  if (path.empty()) return ERROR_ACCESS_DENIED;
  Dir d;
  Found f;
  DWORD e = Lookup(path, &d, &f);
  if (e != ERROR_SUCCESS) return e;
  if (!(f.e.attributes & kAttrDirectory)) return ERROR_DIRECTORY;
  if (f.e.attributes & kAttrReadOnly) return ERROR_ACCESS_DENIED;
  // LoadDir would take 0 for the root, and the checks below would then look at the wrong folder.
  if (f.e.firstCluster == 0) return ERROR_FILE_CORRUPT;
  Dir inner;
  e = LoadDir(f.e.firstCluster, &inner);
  if (e != ERROR_SUCCESS) return e;
  std::vector<Found> list;
  Parse(inner, &list);
  for (auto& x : list)
    if (!x.dot) return ERROR_DIR_NOT_EMPTY;
  for (uint32_t i = 0; i < inner.Slots(); ++i) {  // a label entry inside also counts
    const uint8_t* p = inner.At(i);
    if (p[0] == 0) break;
    if (p[0] != 0xE5 && (p[11] & 0x3F) != kAttrLongName && (p[11] & kAttrVolumeId)) return ERROR_DIR_NOT_EMPTY;
  }
  e = RemoveEntry(d, f);
  if (e != ERROR_SUCCESS) return e;
  // The clusters come from the chain that LoadDir collected, so the folder does not have to be
  // read again after its entry is gone.
  return FreeChainFrom(&inner.chain, 0);
}

DWORD FileSystem::Rename(const Path& from, const Path& to, bool replace) {
  if (DWORD e = NeedMounted()) return e;
  if (from.empty() || to.empty()) return ERROR_ACCESS_DENIED;
  if (DWORD e = names::CheckLongName(to.back())) return e;
  Dir src;
  Found f;
  DWORD e = Lookup(from, &src, &f);
  if (e != ERROR_SUCCESS) return e;
  bool shareDelete;
  // Unlike Delete, this allows an open file when every handle shares deletion. Its node is moved
  // along at the end.
  if (OpenAnywhere(src.first, f.slot, &shareDelete) && !shareDelete) return ERROR_SHARING_VIOLATION;
  const bool isDir = f.e.attributes & kAttrDirectory;
  // A folder cannot move into itself: no folder on the way to the target may be it.
  Dir dst;
  {
    DWORD w = LoadDir(0, &dst);
    if (w != ERROR_SUCCESS) return w;
    std::vector<Found> list;
    for (size_t i = 0; i + 1 < to.size(); ++i) {
      Parse(dst, &list);
      auto it = std::find_if(list.begin(), list.end(), [&](const Found& x) {
        return !x.dot && (names::SameName(x.e.name, to[i]) || names::SameName(x.e.shortName, to[i]));
      });
      if (it == list.end() || !(it->e.attributes & kAttrDirectory)) return ERROR_PATH_NOT_FOUND;
      // Folders are told apart by first cluster, not by spelling. Moving A to A\B\C meets A as the
      // first step of the target and is refused before anything is written.
      if (isDir && it->e.firstCluster == f.e.firstCluster) return ERROR_ACCESS_DENIED;
      if (it->e.firstCluster == 0) return ERROR_FILE_CORRUPT;
      w = LoadDir(it->e.firstCluster, &dst);
      if (w != ERROR_SUCCESS) return w;
    }
  }
  const bool sameDir = dst.first == src.first;
  std::vector<Found> list;
  Parse(dst, &list);
  const Found* old = nullptr;
  for (auto& x : list)
    if (!x.dot && (names::SameName(x.e.name, to.back()) || names::SameName(x.e.shortName, to.back()))) old = &x;
  Found victim;
  bool replacing = false;
  // Finding the entry itself is no conflict. That is what allows a change of case only, such as
  // "readme.txt" to "README.TXT".
  if (old && !(sameDir && old->slot == f.slot)) {
    if (!replace) return ERROR_ALREADY_EXISTS;
    if (isDir || (old->e.attributes & (kAttrDirectory | kAttrReadOnly))) return ERROR_ACCESS_DENIED;
    bool sd;
    if (OpenAnywhere(dst.first, old->slot, &sd)) return ERROR_SHARING_VIOLATION;
    victim = *old;
    replacing = true;
  }
  // The new name, with the entry's data; the old entry is hidden from the short-name choice.
  Dir choose = dst;
  // Marked only in the copy, so a file can keep its own short name or take over the one it
  // replaces. The folder on disk is untouched so far.
  if (sameDir)
    for (uint32_t i = f.firstSlot; i <= f.slot; ++i) choose.At(i)[0] = 0xE5;
  if (replacing)
    for (uint32_t i = victim.firstSlot; i <= victim.slot; ++i) choose.At(i)[0] = 0xE5;
  uint8_t entry[32];
  // Size, first cluster, times and attributes travel with the copied entry. Only the name bytes
  // and the case flags are replaced.
  std::memcpy(entry, src.At(f.slot), 32);
  uint8_t caseFlags;
  bool needLong;
  e = MakeShortName(choose, to.back(), entry, &caseFlags, &needLong);
  if (e != ERROR_SUCCESS) return e;
  entry[12] = uint8_t((entry[12] & ~0x18) | caseFlags);
  if (replacing) {  // the file it replaces goes first
    std::vector<uint32_t> chain;
    const bool sound = Chain(victim.e.firstCluster, &chain) == ERROR_SUCCESS;
    e = RemoveEntry(dst, victim);
    if (e == ERROR_SUCCESS && sound) e = FreeChainFrom(&chain, 0);
    if (e != ERROR_SUCCESS) return e;
  }
  // The new entry before the old one goes: an interruption leaves the file under both names
  // rather than under none.
  uint32_t slot;
  e = AddEntry(dst, needLong ? to.back() : "", entry, &slot);
  if (e != ERROR_SUCCESS) return e;
  // Within one folder the removal has to use `dst`, which already contains the new entry. `src`
  // was read before that, and writing its sector could wipe the new entry out again.
  e = RemoveEntry(sameDir ? dst : src, f);
  if (e != ERROR_SUCCESS) return e;
  if (!sameDir) {
    if (isDir) {  // its ".." now names the new parent
      Dir moved;
      e = LoadDir(f.e.firstCluster, &moved);
      if (e != ERROR_SUCCESS) return e;
      if (moved.Slots() > 1 && std::memcmp(moved.At(1), "..         ", 11) == 0) {
        const uint32_t parent = dst.first == RootFirst() ? 0 : dst.first;
        Put16(moved.At(1) + 26, parent & 0xFFFF);
        if (layout_.type == FatType::Fat32) Put16(moved.At(1) + 20, parent >> 16);
        e = WriteDirSlots(moved, 1, 1);
        if (e != ERROR_SUCCESS) return e;
      }
    }
  }
  // Open files follow their entry.
  auto it = nodes_.find({src.first, f.slot});
  // Without this the node would go on writing its size and cluster to the old slot. Files open
  // inside a moved folder need no change, because the folder keeps its first cluster and that is
  // their key.
  if (it != nodes_.end()) {
    auto n = it->second.lock();
    nodes_.erase(it);
    if (n) {
      n->dirFirst = dst.first;
      n->slot = slot;
      nodes_[{dst.first, slot}] = n;
    }
  }
  return ERROR_SUCCESS;
}

DWORD FileSystem::FreeSpace(uint32_t* freeClusters, uint32_t* totalClusters) {
  // Answers from the count kept in memory, which Allocate and FreeChainFrom adjust, so the FAT is
  // not scanned again.
  if (DWORD e = NeedMounted()) return e;
  *freeClusters = freeClusters_;
  *totalClusters = layout_.clusters;
  return ERROR_SUCCESS;
}

DWORD FileSystem::Label(std::string* label) {
  if (DWORD e = NeedMounted()) return e;
  label->clear();
  Dir d;
  DWORD e = LoadDir(0, &d);
  if (e != ERROR_SUCCESS) return e;
  for (uint32_t i = 0; i < d.Slots(); ++i) {
    const uint8_t* p = d.At(i);
    if (p[0] == 0) break;
    // Long-name entries carry the label bit as well, so they have to be ruled out first.
    if (p[0] == 0xE5 || (p[11] & 0x3F) == kAttrLongName || !(p[11] & kAttrVolumeId)) continue;
    label->assign(reinterpret_cast<const char*>(p), 11);
    // A name that really starts with 0xE5 is stored with 0x05, because 0xE5 in that place marks a
    // deleted slot.
    if ((*label)[0] == 0x05) (*label)[0] = char(0xE5);
    while (!label->empty() && label->back() == ' ') label->pop_back();
    return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
}

DWORD FileSystem::SetLabel(const std::string& label) {
  if (DWORD e = NeedMounted()) return e;
  std::string up;
  for (char c : label) up += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  while (!up.empty() && up.back() == ' ') up.pop_back();
  // Counted after trailing spaces are gone, so padding alone does not make a label too long.
  if (up.size() > 11) return ERROR_LABEL_TOO_LONG;
  for (char c : up)
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("*?/\\|.,;:+=[]<>\"", c)) return ERROR_INVALID_NAME;
  uint8_t name[11];
  std::memset(name, ' ', 11);
  std::memcpy(name, up.data(), up.size());
  Dir d;
  DWORD e = LoadDir(0, &d);
  if (e != ERROR_SUCCESS) return e;
  int at = -1;
  // The same search as in Label, so the entry changed here is the one that is reported there.
  for (uint32_t i = 0; i < d.Slots(); ++i) {
    const uint8_t* p = d.At(i);
    if (p[0] == 0) break;
    if (p[0] != 0xE5 && (p[11] & 0x3F) != kAttrLongName && (p[11] & kAttrVolumeId)) {
      at = int(i);
      break;
    }
  }
  uint16_t date, time;
  ToFat(Now(), &date, &time, nullptr);
  if (up.empty()) {
    if (at >= 0) {
      d.At(uint32_t(at))[0] = 0xE5;
      e = WriteDirSlots(d, uint32_t(at), 1);
    }
  } else if (at >= 0) {
    // Only the name and the write time change. The attribute byte and the other fields of the
    // entry are kept.
    std::memcpy(d.At(uint32_t(at)), name, 11);
    Put16(d.At(uint32_t(at)) + 22, time);
    Put16(d.At(uint32_t(at)) + 24, date);
    e = WriteDirSlots(d, uint32_t(at), 1);
  } else {
    uint8_t entry[32] = {};
    std::memcpy(entry, name, 11);
    entry[11] = kAttrVolumeId;
    Put16(entry + 22, time);
    Put16(entry + 24, date);
    uint32_t slot;
    e = AddEntry(d, "", entry, &slot);
  }
  if (e != ERROR_SUCCESS || !layout_.extendedBoot) return e;
  // The boot sector's copy (and the FAT32 backup boot sector's).
  std::vector<uint8_t> boot;
  // Read again in full, because just 11 bytes of the sector are changed before it is written back.
  e = ReadBoot(&boot);
  if (e != ERROR_SUCCESS) return e;
  // The label follows seven bytes into the extended block, which starts at 36, or at 64 on FAT32.
  const size_t off = layout_.type == FatType::Fat32 ? 71 : 43;
  std::memcpy(&boot[off], up.empty() ? "NO NAME    " : reinterpret_cast<const char*>(name), 11);
  e = dev_.WriteSectors(0, 1, boot.data());
  if (e != ERROR_SUCCESS) return e;
  if (layout_.type == FatType::Fat32) {
    const uint32_t backup = Le16(&boot[50]);
    // The backup must lie in the reserved area and must be neither sector 0 nor the information
    // sector, since writing a label there would damage something else.
    if (backup && backup < layout_.reservedSectors && backup != layout_.fsInfoSector) {
      std::vector<uint8_t> b(layout_.bytesPerSector);
      // A backup that cannot be read or that starts with a different byte is skipped without an
      // error, as the main boot sector already holds the new label.
      if (dev_.ReadSectors(backup, 1, b.data()) == ERROR_SUCCESS && b[0] == boot[0]) {
        std::memcpy(&b[off], &boot[off], 11);
        e = dev_.WriteSectors(backup, 1, b.data());
      }
    }
  }
  return e;
}

}  // namespace avplat::fat
