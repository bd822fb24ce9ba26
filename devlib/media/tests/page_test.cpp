// Page assembly in its four forms, the spare tests and the tag/status conversion, against
// redundant areas written out by hand.
#include <media/ecc.h>
#include <media/page.h>
#include <media/redundant.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Copies the 16 spare bytes into a vector, so that a test compares them in one step and a failure
// prints them all.
Bytes Spare(const BYTE* page) { return Bytes(page + 512, page + 528); }

// Tag 0 is an ordinary member of this set, so the list ends by its count of 5 and not at a zero
// byte.
const BYTE kTags[] = {'P', 0, 1, 2, 3};
const FileTagList kSet = {kTags, 5};

// One set bit in each half gives the two halves different codes, so swapped codes would fail. The
// code of the second half comes first, at bytes 8-10 (AA AA 57), and that of the first half last,
// at bytes 13-15 (AA AA AB). The address field of 999 stands before each.
TEST(PageAssembly, DataPageCarriesStatusAddressFieldAndBothCodes) {
  BYTE data[512] = {};
  data[0] = 0x01;
  data[256] = 0x80;
  BYTE page[528];
  AssembleDataPage(page, data, 999);
  EXPECT_TRUE(std::equal(data, data + 512, page));
  EXPECT_EQ(Spare(page), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x17, 0xCF, 0xAA, 0xAA, 0x57,
                                0x17, 0xCF, 0xAA, 0xAA, 0xAB}));
  const SpareSummary s = SummaryOf(*PageSpare(page));
  // Reading the summary as raw bytes pins its layout too: both status bytes, the first address
  // field, then two of the three bytes of the second half's code.
  EXPECT_EQ(Bytes((const BYTE*)&s, (const BYTE*)&s + 6), (Bytes{0xFF, 0xFF, 0x17, 0xCF, 0xAA, 0xAA}));
}

// The field is 0x00, 0x00 and not the 0x10, 0x01 of logical block 0. All-zero data has the code FF
// FF FF.
TEST(PageAssembly, CisPageHasAZeroAddressField) {
  BYTE data[512] = {};
  BYTE page[528];
  AssembleDataPage(page, data, LOGICAL_BLOCK_NONE);
  EXPECT_EQ(Spare(page), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                0x00, 0x00, 0xFF, 0xFF, 0xFF}));
}

