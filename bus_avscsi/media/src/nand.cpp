// The flash object: creation with the reserved-area size of every geometry row, and the
// resumption of its operation in flight. The flash translation layer and the flash writes
// add their operations here.
#include <cmdproto/cmdproto.h>
#include <media/ecc.h>
#include <media/redundant.h>

#include "avscsi/dcc.h"
#include "avscsi/lower.h"
#include "avscsi/media.h"
#include "avscsi/rows.h"
#include "avscsi/scsi.h"

using namespace avscsi;

using avscsi::kCommandBufferBytes;

// On a failed allocation the caller's pointer is left null and FALSE returned. The reserved size
// is worked out once per row because it depends on the block size: 100 KB reserved is 13 blocks of
// 8192 bytes on row 0 but 7 blocks of 16384 bytes on the others.
BOOLEAN NandCreate(PNandMedia* flash, PAvDeviceExtension adapter) {
  *flash = AllocateNandMedia();
  if (!*flash) return FALSE;
  (*flash)->Adapter = adapter;
  for (ULONG row = 0; row < kGeometryRows; ++row)
    (*flash)->ReservedBlocks[row] =
        GetReservedBlocks((USHORT)kNandPageDataBytes, (USHORT)(row == 0 ? kNandRowPagesPerBlock0 : kNandRowPagesPerBlock));
  return TRUE;
}

VOID NandFree(PNandMedia flash) { FreeMiniportNand(flash); }
VOID SetLowerLink(PNandMedia flash, PLowerLink link) { flash->Link = link; }
PUCHAR NandGetBuffer(PNandMedia flash) { return flash->TransferBuffer; }

namespace {

// The end of every step: idle again, the result handed to the operation's owner.
void EndStep(PNandMedia flash) {
  flash->StepState = 0;
  flash->Operation = 0;
}

void EndPowerCheck(PNandMedia flash, ULONG reason, BOOLEAN powerGood) {
  // The object is made idle before the owner hears of the result, so a new operation started from
  // AvPowerCheckDone is not wiped by EndStep.
  ULONG generation = flash->Generation;
  EndStep(flash);
  AvPowerCheckDone(flash->Adapter, generation, reason, powerGood);
}

}  // namespace

// Writes SYSOP_CHECK_POWER and reads its 64-byte reply; the power is good when the reply's
// word is 0. Entered with step state 0 to start, then with each transfer's final status.
VOID NandCheckPower(PNandMedia flash, NTSTATUS status) {
  NTSTATUS sent;
  switch (flash->StepState) {
    case 0: {
      flash->Operation = NANDOP_CHECK_POWER;
      // The adapter's generation is kept with the operation. A bus reset raises the adapter's
      // count, so a result carrying the older number is dropped.
      flash->Generation = flash->Adapter ? flash->Adapter->Generation : 0;
      RtlZeroMemory(flash->CommandBuffer, kCommandBufferBytes);
      ULONG length = EncodeCheckPower(flash->CommandBuffer, kCommandBufferBytes);
      // The state is set before the write is sent, because the completion arrives through the DPC
      // and NandResume ignores a flash object whose state is still 0.
      flash->StepState = 1;
      // FALSE means that no DPC will follow, so the check has to be ended here or it would stay in
      // flight.
      if (!LowerWrite(flash->Link, flash->CommandBuffer, length, FALSE, &sent))
        EndPowerCheck(flash, REASON_USB_NOT_READY, FALSE);
      return;
    }
    case 1:
      if (!NT_SUCCESS(status)) return EndPowerCheck(flash, StatusToReason(status), FALSE);
      flash->StepState = 2;
      if (!LowerRead(flash->Link, flash->CommandBuffer, kCommandBufferBytes, FALSE, &sent))
        EndPowerCheck(flash, REASON_USB_NOT_READY, FALSE);
      return;
    default: {
      if (!NT_SUCCESS(status)) return EndPowerCheck(flash, StatusToReason(status), FALSE);
      ULONG word = 1;
      // An undecodable reply counts as power not good, yet the reason stays REASON_SUCCESS: the
      // reason tells only how the transfers went, and the flag carries the verdict.
      BOOLEAN good = DecodeWordReply(flash->CommandBuffer, kCommandBufferBytes, &word) && word == 0;
      return EndPowerCheck(flash, REASON_SUCCESS, good);
    }
  }
}

