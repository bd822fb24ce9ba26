// The card exports: detection, registers, block transfers, erases and a FAT format of the
// card in the player's slot. Each sends one card command through the connection and runs its
// reply or data phase; none takes the library lock (the caller keeps them apart from other
// device work).
#include <cstring>
#include <memory>
#include <new>

#include "avmp3_internal.h"

using namespace avmp3;

namespace {

constexpr BYTE kEraseUnitWhenUnknown = 32;
constexpr ULONG kBlock = MMC_BLOCK_BYTES;
constexpr double kFull = 100.0;

// A command packet with room for every card command.
struct Command {
  BYTE bytes[DEVICE_COMMAND_MAX_LENGTH];
  ULONG length = 0;
};

// Sends a command and reads its reply of `replyLength` bytes into `reply`. 0 when the
// command could not be built (a block address outside 32 bits) or a transfer failed.
int Exchange(const Command& command, BYTE* reply, ULONG replyLength) {
  if (command.length == 0) return 0;
  return Transact(command.bytes, command.length, reply, replyLength);
}

// Sends a command and then moves its data phase: `length` bytes from the device
// (toDevice false) or to it.
int ExchangeData(const Command& command, BYTE* data, ULONG length, bool toDevice) {
  if (command.length == 0) return 0;
  return TransactData(command.bytes, command.length, data, length, toDevice);
}

// The most blocks one multiple-block command may move: its data phase is one transfer,
// and the driver moves at most 0x4200 bytes per transfer. A larger count is refused before
// anything is sent, since a command whose data phase fails leaves the card exchange open.
constexpr ULONG kMaxBlocksPerCommand = 0x4200 / 512;

// Sends one of the register reads (CID, OCR, CSD) and hands out its status byte and, on a
// zero status, its payload. 1 only for a zero status byte.
int ReadRegister(const Command& command, USHORT opcode, BYTE* payload, ULONG payloadBytes, BYTE* status) {
  if (status != NULL) *status = 0;
  BYTE reply[REPLY_PACKET_SIZE] = {};
  const ULONG replyLength = MmcReplyLength(opcode);
  BYTE replyStatus = 0;
  BYTE value[REPLY_PACKET_SIZE] = {};
  if (!Exchange(command, reply, replyLength) ||
      !DecodeMmcReply(reply, replyLength, &replyStatus, value, payloadBytes))
    return 0;
  if (status != NULL) *status = replyStatus;
  if (replyStatus != 0) return 0;
  if (payload != NULL) std::memcpy(payload, value, payloadBytes);
  return 1;
}

// The caller's progress value of a long operation: raised by 1.0 on every p-th of `steps`
// steps (p = steps / 100, at least 1), never past 100.0, and set to 100.0 at the end on every
// path.
class Progress {
 public:
  Progress(double* percent, ULONG steps) : percent_(percent), steps_(steps), every_(steps / 100) {
    if (every_ == 0) every_ = 1;
  }
  ~Progress() {
    if (percent_ != NULL) *percent_ = kFull;
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One step done.
  void Step() {
    ++done_;
    if (percent_ == NULL || done_ > steps_ || (steps_ - done_) % every_ != 0) return;
    *percent_ = *percent_ + 1.0 > kFull ? kFull : *percent_ + 1.0;
  }

 private:
  double* percent_;
  ULONG steps_;
  ULONG every_;
  ULONG done_ = 0;
};

std::unique_ptr<BYTE[]> ZeroBlock() { return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[kBlock]()); }

// Card size in whole MB (64-bit, so that cards of 4 GB and more are not wrapped).
ULONGLONG CardMegabytes(ULONG sectors) { return (ULONGLONG)sectors * kBlock / 1048576; }

// Sectors at the start of a card of that size that hold its file system.
ULONG FileSystemSectors(ULONG sectors) {
  const ULONGLONG mb = CardMegabytes(sectors);
  if (mb == 1) return 32;
  if (mb <= 4) return 48;
  if (mb <= 32) return 64;
  if (mb <= 64) return 96;
  return 128;
}

// Clears sectors 0 .. n-1: whole erase units first, the rest with zero writes.
int EraseInUnits(BYTE slot, ULONG n, double* percent) {
  BYTE unit = kEraseUnitWhenUnknown;
  AvMp3MMCDetectMedia(slot, NULL, NULL, NULL, &unit);
  const ULONG steps = unit > 0 ? n / unit : 0;
  const ULONG rest = n - steps * unit;
  // Without an erase unit nothing raises the percent; it only reaches 100.0 at the end.
  Progress progress(percent, unit > 0 ? steps : 0);

  ULONG sector = 0;
  for (ULONG i = 0; i < steps; ++i) {
    unsigned char status = 0;
    if (!AvMp3MMCErase(slot, sector, unit, &status)) return 0;
    sector += unit;
    progress.Step();
  }
  if (rest == 0) return 1;
  std::unique_ptr<BYTE[]> zeros = ZeroBlock();
  if (!zeros) return 0;
  for (ULONG i = 0; i < rest; ++i, ++sector) {
    if (!AvMp3MMCWriteBlock(slot, sector, zeros.get())) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------
// Card format: one partition from sector 1 to the end, 32 sectors per cluster, one reserved
// sector, two FATs, 256 root entries.
// ---------------------------------------------------------------------------------------

constexpr ULONG kSectorsPerCluster = 32;
constexpr ULONG kRootSectors = 256 * 32 / kBlock;
constexpr ULONG kFat12MaxClusters = 4084;   // from 4085 clusters on a volume is FAT16
constexpr ULONG kFat16MaxClusters = 65524;  // above this a volume would be FAT32

struct CardLayout {
  bool fat16 = false;
  ULONG partitionSectors = 0;  // P: sectors 1 .. P of the card
  ULONG fatSectors = 0;        // F
};

// Data clusters of a partition of P sectors with FATs of F sectors each (0 when the fixed
// areas do not fit).
ULONG DataClusters(ULONG partition, ULONG fatSectors) {
  const ULONGLONG fixed = 1 + 2 * (ULONGLONG)fatSectors + kRootSectors;
  return partition > fixed ? (ULONG)((partition - fixed) / kSectorsPerCluster) : 0;
}

// Chooses the FAT type and size. Each FAT holds an entry for every cluster the partition could
// have plus the two reserved entries; the type follows the data-cluster count, as every FAT
// reader decides it. False for a card too small for one data cluster or too large for FAT16
// with this cluster size.
bool ChooseLayout(ULONG sectors, CardLayout* layout) {
  if (sectors < 2) return false;
  const ULONG partition = sectors - 1;
  const ULONGLONG entries = ((ULONGLONG)partition + kSectorsPerCluster - 1) / kSectorsPerCluster + 2;

  const ULONG fat16Sectors = (ULONG)((entries * 2 + kBlock - 1) / kBlock);
  const ULONG fat16Clusters = DataClusters(partition, fat16Sectors);
  if (fat16Clusters > kFat12MaxClusters) {
    if (fat16Clusters > kFat16MaxClusters) return false;
    *layout = {true, partition, fat16Sectors};
    return true;
  }
  // FAT12. Just below the FAT16 threshold the smaller FAT12 leaves room for one cluster more
  // than FAT12 may hold; a larger FAT takes that room back.
  ULONG fat12Sectors = (ULONG)((entries * 3 + 2 * kBlock - 1) / (2 * kBlock));
  while (DataClusters(partition, fat12Sectors) > kFat12MaxClusters) ++fat12Sectors;
  if (DataClusters(partition, fat12Sectors) == 0) return false;
  *layout = {false, partition, fat12Sectors};
  return true;
}

void BuildPartitionTable(const CardLayout& layout, BYTE* sector) {
  std::memset(sector, 0, kBlock);
  BYTE* entry = sector + 0x1BE;
  entry[0] = 0x80;                       // active
  entry[4] = layout.fat16 ? 0x06 : 0x01;  // partition type
  PutLe32(entry + 8, 1);                 // first sector
  PutLe32(entry + 12, layout.partitionSectors);
  sector[0x1FE] = 0x55;
  sector[0x1FF] = 0xAA;
}

void BuildBootSector(const CardLayout& layout, BYTE* sector) {
  std::memset(sector, 0, kBlock);
  sector[0] = 0xEB;
  sector[1] = 0x00;
  sector[2] = 0x90;
  std::memset(sector + 3, ' ', 8);  // OEM name
  PutLe16(sector + 0x0B, kBlock);
  sector[0x0D] = (BYTE)kSectorsPerCluster;
  PutLe16(sector + 0x0E, 1);  // reserved sectors: the boot sector
  sector[0x10] = 2;           // FATs
  PutLe16(sector + 0x11, kRootSectors * kBlock / 32);
  if (layout.partitionSectors < 0x10000)
    PutLe16(sector + 0x13, layout.partitionSectors);
  else
    PutLe32(sector + 0x20, layout.partitionSectors);
  sector[0x15] = 0xF8;  // media descriptor: fixed disk
  PutLe16(sector + 0x16, layout.fatSectors);
  PutLe16(sector + 0x18, 1);  // sectors per track
  PutLe16(sector + 0x1A, 1);  // heads
  PutLe32(sector + 0x1C, 1);  // hidden sectors: the partition table
  sector[0x26] = 0x29;        // extended boot signature; serial number 0
  std::memset(sector + 0x2B, ' ', 11);
  std::memcpy(sector + 0x36, layout.fat16 ? "FAT16   " : "FAT12   ", 8);
  sector[0x1FE] = 0x55;
  sector[0x1FF] = 0xAA;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Detection and registers
// ---------------------------------------------------------------------------------------

int AvMp3MMCDetectMedia(unsigned char slot, ULONG* size, unsigned char* status, unsigned char* info,
                        unsigned char* eraseUnit) {
  if (status != NULL) *status = 0;
  Command command;
  command.length = EncodeMmcDetect(command.bytes, sizeof command.bytes, slot);
  BYTE reply[REPLY_PACKET_SIZE] = {};
  const ULONG replyLength = MmcReplyLength(MMCOP_DETECT);
  MmcDetectReply detect = {};
  const bool answered = Exchange(command, reply, replyLength) && DecodeMmcDetectReply(reply, replyLength, &detect);
  if (answered && status != NULL) *status = detect.Status;
  const bool ready = answered && detect.Status == 0;
  if (size != NULL) *size = ready ? detect.Sectors : 0;
  if (info != NULL) *info = ready ? detect.Info : 0;
  if (eraseUnit != NULL) *eraseUnit = ready ? detect.EraseUnit : kEraseUnitWhenUnknown;
  return ready ? 1 : 0;
}

int AvMp3MMCReadStatus(unsigned char slot, unsigned short* cardStatus) {
  Command command;
  command.length = EncodeMmcReadStatus(command.bytes, sizeof command.bytes, slot);
  BYTE reply[REPLY_PACKET_SIZE] = {};
  const ULONG replyLength = MmcReplyLength(MMCOP_READ_STATUS);
  USHORT value = 0;
  if (!Exchange(command, reply, replyLength) || !DecodeMmcStatusReply(reply, replyLength, &value)) return 0;
  if (cardStatus != NULL) *cardStatus = value;
  return 1;
}

int AvMp3MMCReadCID(unsigned char slot, _MMC_CID* cid, unsigned char* status) {
  Command command;
  command.length = EncodeMmcReadCid(command.bytes, sizeof command.bytes, slot);
  return ReadRegister(command, MMCOP_READ_CID, cid != NULL ? cid->Data : NULL, MMC_CID_BYTES, status);
}

int AvMp3MMCReadOCR(unsigned char slot, ULONG* ocr, unsigned char* status) {
  Command command;
  command.length = EncodeMmcReadOcr(command.bytes, sizeof command.bytes, slot);
  BYTE value[MMC_OCR_BYTES] = {};
  if (!ReadRegister(command, MMCOP_READ_OCR, value, MMC_OCR_BYTES, status)) return 0;
  if (ocr != NULL) *ocr = GetLe32(value);
  return 1;
}

int AvMp3MMCReadCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status) {
  Command command;
  command.length = EncodeMmcReadCsd(command.bytes, sizeof command.bytes, slot);
  return ReadRegister(command, MMCOP_READ_CSD, csd != NULL ? csd->Data : NULL, MMC_CSD_BYTES, status);
}

int AvMp3MMCProgramCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status) {
  if (status != NULL) *status = 0;
  if (csd == NULL) return 0;
  Command command;
  command.length = EncodeMmcProgramCsd(command.bytes, sizeof command.bytes, slot, csd->Data);
  return ReadRegister(command, MMCOP_PROGRAM_CSD, NULL, 0, status);
}

// ---------------------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------------------

int AvMp3MMCReadBlock(unsigned char slot, ULONG block, unsigned char* data) {
  if (data == NULL) return 0;
  Command command;
  command.length = EncodeMmcReadBlock(command.bytes, sizeof command.bytes, slot, block);
  return ExchangeData(command, data, kBlock, false);
}

int AvMp3MMCReadMultipleBlock(unsigned char slot, ULONG block, unsigned short count, unsigned char* data) {
  if (data == NULL) return 0;
  if (count == 0) return 1;
  if (count > kMaxBlocksPerCommand) return 0;
  Command command;
  command.length = EncodeMmcReadMultipleBlock(command.bytes, sizeof command.bytes, slot, block, count);
  return ExchangeData(command, data, (ULONG)count * kBlock, false);
}

int AvMp3MMCWriteBlock(unsigned char slot, ULONG block, unsigned char* data) {
  if (data == NULL) return 0;
  Command command;
  command.length = EncodeMmcWriteBlock(command.bytes, sizeof command.bytes, slot, block);
  return ExchangeData(command, data, kBlock, true);
}

int AvMp3MMCWriteMultipleBlock(unsigned char slot, ULONG block, unsigned short count, unsigned char* data) {
  if (data == NULL) return 0;
  if (count == 0) return 1;
  if (count > kMaxBlocksPerCommand) return 0;
  Command command;
  command.length = EncodeMmcWriteMultipleBlock(command.bytes, sizeof command.bytes, slot, block, count);
  return ExchangeData(command, data, (ULONG)count * kBlock, true);
}

int AvMp3MMCErase(unsigned char slot, ULONG first, ULONG count, unsigned char* status) {
  if (status != NULL) *status = 0;
  if (count == 0) return 1;
  Command command;
  command.length = EncodeMmcErase(command.bytes, sizeof command.bytes, slot, first, count);
  return ReadRegister(command, MMCOP_ERASE, NULL, 0, status);
}

// ---------------------------------------------------------------------------------------
// Long operations
// ---------------------------------------------------------------------------------------

int AvMp3MMCEraseFileSystemSectors(unsigned char slot, ULONG sectors, double* percent) {
  return EraseInUnits(slot, FileSystemSectors(sectors), percent);
}

int AvMp3MMCEraseAllBlocks(unsigned char slot, ULONG sectors, double* percent) {
  return EraseInUnits(slot, sectors, percent);
}

int AvMp3MMCFormat(unsigned char slot, ULONG sectors, double* percent) {
  CardLayout layout;
  if (!ChooseLayout(sectors, &layout)) {
    if (percent != NULL) *percent = kFull;
    return 0;
  }
  const ULONG fat = layout.fatSectors;
  // Partition table, boot sector, both FATs cleared, their first sectors again, the root.
  Progress progress(percent, 2 + 2 * fat + 2 + kRootSectors);
  std::unique_ptr<BYTE[]> sector = ZeroBlock();
  if (!sector) return 0;
  auto write = [&](ULONG at) {
    if (!AvMp3MMCWriteBlock(slot, at, sector.get())) return false;
    progress.Step();
    return true;
  };

  BuildPartitionTable(layout, sector.get());
  if (!write(0)) return 0;
  BuildBootSector(layout, sector.get());
  if (!write(1)) return 0;
  std::memset(sector.get(), 0, kBlock);
  for (ULONG at = 2; at < 2 + 2 * fat; ++at)
    if (!write(at)) return 0;
  // The media descriptor and the end-of-chain mark in the two reserved entries.
  sector[0] = 0xF8;
  sector[1] = 0xFF;
  sector[2] = 0xFF;
  if (layout.fat16) sector[3] = 0xFF;
  if (!write(2) || !write(2 + fat)) return 0;
  std::memset(sector.get(), 0, kBlock);
  for (ULONG at = 2 + 2 * fat; at < 2 + 2 * fat + kRootSectors; ++at)
    if (!write(at)) return 0;
  return 1;
}
