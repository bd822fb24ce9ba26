// The device library's flash command routines against the simulated player through the real
// USB function driver: the packets on the wire, and the pages, redundant areas and spare
// summaries as the player's flash image file holds them.
#include <cstring>
#include <numeric>

#include <cmdproto/cmdproto.h>
#include <media/ecc.h>
#include <media/media_state.h>
#include <media/page.h>

#include "AvMp3.h"
#include "nand.h"
#include "rig/rig.h"

namespace {

using avplat::OsIdentity;
using rig::Bytes;

constexpr ULONG kRow = 4;  // 16 MB: 1024 blocks of 32 pages
constexpr ULONG kPpb = 32;
// A page is 512 data bytes followed by its 16-byte redundant area. The commands carry this size
// low byte first, so 528 = 0x0210 appears in them as 10 02.
constexpr ULONG kPage = 528;
constexpr ULONG kData = 512;

// Flash addresses count data bytes only, so a block spans 32 * 512 = 16384 even though 16896 bytes
// of it are stored. Address(5, 3) is (5 * 32 + 3) * 512 = 83456 = 0x14600, which a command carries
// as 00 46 01 00.
ULONG Address(ULONG block, ULONG page = 0) { return (block * kPpb + page) * kData; }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }
// The same seed gives the same bytes. i * 131 alone repeats every 256 bytes once cut to a byte;
// the i >> 8 term shifts each stretch of 256, so swapped pages or swapped halves of a page do not
// compare equal.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 17 + (i >> 8)) ^ (seed >> 3));
  return b;
}

// Base of the tests that run on Windows 2000 alone and of those that run on both systems, which is
// why the system comes in through the constructor.
class FlashRig : public rig::RigTest {
 protected:
  explicit FlashRig(OsIdentity os = OsIdentity::Win2000) : rig::RigTest(os) {}

  // Brings a test to the point where the flash routines can run: player plugged in, unit 0 open,
  // buffers allocated for media 0. It returns a reference, so it can only use EXPECT; googletest's
  // ASSERT macros need a function returning void.
  avplayer::Player& Start(avplayer::PlayerSettings s = rig::PlayerForRow(kRow)) {
    avplayer::Player& p = PlugPlayer(s);
    EXPECT_EQ(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL), 1);
    EXPECT_EQ(avmp3::AllocateMediaBuffers(0, kRow), 1);
    AtTearDown([] {
      avmp3::FreeMediaBuffers(0);
      AvMp3CloseDriver();
    });
    // Comes last so that Out() and In() hold only the test's own transfers and not those of the
    // open.
    ClearWireLog();
    return p;
  }
  // Payloads in the order they were sent since the last ClearWireLog. A routine that writes pages
  // gives two entries, its command and then its data; a read or an erase gives only the command
  // here, and its reply is in In().
  std::vector<Bytes> Out() { return rig::BulkOut(WireLog()); }
  std::vector<Bytes> In() { return rig::BulkIn(WireLog()); }
  // Leaves bytes other than 0xFF in the page buffer, as an earlier page read does.
  void DirtyThePageBuffer() {
    MediaState* state = avmp3::MediaStateFor(0);
    ASSERT_NE(state, nullptr);
    // Covers a whole block of 32 pages with their redundant areas. 0x5A is neither the 0xFF of
    // unset bytes nor the 0x00 of the status bytes, so a byte that a routine forgets to set shows
    // up in the image.
    std::memset(state->PageBuffer, 0x5A, kPpb * kPage);
  }
};

class Flash : public FlashRig {};

// ---------------------------------------------------------------------------------------
// Read ID
// ---------------------------------------------------------------------------------------

TEST_F(Flash, ReadIdTellsPresenceAndRow) {
  avplayer::Player& p = Start();
  // Start values that no right answer gives, so a routine that returns 1 without filling them in
  // fails the checks below.
  BYTE present = 9;
  FlashSizeIndex row = 99;
  ASSERT_EQ(avmp3::NandReadId(0, &present, &row), 1);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(row, kRow);
  // Changes the answer of the player while it stays plugged in. A nonzero ID status is reported
  // through present, while the routine still returns 1: no flash present is an answer, not a
  // failed exchange.
  p.Adjust([](avplayer::PlayerSettings& s) { s.readIdStatus = 1; });
  ASSERT_EQ(avmp3::NandReadId(0, &present, &row), 1);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(Out(), std::vector<Bytes>(2, Bytes({0x06, 0x01, 0x80, 0x00, 0x00, 0x00})));
}