namespace {

// Each batch brings 256 summaries of 6 bytes, 1536 bytes in all. A page is 528 bytes, its 512 data
// bytes and 16 spare bytes.
constexpr ULONG kSpareBatch = 256;
constexpr ULONG kSummaryBytes = 6;
constexpr ULONG kPageBytes = 528;
constexpr ULONG kPacket = 64;

void IdFinished(PNandMedia flash, ULONG operation, ULONG reason);
void SparesArrived(PNandMedia flash, ULONG reason);
void PagesArrived(PNandMedia flash, ULONG reason);

// A command step ended (the command, then its reply or data phase): idle again, and the
// operation that ran it continues with the reason.
void StepEnded(PNandMedia flash, ULONG reason) {
  // The operation code is read before EndStep clears it. Going idle first lets the handler start
  // the next step, such as another spare batch, without losing its state.
  ULONG operation = flash->Operation;
  EndStep(flash);
  switch (operation) {
    case NANDOP_READ_ID_CAPACITY:
    case NANDOP_READ_ID_READY: IdFinished(flash, operation, reason); break;
    case NANDOP_READ_SPARES: SparesArrived(flash, reason); break;
    case NANDOP_READ_PAGES: PagesArrived(flash, reason); break;
    default: break;
  }
}

// Writes the command already built in the command buffer; its data phase reads `length`
// bytes into `data` when the command's transfer completes.
void StartStep(PNandMedia flash, ULONG operation, ULONG commandLength, PUCHAR data, ULONG length) {
  NTSTATUS sent;
  flash->Operation = operation;
  flash->StepData = data;
  flash->StepDataLength = length;
  flash->StepState = 1;
  // A command length of 0 is handled like a write that could not be sent. Either way StepEnded
  // runs inside this call, so an operation's completion routine may be called before the function
  // that started it returns.
  if (!commandLength || !LowerWrite(flash->Link, flash->CommandBuffer, commandLength, FALSE, &sent))
    StepEnded(flash, REASON_USB_NOT_READY);
}

// State 1 means the command has gone out and its data is to be read; state 2 means the data has
// arrived. A failed transfer in either state ends the step with its reason.
void ContinueStep(PNandMedia flash, NTSTATUS status) {
  if (!NT_SUCCESS(status)) return StepEnded(flash, StatusToReason(status));
  if (flash->StepState == 1) {
    NTSTATUS sent;
    flash->StepState = 2;
    if (!LowerRead(flash->Link, flash->StepData, flash->StepDataLength, FALSE, &sent))
      StepEnded(flash, REASON_USB_NOT_READY);
    return;
  }
  StepEnded(flash, REASON_SUCCESS);
}

PUCHAR NewCommand(PNandMedia flash) {
  RtlZeroMemory(flash->CommandBuffer, kCommandBufferBytes);
  return flash->CommandBuffer;
}

ULONG SmVersion(PNandMedia flash) { return flash->Adapter ? flash->Adapter->SmartMediaVersion : 0; }

// A failed transfer or an undecodable reply reports no flash, row 33 and maker class 2. A decoded
// reply with a nonzero status still gives its maker class, and a flash that is present may have
// the unsupported row 33.
void IdFinished(PNandMedia flash, ULONG operation, ULONG reason) {
  ReadIdReply id{};
  BOOLEAN present = FALSE;
  ULONG row = kNandUnsupportedRow;
  UCHAR makerClass = 2;
  if (reason == REASON_SUCCESS && DecodeReadIdReply(flash->CommandBuffer, kCommandBufferBytes, &id)) {
    present = id.Status == 0;
    makerClass = NandRowMakerClass(id.Maker);
    if (present) row = NandRowFromId(id.Maker, id.Device);
  }
  flash->Present = present;
  flash->IdGeometry = row;
  flash->MakerClass = makerClass;
  AvNandIdDone(flash->Adapter, flash->Generation, operation, reason, present, row, makerClass);
}

// Reads the spare summaries of the next 256 blocks of the map build.
void ReadSpareBatch(PNandMedia flash, const NandRow& row) {
  // The address counts data bytes only. With 32 pages per block the second batch starts at 256 x
  // 32 x 512 = 4194304, and the summaries are one block, 16384 bytes, apart.
  ULONG address = flash->BlocksRead * row.PagesPerBlock * kNandPageDataBytes;
  ULONG length = EncodeReadSpares(NewCommand(flash), kCommandBufferBytes, SmVersion(flash), address, kPageBytes,
                                  kSpareBatch, row.PagesPerBlock * kNandPageDataBytes, flash->Chip);
  // The count moves on before the step starts: EnterBatch subtracts the batch again, and a step
  // that fails at once runs EndBuild, which must be the last to set it.
  flash->BlocksRead += kSpareBatch;
  StartStep(flash, NANDOP_READ_SPARES, length, flash->PageBuffer, kSpareBatch * kSummaryBytes);
}

void EndBuild(PNandMedia flash, BOOLEAN systemBlocks, ULONG reason) {
  flash->BlocksRead = 0;
  AvNandMapDone(flash->Adapter, flash->Generation, systemBlocks, reason);
}

// One batch of summaries into the used map and the logical table.
void EnterBatch(PNandMedia flash, const NandRow& row) {
  ULONG base = flash->BlocksRead - kSpareBatch;
  for (ULONG i = 0; i < kSpareBatch; ++i) {
    ULONG block = base + i;
    // The batch size is fixed, so summaries beyond the geometry or the used map are ignored.
    if (block >= row.PhysicalBlocks || block >= kUsedMapEntries) break;
    const SpareSummary& summary = *SummaryAt(flash->PageBuffer, i);
    // Blocks up to and including the first valid one are kept out of the logical table. That block
    // is marked 2 and the ones before it 0, so neither can be handed out as free; CisFound carries
    // over to later batches.
    if (!flash->CisFound) {
      if (SpareIsValidBlock(summary)) {
        flash->UsedMap[block] = 2;
        flash->CisFound = 1;
      } else {
        flash->UsedMap[block] = 0;
      }
      continue;
    }
    if (!SpareBlockGood(summary)) {
      flash->UsedMap[block] = 0;
      // System blocks are counted because SparesArrived lets each one excuse a logical block that
      // finds no free block.
      if (SpareHasSystemBlockMark(summary)) ++flash->SystemBlocksFound;
      continue;
    }
    USHORT field = BlockAddressField(summary.BlockAddress1);
    // An address field of all ones marks a free block; 0xFF is the only mark NandFindFreeBlock
    // accepts.
    if (field == 0xFFFF) {
      flash->UsedMap[block] = 0xFF;
      continue;
    }
    // In use; an address outside its zone (1000 or more) is entered nowhere.
    flash->UsedMap[block] = 1;
    ULONG logical = DecodeBlockAddress(field);
    // Each zone of 1024 physical blocks holds 1000 logical ones: block 1030 with address 5 lies in
    // zone 1 and becomes entry 1005.
    ULONG entry = (block / 1024) * 1000 + logical;
    if (logical < 1000 && entry < row.LogicalBlocks && entry < kLogicalTableEntries)
      flash->LogicalTable[entry] = (USHORT)block;  // a later block wins
  }
}

void SparesArrived(PNandMedia flash, ULONG reason) {
  NandRow row{};
  if (reason != REASON_SUCCESS || !NandRowShape(flash->MapGeometry, &row))
    return EndBuild(flash, FALSE, reason != REASON_SUCCESS ? reason : REASON_NO_MEDIA);
  EnterBatch(flash, row);
  if (flash->BlocksRead < row.PhysicalBlocks) return ReadSpareBatch(flash, row);
  // The answer is taken before the loop, which counts SystemBlocksFound down.
  BOOLEAN systemBlocks = flash->SystemBlocksFound > 0;
  for (ULONG logical = 0; logical < row.LogicalBlocks && logical < kLogicalTableEntries; ++logical) {
    if (flash->LogicalTable[logical] != 0xFFFF) continue;
    ULONG physical;
    // An unmapped logical block is given a free block and that block is marked used, so the next
    // search cannot return it again. This changes only the tables in memory.
    if (NandFindFreeBlock(flash, logical, flash->MapGeometry, &physical)) {
      flash->LogicalTable[logical] = (USHORT)physical;
      flash->UsedMap[physical] = 1;
    } else if (flash->SystemBlocksFound == 0) {
      return EndBuild(flash, systemBlocks, REASON_BAD_SECTOR);
    } else {
      // The entry stays 0xFFFF. With two system blocks found, two logical blocks may go without a
      // physical one; a third ends the build with REASON_BAD_SECTOR.
      --flash->SystemBlocksFound;
    }
  }
  EndBuild(flash, systemBlocks, REASON_SUCCESS);
}

void EndRead(PNandMedia flash, ULONG reason) {
  flash->ReadBlocks = 0;
  AvNandReadDone(flash->Adapter, flash->Generation, reason);
}

// Reads `pages` pages of a logical block from its page `firstPage`.
void ReadBlockPages(PNandMedia flash, const NandRow& row, ULONG firstPage, ULONG pages) {
  ULONG physical;
  if (!NandLookupBlock(flash, flash->CurrentBlock, flash->ReadGeometry, &physical))
    return EndRead(flash, REASON_BAD_SECTOR);
  // PagesArrived tells the first, middle and last block apart by this count, so it is raised
  // before the transfer starts.
  ++flash->ReadBlocks;
  // For physical block 10 and page 4 with 32 pages per block this is (320 + 4) x 512 = 165888,
  // although the transfer itself carries 528 bytes per page.
  ULONG address = (row.PagesPerBlock * physical + firstPage) * kNandPageDataBytes;
  ULONG length = EncodeReadPages(NewCommand(flash), kCommandBufferBytes, SmVersion(flash), address, kPageBytes, pages,
                                 flash->Chip);
  // The read length is rounded up to whole 64-byte packets: one page of 528 bytes is read as 576,
  // while 32 pages are exactly 16896.
  ULONG bytes = (pages * kPageBytes + kPacket - 1) / kPacket * kPacket;
  StartStep(flash, NANDOP_READ_PAGES, length, flash->PageBuffer, bytes);
}

void PagesArrived(PNandMedia flash, ULONG reason) {
  NandRow row{};
  if (reason != REASON_SUCCESS) return EndRead(flash, reason);
  if (!NandRowShape(flash->ReadGeometry, &row)) return EndRead(flash, REASON_NO_MEDIA);
  // The first block is tested first, so a request that lies within one block takes FirstCount and
  // never LastCount.
  ULONG pages = flash->ReadBlocks == 1 ? flash->FirstCount
                : flash->ReadBlocks == flash->RequestBlocks ? flash->LastCount
                                                             : row.PagesPerBlock;
  for (ULONG j = 0; j < pages; ++j) {
    if (flash->Delivered + kNandPageDataBytes > kTransferBufferBytes) return EndRead(flash, REASON_BAD_SECTOR);
    const PUCHAR page = flash->PageBuffer + j * kPageBytes;
    PUCHAR out = flash->Destination + flash->Delivered;
    // The page is copied before its checks because the ECC step works on the copy. A page that
    // fails stays in the destination but is not counted in Delivered.
    RtlCopyMemory(out, page, kNandPageDataBytes);
    const RedundantArea& area = *PageSpare(page);
    if (!SpareBlockGood(area) || !SpareDataValid(area)) return EndRead(flash, REASON_NO_MEDIA);
    if (!EccCorrectPage(out, area)) return EndRead(flash, REASON_BAD_SECTOR);
    flash->Delivered += kNandPageDataBytes;
  }
  if (flash->ReadBlocks >= flash->RequestBlocks) return EndRead(flash, REASON_SUCCESS);
  // Each logical block is looked up on its own, so the physical blocks need not be adjacent. The
  // last block is also read whole, and LastCount limits what is delivered from it.
  ++flash->CurrentBlock;
  ReadBlockPages(flash, row, 0, row.PagesPerBlock);  // later blocks are read whole
}

}  // namespace

