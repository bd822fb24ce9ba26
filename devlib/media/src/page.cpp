// Page assembly: data, system-block marker, bad-block mark and version pages.
#include <media/page.h>

#include <media/ecc.h>
#include <media/redundant.h>

namespace {

void CopyData(BYTE* page, const BYTE* data) {
  for (ULONG i = 0; i < NAND_DATA_BYTES; ++i) page[i] = data[i];
}

void FillSpare(BYTE* page, BYTE value) {
  for (ULONG i = 0; i < NAND_SPARE_BYTES; ++i) page[NAND_DATA_BYTES + i] = value;
}

// System-block pages (marker and version): reserved bytes 0xFF, both status bytes 0, bytes
// 6-7 given, and bytes 8-15 0xFF so that nothing of an earlier buffer content goes out.
void SystemSpare(BYTE* page, BYTE mark0, BYTE mark1) {
  FillSpare(page, 0xFF);
  RedundantArea* ra = PageSpare(page);
  ra->DataStatus = 0x00;
  ra->BlockStatus = 0x00;
  ra->BlockAddress1[0] = mark0;
  ra->BlockAddress1[1] = mark1;
}

}  // namespace

// FillSpare leaves the status and reserved bytes at 0xFF, so it runs before the address and codes
// are stored. Both address copies are equal, low byte first: block 999 encodes as 0xCF17 and is
// stored as 0x17, 0xCF.
void AssembleDataPage(BYTE* page528, const BYTE* data512, USHORT logicalBlock) {
  CopyData(page528, data512);
  FillSpare(page528, 0xFF);
  RedundantArea* ra = PageSpare(page528);
  // A page without a logical block gets a raw 0, which the encoder can't return because it always
  // sets 0x10 in the first byte.
  const USHORT field = logicalBlock == LOGICAL_BLOCK_NONE ? 0 : EncodeBlockAddress(logicalBlock);
  ra->BlockAddress1[0] = ra->BlockAddress2[0] = (BYTE)field;
  ra->BlockAddress1[1] = ra->BlockAddress2[1] = (BYTE)(field >> 8);
  EccCompute(page528, ra->Ecc1);
  EccCompute(page528 + 256, ra->Ecc2);
}

void AssembleMarkerPage(BYTE* page528, const BYTE* data512, ULONG pageInBlock, BYTE fileStatus,
                        const FileTagList& tags) {
  CopyData(page528, data512);
  if (pageInBlock == 0) {
    SystemSpare(page528, SYSTEM_MARK_PAGE0[0], SYSTEM_MARK_PAGE0[1]);
  } else if (pageInBlock == 1) {
    // A tag missing from the file set is written as 0xFF: status 6 is tag 2 and is kept if listed.
    const BYTE tag = TagFromStatus(fileStatus);
    SystemSpare(page528, SYSTEM_MARK_PAGE1, FileTagListContains(tags, tag) ? tag : 0xFF);
  } else {
    SystemSpare(page528, 0xFF, 0xFF);
  }
}

void AssembleZeroSparePage(BYTE* page528, const BYTE* data512) {
  CopyData(page528, data512);
  FillSpare(page528, 0x00);
}

void AssembleVersionPage(BYTE* page528, USHORT versionWord) {
  for (ULONG i = 0; i < NAND_DATA_BYTES; ++i) page528[i] = 0xFF;
  SystemSpare(page528, (BYTE)versionWord, (BYTE)(versionWord >> 8));
}

ULONG AssemblePages(BYTE* pageBuffer, ULONG capacity, FlashSizeIndex index, const BYTE* source,
                    ULONG pageCount, ULONG firstPage, PAGE_FORM form, USHORT logicalBlock,
                    BYTE fileStatus, const FileTagList& tags) {
  // The index has to pass here before it reads the geometry table below.
  if (!PageBuildersSupport(index) || pageBuffer == nullptr || source == nullptr) return 0;
  if (form != PAGE_FORM_DATA && form != PAGE_FORM_MARKER && form != PAGE_FORM_ZERO_SPARE) return 0;
  const ULONG ppb = NandGeometryTable[index].PagesPerBlock;
  // The last test subtracts instead of adding, so a huge count can't wrap; firstPage >= ppb is
  // refused first, which keeps the difference positive. With 32 pages, a run of 2 from page 31
  // fails because 2 > 1.
  if (pageCount == 0 || pageCount > ppb || firstPage >= ppb || pageCount > ppb - firstPage) {
    return 0;
  }
  // The count is at most one block here, so the product stays small: 32 x 528 = 16896.
  const ULONG bytes = pageCount * NAND_PAGE_SIZE;
  if (capacity < bytes) return 0;
  for (ULONG k = 0; k < pageCount; ++k) {
    BYTE* page = pageBuffer + k * NAND_PAGE_SIZE;
    const BYTE* data = source + k * NAND_DATA_BYTES;
    switch (form) {
      case PAGE_FORM_DATA: AssembleDataPage(page, data, logicalBlock); break;
      // The mark depends on the position in the block, not in the run, so a run from page 1 starts
      // with the page 1 mark.
      case PAGE_FORM_MARKER: AssembleMarkerPage(page, data, firstPage + k, fileStatus, tags); break;
      default: AssembleZeroSparePage(page, data); break;
    }
  }
  return bytes;
}
