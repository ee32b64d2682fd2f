// Four exponentiations modulo one 512-bit modulus side by side, one in each 64-bit lane of the
// AVX2 registers: the primality rounds of a candidate after its first share the modulus and the
// exponent and differ only in the base, so one instruction stream serves four of them and the
// vector multipliers do four 32 x 32-bit products at once.
//
// Numbers are held in 18 digits of 29 bits (522 bits), each digit in a 64-bit lane. A product of
// two digits is below 2^58, and a Montgomery product adds at most 36 of them (plus one carry) to
// any column before it leaves, which stays below 2^64, so carries are resolved once per product.
// The Montgomery radix is R' = 2^522. As 4m < R', products of values below 2m are again below 2m
// without a final subtraction; the exponentiation fully reduces only its result. Values enter as
// the record's forms x 2^512 mod m and leave the same way: the base is moved to x 2^522 mod m
// by a shift, and the result back by one product with 2^512 mod m (the record's one), since
// X * 2^512 / 2^522 = X / 2^10.
//
// The base-two rounds of four different candidates take the same lanes with a modulus and an
// exponent in each: only squarings and doublings, so the lanes keep in step whatever their
// exponents' bits.
//
// Only where mont4_use_avx2() says so. Timing depends on the exponent.
#include "bignum/modexp.h"
#include "bignum/montgomery64.h"
#include "bignum/mpcore_internal.h"
#include "bignum/mpgcdex.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

