// Portable Montgomery products over 64-bit limbs, in two forms that give the same fully
// reduced result: row by row for any length (each step adds b[i] * a and u * m, u chosen to
// clear the low limb, and drops that limb; with a < m the sum stays below 2m, so n + 1 limbs
// hold it and one subtraction at most finishes the product), and column by column for 8 and
// 16 limbs. They need only baseline x86-64 (mul, adc), or 128-bit arithmetic elsewhere.
#include "bignum/montgomery64.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "two digits make one limb in memory");

namespace mpinternal {

namespace {

typedef unsigned __int128 u128;

inline uint64_t low64(u128 x) {
  return static_cast<uint64_t>(x);
}
inline uint64_t high64(u128 x) {
  return static_cast<uint64_t>(x >> 64);
}
inline u128 wide_mul(uint64_t x, uint64_t y) {
  return static_cast<u128>(x) * y;
}

// r = t - m if t (n + 1 limbs, below 2m) is at least m, else t; r is n limbs of digits. The
// choice is a mask, not a branch, since it goes either way at random.
inline void final_subtract(const uint64_t* t, digit_tc* m, digit_t* r, uint32_t n) {
  uint64_t d[kMaxMontLimbs];
  uint64_t borrow = 0;
  for (uint32_t j = 0; j < n; j++) {
    const u128 diff = static_cast<u128>(t[j]) - load_limb(m, j) - borrow;
    d[j] = low64(diff);
    borrow = high64(diff) & 1;
  }
  const uint64_t keep = 0 - static_cast<uint64_t>(t[n] == 0 && borrow);
  limb_t* out = reinterpret_cast<limb_t*>(r);
  for (uint32_t j = 0; j < n; j++) out[j] = (t[j] & keep) | (d[j] & ~keep);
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
    const uint64_t bi = load_limb(b, i);
    u128 s = wide_mul(load_limb(a, 0), bi) + t[0];
    uint64_t c1 = high64(s);
    const uint64_t u = low64(s) * k;
    u128 s2 = wide_mul(load_limb(m, 0), u) + low64(s);
    uint64_t c2 = high64(s2);
#pragma GCC unroll 16
    for (uint32_t j = 1; j < n; j++) {
      s = wide_mul(load_limb(a, j), bi) + t[j] + c1;
      c1 = high64(s);
      s2 = wide_mul(load_limb(m, j), u) + low64(s) + c2;
      c2 = high64(s2);
      t[j - 1] = low64(s2);
    }
    s = static_cast<u128>(t[n]) + c1 + c2;
    t[n - 1] = low64(s);
    t[n] = high64(s);
  }
  final_subtract(t, m, result, n);
}

// The three-limb column sum c2:c1:c0 += x * y (twice for mul_add2). On x86-64 with the
// baseline mul and adc, elsewhere with 128-bit arithmetic.
#if defined(__x86_64__)
inline void mul_add(uint64_t x, uint64_t y, uint64_t& c0, uint64_t& c1, uint64_t& c2) {
  uint64_t lo, hi;
  __asm__(
      "mulq %[y]\n\t"
      "addq %%rax, %[c0]\n\t"
      "adcq %%rdx, %[c1]\n\t"
      "adcq $0, %[c2]\n\t"
      : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "=a"(lo), "=d"(hi)
      : "a"(x), [y] "rm"(y)
      : "cc");
}
inline void mul_add2(uint64_t x, uint64_t y, uint64_t& c0, uint64_t& c1, uint64_t& c2) {
  uint64_t lo, hi;
  __asm__(
      "mulq %[y]\n\t"
      "addq %%rax, %[c0]\n\t"
      "adcq %%rdx, %[c1]\n\t"
      "adcq $0, %[c2]\n\t"
      "addq %%rax, %[c0]\n\t"
      "adcq %%rdx, %[c1]\n\t"
      "adcq $0, %[c2]\n\t"
      : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "=a"(lo), "=d"(hi)
      : "a"(x), [y] "rm"(y)
      : "cc");
}
#else
inline void mul_add(uint64_t x, uint64_t y, uint64_t& c0, uint64_t& c1, uint64_t& c2) {
  const u128 p = wide_mul(x, y);
  const u128 s = ((static_cast<u128>(c1) << 64) | c0) + p;
  c2 += s < p;
  c0 = low64(s);
  c1 = high64(s);
}
inline void mul_add2(uint64_t x, uint64_t y, uint64_t& c0, uint64_t& c1, uint64_t& c2) {
  mul_add(x, y, c0, c1, c2);
  mul_add(x, y, c0, c1, c2);
}
#endif

// The same product for a length fixed at compile time, column by column (product scanning):
// column c adds a[j] b[c - j] and u[j] m[c - j] into the three-limb sum; in the low columns
// u[c] then clears the column's low limb, and every column drops one limb. A square forms each
// cross product once and adds it twice. The value left is below 2m.
template <uint32_t N>
inline void mont_mul_columns(digit_tc* __restrict a, digit_tc* __restrict b, digit_t* result,
                             digit_tc* __restrict m, uint64_t k) {
  uint64_t A[N], B[N], M[N], u[N], t[N + 1];
  for (uint32_t j = 0; j < N; j++) {
    A[j] = load_limb(a, j);
    B[j] = load_limb(b, j);
    M[j] = load_limb(m, j);
  }
  const bool square = a == b;
  uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 32
  for (uint32_t c = 0; c < 2 * N - 1; c++) {
    const uint32_t lo = c < N ? 0 : c - N + 1;
    const uint32_t hi = c < N ? c : N - 1;
    if (square) {
#pragma GCC unroll 16
      for (uint32_t j = lo; 2 * j < c; j++) mul_add2(A[j], A[c - j], c0, c1, c2);
      if ((c & 1) == 0) mul_add(A[c / 2], A[c / 2], c0, c1, c2);
    } else {
#pragma GCC unroll 16
      for (uint32_t j = lo; j <= hi; j++) mul_add(A[j], B[c - j], c0, c1, c2);
    }
    const uint32_t uhi = c < N ? c : N;
#pragma GCC unroll 16
    for (uint32_t j = lo; j < uhi; j++) mul_add(u[j], M[c - j], c0, c1, c2);
    if (c < N) {
      u[c] = c0 * k;
      mul_add(u[c], M[0], c0, c1, c2);
    } else {
      t[c - N] = c0;
    }
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  t[N - 1] = c0;
  t[N] = c1;
  final_subtract(t, m, result, N);
}

}  // namespace

void mont_mul_limbs_portable(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k,
                             uint32_t n) {
  switch (n) {
    case 8:
      mont_mul_columns<8>(a, b, result, m, k);
      return;
    case 16:
      mont_mul_columns<16>(a, b, result, m, k);
      return;
    default:
      mont_mul_rows<0>(a, b, result, m, k, n);
      return;
  }
}

}  // namespace mpinternal
