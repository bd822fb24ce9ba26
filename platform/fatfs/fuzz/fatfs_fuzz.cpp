// Fuzz target: arbitrary bytes as the first sectors of a volume. Mounts it, walks every
// folder, reads every file, then writes, renames and deletes, mounts again and walks again.
// Nothing may read or write outside the device (counted by the device), crash or hang.
#include <fatfs/fatfs.h>

#include <cstdlib>
#include <cstring>

using namespace avplat::fat;

namespace {

constexpr size_t kMaxImage = 256 * 1024;
constexpr uint64_t kMaxDeviceSectors = 8192;  // the device the boot sector may ask for: 4 MB

void Check(bool ok) {
  if (!ok) std::abort();
}

unsigned budget;  // entries the walk still visits

void WalkTree(FileSystem& fs, Path& path, int depth) {
  std::vector<Entry> list;
  if (fs.List(path, &list) != ERROR_SUCCESS) return;
  for (const Entry& e : list) {
    if (budget == 0) return;
    --budget;
    path.push_back(e.name);
    Entry st;
    fs.Stat(path, &st);
    if (e.attributes & kAttrDirectory) {
      if (depth < 6) WalkTree(fs, path, depth + 1);
    } else {
      std::shared_ptr<File> f;
      bool existed;
      if (fs.Open(path, {.read = true}, &f, &existed) == ERROR_SUCCESS) {
        static std::vector<uint8_t> buf(65536);
        uint32_t done = 0;
        fs.Read(*f, 0, buf.data(), uint32_t(buf.size()), &done);
        Check(done <= e.size);
      }
    }
    path.pop_back();
  }
}

void WalkAll(FileSystem& fs) {
  budget = 512;
  Path root;
  WalkTree(fs, root, 0);
  std::string label;
  fs.Label(&label);
  uint32_t freeC = 0, total = 0;
  if (fs.FreeSpace(&freeC, &total) == ERROR_SUCCESS) Check(freeC <= total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxImage + 1) return 0;
  const uint8_t select = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  // Bit 0: the device is as large as the boot sector says (up to 4 MB), zeros past the
  // input; otherwise only the input. Bit 1: the 9x family's name rules.
  uint64_t sectors = (bytes.size() + 511) / 512;
  if ((select & 1) && bytes.size() >= 36) {
    uint64_t total = bytes[19] | (bytes[20] << 8);
    if (!total) total = uint64_t(bytes[32]) | (uint64_t(bytes[33]) << 8) | (uint64_t(bytes[34]) << 16) | (uint64_t(bytes[35]) << 24);
    sectors = std::max(sectors, std::min(total, kMaxDeviceSectors));
  }
  if (sectors == 0) return 0;
  bytes.resize(sectors * 512, 0);
  MemoryDevice dev(std::move(bytes));
  FileSystem fs(dev, {.ntFamily = !(select & 2)});
  if (fs.Mount() != ERROR_SUCCESS) {
    Check(dev.outOfRange == 0);
    return 0;
  }
  WalkAll(fs);
  // Changes, on whatever the volume holds.
  std::shared_ptr<File> f;
  bool existed;
  if (fs.Open({"New file with a long name.txt"}, {.read = true, .write = true, .disposition = OPEN_ALWAYS}, &f, &existed) ==
      ERROR_SUCCESS) {
    static const std::vector<uint8_t> payload(3000, 0x5A);
    uint32_t done;
    fs.Write(*f, 100, payload.data(), uint32_t(payload.size()), &done);
    fs.SetSize(*f, 1500);
    f.reset();
  }
  fs.MakeDir({"FOLDER"});
  fs.Rename({"New file with a long name.txt"}, {"FOLDER", "moved.TXT"}, true);
  fs.SetLabel("FUZZ");
  std::vector<Entry> list;
  if (fs.List({}, &list) == ERROR_SUCCESS)
    for (size_t i = 0; i < list.size() && i < 8; ++i) {
      if (list[i].attributes & kAttrDirectory)
        fs.RemoveDir({list[i].name});
      else
        fs.Delete({list[i].name});
    }
  // Plugged in again: what is there now mounts (or is refused) on its own.
  if (fs.Mount() == ERROR_SUCCESS) WalkAll(fs);
  Check(dev.outOfRange == 0);
  return 0;
}