// ---------------------------------------------------------------------------------------
// Page writes and reads
// ---------------------------------------------------------------------------------------

TEST_F(Flash, WritePageSendsOneDataPageWithItsRedundantArea) {
  Start();
  // One set bit in each 256-byte half, bit 0 of byte 0 in the first and bit 7 of byte 0 in the
  // second, so that the two halves have different ECCs and an exchange of the two is noticed.
  Bytes data = Fill(kData, 0x00);
  data[0] = 0x01;
  data[256] = 0x80;
  ASSERT_EQ(avmp3::NandWritePage(0, data.data(), Address(1), kPage, kData, 999), 1);

  // Logical block 999 is 1111100111 in binary: bits 9-7 give 0x17, bits 6-0 shifted left give
  // 0xCE, and the parity bit makes it 0xCF. The pair is stored twice, at bytes 6 and 11. Between
  // the copies is the ECC of the second half, AA AA 57; after them that of the first, AA AA AB.
  // Both set bits are in byte 0 of their half, so only the last ECC byte, with the bit position,
  // differs.
  const Bytes spare = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x17, 0xCF, 0xAA, 0xAA, 0x57, 0x17, 0xCF, 0xAA, 0xAA, 0xAB};
  // Opcode 0x00, command class 0x01, direction 0x40 (reads carry 0x80), then the address 0x4000
  // and the page size 0x0210, both low byte first.
  const Bytes command = {0x00, 0x01, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Out(), (std::vector<Bytes>{command, Concat({data, spare})}));
  rig::FlashImage image = ReadFlashImage();
  EXPECT_EQ(image.Data(1, 0), data);
  EXPECT_EQ(rig::Hex(image.Spare(1, 0)), rig::Hex(spare));
  EXPECT_EQ(image.Page(1, 1), Fill(kPage, 0xFF)) << "one page only";
}

TEST_F(Flash, WritePageOfTheCisBlockCarriesNoBlockAddress) {
  Start();
  ASSERT_EQ(avmp3::NandWritePage(0, Fill(kData, 0).data(), Address(0, 3), kPage, kData, LOGICAL_BLOCK_NONE), 1);
  // Without a logical block both address copies are 00 00 instead of an encoded number. The ECC
  // bytes are FF because parity is stored inverted and data of all zeros has none set.
  const Bytes spare = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(rig::Hex(ReadFlashImage().Spare(0, 3)), rig::Hex(spare));
}

TEST_F(Flash, APagePersistsWhenThePlayerIsPluggedAgain) {
  avplayer::PlayerSettings settings = rig::PlayerForRow(kRow);
  // Both plugs below use these settings, so the second player works on the image file that the
  // first one wrote.
  settings.flashImagePath = (machine().Settings().stateDir / "kept-flash.img").string();
  Start(settings);
  const Bytes data = Pattern(kData, 7);
  ASSERT_EQ(avmp3::NandWritePage(0, data.data(), Address(9, 2), kPage, kData, 9), 1);
  // Close before the unplug, so that no open handle holds on to the old device and the player can
  // come back as unit 0, which the open below asks for by number.
  AvMp3CloseDriver();
  UnplugPlayer(0);

  PlugPlayer(settings);
  // Opened directly and not through Start(): the media buffers allocated there are still in place,
  // and the read needs them.
  ASSERT_EQ(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL), 1);
  Bytes back(kData);
  ASSERT_EQ(avmp3::NandReadPages(0, back.data(), 1, Address(9, 2), kPage, kData), 1);
  EXPECT_EQ(back, data);
}