VOID NandReadId(PNandMedia flash, UCHAR chip, ULONG operation) {
  flash->Generation = flash->Adapter ? flash->Adapter->Generation : 0;
  flash->Chip = chip;
  ULONG length = EncodeReadId(NewCommand(flash), kCommandBufferBytes, SmVersion(flash), chip);
  // The reply is read into the command buffer over the command, which has been sent by then. The
  // operation code goes back to AvNandIdDone to tell the two callers apart.
  StartStep(flash, operation, length, flash->CommandBuffer, kCommandBufferBytes);
}

VOID NandBuildMap(PNandMedia flash, ULONG geometry, ULONG query, UCHAR chip) {
  NandRow row{};
  if (!NandRowShape(geometry, &row)) return EndBuild(flash, FALSE, REASON_NO_MEDIA);
  flash->Query = query;
  flash->Chip = chip;
  flash->MapGeometry = geometry;
  // Both tables are reset before the first batch, so nothing of an earlier build survives:
  // physical blocks start as free and logical blocks as unmapped.
  for (ULONG i = 0; i < row.PhysicalBlocks && i < kUsedMapEntries; ++i) flash->UsedMap[i] = 0xFF;
  for (ULONG i = 0; i < row.LogicalBlocks && i < kLogicalTableEntries; ++i) flash->LogicalTable[i] = 0xFFFF;
  flash->CisFound = 0;
  flash->SystemBlocksFound = 0;
  flash->BlocksRead = 0;
  ReadSpareBatch(flash, row);
}

