// Montgomery products over 64-bit limbs, for moduli of an even number of 32-bit digits.
// Two consecutive digits, least significant first, are one 64-bit limb on a little-endian
// machine, and 2^(32L) = 2^(64n) for n = L / 2 limbs, so the product a * b * 2^(-32L) mod m
// is the same number whichever width the loops work in. Internal to the big-number library:
// the portable routines in montgomery64_portable.cpp, the mulx/adcx/adox ones in
// montgomery64_adx.cpp, and the choice between them in montgomery64.cpp.
#pragma once

#include "bignum/mpcore.h"

struct mp_modulus_t;

namespace mpinternal {

// The longest modulus, in limbs, that the limb routines take (4,096 bits); longer ones use
// the digit routines.
inline constexpr uint32_t kMaxMontLimbs = 64;

// Digit arrays are only 4-byte aligned; limbs are read and written through this type.
typedef uint64_t limb_t __attribute__((__may_alias__, __aligned__(4)));

// Limb i of a digit array.
inline uint64_t load_limb(digit_tc* p, uint32_t i) {
  return reinterpret_cast<const limb_t*>(p)[i];
}

// -m^-1 mod 2^64 from the digit inverse m[0]^-1 mod 2^32 (one Newton step doubles the bits).
inline uint64_t mont_limb_neg_inverse(digit_tc* m, digit_t low_inverse) {
  const uint64_t m0 = static_cast<uint64_t>(m[0]) | (static_cast<uint64_t>(m[1]) << 32);
  const uint64_t inv = static_cast<uint64_t>(low_inverse) * (2 - m0 * low_inverse);
  return 0 - inv;
}

// result = a * b * 2^(-64n) mod m for n limbs (2n digits, 1 <= n <= kMaxMontLimbs), with
// a, b < m and m odd; result may be a or b. k = -m^-1 mod 2^64. The portable routines need
// only baseline x86-64 (mul, adc), or 128-bit arithmetic on other processors.
void mont_mul_limbs_portable(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k,
                             uint32_t n);
#if defined(__x86_64__)
// The same with mulx/adcx/adox (BMI2 and ADX) for eight and sixteen limbs, with a square of
// its own when a == b, and the portable routine for other lengths; only where
// mont_limbs_have_adx() says so.
void mont_mul_limbs_adx(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k,
                        uint32_t n);
// acc = acc * w[0] * w[1] * ... * w[count - 1] * 2^(-64 * ceil(count / 2)) mod m for an
// eight-limb odd m: the digits two at a time, one Montgomery step for each product of two
// (an odd count takes the last digit alone). acc (eight limbs of digits) stays below 2^512 but
// may be at or above m on return. mulx/adcx/adox: only where mont_limbs_have_adx() says so.
void mont_scale8_adx(digit_t* acc, digit_tc* m, uint64_t k, digit_tc* w, uint32_t count);
#endif
// Whether the processor has BMI2 and ADX (asked once with cpuid).
bool mont_limbs_have_adx();
// Whether the library takes the mulx/adcx/adox routines: where the processor has them, unless
// the portable ones are forced (for tests and benchmarks that compare the two).
bool mont_limbs_use_adx();
void mont_limbs_force_portable(bool force);
// Whether the processor and the system have AVX2 (asked once with cpuid and xgetbv), and
// whether the library takes the four-lane exponentiation: where they do, unless the portable
// routines are forced.
bool mont4_have_avx2();
bool mont4_use_avx2();
#if defined(__x86_64__)
// results[k] = bases[k] ^ exponent for k = 0..3, in the forms of a FROM_RIGHT record of 16
// digits, the four side by side in AVX2 lanes (modexp4_avx2.cpp). Bases below m; results[k]
// may be bases[k]. Only where mont4_use_avx2() says so.
BOOL mod_exp4_avx2(digit_tc* const bases[4], digit_tc* exponent, uint32_t lexp,
                   digit_t* const results[4], const mp_modulus_t* modulus);
// results[k] = 2^exponents[k] mod moduli[k] for k = 0..3, ordinary numbers of 16 digits, each
// modulus odd and between 2^511 and 2^512, a modulus and an exponent per lane. Only where
// mont4_use_avx2() says so.
BOOL mod_exp4_two_avx2(digit_tc* const moduli[4], digit_tc* const exponents[4], uint32_t lexp,
                       digit_t* const results[4]);
#endif
// The routine this processor takes.
void mont_mul_limbs(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k, uint32_t n);

}  // namespace mpinternal
