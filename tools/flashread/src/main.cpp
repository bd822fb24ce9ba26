// avflashread: reads the player's flash image and writes the logical disk it holds.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "flashread/flashread.h"

namespace {

const char kUsage[] =
    "usage: avflashread [options] FLASH_IMAGE\n"
    "  --row N                 geometry of flash size row N (3 to 35)\n"
    "  --pages-per-block P --blocks B\n"
    "                          geometry by size (8, 16 or 32 pages; whole zones of 1024 blocks)\n"
    "                          (a player image carries its geometry; a plain image needs one)\n"
    "  --reserved-blocks R     logical blocks the reserve takes from the end of the disk\n"
    "                          (default: the system blocks found at the end of the flash)\n"
    "  -o, --disk FILE         write the logical disk\n"
    "  -p, --partition FILE    write the disk's first partition alone\n"
    "  --sparse                leave sectors that no block holds as holes (reading zero)\n"
    "                          instead of writing them as 0xFF\n"
    "  -q, --quiet             no report on standard output\n"
    "exit status: 0 sound; 1 problems found (listed on standard error, images still written);\n"
    "2 usage or I/O error\n";

// Base 0 lets strtoull take 0x10 as 16 and 010 as 8. The output is written only on success, so a
// refused number leaves the caller's default in place.
bool ParseNumber(const char* text, uint32_t* out) {
  // Null arrives when an option is the last argument. The empty string needs its own test because
  // strtoull would return 0 with nothing left over, which looks like a valid zero.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // The minus sign is tested separately because strtoull negates such input instead of refusing
  // it. The check at end turns away trailing text such as 12k.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *out = uint32_t(v);
  return true;
}

// Returns the exit status for a usage error, so that callers can complain and leave main in one
// statement.
int Usage(const char* complaint) {
  if (complaint) std::fprintf(stderr, "avflashread: %s\n", complaint);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // kNone as the reserve tells LogicalDisk to use the count of trailing system blocks from the
  // scan.
  uint32_t row = 0, ppb = 0, blocks = 0, reserved = flashread::kNone;
  // The have flags tell an option given as 0 from one not given, so --row 0 is refused rather than
  // ignored.
  bool haveRow = false, havePpb = false, haveBlocks = false, sparse = false, quiet = false;
  std::string flashPath, diskPath, partitionPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i past the argument it returns, so it may be called only once per option. The next
    // argument is taken as it is, even if it begins with a dash.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--row") {
      if (!ParseNumber(value(), &row)) return Usage("--row needs a number");
      haveRow = true;
    } else if (a == "--pages-per-block") {
      if (!ParseNumber(value(), &ppb)) return Usage("--pages-per-block needs a number");
      havePpb = true;
    } else if (a == "--blocks") {
      if (!ParseNumber(value(), &blocks)) return Usage("--blocks needs a number");
      haveBlocks = true;
    } else if (a == "--reserved-blocks") {
      // kNone itself is refused because it would silently select the default reserve.
      if (!ParseNumber(value(), &reserved) || reserved == flashread::kNone)
        return Usage("--reserved-blocks needs a number");
    } else if (a == "-o" || a == "--disk") {
      const char* v = value();
      if (!v) return Usage("--disk needs a file name");
      diskPath = v;
    } else if (a == "-p" || a == "--partition") {
      const char* v = value();
      if (!v) return Usage("--partition needs a file name");
      partitionPath = v;
    } else if (a == "--sparse") {
      sparse = true;
    } else if (a == "-q" || a == "--quiet") {
      quiet = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage(("unknown option " + a).c_str());
    } else if (flashPath.empty()) {
      flashPath = a;
    } else {
      return Usage("one flash image only");
    }
  }
  if (flashPath.empty()) return Usage("no flash image given");
  if (havePpb != haveBlocks) return Usage("--pages-per-block and --blocks go together");
  if (haveRow && havePpb) return Usage("--row or a size, not both");

  // Left empty when no size is given, which is enough for a player image; Open refuses a plain one
  // without it.
  std::optional<flashread::Geometry> geometry;
  if (haveRow) {
    geometry = flashread::GeometryForRow(row);
    if (!geometry) return Usage("--row must be 3 to 35");
  } else if (havePpb) {
    geometry = flashread::GeometryForSize(ppb, blocks);
    if (!geometry) return Usage("unsupported size: 8, 16 or 32 pages per block, blocks a multiple of 1024");
  }

  // Open reports failure through the error string, while a failed page read during the scan or a
  // write is thrown. Both ways end in status 2.
  try {
    std::string error;
    auto flash = flashread::FlashImage::Open(flashPath, geometry, &error);
    if (!flash) {
      std::fprintf(stderr, "avflashread: %s\n", error.c_str());
      return 2;
    }
    const flashread::Geometry& g = flash->geometry();
    // Not const, because main adds its own findings about the partition to the same list, and that
    // list decides the exit status.
    flashread::ScanReport scan = flashread::ScanFlash(*flash);
    flashread::LogicalDisk disk(*flash, scan, reserved);
    flashread::Partition partition{};
    bool havePartition = false;
    // Without a CIS block nothing is mapped and the scan has already said so; a second complaint
    // about sector 0 would add nothing.
    if (scan.cisBlock != flashread::kNone) {
      if (auto found = disk.FindPartition()) {
        partition = *found;
        havePartition = true;
      } else {
        scan.problems.push_back("sector 0 holds no partition table");
      }
    }
    // Widened first, since two 32-bit values from the table can overflow their sum. A partition at
    // sector 55 with 125897 sectors ends at 125952, which just fits a disk of 125952 sectors: the
    // end is exclusive.
    const uint64_t partitionEnd = uint64_t(partition.firstSector) + partition.sectors;
    if (havePartition && partitionEnd > disk.sectors())
      scan.problems.push_back("the partition ends beyond the disk (sector " + std::to_string(partitionEnd) +
                              " of " + std::to_string(disk.sectors()) + ")");

    if (!quiet) {
      std::printf("flash: %u blocks of %u pages, %u logical blocks (%s image)\n", g.blocks, g.pagesPerBlock,
                  g.logicalBlocks, flash->playerFile() ? "player" : "plain");
      if (scan.cisBlock == flashread::kNone) {
        std::printf("cis block: none\n");
      } else {
        std::printf("cis block: %u (%s)\n", scan.cisBlock,
                    scan.cisPageValid ? "card information page valid" : "card information page NOT valid");
      }
      std::printf("blocks: %u before the cis block, %u bad, %u system (%u at the end), %u mapped, %u free\n",
                  scan.blocksBeforeCis, scan.badBlocks, scan.systemBlocks, scan.trailingSystemBlocks,
                  scan.mappedBlocks, scan.freeBlocks);
      std::printf("ecc: %u pages corrected\n", scan.eccCorrected);
      std::printf("disk: %llu sectors\n", (unsigned long long)disk.sectors());
      if (havePartition)
        std::printf("partition: type 0x%02X, first sector %u, %u sectors\n", partition.type,
                    partition.firstSector, partition.sectors);
    }
    // Problems go to standard error even with --quiet, and before any image is written, so they
    // are seen even if the writing then fails.
    for (const auto& p : scan.problems) std::fprintf(stderr, "avflashread: %s\n", p.c_str());

    // A failed write returns 2 at once, whether or not the scan found problems.
    if (!diskPath.empty() && !disk.WriteImage(diskPath, 0, disk.sectors(), sparse, &error)) {
      std::fprintf(stderr, "avflashread: %s\n", error.c_str());
      return 2;
    }
    if (!partitionPath.empty()) {
      // Asking for a partition that was not found is an error with status 2, although a disk image
      // requested in the same run has already been written.
      if (!havePartition) {
        std::fprintf(stderr, "avflashread: no partition to write\n");
        return 2;
      }
      // Sectors of a partition that runs past the disk are not held by any block, so they come out
      // as 0xFF or as holes and the file keeps the length the table names.
      if (!disk.WriteImage(partitionPath, partition.firstSector, partition.sectors, sparse, &error)) {
        std::fprintf(stderr, "avflashread: %s\n", error.c_str());
        return 2;
      }
    }
    return scan.problems.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    // An output file that was being written when the read failed is left behind incomplete.
    std::fprintf(stderr, "avflashread: %s\n", e.what());
    return 2;
  }
}
