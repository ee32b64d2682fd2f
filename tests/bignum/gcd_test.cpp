// GCD and inverses: word inverses, the digit GCD, the Lehmer matrix and mp_gcdex against
// mpz_gcdext, with coprime and non-coprime operands of many lengths.
#include <gtest/gtest.h>

#include <numeric>

#include "bignum/mpgcdex.h"
#include "tests/bignum/bn_util.h"

namespace bntest {
namespace {

// Checks the word-level helpers behind an extended GCD first, then mp_gcdex itself, with GMP as
// the reference for the long operands. CheckGcdex carries the multi-digit tests: it runs one call
// and tests gcd, cofactors and lcm by their defining congruences, so the callers only choose
// operand shapes and whether scratch is supplied. Random operands come from fixed Rng seeds, and
// refused calls are matched against the error recorded by the fixture.
class GcdTest : public BignumTest {};

TEST_F(GcdTest, TwoAdicInverse) {
  digit_t inv = 0;
  ASSERT_TRUE(two_adic_inverse(3, &inv));
  // 3 * 0xAAAAAAAB = 0x200000001, whose low 32 bits are 1.
  EXPECT_EQ(inv, 0xAAAAAAABu);
  ASSERT_TRUE(two_adic_inverse(1, &inv));
  EXPECT_EQ(inv, 1u);
  EXPECT_FALSE(two_adic_inverse(2, &inv));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "two_adic_inverse");
  Rng rng(31);
  for (int i = 0; i < 100000; i++) {
    // Only odd digits are invertible modulo 2^32, hence the forced low bit; the product below
    // relies on unsigned wraparound.
    digit_t a = rng.Digit() | 1;
    ASSERT_TRUE(two_adic_inverse(a, &inv));
    ASSERT_EQ(a * inv, 1u) << a;
  }
}

TEST_F(GcdTest, DigitGcd) {
  digit_t g = 0;
  ASSERT_TRUE(digit_ogcd(0, 9, &g));
  EXPECT_EQ(g, 9u);
  ASSERT_TRUE(digit_ogcd(9, 0, &g));
  EXPECT_EQ(g, 9u);
  ASSERT_TRUE(digit_ogcd(12, 9, &g));
  EXPECT_EQ(g, 3u);
  // At least one operand must be odd, so 4 and 6 are refused although their gcd exists; 0 and 0
  // fails as well.
  EXPECT_FALSE(digit_ogcd(4, 6, &g));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "digit_ogcd");
  EXPECT_FALSE(digit_ogcd(0, 0, &g));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "digit_ogcd");
  Rng rng(32);
  for (int i = 0; i < 100000; i++) {
    digit_t a = rng.Digit(), b = rng.Digit() | 1;
    // Puts the operand that is forced odd on either side in turn.
    if (i % 2) std::swap(a, b);
    ASSERT_TRUE(digit_ogcd(a, b, &g));
    ASSERT_EQ(g, std::gcd(a, b)) << a << " " << b;
  }
}

TEST_F(GcdTest, LehmerMatrix) {
  digit_mat22_t mat;
  // Each leading part is passed low digit first. Here neither high digit has its top bit set; in
  // the next call one has it, but the other high digit is zero. Both are refused.
  EXPECT_FALSE(lehmer_mat22(0, 0x7FFFFFFF, 0, 0x7FFFFFFF, &mat));
  EXPECT_RAISED(errors, MP_ERRNO_INTERNAL_ERROR, "lehmer_mat22 -- Bad lead0h or lead1h");
  EXPECT_FALSE(lehmer_mat22(0, 0x80000000u, 5, 0, &mat));
  EXPECT_RAISED(errors, MP_ERRNO_INTERNAL_ERROR, "lehmer_mat22 -- Bad lead0h or lead1h");
  // The matrix applied to the leading parts leaves non-negative values, has determinant 1 and
  // entries below 2^31.
  // High digits of all ones on either side once made a bound check wrap around.
  const uint64_t fixed[][2] = {{0x4f57f0036f7c6952ull, ~0ull},
                               {~0ull, 0x4f57f0036f7c6952ull},
                               {~0ull, 0x100000000ull},
                               {~0ull, ~0ull - 1},
                               {0x8000000000000000ull, 0xFFFFFFFE00000000ull}};
  Rng rng(33);
  for (int i = 0; i < 20000; i++) {
    uint64_t A = (static_cast<uint64_t>(rng.Uniform() | 0x80000000u) << 32) | rng.Uniform();
    uint64_t B = (static_cast<uint64_t>(1 + rng.Below(0xFFFFFFFFu)) << 32) | rng.Uniform();
    // B just below A gives a first quotient of 1 and then a very large one, so the matrix has to
    // stop early to keep its entries small.
    if (i % 3 == 0) B = A - (rng.Uniform() % (A >> 20));
    if (i % 7 == 0) B |= 0xFFFFFFFF00000000ull;
    if (i < 5) {
      A = fixed[i][0];
      B = fixed[i][1];
    }
    if (hi32(B) == 0) continue;
    // The fixed pairs already hold both orders and stay as written. After a swap the top bit may
    // be set only in the second operand, which is still accepted.
    if (i >= 5 && i % 2) std::swap(A, B);
    ASSERT_TRUE(
        lehmer_mat22(static_cast<digit_t>(A), hi32(A), static_cast<digit_t>(B), hi32(B), &mat));
    for (digit_t e : mat.m) ASSERT_LT(e, 0x80000000u);
    // Entries are stored without sign, and the subtractions supply it. An entry below 2^31 times a
    // 64-bit value needs up to 95 bits, and the type must be signed for a negative result to show.
    __int128 a2 = static_cast<__int128>(mat.m[0]) * A - static_cast<__int128>(mat.m[1]) * B;
    __int128 b2 = static_cast<__int128>(mat.m[3]) * B - static_cast<__int128>(mat.m[2]) * A;
    ASSERT_GE(a2, 0);
    ASSERT_GE(b2, 0);
    // Determinant 1 makes the step reversible over the integers, so the reduced pair keeps the gcd
    // of the original one.
    ASSERT_EQ(static_cast<int64_t>(mat.m[0]) * mat.m[3] - static_cast<int64_t>(mat.m[1]) * mat.m[2],
              1);
  }
}

