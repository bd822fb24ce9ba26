// Reply packets against byte tables written out by hand from the reply layouts.
#include <cmdproto/cmdproto.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A 64-byte reply packet beginning with the given bytes.
Bytes Packet(Bytes head) {
  // The zero fill gives every byte that is not listed a known value. Comparing an encoder's output
  // with such a packet thus also checks that it cleared the rest of the 64 bytes.
  head.resize(REPLY_PACKET_SIZE, 0);
  return head;
}

// Put into outputs before a call. If it is still there afterwards, the call did not write that
// output, which a starting value of 0 could not show as clearly.
constexpr ULONG kUntouched = 0xDEADBEEF;

// The reply is a 3-byte count followed by pairs of a 3-byte tag and a 3-byte value, all low byte
// first. Tag 0 goes to the first output and tag 1 to the second; without a pair for the third,
// that output keeps its old value.
TEST(VersionsReplies, PairsAreDecodedAndStoredByTag) {
  Bytes r = Packet({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                    0x01, 0x00, 0x00, 0x02, 0x01, 0x00});
  VersionsReply v;
  ASSERT_TRUE(DecodeVersionsReply(r.data(), 64, &v));
  ASSERT_EQ(v.Count, 2u);
  ULONG sys = kUntouched, sm = kUntouched, mmc = kUntouched;
  StoreVersions(v, &sys, &sm, &mmc);
  EXPECT_EQ(sys, 0x101u);
  EXPECT_EQ(sm, 0x102u);
  EXPECT_EQ(mmc, kUntouched);
  StoreVersions(v, nullptr, nullptr, nullptr);  // every output is optional
}

// The two lookups treat a repeated tag differently: StoreVersions ends with the last value, 0x102,
// while FirstVersion answers with the first, 0x101. Swapping one for the other changes the result
// for such a reply.
TEST(VersionsReplies, DuplicateTagGivesLastToStoreAndFirstToFirstVersion) {
  Bytes r = Packet({0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00,
                    0x02, 0x01, 0x00, 0x07, 0x00, 0x00, 0x99, 0x09, 0x00});
  VersionsReply v;
  ASSERT_TRUE(DecodeVersionsReply(r.data(), 64, &v));
  ULONG sys = kUntouched, sm = kUntouched, mmc = kUntouched;
  StoreVersions(v, &sys, &sm, &mmc);
  EXPECT_EQ(sm, 0x102u);
  EXPECT_EQ(sys, kUntouched);  // tag 7 is nobody's
  EXPECT_EQ(mmc, kUntouched);
  ULONG first = 0;
  ASSERT_TRUE(FirstVersion(v, VERSION_TAG_SMARTMEDIA, &first));
  EXPECT_EQ(first, 0x101u);
}

// An empty list is a valid reply, so decoding succeeds. The absence shows only in FirstVersion,
// which answers false and leaves its output alone.
TEST(VersionsReplies, CountZeroHasNoVersions) {
  Bytes r = Packet({});
  VersionsReply v;
  ASSERT_TRUE(DecodeVersionsReply(r.data(), 64, &v));
  EXPECT_EQ(v.Count, 0u);
  ULONG sm = kUntouched;
  EXPECT_FALSE(FirstVersion(v, VERSION_TAG_SMARTMEDIA, &sm));
  EXPECT_EQ(sm, kUntouched);
}

// The count is limited to what a packet can hold: 3 + 10 x 6 = 63 of its 64 bytes. Following the
// received 0xFFFFFF would read far past the packet.
TEST(VersionsReplies, CountAboveTenIsReadAsTen) {
  Bytes r = Packet({0xFF, 0xFF, 0xFF});
  // Pair i starts at byte 3 + 6 x i, so the last pair has its tag at byte 57 and its value at byte
  // 60. Finding it proves that all ten pairs are decoded.
  r[3 + 6 * 9] = 2;  // pair 9: tag 2 (card), value 0x123
  r[6 + 6 * 9] = 0x23;
  r[7 + 6 * 9] = 0x01;
  VersionsReply v;
  ASSERT_TRUE(DecodeVersionsReply(r.data(), 64, &v));
  EXPECT_EQ(v.Count, 10u);
  ULONG mmc = 0;
  StoreVersions(v, nullptr, nullptr, &mmc);
  EXPECT_EQ(mmc, 0x123u);
}