namespace mpinternal {

namespace {

constexpr uint32_t kDigitBits = 29;
constexpr uint32_t kDigits = 18;  // 18 * 29 = 522 bits
constexpr uint64_t kDigitMask = (1ull << kDigitBits) - 1;
constexpr uint32_t kWindow = 5;
constexpr uint32_t kOddPowers = 1u << (kWindow - 1);  // base^1, base^3, ..., base^31

struct Vec {
  __m256i d[kDigits];
};

struct Modulus4 {
  Vec m;         // the modulus in every lane
  __m256i k;     // -m^-1 mod 2^29 in every lane
  __m256i mask;  // 2^29 - 1
};

// result = a * b / 2^522 mod m in each lane, below 2m for a, b below 2m, digits normalized
// (every digit below 2^29, the top one below 2^20). result may be a or b.
__attribute__((target("avx2"))) inline void mont_mul4(const Vec& a, const Vec& b, Vec& result,
                                                      const Modulus4& M) {
  __m256i t[kDigits];
#pragma GCC unroll 18
  for (uint32_t j = 0; j < kDigits; j++) t[j] = _mm256_setzero_si256();
    // Operand scanning: add b[i] * a, then q * m with q making the low 29 bits zero, and drop the
    // low digit, its high part carried into the next. The rows stay a loop: unrolled whole, the
    // compiler computes products far ahead of their use and spills them.
#pragma GCC unroll 1
  for (uint32_t i = 0; i < kDigits; i++) {
    const __m256i bi = b.d[i];
    __m256i t0 = _mm256_add_epi64(t[0], _mm256_mul_epu32(a.d[0], bi));
    const __m256i q = _mm256_and_si256(_mm256_mul_epu32(t0, M.k), M.mask);
    t0 = _mm256_add_epi64(t0, _mm256_mul_epu32(M.m.d[0], q));
    t[0] = _mm256_add_epi64(t[1], _mm256_srli_epi64(t0, kDigitBits));
#pragma GCC unroll 18
    for (uint32_t j = 1; j < kDigits; j++) {
      const __m256i s =
          _mm256_add_epi64(_mm256_mul_epu32(a.d[j], bi), _mm256_mul_epu32(M.m.d[j], q));
      t[j - 1] = _mm256_add_epi64(j == 1 ? t[0] : t[j], s);
    }
    t[kDigits - 1] = _mm256_setzero_si256();
  }
#pragma GCC unroll 18
  for (uint32_t j = 0; j + 1 < kDigits; j++) {
    t[j + 1] = _mm256_add_epi64(t[j + 1], _mm256_srli_epi64(t[j], kDigitBits));
    result.d[j] = _mm256_and_si256(t[j], M.mask);
  }
  result.d[kDigits - 1] = t[kDigits - 1];
}

// result = a * a / 2^522 mod m in each lane, as mont_mul4(a, a, ...): the square's columns
// first, each product of two different digits once with one of them doubled (a digit below
// 2^30, a product below 2^59, half as many of them), then the reduction's q * m rows. A column
// receives at most the same 36 products' worth as in mont_mul4, so it stays below 2^64.
__attribute__((target("avx2"))) inline void mont_sqr4(const Vec& a, Vec& result,
                                                      const Modulus4& M) {
  // The square column by column, each summed in a register and written once: row by row, every
  // product would read and write its column in memory.
  __m256i s[2 * kDigits];
  __m256i twice[kDigits];
#pragma GCC unroll 18
  for (uint32_t j = 0; j < kDigits; j++) twice[j] = _mm256_add_epi64(a.d[j], a.d[j]);
#pragma GCC unroll 36
  for (uint32_t c = 0; c + 1 < 2 * kDigits; c++) {
    __m256i column = _mm256_setzero_si256();
#pragma GCC unroll 18
    for (uint32_t i = c >= kDigits ? c - (kDigits - 1) : 0; 2 * i < c; i++) {
      column = _mm256_add_epi64(column, _mm256_mul_epu32(a.d[i], twice[c - i]));
    }
    if (c % 2 == 0) column = _mm256_add_epi64(column, _mm256_mul_epu32(a.d[c / 2], a.d[c / 2]));
    s[c] = column;
  }
  s[2 * kDigits - 1] = _mm256_setzero_si256();  // no product reaches the top column
  // The reduction, as the rows of mont_mul4 without their a * b part: q makes the low 29 bits
  // of the window's first column zero, its high part moves up, the window moves one column
  // and takes in the next column of the square. Two rows at a time, the second's q from the
  // first column as the first row leaves it: the window's columns, which do not fit in the
  // registers, are then read and written once for both.
  __m256i t[kDigits];
#pragma GCC unroll 18
  for (uint32_t j = 0; j < kDigits; j++) t[j] = s[j];
  static_assert(kDigits % 2 == 0, "the rows go in pairs");
#pragma GCC unroll 1
  for (uint32_t i = 0; i < kDigits; i += 2) {
    const __m256i q0 = _mm256_and_si256(_mm256_mul_epu32(t[0], M.k), M.mask);
    const __m256i c0 =
        _mm256_srli_epi64(_mm256_add_epi64(t[0], _mm256_mul_epu32(M.m.d[0], q0)), kDigitBits);
    const __m256i t1 = _mm256_add_epi64(_mm256_add_epi64(t[1], c0), _mm256_mul_epu32(M.m.d[1], q0));
    const __m256i q1 = _mm256_and_si256(_mm256_mul_epu32(t1, M.k), M.mask);
    const __m256i c1 =
        _mm256_srli_epi64(_mm256_add_epi64(t1, _mm256_mul_epu32(M.m.d[0], q1)), kDigitBits);
    t[0] = _mm256_add_epi64(t[2], c1);
#pragma GCC unroll 18
    for (uint32_t j = 0; j + 2 < kDigits; j++) {
      const __m256i both =
          _mm256_add_epi64(_mm256_mul_epu32(M.m.d[j + 2], q0), _mm256_mul_epu32(M.m.d[j + 1], q1));
      t[j] = _mm256_add_epi64(j == 0 ? t[0] : t[j + 2], both);
    }
    t[kDigits - 2] = _mm256_add_epi64(s[kDigits + i], _mm256_mul_epu32(M.m.d[kDigits - 1], q1));
    t[kDigits - 1] = s[kDigits + i + 1];
  }
#pragma GCC unroll 18
  for (uint32_t j = 0; j + 1 < kDigits; j++) {
    t[j + 1] = _mm256_add_epi64(t[j + 1], _mm256_srli_epi64(t[j], kDigitBits));
    result.d[j] = _mm256_and_si256(t[j], M.mask);
  }
  result.d[kDigits - 1] = t[kDigits - 1];
}

// Numbers move between digits and lanes through plain arrays of 64-bit values, lane k of
// digit i at 4i + k, loaded into and stored from the registers as a whole.
struct Lanes {
  uint64_t v[4 * kDigits];
};

__attribute__((target("avx2"))) inline void load(const Lanes& l, Vec& v) {
  for (uint32_t i = 0; i < kDigits; i++) {
    v.d[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.v + 4 * i));
  }
}

__attribute__((target("avx2"))) inline void store(const Vec& v, Lanes& l) {
  for (uint32_t i = 0; i < kDigits; i++) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(l.v + 4 * i), v.d[i]);
  }
}

