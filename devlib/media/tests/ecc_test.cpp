// ECC and the block address field against known vectors and against plain bit-by-bit
// implementations of their definitions written here.
#include <media/ecc.h>
#include <media/redundant.h>

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace {

using Half = std::array<BYTE, 256>;
using Code = std::array<BYTE, 3>;

// The definition, bit by bit: LP(2k) is the parity of every bit of the bytes whose index has
// bit k clear, LP(2k+1) of those with it set; CP(2k)/CP(2k+1) the same over bit positions.
Code ReferenceEcc(const BYTE* d) {
  int lp[16] = {}, cp[6] = {};
  for (int i = 0; i < 256; ++i) {
    for (int j = 0; j < 8; ++j) {
      const int bit = (d[i] >> j) & 1;
      for (int k = 0; k < 8; ++k) lp[2 * k + ((i >> k) & 1)] ^= bit;
      for (int k = 0; k < 3; ++k) cp[2 * k + ((j >> k) & 1)] ^= bit;
    }
  }
  int b0 = 0, b1 = 0, c = 0;
  for (int k = 0; k < 8; ++k) b0 |= lp[k] << k;
  for (int k = 0; k < 8; ++k) b1 |= lp[8 + k] << k;
  for (int k = 0; k < 6; ++k) c |= cp[k] << k;
  return {(BYTE)~b0, (BYTE)~b1, (BYTE)((~c << 2) | 3)};
}

Code Ecc(const BYTE* d) {
  Code c;
  EccCompute(d, c.data());
  return c;
}

Half Random(std::mt19937& rng) {
  Half h;
  for (BYTE& b : h) b = (BYTE)rng();
  return h;
}

TEST(Ecc, KnownVectors) {
  struct Case {
    int index;
    BYTE value;
    Code ecc;
  };
  const Case cases[] = {
      {0, 0x00, {0xFF, 0xFF, 0xFF}}, {0, 0x01, {0xAA, 0xAA, 0xAB}}, {1, 0x01, {0xA9, 0xAA, 0xAB}},
      {16, 0x01, {0xAA, 0xA9, 0xAB}}, {0, 0x02, {0xAA, 0xAA, 0xA7}}, {0, 0x80, {0xAA, 0xAA, 0x57}},
      {255, 0x01, {0x55, 0x55, 0xAB}},
  };
  for (const Case& c : cases) {
    Half h{};
    h[c.index] = c.value;
    EXPECT_EQ(Ecc(h.data()), c.ecc) << c.index << " " << int(c.value);
  }
  Half ones;
  ones.fill(0xFF);
  EXPECT_EQ(Ecc(ones.data()), (Code{0xFF, 0xFF, 0xFF}));
}

TEST(Ecc, MatchesTheBitwiseDefinitionOnRandomData) {
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    Half h = Random(rng);
    ASSERT_EQ(Ecc(h.data()), ReferenceEcc(h.data())) << n;
  }
  for (int i = 0; i < 256; ++i) {  // every single set bit
    for (int j = 0; j < 8; ++j) {
      Half h{};
      h[i] = (BYTE)(1 << j);
      ASSERT_EQ(Ecc(h.data()), ReferenceEcc(h.data())) << i << "." << j;
    }
  }
}

// Every one of the 256 x 8 bit positions of each half of a page, flipped after the page was
// written, is found and flipped back.
TEST(Ecc, EverySingleBitErrorOfEitherHalfIsCorrected) {
  std::mt19937 rng(11);
  BYTE page[528];
  for (int i = 0; i < 512; ++i) page[i] = (BYTE)rng();
  RedundantArea ra{};
  EccCompute(page, ra.Ecc1);
  EccCompute(page + 256, ra.Ecc2);
  for (int bit = 0; bit < 512 * 8; ++bit) {
    BYTE copy[512];
    std::copy(page, page + 512, copy);
    copy[bit / 8] ^= (BYTE)(1 << (bit % 8));
    ASSERT_EQ(EccCorrectPage(copy, ra), 1) << bit;
    ASSERT_TRUE(std::equal(copy, copy + 512, page)) << bit;

    BYTE* half = copy + (bit / 8 >= 256 ? 256 : 0);
    copy[bit / 8] ^= (BYTE)(1 << (bit % 8));
    ASSERT_EQ(EccCheck(half, bit / 8 >= 256 ? ra.Ecc2 : ra.Ecc1), ECC_CORRECTED) << bit;
  }
}