BOOLEAN NandLookupBlock(PNandMedia flash, ULONG logicalBlock, ULONG geometry, PULONG physicalBlock) {
  NandRow row{};
  if (!NandRowShape(geometry, &row) || logicalBlock >= row.LogicalBlocks || logicalBlock >= kLogicalTableEntries)
    return FALSE;
  USHORT entry = flash->LogicalTable[logicalBlock];
  // On FALSE the caller's physicalBlock is left unwritten.
  if (entry == 0xFFFF || entry >= row.PhysicalBlocks) return FALSE;
  *physicalBlock = entry;
  return TRUE;
}

BOOLEAN NandFindFreeBlock(PNandMedia flash, ULONG logicalBlock, ULONG geometry, PULONG physicalBlock) {
  NandRow row{};
  if (!NandRowShape(geometry, &row)) return FALSE;
  // Rows 0 and 1 are treated as a single zone. On later rows logical block 2500 belongs to zone 2,
  // whose search begins at physical block 2048.
  ULONG zone = geometry > 1 ? logicalBlock / 1000 : 0;
  for (ULONG k = 0; k < 1024; ++k) {
    ULONG candidate;
    if (zone == 0) {
      USHORT first = flash->LogicalTable[0];
      // In zone 0 the search starts just after the block that holds logical block 0: with that at
      // 20, block 21 is tried first. Without a usable entry it starts at block 1.
      ULONG start = first != 0xFFFF && first < 1024 ? first : 0;
      candidate = (start + 1 + k) % 1024;
    } else {
      candidate = 1024 * zone + k;
    }
    if (candidate >= row.PhysicalBlocks || candidate >= kUsedMapEntries) break;
    // The block is only found, not claimed; the caller has to mark it in UsedMap or the next
    // search may return it again.
    if (flash->UsedMap[candidate] == 0xFF) {
      *physicalBlock = candidate;
      return TRUE;
    }
  }
  return FALSE;
}