TEST_F(Flash, ReadPagesKeepsWholePagesOrOnlyTheirData) {
  Start();
  const Bytes data = Pattern(kData, 1);
  ASSERT_EQ(avmp3::NandWritePage(0, data.data(), Address(5, 3), kPage, kData, 5), 1);
  // The reference comes from the image file, not from a read routine, so the reads below are
  // checked against what was really stored, redundant area included.
  const Bytes stored = ReadFlashImage().Page(5, 3);
  ClearWireLog();

  Bytes whole(kPage), dataOnly(kData);
  // The last argument is how many bytes of each page reach the caller: 528 keeps the redundant
  // area, 512 drops it.
  ASSERT_EQ(avmp3::NandReadPages(0, whole.data(), 1, Address(5, 3), kPage, kPage), 1);
  ASSERT_EQ(avmp3::NandReadPages(0, dataOnly.data(), 1, Address(5, 3), kPage, kData), 1);
  EXPECT_EQ(whole, stored);
  EXPECT_EQ(dataOnly, data);
  // One page is 9 packets: the reply is read whole, 576 bytes.
  const Bytes command = {0x03, 0x01, 0x80, 0x00, 0x46, 0x01, 0x00, 0x00, 0x00, 0x10, 0x02,
                         0x00, 0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Both reads send the same command, so the cut to 512 bytes happens on the host. The reply is 9
  // packets of 64 because 8 would hold only 512 of the 528 bytes.
  EXPECT_EQ(Out(), std::vector<Bytes>(2, command));
  ASSERT_EQ(In().size(), 2u);
  EXPECT_EQ(In()[0].size(), 576u);
  EXPECT_TRUE(avmp3::NandReadPages(0, nullptr, 1, Address(5, 3), kPage, kPage)) << "destination may be null";
}

// ---------------------------------------------------------------------------------------
// Programming
// ---------------------------------------------------------------------------------------

TEST_F(Flash, ProgramPagesWritesAWholeBlockOfDataPagesInOneTransfer) {
  Start();
  const Bytes source = Pattern(kPpb * kData, 7);
  // Physical block 5 gets logical block 7: the command must carry the first number and the
  // redundant areas the second. The arguments after the 7 choose marker pages, their block status,
  // all-zero redundant areas and the file set; none of these is used for plain data.
  ASSERT_EQ(avmp3::NandProgramPages(0, source.data(), kPpb, Address(5), kPage, kData, 7, FALSE, 0, FALSE, nullptr), 1);

  // After the page size come the page count 0x20 = 32 and the packet count 08 01 = 0x0108 = 264,
  // which is 32 * 528 / 64.
  const Bytes command = {0x01, 0x01, 0x40, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x10, 0x02,
                         0x00, 0x20, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00};
  const std::vector<Bytes> out = Out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], command);
  EXPECT_EQ(out[1].size(), 16896u);

  rig::FlashImage image = ReadFlashImage();
  for (ULONG k = 0; k < kPpb; ++k) {
    SCOPED_TRACE(k);
    const Bytes data(source.begin() + k * kData, source.begin() + (k + 1) * kData);
    EXPECT_EQ(image.Data(5, k), data);
    const Bytes spare = image.Spare(5, k);
    // Bytes 0 to 5, among them the two status bytes 4 and 5, stay 0xFF on ordinary data pages;
    // marker pages set 4 and 5 to zero.
    EXPECT_EQ(Bytes(spare.begin(), spare.begin() + 6), Fill(6, 0xFF));
    // Logical block 7 within its zone: 0x10 | bits 9-7, then bits 6-0 << 1 with even parity.
    EXPECT_EQ(Bytes(spare.begin() + 6, spare.begin() + 8), (Bytes{0x10, 0x0E}));
    EXPECT_EQ(Bytes(spare.begin() + 11, spare.begin() + 13), (Bytes{0x10, 0x0E}));
    // The ECCs are stored in reverse order: the first half's in the last three bytes, the second
    // half's between the two address copies.
    BYTE ecc1[3], ecc2[3];
    EccCompute(data.data(), ecc1);
    EccCompute(data.data() + 256, ecc2);
    EXPECT_EQ(Bytes(spare.begin() + 13, spare.end()), Bytes(ecc1, ecc1 + 3));
    EXPECT_EQ(Bytes(spare.begin() + 8, spare.begin() + 11), Bytes(ecc2, ecc2 + 3));
  }

  // The whole block read back in one command: 264 packets.
  ClearWireLog();
  Bytes back(kPpb * kPage);
  ASSERT_EQ(avmp3::NandReadPages(0, back.data(), kPpb, Address(5), kPage, kPage), 1);
  for (ULONG k = 0; k < kPpb; ++k)
    EXPECT_EQ(Bytes(back.begin() + k * kPage, back.begin() + (k + 1) * kPage), image.Page(5, k)) << k;
  // 32 pages fill 264 packets exactly, so unlike the single-page read this reply has no padding
  // after the last page.
  EXPECT_EQ(In().at(0).size(), 16896u);
}