// Runs mp_gcdex and checks every output against GMP.
void CheckGcdex(const Digits& a, const Digits& b, bool with_scratch) {
  uint32_t la = static_cast<uint32_t>(a.size()), lb = static_cast<uint32_t>(b.size());
  // X is sized by b and Y by a, since each is a residue modulo the other operand. The 0xEE filler
  // exposes leading digits that mp_gcdex leaves unwritten, because X, Y and lcm are compared at
  // full length.
  Digits X(lb, 0xEE), Y(la, 0xEE), g(std::min(la, lb), 0xEE), lcm(la + lb, 0xEE);
  Digits scratch(mp_gcdex_scratch_digits(la, lb));
  uint32_t lg = 0;
  ErrorRecorder rec;
  ASSERT_TRUE(mp_gcdex(a.data(), la, b.data(), lb, X.data(), Y.data(), g.data(), lcm.data(), &lg,
                       with_scratch ? scratch.data() : nullptr))
      << rec.where() << " a=" << Z(a).Hex() << " b=" << Z(b).Hex();
  Z za(a), zb(b), wg, ws, wt, t, zl;
  mpz_gcd(wg, za, zb);
  ASSERT_EQ(mpz_cmp(Z(g.data(), lg), wg), 0);
  ASSERT_TRUE(lg == 0 || g[lg - 1] != 0);
  // X: 0 <= X <= b/g, X a = g (mod b).
  Z zx(X), bg;
  mpz_divexact(bg, zb, wg);
  ASSERT_LE(mpz_cmp(zx, bg), 0);
  mpz_mul(t, zx, za);
  mpz_sub(t, t, wg);
  ASSERT_TRUE(mpz_divisible_p(t, zb)) << "X a != g mod b; a=" << Z(a).Hex() << " b=" << Z(b).Hex();
  // Y b = g (mod a), and below a when a > 1.
  Z zy(Y);
  mpz_mul(t, zy, zb);
  mpz_sub(t, t, wg);
  ASSERT_TRUE(mpz_divisible_p(t, za)) << "Y b != g mod a";
  mpz_lcm(zl, za, zb);
  ASSERT_EQ(mpz_cmp(Z(lcm), zl), 0);
  // For coprime operands the cofactors are the modular inverses, which are unique below the
  // modulus, so they can be compared exactly. Modulus 1 is left out: there the bound above admits
  // both 0 and 1 for X.
  if (mpz_cmp_ui(wg.v, 1) == 0) {
    Z inv;
    if (mpz_cmp_ui(zb.v, 1) > 0) {
      mpz_invert(inv, za, zb);
      ASSERT_EQ(mpz_cmp(zx, inv), 0);
    }
    if (mpz_cmp_ui(za.v, 1) > 0) {
      mpz_invert(inv, zb, za);
      ASSERT_EQ(mpz_cmp(zy, inv), 0);
    }
  }
}