TEST(VersionsReplies, ReplyShorterThanItsPairsIsRefused) {
  Bytes r = Packet({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                    0x01, 0x00, 0x00, 0x02, 0x01, 0x00});
  VersionsReply v = {};
  // A count that no reply can produce, so the check after the refused call shows that a failed
  // decode leaves the structure unchanged.
  v.Count = 77;
  EXPECT_FALSE(DecodeVersionsReply(r.data(), 14, &v));
  EXPECT_EQ(v.Count, 77u);
  EXPECT_FALSE(DecodeVersionsReply(r.data(), 2, &v));
  EXPECT_FALSE(DecodeVersionsReply(nullptr, 64, &v));
  // Two pairs need 3 + 2 x 6 = 15 bytes. Exactly that many are accepted and 14 are not; the full
  // 64 bytes are not required for decoding.
  EXPECT_TRUE(DecodeVersionsReply(r.data(), 15, &v));
}

TEST(VersionsReplies, DeviceSideEncodesPairsIntoOnePacket) {
  VersionsReply v = {};
  v.Count = 2;
  v.Pairs[0] = {VERSION_TAG_SYSTEM, 0x101};
  v.Pairs[1] = {VERSION_TAG_SMARTMEDIA, 0x102};
  BYTE out[64];
  for (BYTE& b : out) b = 0xEE;
  ASSERT_EQ(EncodeVersionsReply(out, 64, v), 64u);
  EXPECT_EQ(Bytes(out, out + 64), Packet({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                                          0x01, 0x00, 0x00, 0x02, 0x01, 0x00}));
  // The pairs take only 15 bytes, but the encoder writes a whole packet including its zero
  // padding, so 63 bytes are too few.
  EXPECT_EQ(EncodeVersionsReply(out, 63, v), 0u);
}

TEST(ShortReplies, PowerAndRevisionWords) {
  ULONG w = 0;
  // The word is 3 bytes long. The 0x55 behind it must not be read as part of it, or the result
  // would be 0x55000001 instead of 1.
  Bytes power = Packet({0x01, 0x00, 0x00, 0x55});
  ASSERT_TRUE(DecodeWordReply(power.data(), 64, &w));
  EXPECT_EQ(w, 1u);
  Bytes rev = Packet({0x01, 0x10, 0x73});
  ASSERT_TRUE(DecodeWordReply(rev.data(), 3, &w));
  EXPECT_EQ(w, 0x731001u);
  EXPECT_EQ(ChipModelFromRevision(w), 7310u);
  EXPECT_FALSE(DecodeWordReply(rev.data(), 2, &w));

  BYTE out[64];
  ASSERT_EQ(EncodeWordReply(out, 64, 0x731001), 64u);
  EXPECT_EQ(Bytes(out, out + 64), Packet({0x01, 0x10, 0x73}));
}