VOID NandGetCapacity(PNandMedia flash, ULONG geometry, BOOLEAN systemBlocks, PULONG sectors, PULONG sectorSize,
                     PULONG pageSize) {
  NandRow row{};
  *sectors = 0;
  *sectorSize = kNandPageDataBytes;
  *pageSize = kPageBytes;
  if (!NandRowShape(geometry, &row)) return;
  ULONG blocks = row.LogicalBlocks;
  if (systemBlocks && geometry < kGeometryRows) {
    ULONG reserved = flash->ReservedBlocks[geometry];
    // A reserve as large as the flash gives 0 instead of wrapping. With 1000 logical blocks, 7
    // reserved and 32 pages per block, 993 x 32 = 31776 sectors are offered.
    blocks = reserved < blocks ? blocks - reserved : 0;
  }
  *sectors = row.PagesPerBlock * blocks;
}

VOID NandReadSectors(PNandMedia flash, PUCHAR destination, ULONG firstSector, ULONG count, ULONG geometry,
                     UCHAR chip) {
  flash->Generation = flash->Adapter ? flash->Adapter->Generation : 0;
  NandRow row{};
  // A count of 0 is refused before the last sector is worked out, since that subtracts 1.
  if (!NandRowShape(geometry, &row) || count == 0 || count * kNandPageDataBytes > kTransferBufferBytes)
    return EndRead(flash, REASON_BAD_SECTOR);
  ULONG ppb = row.PagesPerBlock;
  flash->Destination = destination;
  flash->Delivered = 0;
  flash->Chip = chip;
  flash->ReadGeometry = geometry;
  // The request is split at block boundaries. Sector 30, count 40 and 32 pages per block give
  // first block 0, page 30, FirstCount 2, three blocks and LastCount 6: 2 + 32 + 6 = 40.
  flash->CurrentBlock = firstSector / ppb;
  flash->FirstSector = firstSector % ppb;
  flash->FirstCount = ppb - flash->FirstSector < count ? ppb - flash->FirstSector : count;
  flash->RequestBlocks = (firstSector + count - 1) / ppb - flash->CurrentBlock + 1;
  ULONG tail = (firstSector + count) % ppb;
  // A remainder of 0 means the request ends on a block boundary, so the last block counts in full.
  flash->LastCount = tail ? tail : ppb;
  flash->ReadBlocks = 0;
  ReadBlockPages(flash, row, flash->FirstSector, flash->FirstCount);
}

VOID NandResume(PNandMedia flash, NTSTATUS status) {
  // A bus reset zeroes the state, so the late completion of an abandoned transfer stops here. The
  // power check runs its own states; the other operations share ContinueStep.
  if (!flash || flash->StepState == 0) return;  // nothing in flight
  switch (flash->Operation) {
    case NANDOP_CHECK_POWER: NandCheckPower(flash, status); break;
    case NANDOP_READ_ID_CAPACITY:
    case NANDOP_READ_ID_READY:
    case NANDOP_READ_SPARES:
    case NANDOP_READ_PAGES: ContinueStep(flash, status); break;
    default: break;
  }
}
