// The logical format of the player's flash disk, laid out the way NAND memory cards are: a
// card information structure in the CIS block, a master boot record with one partition, a
// run of hidden sectors chosen so that the data area starts on a block boundary, a boot
// sector, two FATs and a 256-entry root directory. Everything here is computation: the
// sectors are built into caller buffers, nothing is allocated and nothing is sent.
//
// Sector numbers are logical 512-byte sectors of the disk: sector s lies in logical block
// s / pages-per-block at page s mod pages-per-block. Multi-byte fields are little-endian.
#pragma once

#include <media/geometry.h>
#include <platform/wintypes.h>

constexpr ULONG LOGICAL_SECTOR_BYTES = 512;

// Card information structure, written at offsets 0 and 256 of page 0 of the CIS block; the
// rest of that page is zero.
constexpr ULONG CIS_TEMPLATE_BYTES = 112;
extern const BYTE CisTemplate[CIS_TEMPLATE_BYTES];
constexpr ULONG CIS_COPY_OFFSET = 256;
// Page 0 of the CIS block: the template twice, zeros elsewhere.
void BuildCisPage(BYTE* page512);

// Per-size geometry of the logical format, indexed by FlashSizeIndex (every row below 36).
struct LogicalFormatRow {
  USHORT HiddenSectors;      // H: sectors before the partition; the boot sector is sector H
  BYTE SectorsPerCluster;
  USHORT SectorsPerFat;      // F
  USHORT SectorsPerTrack;
  USHORT Heads;
  ULONG PartitionSectors;    // K: partition size when nothing is reserved
  USHORT LastSectorWritten;  // L: the format writes sectors 0 to L
  BYTE StartChs[3];          // partition entry bytes: head, sector (+ cylinder bits 8-9), cylinder
  BYTE EndChs[3];            // taken as they stand, not recomputed from the other columns
};
extern const LogicalFormatRow LogicalFormatTable[NAND_GEOMETRY_ROWS];
// The row, or null for FLASH_SIZE_UNSUPPORTED and above.
const LogicalFormatRow* GetLogicalFormatRow(FlashSizeIndex index);

constexpr ULONG ROOT_DIRECTORY_ENTRIES = 256;
constexpr ULONG ROOT_DIRECTORY_SECTORS = ROOT_DIRECTORY_ENTRIES * 32 / LOGICAL_SECTOR_BYTES;
// Rows 0 to 7 are FAT12 volumes (partition type 0x01), rows 8 to 35 FAT16 (type 0x06).
constexpr FlashSizeIndex FIRST_FAT16_ROW = 8;
constexpr BYTE PARTITION_TYPE_FAT12 = 0x01;
constexpr BYTE PARTITION_TYPE_FAT16 = 0x06;
// Cluster counts that each FAT type can describe; a reader decides the type by the count.
constexpr ULONG FAT12_MAX_CLUSTERS = 4084;
constexpr ULONG FAT16_MIN_CLUSTERS = 4085;
constexpr ULONG FAT16_MAX_CLUSTERS = 65524;

// Reserved blocks for a reserve given in kilobytes of data: ceil(kiloBytes x 1024 / (data
// bytes per page x pages per block)). 0 for a block size of 0. Computed in 64 bits, so that
// a huge reserve never wraps into a small one; a result beyond 32 bits gives 0xFFFFFFFF,
// which every volume refuses.
ULONG ReservedBlocksFromKiloBytes(ULONG kiloBytes, USHORT dataBytesPerPage, USHORT pagesPerBlock);

enum FAT_LAYOUT_STATUS : ULONG {
  FAT_LAYOUT_OK = 0,
  FAT_LAYOUT_NO_ROW = 1,            // index 36 or above
  FAT_LAYOUT_VOLUME_TOO_SMALL = 2,  // the reserve leaves no volume that holds the format and a cluster
  FAT_LAYOUT_WRONG_FAT_TYPE = 3,    // the cluster count falls out of the FAT type of the row
  FAT_LAYOUT_VOLUME_TOO_LARGE = 4,  // the volume does not fit the boot sector's 16-bit field
};

// Everything the format of one row and reserve needs, from PlanLogicalFormat.
struct LogicalFormatPlan {
  FlashSizeIndex Index;
  const LogicalFormatRow* Row;
  ULONG PagesPerBlock;
  ULONG HiddenSectors;      // H: sector of the boot sector, first sector of the partition
  ULONG FirstFatSector;     // H + 1
  ULONG SecondFatSector;    // H + 1 + F
  ULONG RootDirSector;      // H + 1 + 2F (16 sectors)
  ULONG DataSector;         // D = H + 1 + 2F + 16, a multiple of the pages per block
  ULONG LastSectorWritten;  // L
  ULONG VolumeSectors;      // V: in the partition entry and the boot sector
  ULONG Clusters;           // data clusters of the volume
  BOOL Fat16;
};

// Plans the format of row index. The volume size V:
// - rows 0 to 2: K;
// - rows 3 to 35, internal nonzero (the reserve from the installation's setting):
//   K - reservedBlocks x pages per block;
// - rows 3 to 35, internal 0 (the reserve found on the media): (logical blocks of the row -
//   systemBlockCount) x pages per block - H.
// The volume is refused (the plan is left untouched) when it would not hold every sector the
// format writes and at least one cluster, which includes any reserve that would make V wrap
// (VOLUME_TOO_SMALL), and when a FAT16 row is left with fewer than 4085 clusters, which every
// reader takes for FAT12 (WRONG_FAT_TYPE). A volume whose clusters the fixed FAT size cannot
// all describe (possible with internal 0) is cut down to the largest one it can, and a FAT12
// volume to 4084 clusters.
FAT_LAYOUT_STATUS PlanLogicalFormat(FlashSizeIndex index, BOOL internal, ULONG reservedBlocks,
                                    ULONG systemBlockCount, LogicalFormatPlan* plan);

// Sector s of the format, for s from 0 to L: sector 0 the master boot record, sector H the
// boot sector, H + 1 and H + 1 + F the first sector of each FAT, every other sector zero.
// Returns FALSE, writing nothing, for a sector beyond L.
BOOL BuildLogicalSector(const LogicalFormatPlan& plan, ULONG sector, BYTE* sector512);

// The blocks the format goes into all lie in the first zone of the flash, where the disk's
// logical blocks 0 to 999 live (a logical block in another zone would be read as another
// number): 256 blocks for rows 0 and 1, 512 for row 2, 1024 for rows 3 to 35, never more than
// the flash has. 0 for an index without a row.
ULONG FirstZoneBlocks(FlashSizeIndex index);

constexpr ULONG NO_FORMAT_BLOCK = 0xFFFFFFFF;
// The block for the CIS page: the first block of the first zone whose status is BLOCK_CIS or
// BLOCK_FREE. statusMap holds mapBlocks statuses (one per physical block); no entry beyond
// them is read. NO_FORMAT_BLOCK when there is none.
ULONG ChooseCisBlock(const BYTE* statusMap, ULONG mapBlocks, FlashSizeIndex index);
// The block for the next logical block of the format: the first block of the first zone whose
// status is BLOCK_FREE, or NO_FORMAT_BLOCK when the zone has none left (the format then fails
// rather than spill into the next zone).
ULONG ChooseFormatBlock(const BYTE* statusMap, ULONG mapBlocks, FlashSizeIndex index);
