// Greatest common divisors and inverses: inverses modulo 2^32, the binary GCD of two digits,
// the Lehmer step on 64-bit leading parts and the extended GCD of long numbers.
#include "bignum/mpgcdex.h"

#include "bignum/mpcore_internal.h"

using namespace mpinternal;

BOOL two_adic_inverse(digit_t a, digit_t* inverse) {
  if ((a & 1) == 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "two_adic_inverse");
    return 0;
  }
  // Newton's iteration modulo 2^32: (3a) XOR 2 is right to 5 bits, and each step
  // x = x (1 + e), e = e^2 with e = 1 - a x doubles the precision (5, 10, 20, 40).
  digit_t x = (3 * a) ^ 2;
  digit_t e = 1 - a * x;
  for (uint32_t precision = 5; precision < 16; precision *= 2) {
    x = x * (1 + e);
    e = e * e;
  }
  *inverse = x * (1 + e);
  return 1;
}

namespace {
// Trailing zero bits of a nibble (4 for zero, so a zero nibble moves on by four).
const uint8_t kTrailingZeros[16] = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

inline digit_t strip_twos(digit_t x) {
  while ((x & 1) == 0) x >>= kTrailingZeros[x & 15];
  return x;
}
}  // namespace

BOOL digit_ogcd(digit_t a, digit_t b, digit_t* gcd) {
  if (((a | b) & 1) == 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "digit_ogcd");
    return 0;
  }
  if (a == 0 || b == 0) {
    *gcd = a + b;
    return 1;
  }
  a = strip_twos(a);
  b = strip_twos(b);
  while (a != b) {
    // Both odd: the difference is even, and (a XOR b) >> 1 has the same low bits as
    // (a - b) >> 1 in its lowest set position, which gives the first shift.
    digit_t small = a < b ? a : b;
    digit_t large = a < b ? b : a;
    digit_t diff = (large - small) >> (1 + kTrailingZeros[((a ^ b) >> 1) & 15]);
    a = small;
    b = strip_twos(diff);
  }
  *gcd = a;
  return 1;
}