// 16 digits of 32 bits (below 2^512) into lane `lane`.
void to_lanes(digit_tc* x, uint32_t lane, Lanes& l) {
  for (uint32_t i = 0; i < kDigits; i++) {
    const uint32_t bit = i * kDigitBits, word = bit / 32, shift = bit % 32;
    uint64_t w = word < 16 ? x[word] : 0;
    if (word + 1 < 16) w |= static_cast<uint64_t>(x[word + 1]) << 32;
    l.v[4 * i + lane] = (w >> shift) & kDigitMask;
  }
}

// Lane `lane` of a normalized value (below 2^513) into 17 digits of 32 bits.
void from_lanes(const Lanes& l, uint32_t lane, digit_t* x) {
  for (uint32_t i = 0; i < 17; i++) x[i] = 0;
  for (uint32_t i = 0; i < kDigits; i++) {
    const uint64_t d = l.v[4 * i + lane];
    const uint32_t bit = i * kDigitBits, word = bit / 32, shift = bit % 32;
    const uint64_t w = d << shift;  // below 2^61
    x[word] |= static_cast<digit_t>(w);
    if (word + 1 < 17) x[word + 1] |= static_cast<digit_t>(w >> 32);
  }
}

inline uint32_t exponent_bit(digit_tc* e, uint32_t i) {
  return (e[i / 32] >> (i % 32)) & 1;
}

// x = base^e (in the 2^522 forms) by a left-to-right sliding window over the odd powers.
__attribute__((target("avx2"))) void exp4(const Vec& base, digit_tc* e, uint32_t bits, Vec& x,
                                          const Modulus4& M, Vec* powers) {
  Vec square;
  powers[0] = base;
  mont_sqr4(base, square, M);
  for (uint32_t i = 1; i < kOddPowers; i++) mont_mul4(powers[i - 1], square, powers[i], M);
  bool started = false;
  uint32_t i = bits;  // bits above i are done
  while (i > 0) {
    if (!exponent_bit(e, i - 1)) {
      mont_sqr4(x, x, M);
      i--;
      continue;
    }
    // The window from bit i - 1 down to the lowest set bit within kWindow bits.
    uint32_t low = i > kWindow ? i - kWindow : 0;
    while (!exponent_bit(e, low)) low++;
    uint32_t value = 0;
    for (uint32_t b = i; b > low; b--) value = 2 * value + exponent_bit(e, b - 1);
    if (started) {
      for (uint32_t s = low; s < i; s++) mont_sqr4(x, x, M);
      mont_mul4(x, powers[value / 2], x, M);
    } else {
      x = powers[value / 2];
      started = true;
    }
    i = low;
  }
}

}  // namespace

bool mont4_have_avx2() {
  static int known = -1;  // asked once; the answer never changes
  if (known < 0) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    bool ok = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0;
    // AVX state saved by the system (OSXSAVE, then XCR0's SSE and AVX bits), and AVX2 itself.
    ok = ok && (ecx & (1u << 27)) && (ecx & (1u << 28));
    if (ok) {
      unsigned lo = 0, hi = 0;
      __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      ok = (lo & 6u) == 6u;
    }
    ok = ok && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & (1u << 5));
    known = ok ? 1 : 0;
  }
  return known == 1;
}

__attribute__((target("avx2"))) BOOL mod_exp4_avx2(digit_tc* const bases[4], digit_tc* exponent,
                                                   uint32_t lexp, digit_t* const results[4],
                                                   const mp_modulus_t* modulus) {
  digit_tc* m = modulus->modulus;
  const uint32_t bits = mp_significant_bit_count(exponent, lexp);
  Modulus4 M;
  Vec x, one;
  Vec powers[kOddPowers];
  Lanes lm, lone, lx;
  digit_t digits[17];
  for (uint32_t lane = 0; lane < 4; lane++) {
    to_lanes(m, lane, lm);
    to_lanes(modulus->one, lane, lone);
    // base * 2^10: the base in the 2^522 form.
    if (!mod_shift(bases[lane], 10, digits, modulus)) return 0;
    to_lanes(digits, lane, lx);
  }
  load(lm, M.m);
  load(lone, one);
  load(lx, x);
  // -m^-1 mod 2^29 from the record's m^-1 mod 2^32.
  M.k = _mm256_set1_epi64x(static_cast<long long>((0u - modulus->low_inverse) & kDigitMask));
  M.mask = _mm256_set1_epi64x(static_cast<long long>(kDigitMask));
  if (bits == 0) {
    x = one;  // 2^512 mod m is below m, already the record's 1
  } else {
    const Vec base = x;
    exp4(base, exponent, bits, x, M, powers);
    mont_mul4(x, one, x, M);
  }
  store(x, lx);
  for (uint32_t lane = 0; lane < 4; lane++) {
    from_lanes(lx, lane, digits);
    // Below 2m: one subtraction at most.
    if (digits[16] != 0 || compare_same(digits, m, 16) >= 0) sub_same(digits, m, digits, 16);
    mp_copy(digits, results[lane], 16);
  }
  return 1;
}

