// Greatest common divisors and inverses: word-level inverses modulo 2^32, a binary GCD of two
// digits, the Lehmer step on 64-bit leading parts, and the extended GCD of long numbers.
#pragma once

#include "bignum/mpcore.h"

// a^-1 mod 2^32 for odd a; an even a raises MP_ERRNO_INVALID_DATA ("two_adic_inverse").
BOOL two_adic_inverse(digit_t a, digit_t* inverse);
// gcd of two digits, at least one odd (else MP_ERRNO_INVALID_DATA, "digit_ogcd").
BOOL digit_ogcd(digit_t a, digit_t b, digit_t* gcd);

// m00, m01, m10, m11, each below 2^31.
struct digit_mat22_t {
  digit_t m[4];
};
// Matrix of a run of Euclidean steps on the leading parts lead0 = high:low and lead1.
BOOL lehmer_mat22(digit_t lead0_low, digit_t lead0_high, digit_t lead1_low, digit_t lead1_high,
                  digit_mat22_t* mat);

// Scratch digits mp_gcdex needs when the caller supplies it.
inline uint32_t mp_gcdex_scratch_digits(uint32_t la, uint32_t lb) {
  return (la > lb ? la : lb) * 8 + 6;
}

// g = gcd(a, b), written with its length to gcd / *lgcd (gcd needs min(la, lb) digits).
// X (lb digits): 0 <= X <= b/g, X*a = g (mod b). Y (la digits, optional): Y*b = g (mod a).
// lcm (la + lb digits, optional) = a*(b/g). Leading zero digits of a and b are ignored.
// Timing depends on the data.
BOOL mp_gcdex(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb, digit_t* X, digit_t* Y,
              digit_t* gcd, digit_t* lcm, uint32_t* lgcd, digit_t* scratch);