TEST_F(Flash, MarkerPagesCarryTheSystemBlockMarksAndNothingOfTheBuffer) {
  Start();
  _BinaryFilesInformation info = {};
  info.NumberOfBinaryFiles = 4;
  // The tags that the file set knows. The cases below take a status whose tag is in the list (2),
  // the plain system status, which gives 'P', and one whose tag is missing (7), which gives 0xFF.
  const BYTE tags[] = {'P', 0, 1, 2};
  std::memcpy(info.FileTag, tags, sizeof tags);
  const Bytes source = Pattern(kPpb * kData, 3);
  struct {
    ULONG block;
    BYTE status;
    BYTE page1Tag;
  } cases[] = {{9, StatusFromTag(2), 2}, {10, BLOCK_SYSTEM, 'P'}, {11, StatusFromTag(7), 0xFF}};
  for (const auto& c : cases) {
    // Done again for every case, because the programming before it has left its own pages in the
    // buffer.
    DirtyThePageBuffer();
    ASSERT_EQ(avmp3::NandProgramPages(0, source.data(), kPpb, Address(c.block), kPage, kData, LOGICAL_BLOCK_NONE,
                                      TRUE, c.status, FALSE, &info),
              1);
  }
  rig::FlashImage image = ReadFlashImage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // The status bytes are zero in every case: the status passed in does not appear here but only
    // picks the tag on page 1. Page 0 carries 'V' 'X', page 1 'M' and the tag, and the later pages
    // no mark. None of them has an ECC, so bytes 8 to 15 are 0xFF.
    const Bytes head = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    EXPECT_EQ(rig::Hex(image.Spare(c.block, 0)), rig::Hex(Concat({head, {'V', 'X'}, Fill(8, 0xFF)})));
    EXPECT_EQ(rig::Hex(image.Spare(c.block, 1)), rig::Hex(Concat({head, {'M', c.page1Tag}, Fill(8, 0xFF)})));
    for (ULONG k = 2; k < kPpb; ++k) EXPECT_EQ(image.Spare(c.block, k), Concat({head, Fill(10, 0xFF)})) << k;
    EXPECT_EQ(image.Data(c.block, 31), Bytes(source.end() - kData, source.end()));
  }
}

TEST_F(Flash, MarkerPagesStartingInsideABlockAreMarkedByTheirPlace) {
  Start();
  const Bytes source = Pattern(2 * kData, 4);
  // The first page sent is page 1 of the block, so it must get 'M' and not the 'V' of page 0.
  // Counting from the start of the transfer instead of the block would mark it wrongly.
  ASSERT_EQ(avmp3::NandProgramPages(0, source.data(), 2, Address(13, 1), kPage, kData, LOGICAL_BLOCK_NONE, TRUE,
                                    BLOCK_SYSTEM, FALSE, nullptr),
            1);
  rig::FlashImage image = ReadFlashImage();
  EXPECT_EQ(image.Spare(13, 1)[6], 'M');
  EXPECT_EQ(image.Spare(13, 1)[7], 0xFF) << "no file set: no known tag";
  EXPECT_EQ(image.Spare(13, 2)[6], 0xFF);
  EXPECT_EQ(image.Page(13, 0), Fill(kPage, 0xFF));
}

