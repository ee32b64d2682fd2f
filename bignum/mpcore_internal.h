// Helpers shared by the sources of the big-number library; not part of its interface.
#pragma once

#include "bignum/mpcore.h"

namespace mpinternal {

inline digit_t lo32(uint64_t x) {
  return (digit_t)x;
}
inline digit_t hi32(uint64_t x) {
  return (digit_t)(x >> 32);
}
inline uint64_t join(digit_t high, digit_t low) {
  return ((uint64_t)high << 32) | low;
}

// Quotient-digit estimate of the three digits e:x1:x0 (the top of a partial remainder that is
// below the divisor times 2^32) by the divisor that `recip` describes: with n1:n0 the top 64
// bits of e:x1:x0 shifted left by s, the estimate is the high digit of
// n1 * v + n1:n0 + high(n0 * v), that is floor(n1:n0 * (2^32 + v) / 2^64). Because
// (2^32 + v) / 2^96 never exceeds the reciprocal of the divisor's leading fraction, the
// estimate is never above the true digit; it is at most two below it, and one below at most
// unless the divisor's top digit is nearly all ones.
inline digit_t estimate_qdigit(digit_t e, digit_t x1, digit_t x0, const reciprocal_1_t* recip) {
  uint32_t s = recip->shiftamt;
  digit_t n1 = e, n0 = x1;
  if (s) {
    n1 = (e << s) | (x1 >> (32 - s));
    n0 = (x1 << s) | (x0 >> (32 - s));
  }
  digit_t v = recip->multiplier;
  uint64_t sum = (uint64_t)n1 * v + join(n1, n0);
  uint64_t sum2 = sum + hi32((uint64_t)n0 * v);
  if (sum2 < sum) return 0xFFFFFFFFu;  // only for a partial remainder out of range
  return hi32(sum2);
}

}  // namespace mpinternal
