/*
 * Puts a flash image through a chain of checks and stops with a message at the first one that
 * fails. The reader turns the flash into a logical disk, from which the volume is written out for
 * fsck.fat and the whole disk for mtools. The order matters: the fresh volume is judged before
 * mtools changes the disk, and the partition image is then replaced by the changed volume. Results
 * go into the caller's DiskCheck as they are found, so the earlier ones remain after a later
 * failure.
 */
#include "disk_tools.h"

#include <cstdint>
#include <string>

#include "flashread/flashread.h"

namespace e2e {

namespace fs = std::filesystem;
using fatcheck::FsckAccepts;
using fatcheck::FsckSummary;

::testing::AssertionResult DiskPassesTools(const fs::path& flashImage, const fs::path& scratch, DiskCheck* check) {
  fs::create_directories(scratch);
  const std::string diskImg = (scratch / "disk.img").string(), partImg = (scratch / "part.img").string();
  std::string error;
  auto image = flashread::FlashImage::Open(flashImage.string(), std::nullopt, &error);
  if (!image) return ::testing::AssertionFailure() << "flash image: " << error;
  const flashread::ScanReport scan = flashread::ScanFlash(*image);
  if (!scan.problems.empty()) return ::testing::AssertionFailure() << "reader: " << scan.problems.front();
  if (!scan.cisPageValid) return ::testing::AssertionFailure() << "no card information page";
  check->cisBlock = scan.cisBlock;
  const flashread::LogicalDisk disk(*image, scan);
  const auto partition = disk.FindPartition();
  if (!partition) return ::testing::AssertionFailure() << "no partition table";
  check->partitionType = partition->type;
  check->firstSector = partition->firstSector;
  check->volumeSectors = partition->sectors;
  // Added in 64 bits, because two large 32-bit values from the partition table could wrap and
  // pass.
  if (uint64_t(partition->firstSector) + partition->sectors > disk.sectors())
    return ::testing::AssertionFailure() << "the partition ends beyond the disk of " << disk.sectors() << " sectors";
  uint8_t boot[512];
  disk.ReadSector(partition->firstSector, boot);
  // Byte 0x0D of a FAT boot sector holds the sectors per cluster: 32 gives 16384 bytes.
  const unsigned clusterBytes = boot[0x0D] * 512u;

  if (!disk.WriteImage(partImg, partition->firstSector, partition->sectors, true, &error))
    return ::testing::AssertionFailure() << error;
  if (auto ok = FsckAccepts(partImg, &check->fresh); !ok) return ok << " (fresh volume)";
  if (check->fresh.files != 0) return ::testing::AssertionFailure() << "a fresh volume holds files";

  // mtools on the whole disk at the partition's offset.
  if (!disk.WriteImage(diskImg, 0, disk.sectors(), true, &error)) return ::testing::AssertionFailure() << error;
  // Three full clusters and a part of a fourth: with 16384-byte clusters that is 50386 bytes, or
  // four clusters.
  std::string payload(3 * clusterBytes + 1234, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 131 + 7);
  if (auto ok = fatcheck::MtoolsRoundTrip(diskImg, uint64_t(partition->firstSector) * 512, scratch, payload,
                                          "TRACK.MP3", nullptr);
      !ok)
    return ok;

  // The volume with the folder and the file on it, cut out of the disk again.
  if (!fatcheck::CopyRangeSparse(diskImg, uint64_t(partition->firstSector) * 512, uint64_t(partition->sectors) * 512,
                                 partImg))
    return ::testing::AssertionFailure() << "cannot copy the partition out of " << diskImg;
  FsckSummary used;
  if (auto ok = FsckAccepts(partImg, &used); !ok) return ok << " (after mtools)";
  // fsck.fat counts the folder as a file, hence two. The folder takes one cluster and the payload
  // four, which holds as long as a cluster has at least 1234 bytes.
  if (used.files != 2 || used.usedClusters != 5)
    return ::testing::AssertionFailure() << "after mtools: " << used.files << " files, " << used.usedClusters
                                         << " clusters used";
  // With an error code a failed removal does not throw and does not fail the check. The earlier
  // returns leave the images in scratch.
  std::error_code ec;
  fs::remove(diskImg, ec);
  fs::remove(partImg, ec);
  return ::testing::AssertionSuccess();
}

}  // namespace e2e
