// Montgomery products over 64-bit limbs (see montgomery64.h). The product is interleaved with
// the reduction limb by limb: each step adds b[i] * a and u * m, u chosen to clear the low
// limb, and drops that limb. With a < m the running sum stays below 2m, so n + 1 limbs hold it
// and one subtraction at most finishes the product.
#include "bignum/montgomery64.h"

namespace mpinternal {

namespace {

typedef unsigned __int128 u128;
// Digit arrays are only 4-byte aligned; limbs are read and written through this type.
typedef uint64_t limb_t __attribute__((__may_alias__, __aligned__(4)));

inline uint64_t limb(digit_tc* p, uint32_t i) {
  return ((const limb_t*)p)[i];
}

// r = t - m if t (n + 1 limbs, below 2m) is at least m, else t; r is n limbs of digits.
inline void final_subtract(const uint64_t* t, digit_tc* m, digit_t* r, uint32_t n) {
  uint64_t d[kMaxMontLimbs];
  unsigned char borrow = 0;
  for (uint32_t j = 0; j < n; j++) {
    const uint64_t mj = limb(m, j);
    const uint64_t x = t[j] - mj - borrow;
    borrow = (t[j] < mj) || (t[j] - mj < borrow);
    d[j] = x;
  }
  const bool take_difference = t[n] != 0 || !borrow;
  limb_t* out = (limb_t*)r;
  for (uint32_t j = 0; j < n; j++) out[j] = take_difference ? d[j] : t[j];
}

// One product for a length fixed at compile time (N > 0) or given at run time (N == 0).
template <uint32_t N>
inline void mont_mul_rows(digit_tc* __restrict a, digit_tc* __restrict b, digit_t* result,
                          digit_tc* __restrict m, uint64_t k, uint32_t n_run) {
  const uint32_t n = N ? N : n_run;
  uint64_t t[kMaxMontLimbs + 1];
#pragma GCC unroll 16
  for (uint32_t j = 0; j <= n; j++) t[j] = 0;
#pragma GCC unroll 16
  for (uint32_t i = 0; i < n; i++) {
    const uint64_t bi = limb(b, i);
    u128 s = (u128)limb(a, 0) * bi + t[0];
    uint64_t c1 = (uint64_t)(s >> 64);
    const uint64_t u = (uint64_t)s * k;
    u128 s2 = (u128)limb(m, 0) * u + (uint64_t)s;
    uint64_t c2 = (uint64_t)(s2 >> 64);
#pragma GCC unroll 16
    for (uint32_t j = 1; j < n; j++) {
      s = (u128)limb(a, j) * bi + t[j] + c1;
      c1 = (uint64_t)(s >> 64);
      s2 = (u128)limb(m, j) * u + (uint64_t)s + c2;
      c2 = (uint64_t)(s2 >> 64);
      t[j - 1] = (uint64_t)s2;
    }
    s = (u128)t[n] + c1 + c2;
    t[n - 1] = (uint64_t)s;
    t[n] = (uint64_t)(s >> 64);
  }
  final_subtract(t, m, result, n);
}

}  // namespace

void mont_mul_limbs_portable(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k,
                             uint32_t n) {
  switch (n) {
    case 8:
      mont_mul_rows<8>(a, b, result, m, k, n);
      return;
    case 16:
      mont_mul_rows<16>(a, b, result, m, k, n);
      return;
    default:
      mont_mul_rows<0>(a, b, result, m, k, n);
      return;
  }
}

void mont_mul_limbs(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k,
                    uint32_t n) {
  mont_mul_limbs_portable(a, b, result, m, k, n);
}

}  // namespace mpinternal