TEST(ShortReplies, ReadIdAndErase) {
  Bytes id = Packet({0x00, 0x00, 0x00, 0xEC, 0x76, 0x00, 0x01});
  ReadIdReply r;
  ASSERT_TRUE(DecodeReadIdReply(id.data(), 64, &r));
  EXPECT_EQ(r.Status, 0u);
  EXPECT_EQ(r.Maker, 0xEC);
  EXPECT_EQ(r.Device, 0x76);
  EXPECT_EQ(r.SerialFlag, 1);
  // Byte 6 of the buffer still holds 1 and r still holds the flag of the previous call. A flag of
  // 0 shows that the decoder respects the given length and resets the field.
  ASSERT_TRUE(DecodeReadIdReply(id.data(), 6, &r));  // a bare 6-byte reply has no serial flag
  EXPECT_EQ(r.SerialFlag, 0);
  EXPECT_FALSE(DecodeReadIdReply(id.data(), 5, &r));

  Bytes absent = Packet({0x00, 0x00, 0x01});
  ASSERT_TRUE(DecodeReadIdReply(absent.data(), 64, &r));
  // The status spans three bytes, so a value in the third alone still counts as nonzero. Testing
  // just the first byte would take this reply for a success.
  EXPECT_EQ(r.Status, 0x010000u);

  BYTE out[64];
  ASSERT_EQ(EncodeReadIdReply(out, 64, ReadIdReply{1, 0x98, 0x79, 1}), 64u);
  EXPECT_EQ(Bytes(out, out + 64), Packet({0x01, 0x00, 0x00, 0x98, 0x79, 0x00, 0x01}));

  Bytes erase = Packet({0x01, 0x00, 0x00, 0x05});
  EraseReply e;
  ASSERT_TRUE(DecodeEraseReply(erase.data(), 64, &e));
  EXPECT_EQ(e.Status, 1u);
  EXPECT_EQ(e.Status2, 5);
  // Five bytes are refused although the second status is already at byte 3: the decoder asks for
  // more of the reply than the fields it returns.
  EXPECT_FALSE(DecodeEraseReply(erase.data(), 5, &e));
  ASSERT_EQ(EncodeEraseReply(out, 64, EraseReply{1, 5}), 64u);
  EXPECT_EQ(Bytes(out, out + 64), erase);
}

TEST(ShortReplies, SerialLengthMustStayInsideThePacket) {
  Bytes s = Packet({0x05, 0x00, 0x00, 'A', 'B', 'C', 'D', 'E'});
  SerialReply r;
  ASSERT_TRUE(DecodeSerialReply(s.data(), 64, &r));
  ASSERT_EQ(r.Length, 5);
  EXPECT_EQ(Bytes(r.Chars, r.Chars + 5), (Bytes{'A', 'B', 'C', 'D', 'E'}));
  EXPECT_FALSE(DecodeSerialReply(s.data(), 7, &r));  // characters run past the bytes read
  // Characters start at byte 3, so 64 - 3 = 61 is the greatest length that ends inside the packet;
  // 62 would reach one byte beyond it.
  s[0] = 61;
  EXPECT_TRUE(DecodeSerialReply(s.data(), 64, &r));
  s[0] = 62;
  EXPECT_FALSE(DecodeSerialReply(s.data(), 64, &r));

  BYTE out[64];
  const BYTE chars[] = {'A', 'B', 'C', 'D', 'E'};
  ASSERT_EQ(EncodeSerialReply(out, 64, chars, 5), 64u);
  EXPECT_EQ(Bytes(out, out + 64), Packet({0x05, 0x00, 0x00, 'A', 'B', 'C', 'D', 'E'}));
  // The array has only 5 characters, so the length must be rejected before anything is copied from
  // it.
  EXPECT_EQ(EncodeSerialReply(out, 64, chars, 62), 0u);
}

TEST(CardReplies, DetectCarriesSizeInfoEraseUnitAndSerialFlag) {
  // 65536 sectors at bytes 3-6, info 7 at byte 9, erase unit 32 at byte 12, serial flag at 15
  Bytes d = Packet({0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
                    0x20, 0x00, 0x00, 0x01});
  MmcDetectReply r;
  ASSERT_TRUE(DecodeMmcDetectReply(d.data(), 64, &r));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Sectors, 65536u);
  EXPECT_EQ(r.Info, 7);
  EXPECT_EQ(r.EraseUnit, 32);
  EXPECT_EQ(r.SerialFlag, 1);
  // Fifteen bytes cover everything up to the erase unit. The serial flag at byte 15 is optional
  // and reads as 0 when the reply ends before it, even though r held 1 from the call above.
  ASSERT_TRUE(DecodeMmcDetectReply(d.data(), 15, &r));
  EXPECT_EQ(r.SerialFlag, 0);
  EXPECT_FALSE(DecodeMmcDetectReply(d.data(), 14, &r));

  BYTE out[64];
  ASSERT_EQ(EncodeMmcDetectReply(out, 64, MmcDetectReply{0, 65536, 7, 32, 1}), 64u);
  EXPECT_EQ(Bytes(out, out + 64), d);
}