TEST(Ecc, DoubleBitErrorsInOneHalfAreDetectedAndLeaveTheDataAlone) {
  std::mt19937 rng(13);
  const Half good = Random(rng);
  const Code stored = Ecc(good.data());
  for (int a = 0; a < 2048; a += 5) {  // a fifth of the first bits against every other bit
    for (int b = a + 1; b < 2048; ++b) {
      Half h = good;
      h[a / 8] ^= (BYTE)(1 << (a % 8));
      h[b / 8] ^= (BYTE)(1 << (b % 8));
      const Half damaged = h;
      ASSERT_EQ(EccCheck(h.data(), stored.data()), ECC_UNCORRECTABLE) << a << " " << b;
      ASSERT_EQ(h, damaged);
    }
  }
  Half h = good;
  h[3] ^= 0x11;
  Code computed = Ecc(h.data());
  EXPECT_EQ(EccCorrect(h.data(), computed.data(), stored.data()), 0);
}

TEST(Ecc, OneDamagedBitOfTheStoredCodeLeavesTheDataGood) {
  std::mt19937 rng(17);
  const Half good = Random(rng);
  const Code code = Ecc(good.data());
  for (int bit = 0; bit < 24; ++bit) {
    Code stored = code;
    stored[bit / 8] ^= (BYTE)(1 << (bit % 8));
    Half h = good;
    ASSERT_EQ(EccCheck(h.data(), stored.data()), ECC_CODE_DAMAGED) << bit;
    ASSERT_EQ(h, good);
    ASSERT_EQ(EccCorrect(h.data(), code.data(), stored.data()), 1);
  }
  Half h = good;
  EXPECT_EQ(EccCheck(h.data(), code.data()), ECC_GOOD);
}

TEST(Ecc, ErrorsInBothHalvesAreCorrectedSeparately) {
  std::mt19937 rng(19);
  BYTE page[512];
  for (BYTE& b : page) b = (BYTE)rng();
  RedundantArea ra{};
  EccCompute(page, ra.Ecc1);
  EccCompute(page + 256, ra.Ecc2);
  BYTE copy[512];
  std::copy(page, page + 512, copy);
  copy[10] ^= 0x04;
  copy[300] ^= 0x80;
  EXPECT_EQ(EccCorrectPage(copy, ra), 1);
  EXPECT_TRUE(std::equal(copy, copy + 512, page));
  copy[300] ^= 0x81;  // two bits of the second half
  EXPECT_EQ(EccCorrectPage(copy, ra), 0);
}

// The field as defined, bit by bit: 0001 b9 b8 b7 | b6 .. b0 P with an even count of ones.
USHORT ReferenceBlockAddress(int lb) {
  int bits[16] = {};
  bits[4] = 1;  // the fixed 0x10 of the first byte
  for (int i = 0; i < 3; ++i) bits[i] = (lb >> (7 + i)) & 1;
  for (int i = 0; i < 7; ++i) bits[8 + 1 + i] = (lb >> i) & 1;
  int ones = 0;
  for (int b : bits) ones += b;
  bits[8] = ones % 2;
  USHORT v = 0;
  for (int i = 0; i < 16; ++i) v |= (USHORT)(bits[i] << i);
  return v;
}

TEST(BlockAddress, EveryBlockOfAZoneMatchesTheBitwiseDefinitionAndDecodes) {
  for (int lb = 0; lb < 1024; ++lb) {
    const USHORT field = EncodeBlockAddress((USHORT)lb);
    ASSERT_EQ(field, ReferenceBlockAddress(lb)) << lb;
    ASSERT_EQ(__builtin_popcount(field) % 2, 0) << lb;
    ASSERT_EQ(DecodeBlockAddress(field), lb);
  }
  EXPECT_EQ(EncodeBlockAddress(1024), EncodeBlockAddress(0));  // only bits 0-9 are kept
}

TEST(BlockAddress, KnownVectors) {
  struct Case {
    USHORT lb;
    BYTE first, second;
  };
  const Case cases[] = {{0, 0x10, 0x01}, {1, 0x10, 0x02}, {999, 0x17, 0xCF}, {1000, 0x17, 0xD1}};
  for (const Case& c : cases) {
    const USHORT v = EncodeBlockAddress(c.lb);
    EXPECT_EQ(v & 0xFF, c.first) << c.lb;
    EXPECT_EQ(v >> 8, c.second) << c.lb;
    const BYTE bytes[2] = {c.first, c.second};
    EXPECT_EQ(DecodeBlockAddress(BlockAddressField(bytes)), c.lb);
  }
}

}  // namespace
