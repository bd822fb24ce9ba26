// Error-correcting code of NAND pages: 3 bytes per 256 data bytes, 16 line-parity and
// 6 column-parity bits stored inverted. It corrects one flipped bit in a half page and
// detects two.
#pragma once

#include <media/redundant.h>
#include <platform/wintypes.h>

constexpr ULONG ECC_HALF_BYTES = 256;
constexpr ULONG ECC_BYTES = 3;

// ecc[0] = ~(LP7..LP0), ecc[1] = ~(LP15..LP8), ecc[2] = ~(CP5..CP0) << 2 | 3.
void EccCompute(const BYTE* data256, BYTE* ecc3);

// One half page against its stored code, with the computed code given. Returns 1 when the
// half is good: the codes match, a single flipped data bit was found and inverted back in
// data256, or only the stored code is damaged (one bit). Returns 0 when the error cannot be
// corrected; data256 is then unchanged.
BYTE EccCorrect(BYTE* data256, const BYTE* computed3, const BYTE* stored3);

enum ECC_RESULT : ULONG {
  ECC_GOOD = 0,           // codes match
  ECC_CORRECTED = 1,      // one data bit was wrong and has been inverted back
  ECC_CODE_DAMAGED = 2,   // one bit of the stored code is wrong; the data are good
  ECC_UNCORRECTABLE = 3,  // more than one bit is wrong; the data are left as they were
};
// EccCompute and EccCorrect in one, with what was found.
ECC_RESULT EccCheck(BYTE* data256, const BYTE* stored3);

// Both halves of a page's 512 data bytes against the codes in its redundant area (ECC 1 for
// bytes 0-255, ECC 2 for bytes 256-511); the data may sit apart from the area (the miniport
// checks the copy it hands out). Returns 1 when both halves are good after correction.
BYTE EccCorrectPage(BYTE* data512, const RedundantArea& area);