TEST(CardReplies, StatusByteAndRegisterPayloads) {
  struct Case {
    USHORT opcode;
    ULONG length;
  };
  // A length of 3 is a reply with status only, and 21 is the status area plus an 18-byte register.
  // The block read and write commands have 0 here, and the serial reply fills a whole packet.
  const Case lengths[] = {{MMCOP_DETECT, 15},  {MMCOP_READ_STATUS, 3}, {MMCOP_READ_CID, 21},
                          {MMCOP_READ_OCR, 9}, {MMCOP_READ_CSD, 21},   {MMCOP_PROGRAM_CSD, 3},
                          {MMCOP_ERASE, 3},    {MMCOP_READ_SERIAL, 64}, {MMCOP_READ_BLOCK, 0},
                          {MMCOP_WRITE_MULTIPLE_BLOCK, 0}};
  for (const Case& c : lengths) EXPECT_EQ(MmcReplyLength(c.opcode), c.length) << c.opcode;

  Bytes ocr = Packet({0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x80});
  BYTE status = 0xEE;
  BYTE reg[4];
  // The register starts at byte 3, behind the status area, so its 4 bytes end at byte 6 although
  // the reply is 9 bytes long.
  ASSERT_TRUE(DecodeMmcReply(ocr.data(), 9, &status, reg, 4));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(GetLe32(reg), 0x80FF8000u);

  Bytes cid = Packet({0x00});
  // Rising values from 0xA0 to 0xB1 make the first and last byte sufficient to detect a shifted
  // copy. The 18 bytes need a reply of 21, which is why 20 is refused below.
  for (int i = 0; i < 18; ++i) cid[3 + i] = (BYTE)(0xA0 + i);
  BYTE id[18];
  ASSERT_TRUE(DecodeMmcReply(cid.data(), 21, &status, id, 18));
  EXPECT_EQ(id[0], 0xA0);
  EXPECT_EQ(id[17], 0xB1);
  EXPECT_FALSE(DecodeMmcReply(cid.data(), 20, &status, id, 18));

  Bytes failed = Packet({0x04});
  // With a size of 0 no register is copied, so the pointer may be null. This is how a reply that
  // carries just a status is read.
  ASSERT_TRUE(DecodeMmcReply(failed.data(), 3, &status, nullptr, 0));
  EXPECT_EQ(status, 4);

  BYTE out[64];
  // reg still holds the four bytes decoded from the OCR reply above, so encoding them must
  // reproduce that packet.
  ASSERT_EQ(EncodeMmcReply(out, 64, 0, reg, 4), 64u);
  EXPECT_EQ(Bytes(out, out + 64), ocr);

  // Here bytes 0 and 1 form one 16-bit value, low byte first, unlike the other card replies, where
  // byte 0 alone is the status: 0x34 0x12 gives 0x1234.
  Bytes cardStatus = Packet({0x34, 0x12, 0x00});
  USHORT cs = 0;
  ASSERT_TRUE(DecodeMmcStatusReply(cardStatus.data(), 3, &cs));
  EXPECT_EQ(cs, 0x1234);
  ASSERT_EQ(EncodeMmcStatusReply(out, 64, 0x1234), 64u);
  EXPECT_EQ(Bytes(out, out + 64), cardStatus);
}

}  // namespace
