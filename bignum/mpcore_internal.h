// Helpers shared by the sources of the big-number library; not part of its interface.
#pragma once

#include "bignum/mpcore.h"

namespace mpinternal {

inline digit_t lo32(uint64_t x) {
  return static_cast<digit_t>(x);
}
inline digit_t hi32(uint64_t x) {
  return static_cast<digit_t>(x >> 32);
}
inline uint64_t join(digit_t high, digit_t low) {
  return (static_cast<uint64_t>(high) << 32) | low;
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
  uint64_t sum = static_cast<uint64_t>(n1) * v + join(n1, n0);
  uint64_t sum2 = sum + hi32(static_cast<uint64_t>(n0) * v);
  if (sum2 < sum) return 0xFFFFFFFFu;  // only for a partial remainder out of range
  return hi32(sum2);
}

// dst[0..n] += src * (d0 + d1 * 2^32) for n >= 1 source digits: two multiply-add rows in one
// pass, so that their carry chains overlap. Returns the carry out of position n (at most 2^32).
inline uint64_t accumulate2(digit_tc* __restrict src, digit_t d0, digit_t d1,
                            digit_t* __restrict dst, uint32_t n) {
  uint64_t p = static_cast<uint64_t>(src[0]) * d0 + dst[0];
  dst[0] = static_cast<digit_t>(p);
  uint64_t c0 = p >> 32, c1 = 0;
  for (uint32_t j = 1; j < n; j++) {
    p = static_cast<uint64_t>(src[j]) * d0 + dst[j] + c0;
    c0 = p >> 32;
    const uint64_t q = static_cast<uint64_t>(src[j - 1]) * d1 + static_cast<digit_t>(p) + c1;
    dst[j] = static_cast<digit_t>(q);
    c1 = q >> 32;
  }
  p = static_cast<uint64_t>(dst[n]) + c0;
  const uint64_t q = static_cast<uint64_t>(src[n - 1]) * d1 + static_cast<digit_t>(p) + c1;
  dst[n] = static_cast<digit_t>(q);
  return (q >> 32) + (p >> 32);
}

// Adds the 64-bit value v at dst[0] and carries upward within n digits; returns the carry out.
inline digit_t add_wide(digit_t* dst, uint32_t n, uint64_t v) {
  for (uint32_t i = 0; i < n && v; i++) {
    const uint64_t s = static_cast<uint64_t>(dst[i]) + static_cast<digit_t>(v);
    dst[i] = static_cast<digit_t>(s);
    v = (v >> 32) + (s >> 32);
  }
  return static_cast<digit_t>(v);
}

// w^-1 mod 2^64 for an odd w, by Newton steps; constexpr, so tables of inverses are built by
// the compiler.
constexpr uint64_t inverse64(uint64_t w) {
  uint64_t x = w;  // right to 3 bits for odd w; each step doubles them
  for (int i = 0; i < 5; i++) x *= 2 - w * x;
  return x;
}

}  // namespace mpinternal