TEST_F(GcdTest, SmallExamplesAndErrors) {
  CheckGcdex({12}, {18}, false);
  uint32_t a = 12, b = 18, X = 0, g = 0, lcm[2], lg = 0;
  ASSERT_TRUE(mp_gcdex(&a, 1, &b, 1, &X, nullptr, &g, lcm, &lg, nullptr));
  EXPECT_EQ(g, 6u);
  // 2 * 12 = 24 = 18 + 6, so X a leaves the gcd 6 modulo b, and 2 lies below b/g = 3.
  EXPECT_EQ(X, 2u);
  EXPECT_EQ(lcm[0], 36u);
  uint32_t zero = 0;
  EXPECT_FALSE(mp_gcdex(&zero, 1, &b, 1, &X, nullptr, &g, nullptr, &lg, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_ZERO_OPERAND, "mp_gcdex");
  // A length of zero counts as a zero operand.
  EXPECT_FALSE(mp_gcdex(&a, 1, &b, 0, &X, nullptr, &g, nullptr, &lg, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_ZERO_OPERAND, "mp_gcdex");
  EXPECT_FALSE(mp_gcdex(&a, 1, &b, 1, &X, nullptr, &b, nullptr, &lg, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_OVERLAPPING_ARGS, "mp_gcdex");
  EXPECT_FALSE(mp_gcdex(&a, 1, &b, 1, &a, nullptr, &g, nullptr, &lg, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_OVERLAPPING_ARGS, "mp_gcdex");
  // X is required, while Y, lcm and scratch may be null as in the calls above.
  EXPECT_FALSE(mp_gcdex(&a, 1, &b, 1, nullptr, nullptr, &g, nullptr, &lg, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "mp_gcdex");
  EXPECT_FALSE(mp_gcdex(nullptr, 1, &b, 1, &X, nullptr, &g, nullptr, &lg, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "mp_gcdex");
  // With null scratch mp_gcdex allocates its own work space, so this failure can reach it.
  FailAllocation(1);
  EXPECT_FALSE(mp_gcdex(&a, 1, &b, 1, &X, nullptr, &g, nullptr, &lg, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_NO_MEMORY, "mp_gcdex");
  // Leading zero digits are ignored; equal operands, one operand dividing the other, ones.
  CheckGcdex({7, 0, 0}, {21, 0}, false);
  CheckGcdex({5, 5}, {5, 5}, true);
  CheckGcdex({1}, {0xFFFFFFFF, 0xFFFFFFFF}, false);
  CheckGcdex({0xFFFFFFFF, 0xFFFFFFFF}, {1}, false);
  CheckGcdex({0xFFFFFFFF}, {0xFFFFFFFE}, false);  // the single digits' sum overflows
  CheckGcdex({0xFFFFFFFB}, {0xFFFFFFFF}, false);
  // 65537 against 2^127: very unequal lengths, with an even operand whose low digits are all zero.
  CheckGcdex({65537}, {0, 0, 0, 0x80000000u}, true);
}

TEST_F(GcdTest, MatchesGmp) {
  Rng rng(34);
  for (int iter = 0; iter < 6000; iter++) {
    uint32_t la = 1 + rng.Below(40), lb = 1 + rng.Below(40);
    // Every fourth round uses equal lengths, 16 digits when iter is a multiple of 8 and 32
    // otherwise.
    if (iter % 4 == 0) la = lb = (iter % 8 == 0) ? 16 : 32;
    Digits a = rng.Full(la), b = rng.Full(lb);
    if (iter % 3 == 0) {
      // A common factor: multiply both by the same random number.
      uint32_t lc = 1 + rng.Below(4);
      Digits c = rng.Full(lc);
      Z za(a), zb(b), zc(c);
      mpz_mul(za, za, zc);
      mpz_mul(zb, zb, zc);
      // A product of la and lc digits fits in la + lc digits, possibly with a zero top digit.
      a = FromMpz(za, la + lc);
      b = FromMpz(zb, lb + lc);
    }
    CheckGcdex(a, b, iter % 2);
    // A failed ASSERT inside CheckGcdex returns only from that helper, so the loop has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
}

TEST_F(GcdTest, InversesOfRsaShapes) {
  Rng rng(35);
  gmp_randstate_t st;
  gmp_randinit_default(st);
  gmp_randseed_ui(st, static_cast<unsigned long>(TestSeed()));
  for (int iter = 0; iter < 40; iter++) {
    Z p, q, pm1;
    mpz_urandomb(p, st, 512);
    // Setting bit 511 fixes the size at 512 bits before the search for the next prime.
    mpz_setbit(p, 511);
    mpz_nextprime(p, p);
    mpz_urandomb(q, st, 512);
    mpz_setbit(q, 511);
    mpz_nextprime(q, q);
    mpz_sub_ui(pm1, p, 1);
    Digits e = {65537};
    uint32_t lp = static_cast<uint32_t>((mpz_sizeinbase(p, 2) + 31) / 32);
    // The shape of a private exponent computation, one digit against an even p - 1. Should 65537
    // divide p - 1, CheckGcdex still checks the gcd and skips the inverses.
    CheckGcdex(e, FromMpz(pm1, lp), false);
    // One call yields both p^-1 mod q and q^-1 mod p, as distinct primes are coprime.
    CheckGcdex(FromMpz(p, lp), FromMpz(q, static_cast<uint32_t>((mpz_sizeinbase(q, 2) + 31) / 32)),
               false);
  }
  gmp_randclear(st);
}

}  // namespace
}  // namespace bntest