TEST(PageAssembly, MarkerPagesOverwriteWhateverTheBufferHeld) {
  BYTE data[512];
  for (int i = 0; i < 512; ++i) data[i] = (BYTE)i;
  struct Case {
    ULONG page;
    BYTE status;
    Bytes spare;
  };
  // Status 3 stands for 'P' and status 6 for tag 2. Pages 2 and 31 ignore the status and carry no
  // mark, but keep both status bytes at 0.
  const Case cases[] = {
      {0, 3, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 'V', 'X', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1, 3, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 'M', 'P', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1, 6, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 'M', 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // status 0x30 is tag 0x2C, not in the set
      {1, 0x30, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 'M', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {2, 6, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {31, 6, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    BYTE page[528];
    // 0x5A occurs in none of the expected spares, so a byte left unwritten shows up.
    for (BYTE& b : page) b = 0x5A;  // an earlier read's content
    AssembleMarkerPage(page, data, c.page, c.status, kSet);
    EXPECT_TRUE(std::equal(data, data + 512, page));
    EXPECT_EQ(Spare(page), c.spare);
  }
}

TEST(PageAssembly, ZeroSpareAndVersionPages) {
  BYTE zeros[512] = {};
  BYTE page[528];
  for (BYTE& b : page) b = 0x5A;
  AssembleZeroSparePage(page, zeros);
  // The spare is zero throughout, the code bytes included; a computed code for zero data would be
  // FF FF FF.
  EXPECT_EQ(Bytes(page, page + 528), Bytes(528, 0x00));

  for (BYTE& b : page) b = 0x5A;
  // Two different bytes show the order: the low byte 0x03 goes first, and VersionWordOf puts them
  // back together.
  AssembleVersionPage(page, 0x0203);
  EXPECT_EQ(Bytes(page, page + 512), Bytes(512, 0xFF));
  EXPECT_EQ(Spare(page), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x03, 0x02, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(VersionWordOf(page), 0x0203);
}

TEST(PageAssembly, ProgramRunOfAWholeBlock) {
  Bytes source(32 * 512);
  for (size_t i = 0; i < source.size(); ++i) source[i] = (BYTE)(i * 7);
  Bytes buffer(32 * 528, 0x5A);
  // Row 11 has 32 pages per block, so this is the longest run allowed, in a buffer that fits it
  // exactly: 32 x 528 = 16896.
  ASSERT_EQ(AssemblePages(buffer.data(), (ULONG)buffer.size(), 11, source.data(), 32, 0,
                          PAGE_FORM_DATA, 5, 0, kSet),
            16896u);
  for (int k = 0; k < 32; ++k) {
    SCOPED_TRACE(k);
    BYTE* page = buffer.data() + k * 528;
    ASSERT_TRUE(std::equal(page, page + 512, source.data() + k * 512));
    const RedundantArea& ra = *PageSpare(page);
    EXPECT_EQ(BlockAddressField(ra.BlockAddress1), EncodeBlockAddress(5));
    EXPECT_EQ(BlockAddressField(ra.BlockAddress2), EncodeBlockAddress(5));
    // A result of 1 also covers a page with a corrected bit, so the stored code of the first half
    // is compared directly as well.
    EXPECT_EQ(EccCorrectPage(page, ra), 1);
    BYTE code[3];
    EccCompute(page, code);
    EXPECT_TRUE(std::equal(code, code + 3, ra.Ecc1));
  }

  // a marker run that starts at page 1 of its block carries 'M' first
  ASSERT_EQ(AssemblePages(buffer.data(), (ULONG)buffer.size(), 11, source.data(), 2, 1,
                          PAGE_FORM_MARKER, 0, 4, kSet),
            1056u);
  EXPECT_EQ(buffer[512 + 6], 'M');
  // Status 4 is tag 0, which is in the set, so the 0x00 is the tag itself; a missing tag would
  // give 0xFF.
  EXPECT_EQ(buffer[512 + 7], 0x00);
  // The second page of the run is page 2 of the block and has no mark. The data run before left
  // 0x10 here, so 0xFF also proves the overwrite.
  EXPECT_EQ(buffer[528 + 512 + 6], 0xFF);
}

TEST(PageAssembly, RunsThatLeaveTheBlockOrTheBufferAreRefused) {
  Bytes source(33 * 512);
  Bytes buffer(33 * 528);
  // The stated capacity is one block, while the real buffers hold 33 pages, so the 33-page run
  // would stay inside them even if it were accepted.
  const ULONG cap = 32 * 528;
  EXPECT_EQ(AssemblePages(buffer.data(), cap, 11, source.data(), 33, 0, PAGE_FORM_DATA, 0, 0, kSet), 0u);
  // One byte short of 32 pages refuses the whole run; no shorter run is built instead.
  EXPECT_EQ(AssemblePages(buffer.data(), cap - 1, 11, source.data(), 32, 0, PAGE_FORM_DATA, 0, 0, kSet), 0u);
  EXPECT_EQ(AssemblePages(buffer.data(), cap, 11, source.data(), 2, 31, PAGE_FORM_DATA, 0, 0, kSet), 0u);
  // Row 3 has 16 pages per block, so 17 fail although the buffer has room, and the next line shows
  // that 16 pass.
  EXPECT_EQ(AssemblePages(buffer.data(), cap, 3, source.data(), 17, 0, PAGE_FORM_DATA, 0, 0, kSet), 0u);
  EXPECT_EQ(AssemblePages(buffer.data(), cap, 3, source.data(), 16, 0, PAGE_FORM_DATA, 0, 0, kSet), 16u * 528);
  // Rows 0 to 2 are in the table but not supported by the page builders; 36 lies past its end.
  for (ULONG unsupported : {0u, 1u, 2u, 36u}) {
    EXPECT_EQ(AssemblePages(buffer.data(), cap, unsupported, source.data(), 1, 0, PAGE_FORM_DATA, 0, 0, kSet), 0u);
  }
  EXPECT_EQ(AssemblePages(buffer.data(), cap, 11, source.data(), 0, 0, PAGE_FORM_DATA, 0, 0, kSet), 0u);
  EXPECT_EQ(AssemblePages(buffer.data(), cap, 11, nullptr, 1, 0, PAGE_FORM_DATA, 0, 0, kSet), 0u);
  // The cast makes a value that is none of the three forms; it is refused before a page is
  // written.
  EXPECT_EQ(AssemblePages(buffer.data(), cap, 11, source.data(), 1, 0, (PAGE_FORM)7, 0, 0, kSet), 0u);
}

// The code bytes are fixed at 0xFF because none of the spare tests looks at them.
SpareSummary Summary(BYTE dataStatus, BYTE blockStatus, BYTE b6 = 0xFF, BYTE b7 = 0xFF) {
  return SpareSummary{dataStatus, blockStatus, {b6, b7}, {0xFF, 0xFF}};
}

TEST(SpareTests, DataValidBlockGoodAndValidBlock) {
  // 0x1F and 0xF8 have three cleared bits, the most allowed. The next line has four at either end,
  // so only the number of zeros counts, not their place.
  for (BYTE ok : {0xFF, 0x7F, 0x1F, 0xF8}) EXPECT_TRUE(SpareDataValid(Summary(ok, 0xFF))) << int(ok);
  for (BYTE bad : {0x0F, 0xF0, 0x00}) EXPECT_FALSE(SpareDataValid(Summary(bad, 0xFF))) << int(bad);
  EXPECT_TRUE(SpareBlockGood(Summary(0xFF, 0xFF)));
  EXPECT_FALSE(SpareBlockGood(Summary(0xFF, 0xFE)));
  EXPECT_TRUE(SpareIsValidBlock(Summary(0x1F, 0xFF)));
  EXPECT_FALSE(SpareIsValidBlock(Summary(0x0F, 0xFF)));
  // Either status alone can rule a block out: here the data status is perfect and one cleared bit
  // in the block status is enough.
  EXPECT_FALSE(SpareIsValidBlock(Summary(0xFF, 0x7F)));

  RedundantArea ra;
  // Writes the area as 16 raw bytes, so the reserved and code bytes are set too. The checks below
  // then take the overloads that go through SummaryOf.
  for (BYTE& b : *reinterpret_cast<BYTE(*)[16]>(&ra)) b = 0xFF;
  ra.DataStatus = 0x0F;
  EXPECT_FALSE(SpareDataValid(ra));
  EXPECT_TRUE(SpareBlockGood(ra));
}

TEST(SpareTests, SystemBlocksByMarkAndFileTag) {
  const BYTE two[] = {0x02};
  EXPECT_TRUE(SpareIsSystemBlock(Summary(0, 0, 'V', 'X'), kSet));
  EXPECT_TRUE(SpareIsSystemBlock(Summary(0, 0, 'M', 0x02), kSet));
  EXPECT_TRUE(SpareIsSystemBlock(Summary(0, 0, 'M', 0x02), FileTagList{two, 1}));
  // A count of 3 ends the list at 'P', 0, 1; tag 2 is in the array but outside the list.
  EXPECT_FALSE(SpareIsSystemBlock(Summary(0, 0, 'M', 0x02), FileTagList{kTags, 3}));
  EXPECT_FALSE(SpareIsSystemBlock(Summary(0, 0, 'M', 0x09), kSet));
  // The mark counts only with a block status of 0; with 0xFF the same two bytes are an ordinary
  // address field.
  EXPECT_FALSE(SpareIsSystemBlock(Summary(0, 0xFF, 'V', 'X'), kSet));
  EXPECT_FALSE(SpareIsSystemBlock(Summary(0, 0, 'V', 'Y'), kSet));
  // A null list holds no tags whatever its count says.
  EXPECT_FALSE(SpareIsSystemBlock(Summary(0, 0, 'M', 0x02), FileTagList{nullptr, 5}));

  // a file count beyond the 12 tags of a set never reads past them
  BYTE thirteen[13] = {};
  // Index 12 is the first place past the limit and index 11 the last one read, so moving the 'Z'
  // down by one turns the answer around.
  thirteen[12] = 'Z';
  EXPECT_FALSE(SpareIsSystemBlock(Summary(0, 0, 'M', 'Z'), FileTagList{thirteen, 0xFFFFFFFF}));
  thirteen[11] = 'Z';
  EXPECT_TRUE(SpareIsSystemBlock(Summary(0, 0, 'M', 'Z'), FileTagList{thirteen, 0xFFFFFFFF}));

  // the miniport's marks know no file set
  EXPECT_TRUE(SpareHasSystemBlockMark(Summary(0, 0, 'V', 'X')));
  EXPECT_TRUE(SpareHasSystemBlockMark(Summary(0, 0, 'M', 'P')));
  EXPECT_TRUE(SpareHasSystemBlockMark(Summary(0, 0, 'M', '/')));
  // The same mark passed above with a file set that lists tag 2; without a set, only the fixed
  // marks match.
  EXPECT_FALSE(SpareHasSystemBlockMark(Summary(0, 0, 'M', 0x02)));
  EXPECT_FALSE(SpareHasSystemBlockMark(Summary(0, 0xFF, 'V', 'X')));
}

TEST(SpareTests, SummariesSitSixBytesApart) {
  // Two summaries back to back: the first is a good block whose field 0x10, 0x01 is logical block
  // 0, the second starts at byte 6 with the 'V', 'X' mark.
  BYTE raw[12] = {0xFF, 0xFF, 0x10, 0x01, 0xAA, 0xAA, 0x00, 0x00, 'V', 'X', 0xFF, 0xFF};
  EXPECT_TRUE(SpareIsValidBlock(*SummaryAt(raw, 0)));
  EXPECT_EQ(DecodeBlockAddress(BlockAddressField(SummaryAt(raw, 0)->BlockAddress1)), 0);
  EXPECT_TRUE(SpareIsSystemBlock(*SummaryAt(raw, 1), kSet));
}

TEST(BlockStatusCodes, TagsAndStatusesConvertBothWays) {
  struct Case {
    BYTE tag, status;
  };
  // In this list a status is its tag plus 4, as 0x4F gives 0x53, except for 'P' (0x50), which has
  // 3 instead of 0x54. The tags on either side of it show that the exception covers this one
  // value.
  const Case cases[] = {{'P', 3}, {0, 4}, {1, 5}, {3, 7}, {0x4F, 0x53}, {0x51, 0x55}, {0xFA, 0xFE}};
  for (const Case& c : cases) {
    EXPECT_EQ(StatusFromTag(c.tag), c.status) << int(c.tag);
    EXPECT_EQ(TagFromStatus(c.status), c.tag) << int(c.status);
  }
  // tags 0xFB to 0xFF collide with the fixed codes
  EXPECT_EQ(StatusFromTag(0xFB), BLOCK_FREE);
  EXPECT_EQ(StatusFromTag(0xFC), BLOCK_BAD);
  EXPECT_EQ(StatusFromTag(0xFF), BLOCK_SYSTEM);
  // TagFromStatus returns a tag for a fixed code as well, so its result doesn't tell whether the
  // status stood for a file.
  EXPECT_EQ(TagFromStatus(BLOCK_BAD), 0xFC);
}

}  // namespace