namespace {

// 2^522 mod m, the 1 of the lanes' form, for 2^511 < m < 2^512: 2^512 - m is 2^512 mod m, and
// ten doublings, each followed by at most one subtraction, take it to 2^522.
void lane_one(digit_tc* m, digit_t* r) {
  const digit_t zero[16] = {};
  sub_same(zero, m, r, 16);
  for (uint32_t i = 0; i < 10; i++) {
    digit_t lost;
    mp_shift_lost(r, 1, r, 16, &lost);
    if (lost != 0 || compare_same(r, m, 16) >= 0) sub_same(r, m, r, 16);
  }
}

}  // namespace

__attribute__((target("avx2"))) BOOL mod_exp4_two_avx2(digit_tc* const moduli[4],
                                                       digit_tc* const exponents[4], uint32_t lexp,
                                                       digit_t* const results[4]) {
  Modulus4 M;
  Vec x, plain_one;
  Lanes lm, lx;
  digit_t digits[17];
  long long k[4];
  uint32_t bits = 0;
  for (uint32_t lane = 0; lane < 4; lane++) {
    digit_tc* m = moduli[lane];
    to_lanes(m, lane, lm);
    lane_one(m, digits);
    to_lanes(digits, lane, lx);
    digit_t inverse;
    two_adic_inverse(m[0], &inverse);  // m is odd
    k[lane] = static_cast<long long>((0u - inverse) & kDigitMask);
    const uint32_t b = mp_significant_bit_count(exponents[lane], lexp);
    bits = b > bits ? b : bits;
  }
  load(lm, M.m);
  load(lx, x);
  M.k = _mm256_set_epi64x(k[3], k[2], k[1], k[0]);
  M.mask = _mm256_set1_epi64x(static_cast<long long>(kDigitMask));
  // Left to right: square, then double the lanes whose exponent has the bit. A square is below
  // 2m with its digits below 2^29, so its double is a shift of one bit across the digits,
  // computed for every digit at once; below 4m < 2^514, which the next product takes (its
  // result is below (2^514)^2 / 2^522 + m < 2m).
  const __m256i bits29 = _mm256_set1_epi64x(kDigitBits);
  for (uint32_t i = bits; i > 0; i--) {
    mont_sqr4(x, x, M);
    const __m256i up = _mm256_set_epi64x(static_cast<long long>(exponent_bit(exponents[3], i - 1)),
                                         static_cast<long long>(exponent_bit(exponents[2], i - 1)),
                                         static_cast<long long>(exponent_bit(exponents[1], i - 1)),
                                         static_cast<long long>(exponent_bit(exponents[0], i - 1)));
    const __m256i down = _mm256_sub_epi64(bits29, up);  // 29, or 28 for a lane that doubles
    for (uint32_t j = kDigits - 1; j > 0; j--) {
      const __m256i shifted = _mm256_sllv_epi64(x.d[j], up);
      const __m256i moved = _mm256_srlv_epi64(x.d[j - 1], down);
      x.d[j] =
          _mm256_or_si256(j + 1 < kDigits ? _mm256_and_si256(shifted, M.mask) : shifted, moved);
    }
    x.d[0] = _mm256_and_si256(_mm256_sllv_epi64(x.d[0], up), M.mask);
  }
  // Out of the form: one product with the ordinary 1, below 2m.
  for (uint32_t j = 0; j < kDigits; j++) plain_one.d[j] = _mm256_setzero_si256();
  plain_one.d[0] = _mm256_set1_epi64x(1);
  mont_mul4(x, plain_one, x, M);
  store(x, lx);
  for (uint32_t lane = 0; lane < 4; lane++) {
    digit_tc* m = moduli[lane];
    from_lanes(lx, lane, digits);
    if (digits[16] != 0 || compare_same(digits, m, 16) >= 0) sub_same(digits, m, digits, 16);
    mp_copy(digits, results[lane], 16);
  }
  return 1;
}

}  // namespace mpinternal

#endif
