// Volume size, sector contents and block choice of the logical format.
#include <fatlayout/fatlayout.h>

#include <media/media_state.h>

namespace {

void Zero(BYTE* p, ULONG n) {
  for (ULONG i = 0; i < n; ++i) p[i] = 0;
}
void Put16(BYTE* p, ULONG v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
}
void Put32(BYTE* p, ULONG v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
void PutText(BYTE* p, const char* text, ULONG n) {
  for (ULONG i = 0; i < n; ++i) p[i] = (BYTE)text[i];
}

// Rows whose volume size goes into the 16-bit total of the boot sector.
constexpr FlashSizeIndex FIRST_ROW_WITH_32BIT_TOTAL = 6;
// Rows whose volume size is the table's K whatever is reserved.
constexpr FlashSizeIndex FIRST_ROW_WITH_RESERVE = 3;

void BuildMasterBootRecord(const LogicalFormatPlan& plan, BYTE* s) {
  const LogicalFormatRow& row = *plan.Row;
  BYTE* entry = s + 0x1BE;
  entry[0] = 0x80;  // active
  for (ULONG i = 0; i < 3; ++i) entry[1 + i] = row.StartChs[i];
  entry[4] = plan.Fat16 ? PARTITION_TYPE_FAT16 : PARTITION_TYPE_FAT12;
  for (ULONG i = 0; i < 3; ++i) entry[5 + i] = row.EndChs[i];
  Put32(entry + 8, plan.HiddenSectors);
  Put32(entry + 12, plan.VolumeSectors);
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
}

// No extended boot signature, serial number or volume label: bytes 0x24-0x35 stay zero.
void BuildBootSector(const LogicalFormatPlan& plan, BYTE* s) {
  const LogicalFormatRow& row = *plan.Row;
  s[0x00] = 0xE9;
  PutText(s + 0x03, "        ", 8);
  Put16(s + 0x0B, LOGICAL_SECTOR_BYTES);
  s[0x0D] = row.SectorsPerCluster;
  Put16(s + 0x0E, 1);  // reserved sectors: the boot sector
  s[0x10] = 2;         // FATs
  Put16(s + 0x11, ROOT_DIRECTORY_ENTRIES);
  if (plan.Index < FIRST_ROW_WITH_32BIT_TOTAL) {
    Put16(s + 0x13, plan.VolumeSectors);
  } else {
    Put32(s + 0x20, plan.VolumeSectors);
  }
  s[0x15] = 0xF8;  // fixed disk
  Put16(s + 0x16, row.SectorsPerFat);
  Put16(s + 0x18, row.SectorsPerTrack);
  Put16(s + 0x1A, row.Heads);
  Put32(s + 0x1C, plan.HiddenSectors);
  PutText(s + 0x36, plan.Fat16 ? "FAT16   " : "FAT12   ", 8);
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
}

// Entries 0 and 1: the media descriptor and an end-of-chain mark.
void BuildFatFirstSector(const LogicalFormatPlan& plan, BYTE* s) {
  s[0] = 0xF8;
  s[1] = 0xFF;
  s[2] = 0xFF;
  if (plan.Fat16) s[3] = 0xFF;
}

ULONG FirstZoneBlockOf(const BYTE* statusMap, ULONG mapBlocks, FlashSizeIndex index, BYTE a, BYTE b) {
  if (statusMap == nullptr) return NO_FORMAT_BLOCK;
  ULONG end = FirstZoneBlocks(index);
  if (end > mapBlocks) end = mapBlocks;
  for (ULONG block = 0; block < end; ++block) {
    if (statusMap[block] == a || statusMap[block] == b) return block;
  }
  return NO_FORMAT_BLOCK;
}

}  // namespace

void BuildCisPage(BYTE* page512) {
  Zero(page512, LOGICAL_SECTOR_BYTES);
  for (ULONG i = 0; i < CIS_TEMPLATE_BYTES; ++i) {
    page512[i] = CisTemplate[i];
    page512[CIS_COPY_OFFSET + i] = CisTemplate[i];
  }
}

ULONG ReservedBlocksFromKiloBytes(ULONG kiloBytes, USHORT dataBytesPerPage, USHORT pagesPerBlock) {
  const ULONGLONG blockBytes = (ULONGLONG)dataBytesPerPage * pagesPerBlock;
  if (blockBytes == 0) return 0;
  const ULONGLONG blocks = ((ULONGLONG)kiloBytes * 1024 + blockBytes - 1) / blockBytes;
  return blocks > 0xFFFFFFFFull ? 0xFFFFFFFF : (ULONG)blocks;
}

FAT_LAYOUT_STATUS PlanLogicalFormat(FlashSizeIndex index, BOOL internal, ULONG reservedBlocks,
                                    ULONG systemBlockCount, LogicalFormatPlan* plan) {
  const LogicalFormatRow* row = GetLogicalFormatRow(index);
  const NandGeometry* geometry = GetNandGeometry(index);
  if (row == nullptr || geometry == nullptr || plan == nullptr) return FAT_LAYOUT_NO_ROW;

  const LONGLONG ppb = geometry->PagesPerBlock;
  const LONGLONG hidden = row->HiddenSectors;
  const LONGLONG spc = row->SectorsPerCluster;
  // Boot sector, both FATs and the root directory: the part of the volume before its data.
  const LONGLONG system = 1 + 2 * (LONGLONG)row->SectorsPerFat + ROOT_DIRECTORY_SECTORS;
  const BOOL fat16 = index >= FIRST_FAT16_ROW;

  // Signed 64-bit throughout: a reserve larger than the volume gives a negative size
  // here instead of a wrapped one.
  LONGLONG volume;
  if (index < FIRST_ROW_WITH_RESERVE) {
    volume = row->PartitionSectors;
  } else if (internal) {
    volume = (LONGLONG)row->PartitionSectors - (LONGLONG)reservedBlocks * ppb;
  } else {
    volume = ((LONGLONG)geometry->LogicalBlocks - (LONGLONG)systemBlockCount) * ppb - hidden;
  }
  // The partition must hold every sector the format writes, and a cluster.
  const LONGLONG written = (LONGLONG)row->LastSectorWritten - hidden + 1;
  if (volume < written || volume < system + spc) return FAT_LAYOUT_VOLUME_TOO_SMALL;

  LONGLONG clusters = (volume - system) / spc;
  // The FAT has F sectors whatever the volume size: cut the volume to what it describes
  // (two entries are not clusters), and a FAT12 volume to what FAT12 allows.
  const LONGLONG fatEntries = fat16 ? (LONGLONG)row->SectorsPerFat * LOGICAL_SECTOR_BYTES / 2
                                    : (LONGLONG)row->SectorsPerFat * LOGICAL_SECTOR_BYTES * 2 / 3;
  LONGLONG maxClusters = fatEntries - 2;
  const LONGLONG typeMax = fat16 ? FAT16_MAX_CLUSTERS : FAT12_MAX_CLUSTERS;
  if (maxClusters > typeMax) maxClusters = typeMax;
  if (clusters > maxClusters) {
    clusters = maxClusters;
    volume = system + clusters * spc;
  }
  if (fat16 && clusters < (LONGLONG)FAT16_MIN_CLUSTERS) return FAT_LAYOUT_WRONG_FAT_TYPE;
  if (index < FIRST_ROW_WITH_32BIT_TOTAL && volume > 0xFFFF) return FAT_LAYOUT_VOLUME_TOO_LARGE;

  plan->Index = index;
  plan->Row = row;
  plan->PagesPerBlock = (ULONG)ppb;
  plan->HiddenSectors = (ULONG)hidden;
  plan->FirstFatSector = (ULONG)hidden + 1;
  plan->SecondFatSector = plan->FirstFatSector + row->SectorsPerFat;
  plan->RootDirSector = plan->SecondFatSector + row->SectorsPerFat;
  plan->DataSector = plan->RootDirSector + ROOT_DIRECTORY_SECTORS;
  plan->LastSectorWritten = row->LastSectorWritten;
  plan->VolumeSectors = (ULONG)volume;
  plan->Clusters = (ULONG)clusters;
  plan->Fat16 = fat16;
  return FAT_LAYOUT_OK;
}

BOOL BuildLogicalSector(const LogicalFormatPlan& plan, ULONG sector, BYTE* sector512) {
  if (sector512 == nullptr || plan.Row == nullptr || sector > plan.LastSectorWritten) return FALSE;
  Zero(sector512, LOGICAL_SECTOR_BYTES);
  if (sector == 0) {
    BuildMasterBootRecord(plan, sector512);
  } else if (sector == plan.HiddenSectors) {
    BuildBootSector(plan, sector512);
  } else if (sector == plan.FirstFatSector || sector == plan.SecondFatSector) {
    BuildFatFirstSector(plan, sector512);
  }
  return TRUE;
}

ULONG FirstZoneBlocks(FlashSizeIndex index) {
  const NandGeometry* geometry = GetNandGeometry(index);
  if (geometry == nullptr) return 0;
  ULONG zone = index <= 1 ? 256 : index == 2 ? 512 : NAND_ZONE_PHYSICAL_BLOCKS;
  return zone < geometry->PhysicalBlocks ? zone : geometry->PhysicalBlocks;
}

ULONG ChooseCisBlock(const BYTE* statusMap, ULONG mapBlocks, FlashSizeIndex index) {
  return FirstZoneBlockOf(statusMap, mapBlocks, index, BLOCK_CIS, BLOCK_FREE);
}

ULONG ChooseFormatBlock(const BYTE* statusMap, ULONG mapBlocks, FlashSizeIndex index) {
  return FirstZoneBlockOf(statusMap, mapBlocks, index, BLOCK_FREE, BLOCK_FREE);
}
