// ECC over 256-byte half pages: compute, and correct one flipped bit.
#include <media/ecc.h>

namespace {

ULONG Parity(ULONG v) {
  v ^= v >> 16;
  v ^= v >> 8;
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return v & 1;
}

ULONG Ones(ULONG v) {
  ULONG n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

ULONG Code24(const BYTE* ecc) { return (ULONG)ecc[0] | (ULONG)ecc[1] << 8 | (ULONG)ecc[2] << 16; }

// The difference of a code from a half with exactly one flipped data bit: bits 16 and 17
// (the constant ones) clear, and of every line-parity and column-parity pair exactly one bit.
bool SingleDataBitSyndrome(ULONG d) {
  return (d & 0x030000) == 0 && ((d ^ (d >> 1)) & 0x545555) == 0x545555;
}

ECC_RESULT Decode(BYTE* data256, ULONG d) {
  if (d == 0) return ECC_GOOD;
  if (SingleDataBitSyndrome(d)) {
    ULONG byteIndex = 0;
    for (ULONG k = 0; k < 8; ++k) byteIndex |= ((d >> (2 * k + 1)) & 1) << k;
    ULONG bitIndex = 0;
    for (ULONG k = 0; k < 3; ++k) bitIndex |= ((d >> (19 + 2 * k)) & 1) << k;
    data256[byteIndex] ^= (BYTE)(1u << bitIndex);
    return ECC_CORRECTED;
  }
  if (Ones(d) == 1) return ECC_CODE_DAMAGED;
  return ECC_UNCORRECTABLE;
}

}  // namespace

void EccCompute(const BYTE* data256, BYTE* ecc3) {
  ULONG columns = 0;      // XOR of all bytes: parity of each bit position
  ULONG oddIndexes = 0;   // XOR of the indexes of bytes with odd parity
  ULONG total = 0;        // parity of all bits
  for (ULONG i = 0; i < ECC_HALF_BYTES; ++i) {
    columns ^= data256[i];
    if (Parity(data256[i])) {
      oddIndexes ^= i;
      total ^= 1;
    }
  }
  // LP(2k+1): parity of the bytes whose index has bit k set; LP(2k): of those with it clear.
  ULONG lp = 0;
  for (ULONG k = 0; k < 8; ++k) {
    const ULONG odd = (oddIndexes >> k) & 1;
    lp |= (odd ^ total) << (2 * k);
    lp |= odd << (2 * k + 1);
  }
  // CP(2k+1): parity of the bit positions with bit k set; CP(2k): with it clear.
  static const BYTE kSet[3] = {0xAA, 0xCC, 0xF0};
  ULONG cp = 0;
  for (ULONG k = 0; k < 3; ++k) {
    cp |= Parity(columns & (BYTE)~kSet[k]) << (2 * k);
    cp |= Parity(columns & kSet[k]) << (2 * k + 1);
  }
  ecc3[0] = (BYTE)~lp;
  ecc3[1] = (BYTE)~(lp >> 8);
  ecc3[2] = (BYTE)((~cp << 2) | 0x03);
}

BYTE EccCorrect(BYTE* data256, const BYTE* computed3, const BYTE* stored3) {
  return Decode(data256, Code24(computed3) ^ Code24(stored3)) != ECC_UNCORRECTABLE ? 1 : 0;
}

ECC_RESULT EccCheck(BYTE* data256, const BYTE* stored3) {
  BYTE computed[ECC_BYTES];
  EccCompute(data256, computed);
  return Decode(data256, Code24(computed) ^ Code24(stored3));
}

BYTE EccCorrectPage(BYTE* data512, const RedundantArea& area) {
  const bool first = EccCheck(data512, area.Ecc1) != ECC_UNCORRECTABLE;
  const bool second = EccCheck(data512 + ECC_HALF_BYTES, area.Ecc2) != ECC_UNCORRECTABLE;
  return first && second ? 1 : 0;
}