TEST_F(Flash, ZeroSparePagesMarkABadBlock) {
  Start();
  const Bytes zeros = Fill(kPpb * kData, 0x00);
  // The flag before the file set overrides everything usually put in the redundant area. Without
  // it the ECC bytes of these zero pages would be 0xFF, and the page would not be zero throughout.
  ASSERT_EQ(avmp3::NandProgramPages(0, zeros.data(), kPpb, Address(12), kPage, kData, LOGICAL_BLOCK_NONE, FALSE, 0,
                                    TRUE, nullptr),
            1);
  rig::FlashImage image = ReadFlashImage();
  for (ULONG k = 0; k < kPpb; ++k) EXPECT_EQ(image.Page(12, k), Fill(kPage, 0x00)) << k;
}

TEST_F(Flash, VersionPageHoldsTheVersionWordAndNothingOfTheBuffer) {
  Start();
  DirtyThePageBuffer();
  // The version goes into redundant bytes 6 and 7, low byte first (0x1234 as 34 12), where a data
  // page has its block address. The data part must be filled with 0xFF by the routine itself, as
  // the buffer was dirtied just before.
  ASSERT_EQ(avmp3::NandWriteVersionPage(0, Address(20, 5), kPage, kData, 0x1234), 1);
  rig::FlashImage image = ReadFlashImage();
  EXPECT_EQ(image.Data(20, 5), Fill(kData, 0xFF));
  EXPECT_EQ(rig::Hex(image.Spare(20, 5)),
            rig::Hex(Concat({{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x34, 0x12}, Fill(8, 0xFF)})));
  // Same opcode 0x00 as a single-page write. Block 20, page 5 is page 645, and 645 * 512 =
  // 0x50A00, sent as 00 0A 05 00.
  EXPECT_EQ(Out().at(0), (Bytes{0x00, 0x01, 0x40, 0x00, 0x0A, 0x05, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(Flash, VersionPageOnARowOfSmallPagesSendsNothing) {
  Start();
  // Only the library's own record of the row changes; the player and the page size passed in stay
  // as they were. The routine goes by that record and returns 1, so the caller sees a skipped page
  // as a success.
  avmp3::MediaStateFor(0)->FlashSizeIndex = 1;
  EXPECT_EQ(avmp3::NandWriteVersionPage(0, Address(20, 5), kPage, kData, 0x1234), 1);
  EXPECT_TRUE(rig::BulkTraffic(WireLog()).empty());
}

// ---------------------------------------------------------------------------------------
// Erase
// ---------------------------------------------------------------------------------------

TEST_F(Flash, EraseBlockClearsTheBlockAndReportsTheStatus) {
  avplayer::Player& p = Start();
  const Bytes source = Pattern(kPpb * kData, 9);
  // Both blocks are filled first: otherwise an erased block 5 would prove nothing, and block 6
  // could not show that its failed erase left the data alone.
  for (ULONG block : {5u, 6u})
    ASSERT_EQ(avmp3::NandProgramPages(0, source.data(), kPpb, Address(block), kPage, kData, 1, FALSE, 0, FALSE, nullptr),
              1);
  ClearWireLog();
  ULONG status = 99;
  BYTE status2 = 99;
  ASSERT_EQ(avmp3::NandEraseBlock(0, Address(5), kPpb, &status, &status2), 1);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(status2, 0xC0);
  EXPECT_EQ(Out(), std::vector<Bytes>{Bytes({0x04, 0x01, 0x40, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,
                                             0x00, 0x00, 0x00})});
  // A failed erase is reported through the status; the routine itself succeeded.
  p.Flash().FailErase(6, 1, 5);
  ASSERT_EQ(avmp3::NandEraseBlock(0, Address(6), kPpb, &status, &status2), 1);
  EXPECT_EQ(status, 5u);
  EXPECT_EQ(status2 & 0x01, 0x01);

  rig::FlashImage image = ReadFlashImage();
  for (ULONG k = 0; k < kPpb; ++k) EXPECT_EQ(image.Page(5, k), Fill(kPage, 0xFF)) << k;
  EXPECT_EQ(image.Data(6, 0), Bytes(source.begin(), source.begin() + kData)) << "the failed erase kept the block";
}

// ---------------------------------------------------------------------------------------
// Spare summaries
// ---------------------------------------------------------------------------------------

TEST_F(Flash, ReadSparesSummarisesPageZeroOfEveryBlock) {
  Start();
  const Bytes data = Pattern(kData, 11);
  const Bytes zeros = Fill(kPpb * kData, 0);
  // The range 256 to 511 gets one block of each kind: data at its first block, a block written
  // only on page 1, which must still read as erased, a marker block, and an all-zero block at its
  // very end.
  ASSERT_EQ(avmp3::NandWritePage(0, data.data(), Address(256), kPage, kData, 1000), 1);
  ASSERT_EQ(avmp3::NandWritePage(0, data.data(), Address(300, 1), kPage, kData, 3), 1);  // not page 0
  ASSERT_EQ(avmp3::NandProgramPages(0, zeros.data(), 2, Address(400), kPage, kData, 0, TRUE, BLOCK_SYSTEM, FALSE,
                                    nullptr),
            1);
  ASSERT_EQ(avmp3::NandProgramPages(0, zeros.data(), kPpb, Address(511), kPage, kData, 0, FALSE, 0, TRUE, nullptr),
            1);
  rig::FlashImage image = ReadFlashImage();
  ClearWireLog();

  // 256 blocks at 6 bytes each. The 0x11 filler makes a summary that was never filled in visible.
  Bytes summaries(1536, 0x11);
  ASSERT_EQ(avmp3::NandReadSpares(0, summaries.data(), 256, Address(256), kPage, kPpb, kData), 1);
  for (ULONG i = 0; i < 256; ++i) {
    const Bytes spare = image.Spare(256 + i, 0);
    // A summary is bytes 4 to 9 of the redundant area: the two status bytes, the first copy of the
    // block address and the first two ECC bytes of the second half.
    EXPECT_EQ(Bytes(summaries.begin() + 6 * i, summaries.begin() + 6 * i + 6), Bytes(spare.begin() + 4, spare.begin() + 10))
        << "block " << 256 + i;
  }
  // The block address field of logical block 1000.
  EXPECT_EQ(Bytes(summaries.begin(), summaries.begin() + 4), (Bytes{0xFF, 0xFF, 0x17, 0xD1})) << "block 256";
  // Address 0x400000 is block 256, the count 00 01 is 256 blocks, and 0x18 is 24 packets, 1536
  // bytes.
  EXPECT_EQ(Out(), std::vector<Bytes>{Bytes({0x0C, 0x01, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00,
                                             0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00})});
  EXPECT_EQ(In().at(0).size(), 1536u);
}

TEST_F(Flash, ReadSparesPastTheLastBlockReadsErased) {
  Start();
  Bytes summaries(1536, 0x11);
  // The row has 1024 blocks, so 896 + 256 reaches 128 blocks past the end. The request still
  // succeeds, and those summaries look like those of the empty blocks before them.
  ASSERT_EQ(avmp3::NandReadSpares(0, summaries.data(), 256, Address(896), kPage, kPpb, kData), 1);
  EXPECT_EQ(summaries, Fill(1536, 0xFF));
}

// ---------------------------------------------------------------------------------------
// The flash command set of the first release carries no direction byte
// ---------------------------------------------------------------------------------------

TEST_F(Flash, FirstReleaseCommandsCarryNoDirection) {
  avplayer::PlayerSettings s = rig::PlayerForRow(kRow);
  // Class 1 holds the flash commands, as the second byte of their packets shows; it reports
  // version 0x100 here.
  s.versions = {{0, 0x101}, {1, 0x100}};
  Start(s);
  const Bytes page = Fill(kPpb * kData, 0x3C);
  Bytes buffer(1536);
  ULONG status = 0;
  BYTE present = 0;
  FlashSizeIndex row = 0;
  ASSERT_EQ(avmp3::NandReadId(0, &present, &row), 1);
  ASSERT_EQ(avmp3::NandWritePage(0, page.data(), Address(2), kPage, kData, 2), 1);
  ASSERT_EQ(avmp3::NandProgramPages(0, page.data(), 4, Address(3), kPage, kData, 3, FALSE, 0, FALSE, nullptr), 1);
  ASSERT_EQ(avmp3::NandReadPages(0, buffer.data(), 1, Address(3), kPage, kPage), 1);
  ASSERT_EQ(avmp3::NandReadSpares(0, buffer.data(), 256, Address(0), kPage, kPpb, kData), 1);
  ASSERT_EQ(avmp3::NandEraseBlock(0, Address(3), kPpb, &status, nullptr), 1);
  // Opcode and length of each command in the order of the calls above. The lengths are those of
  // the later command set: the direction byte stays in its place and is merely zero.
  const std::vector<std::pair<uint8_t, size_t>> commands = {{0x06, 6}, {0x00, 15}, {0x01, 21},
                                                            {0x03, 21}, {0x0C, 24}, {0x04, 15}};
  std::vector<Bytes> sent;
  // Tells commands from page data by size: the longest command has 24 bytes, while the two data
  // transfers have 528 and 4 * 528 = 2112.
  for (const Bytes& b : Out())
    if (b.size() <= 24) sent.push_back(b);
  ASSERT_EQ(sent.size(), commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(sent[i][0], commands[i].first);
    EXPECT_EQ(sent[i].size(), commands[i].second);
    EXPECT_EQ(sent[i][2], 0x00) << "command " << int(commands[i].first);
  }
  EXPECT_EQ(ReadFlashImage().Data(2, 0), Bytes(page.begin(), page.begin() + kData));
}

// ---------------------------------------------------------------------------------------
// Refusals and failures
// ---------------------------------------------------------------------------------------

TEST_F(Flash, RequestsOutsideTheMediaTableOrTheBufferSendNothing) {
  Start();
  // One page more than a block, so that the oversized requests below still point at real memory.
  const Bytes data = Fill((kPpb + 1) * kData, 0);
  Bytes out((kPpb + 1) * kPage);
  BYTE present;
  FlashSizeIndex row;
  ULONG status;
  for (BYTE media : {BYTE(1), BYTE(36), BYTE(255)}) {
    // Converted because a BYTE would be printed as a character.
    SCOPED_TRACE(int(media));
    EXPECT_EQ(avmp3::MediaStateFor(media), nullptr);
    EXPECT_EQ(avmp3::AllocateMediaBuffers(media, kRow), 0);
    EXPECT_EQ(avmp3::NandReadId(media, &present, &row), 0);
    EXPECT_EQ(avmp3::NandReadPages(media, out.data(), 1, 0, kPage, kPage), 0);
    EXPECT_EQ(avmp3::NandReadSpares(media, out.data(), 256, 0, kPage, kPpb, kData), 0);
    EXPECT_EQ(avmp3::NandWritePage(media, data.data(), 0, kPage, kData, 0), 0);
    EXPECT_EQ(avmp3::NandWriteVersionPage(media, 0, kPage, kData, 1), 0);
    EXPECT_EQ(avmp3::NandProgramPages(media, data.data(), 1, 0, kPage, kData, 0, FALSE, 0, FALSE, nullptr), 0);
    EXPECT_EQ(avmp3::NandEraseBlock(media, 0, kPpb, &status, nullptr), 0);
  }
  // From here on the media number is valid and the buffers exist, so each request can only be
  // refused for its own wrong argument.
  EXPECT_EQ(avmp3::NandReadPages(0, out.data(), kPpb + 1, 0, kPage, kPage), 0) << "more than a block";
  EXPECT_EQ(avmp3::NandReadPages(0, out.data(), 0, 0, kPage, kPage), 0) << "no pages";
  EXPECT_EQ(avmp3::NandReadPages(0, out.data(), 1, 0, kPage, kPage + 1), 0) << "more kept than read";
  EXPECT_EQ(avmp3::NandProgramPages(0, data.data(), kPpb + 1, 0, kPage, kData, 0, FALSE, 0, FALSE, nullptr), 0);
  // Two pages from page 31 would run into block 2, although the count alone is allowed.
  EXPECT_EQ(avmp3::NandProgramPages(0, data.data(), 2, Address(1, 31), kPage, kData, 0, FALSE, 0, FALSE, nullptr), 0)
      << "leaves the block";
  EXPECT_EQ(avmp3::NandWritePage(0, data.data(), 0, 512, kData, 0), 0) << "page size";
  // Must follow the argument checks: without the buffers they would return 0 for this reason and
  // prove nothing.
  avmp3::FreeMediaBuffers(0);
  EXPECT_EQ(avmp3::NandWritePage(0, data.data(), 0, kPage, kData, 0), 0) << "no page buffer";
  EXPECT_EQ(avmp3::NandReadPages(0, out.data(), 1, 0, kPage, kPage), 0) << "no page buffer";
  // Checked before the last read ID, which does reach the wire.
  EXPECT_TRUE(rig::BulkTraffic(WireLog()).empty());
  EXPECT_EQ(avmp3::NandReadId(0, &present, &row), 1) << "read ID needs no buffer";
}

TEST_F(Flash, AFailedTransferEndsTheRoutineWithZero) {
  avplayer::Player& p = Start();
  const Bytes source = Pattern(kPpb * kData, 2);
  Bytes out(kPage);
  // The command gets through and the transfer of the pages fails; the second fault below hits the
  // read's command itself.
  p.AddFault({.kind = avplayer::FaultKind::Error, .phase = avplayer::FaultPhase::Data, .cls = 1, .opcode = 0x01});
  EXPECT_EQ(avmp3::NandProgramPages(0, source.data(), kPpb, Address(8), kPage, kData, 8, FALSE, 0, FALSE, nullptr), 0);
  // Resets the port after the failed transfer, so that the next routine meets only its own fault
  // and not what the first one left behind.
  ASSERT_EQ(AvMp3DDReconfigure(), 1);
  p.AddFault({.kind = avplayer::FaultKind::Error, .phase = avplayer::FaultPhase::Command, .cls = 1, .opcode = 0x03});
  EXPECT_EQ(avmp3::NandReadPages(0, out.data(), 1, Address(8), kPage, kPage), 0);
  ASSERT_EQ(AvMp3DDReconfigure(), 1);
  EXPECT_FALSE(ReadFlashImage().BlockWritten(8));
}

// ---------------------------------------------------------------------------------------
// Both drivers
// ---------------------------------------------------------------------------------------

class FlashOnBothFamilies : public FlashRig, public ::testing::WithParamInterface<OsIdentity> {
 protected:
  // googletest sets the parameter before it constructs the fixture, so GetParam() can be used here
  // already.
  FlashOnBothFamilies() : FlashRig(GetParam()) {}
};

TEST_P(FlashOnBothFamilies, ProgramReadBackAndErase) {
  Start();
  const Bytes source = Pattern(kPpb * kData, 5);
  ASSERT_EQ(avmp3::NandProgramPages(0, source.data(), kPpb, Address(700), kPage, kData, 700 % 1000, FALSE, 0, FALSE,
                                    nullptr),
            1);
  Bytes back(kPpb * kData);
  // Only the 512 data bytes of each page are kept, so the result compares directly with the
  // source.
  ASSERT_EQ(avmp3::NandReadPages(0, back.data(), kPpb, Address(700), kPage, kData), 1);
  EXPECT_EQ(back, source);
  Bytes summaries(1536);
  ASSERT_EQ(avmp3::NandReadSpares(0, summaries.data(), 256, Address(512), kPage, kPpb, kData), 1);
  const Bytes spare = ReadFlashImage().Spare(700, 0);
  // The summaries start at block 512, so block 700 is entry 188, at byte 1128.
  EXPECT_EQ(Bytes(summaries.begin() + 6 * 188, summaries.begin() + 6 * 188 + 6),
            Bytes(spare.begin() + 4, spare.begin() + 10));
  // Starts as a failure, so the zero below must come from the erase.
  ULONG status = 1;
  ASSERT_EQ(avmp3::NandEraseBlock(0, Address(700), kPpb, &status, nullptr), 1);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(ReadFlashImage().Page(700, 0), Fill(kPage, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Os, FlashOnBothFamilies, ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

}  // namespace
