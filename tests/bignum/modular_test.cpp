// Modular arithmetic: the record's edge cases and errors, and differential runs against GMP in
// both representations. A FROM_RIGHT residue x stands for x * 2^(-32L) mod m.
#include "bignum/modular.h"

#include <gtest/gtest.h>

#include "bignum/montgomery64.h"
#include "bignum/mpgcdex.h"
#include "tests/bignum/bn_util.h"

namespace bntest {
namespace {

// Checks residue arithmetic with small worked cases, forced errors, and random and extreme inputs
// compared with GMP. A record made by create_modulus goes to to_modular, mod_mul and mod_shift,
// while add_mod, sub_mod and neg_mod take the bare modulus digits. Numbers are arrays of 32-bit
// digits, lowest first; Z carries them into GMP, where MulPow2 applies the power of two that a
// FROM_RIGHT record brings in. Failures are read from the fixture's errors, and several of the GMP
// runs end by checking that it stayed empty.
class ModularTest : public BignumTest {};

// A zero-filled record released on every path.
struct Modulus {
  mp_modulus_t rec = {};
  // Also runs after a failed or refused create_modulus, so the release has to accept a record that
  // is still zero-filled.
  ~Modulus() { uncreate_modulus(&rec); }
};

// With modulus 15 the factor 2^32 is 1, because 16 mod 15 is 1, so stored residues equal plain
// ones and the results can be checked by hand.
TEST_F(ModularTest, SmallOddModulusFromRight) {
  Modulus m;
  uint32_t fifteen = 15;
  ASSERT_TRUE(create_modulus(&fifteen, 1, FROM_RIGHT, &m.rec));
  EXPECT_STREQ(m.rec.modmul_name, "modmul_from_right_default");
  EXPECT_EQ(m.rec.scratch_digits, 2u);
  EXPECT_EQ(m.rec.shift_count, 32u);
  EXPECT_EQ(m.rec.half_length, 1u);
  EXPECT_EQ(m.rec.one[0], 1u);  // 2^32 mod 15
  // The product wraps modulo 2^32, so a result of 1 shows that low_inverse is the inverse of 15
  // for one digit.
  EXPECT_EQ(m.rec.low_inverse * 15u, 1u);
  uint32_t seven = 7, x, y;
  ASSERT_TRUE(to_modular(&seven, 1, &x, &m.rec));
  EXPECT_EQ(x, 7u);
  // 7 * 7 = 49, and 49 mod 15 = 4; the factor 2^(-32) is again 1.
  ASSERT_TRUE(mod_mul(&x, &x, &y, &m.rec, nullptr));
  EXPECT_EQ(y, 4u);
  uint32_t one = 1, r;
  // Shifting by -1 multiplies by the inverse of 2, which is 8 since 2 * 8 = 16 = 1 mod 15. The
  // shift by 4 below multiplies by 16, which is 1.
  ASSERT_TRUE(mod_shift(&one, -1, &r, &m.rec));
  EXPECT_EQ(r, 8u);
  ASSERT_TRUE(mod_shift(&one, 4, &r, &m.rec));
  EXPECT_EQ(r, 1u);
  // The modulus itself is the smallest operand that is not reduced; each operand position has its
  // own error text.
  uint32_t big = 15;
  EXPECT_FALSE(mod_shift(&big, 1, &r, &m.rec));
  EXPECT_RAISED(errors, MP_ERRNO_MODULAR_TOO_BIG, "mod_shift");
  EXPECT_FALSE(mod_mul(&big, &x, &r, &m.rec, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_MODULAR_TOO_BIG, "mod_mul 1");
  EXPECT_FALSE(mod_mul(&x, &big, &r, &m.rec, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_MODULAR_TOO_BIG, "mod_mul 2");
}

TEST_F(ModularTest, CreateErrors) {
  Modulus m;
  // With the lowest digit first, even is 2^32 + 4, while lead0 has a zero top digit and so is not
  // a proper two-digit modulus.
  uint32_t even[2] = {4, 1}, lead0[2] = {3, 0};
  EXPECT_FALSE(create_modulus(even, 2, FROM_RIGHT, &m.rec));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "create_modulus FROM_RIGHT even");
  EXPECT_FALSE(create_modulus(even, 2, 2, &m.rec));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA,
                "create_modulus -- neither FROM_LEFT nor FROM_RIGHT");
  EXPECT_FALSE(create_modulus(lead0, 2, FROM_LEFT, &m.rec));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "create_modulus leading zero");
  // A length of zero is refused with the same error as a zero top digit.
  EXPECT_FALSE(create_modulus(lead0, 0, FROM_LEFT, &m.rec));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "create_modulus leading zero");
  // One record served all the refused calls, and none of them may leave a modulus pointer behind
  // for the destructor to release.
  EXPECT_EQ(m.rec.modulus, nullptr);

  Modulus left;
  ASSERT_TRUE(create_modulus(even, 2, FROM_LEFT, &left.rec));
  EXPECT_STREQ(left.rec.modmul_name, "modmul_from_left_default");
  // An even number has no inverse modulo 2^32, so the field stays 0. FROM_LEFT residues carry no
  // power of two, hence the shift count of 0 and a plain 1 as the record's one.
  EXPECT_EQ(left.rec.low_inverse, 0u);
  EXPECT_EQ(left.rec.shift_count, 0u);
  EXPECT_EQ(left.rec.one[0], 1u);
  EXPECT_EQ(left.rec.one[1], 0u);
  uint32_t one[2] = {1, 0}, r[2];
  // A negative count divides by 2, which has no inverse when the modulus is even.
  EXPECT_FALSE(mod_shift(one, -1, r, &left.rec));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "mod_shift -- negative count, even modulus");
  uncreate_modulus(&left.rec);
  uncreate_modulus(&left.rec);  // a second release does nothing
}

TEST_F(ModularTest, AllocationFailuresLeaveNoBlock) {
  uint32_t m[3] = {0x12345679, 7, 9};
  // Fails the first allocation, then the second, and so on, until n passes the last one and
  // creation succeeds. The first failure is reported under a different name from the later ones,
  // and the bound on n stops the loop if creation never succeeds.
  for (long n = 1;; n++) {
    Modulus rec;
    FailAllocation(n);
    BOOL ok = create_modulus(m, 3, FROM_RIGHT, &rec.rec);
    if (ok) break;
    EXPECT_RAISED(errors, MP_ERRNO_NO_MEMORY,
                  n == 1 ? "create_modulus_longterm" : "create_modulus_shortterm");
    EXPECT_EQ(rec.rec.modulus, nullptr);
    ASSERT_LT(n, 10);
  }
  // The pass that succeeded never reached its failing allocation, so the counters are reset before
  // the next record is made.
  ResetHeapCounters();
  Modulus rec;
  ASSERT_TRUE(create_modulus(m, 3, FROM_LEFT, &rec.rec));
  // Five digits against a three-digit modulus make to_modular do a real reduction, for which it
  // needs memory.
  uint32_t x[5] = {1, 2, 3, 4, 5}, r[3];
  FailAllocation(1);
  EXPECT_FALSE(to_modular(x, 5, r, &rec.rec));
  EXPECT_RAISED(errors, MP_ERRNO_NO_MEMORY, "to_modular");
  FailAllocation(1);
  // With a null scratch argument mod_mul has to allocate its own work space, which is what fails
  // here.
  EXPECT_FALSE(mod_mul(rec.rec.one, rec.rec.one, r, &rec.rec, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_NO_MEMORY, "mod_mul");
}

TEST_F(ModularTest, ToModularKeepsDigitsAboveTheLength) {
  Modulus m;
  uint32_t mod[2] = {0xFFFFFFF1, 0x9};
  ASSERT_TRUE(create_modulus(mod, 2, FROM_LEFT, &m.rec));
  uint32_t x[4] = {0x11111111, 0, 0x3, 0x5};  // digit L-1 is zero, higher digits are not
  uint32_t r[2];
  ASSERT_TRUE(to_modular(x, 4, r, &m.rec));
  Z zx(x, 4), zm(mod, 2), want;
  mpz_mod(want, zx, zm);
  EXPECT_EQ(mpz_cmp(Z(r, 2), want), 0);
}

TEST_F(ModularTest, AddSubNegEdges) {
  // The modulus is 2^63 + 16 and mm1 is one less. Adding 1 to mm1 reaches the modulus exactly and
  // must give 0, and 0 - 1 must wrap to mm1.
  uint32_t m[2] = {0x10, 0x80000000u}, mm1[2] = {0xF, 0x80000000u}, one[2] = {1, 0},
           zero[2] = {0, 0}, r[2];
  ASSERT_TRUE(add_mod(mm1, one, r, m, 2));
  EXPECT_EQ(r[0] | r[1], 0u);
  ASSERT_TRUE(sub_mod(zero, one, r, m, 2));
  EXPECT_EQ(r[0], 0xFu);
  EXPECT_EQ(r[1], 0x80000000u);
  // The negative of zero has to be 0 and not the modulus, which would not be a reduced residue.
  ASSERT_TRUE(neg_mod(zero, r, m, 2));
  EXPECT_EQ(r[0] | r[1], 0u);
  EXPECT_FALSE(add_mod(m, one, r, m, 2));
  EXPECT_RAISED(errors, MP_ERRNO_MODULAR_TOO_BIG, "add_mod arg 1");
  EXPECT_FALSE(add_mod(one, m, r, m, 2));
  EXPECT_RAISED(errors, MP_ERRNO_MODULAR_TOO_BIG, "add_mod arg 2");
  EXPECT_FALSE(sub_mod(one, m, r, m, 2));
  EXPECT_RAISED(errors, MP_ERRNO_MODULAR_TOO_BIG, "sub_mod arg 2");
  EXPECT_FALSE(sub_mod(m, one, r, m, 2));
  EXPECT_RAISED(errors, MP_ERRNO_MODULAR_TOO_BIG, "sub_mod arg 1");
  // This is the modulus plus 1. Note that neg_mod reports MP_ERRNO_INVALID_DATA where add_mod and
  // sub_mod report MP_ERRNO_MODULAR_TOO_BIG.
  uint32_t above[2] = {0x11, 0x80000000u};
  EXPECT_FALSE(neg_mod(above, r, m, 2));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "neg_mod input");
}

// Gives a random residue by reducing a random number modulo m, written out to the full length of m
// so that it can be passed directly as an operand.
Digits Below(Rng& rng, const Digits& m) {
  uint32_t L = static_cast<uint32_t>(m.size());
  Z zm(m), x(rng.Number(L));
  mpz_mod(x, x, zm);
  return FromMpz(x, L);
}

// x * 2^e mod m for any integer e (m odd when e < 0).
void MulPow2(mpz_t out, const mpz_t x, long e, const mpz_t m) {
  Z p, two;
  mpz_set_ui(two, 2);
  mpz_set_si(p, e);
  // For a negative exponent mpz_powm uses the inverse of 2, which exists only for odd m; an even m
  // would make GMP stop with a division by zero. p holds the exponent on entry and the power
  // afterwards.
  mpz_powm(p, two, p, m);
  // x is read before out is written, so callers may pass the same number as both.
  mpz_mul(out, x, p);
  mpz_mod(out, out, m);
}

TEST_F(ModularTest, MatchesGmpInBothRepresentations) {
  Rng rng(11);
  for (int iter = 0; iter < 3000; iter++) {
    uint32_t L = 1 + rng.Below(40);
    if (iter % 4 == 0) L = (iter % 8 == 0) ? 16 : 32;
    uint32_t kind = iter % 2 ? FROM_RIGHT : FROM_LEFT;
    Digits m = rng.Full(L);
    // create_modulus refuses an even modulus for FROM_RIGHT. FROM_LEFT moduli are left as drawn,
    // so even ones are tested too.
    if (kind == FROM_RIGHT) m[0] |= 1;
    if (iter % 7 == 3) m[L - 1] = 0xFFFFFFFFu;
    Modulus rec;
    ASSERT_TRUE(create_modulus(m.data(), L, kind, &rec.rec));
    Z zm(m), want, got;
    // 32L is the long constant 32 and L the digit count, so this is the modulus length in bits.
    // With 0 for FROM_LEFT the same formulas below serve both representations.
    long sh = kind == FROM_RIGHT ? 32L * L : 0;

    // The record's one is the number 1 in its own representation: 2^(32L) mod m for FROM_RIGHT and
    // 1 mod m for FROM_LEFT.
    MulPow2(want, Z(std::vector<uint32_t>{1}), sh, zm);
    ASSERT_EQ(mpz_cmp(Z(rec.rec.one, L), want), 0);

    // The input has from 1 to 2L + 3 digits, so it may be shorter than the modulus or longer than
    // a full product.
    uint32_t lx = 1 + rng.Below(2 * L + 3);
    Digits x = rng.Number(lx), r(L);
    ASSERT_TRUE(to_modular(x.data(), lx, r.data(), &rec.rec));
    MulPow2(want, Z(x), sh, zm);
    ASSERT_EQ(mpz_cmp(Z(r), want), 0) << "to_modular L=" << L;

    Digits a = Below(rng, m), b = Below(rng, m), c(L);
    ASSERT_TRUE(mod_mul(a.data(), b.data(), c.data(), &rec.rec, nullptr));
    mpz_mul(want, Z(a), Z(b));
    // A FROM_RIGHT product removes one factor 2^(32L), so that two residues carrying the factor
    // give a result that carries it once.
    MulPow2(want, want, -sh, zm);
    ASSERT_EQ(mpz_cmp(Z(c), want), 0) << "mod_mul L=" << L << " kind=" << kind;
    // In place, with caller scratch, and squaring through the same array.
    Digits scratch(rec.rec.scratch_digits), a2 = a, b2 = b;
    ASSERT_TRUE(mod_mul(a2.data(), b.data(), a2.data(), &rec.rec, scratch.data()));
    ASSERT_EQ(a2, c);
    ASSERT_TRUE(mod_mul(a.data(), b2.data(), b2.data(), &rec.rec, nullptr));
    ASSERT_EQ(b2, c) << "result in the second operand, L=" << L << " kind=" << kind;
    Digits sq = a;
    ASSERT_TRUE(mod_mul(sq.data(), sq.data(), sq.data(), &rec.rec, nullptr));
    mpz_mul(want, Z(a), Z(a));
    MulPow2(want, want, -sh, zm);
    ASSERT_EQ(mpz_cmp(Z(sq), want), 0);

    // FROM_RIGHT counts run from -100 to 99. FROM_LEFT counts run from 0 to 199, because its
    // modulus may be even and then cannot shift right.
    int count = static_cast<int>(rng.Below(200)) - (kind == FROM_RIGHT ? 100 : 0);
    ASSERT_TRUE(mod_shift(a.data(), count, r.data(), &rec.rec)) << errors.where();
    // No representation factor appears here: a shift multiplies the stored residue by 2^count
    // whichever form it is in.
    MulPow2(want, Z(a), count, zm);
    ASSERT_EQ(mpz_cmp(Z(r), want), 0) << "mod_shift " << count;

    ASSERT_TRUE(add_mod(a.data(), b.data(), r.data(), m.data(), L));
    mpz_add(want, Z(a), Z(b));
    mpz_mod(want, want, zm);
    ASSERT_EQ(mpz_cmp(Z(r), want), 0);
    ASSERT_TRUE(sub_mod(a.data(), b.data(), r.data(), m.data(), L));
    mpz_sub(want, Z(a), Z(b));
    // The difference may be negative; mpz_mod still returns a value from 0 to m - 1.
    mpz_mod(want, want, zm);
    ASSERT_EQ(mpz_cmp(Z(r), want), 0);
    ASSERT_TRUE(neg_mod(a.data(), r.data(), m.data(), L));
    mpz_neg(want, Z(a));
    mpz_mod(want, want, zm);
    ASSERT_EQ(mpz_cmp(Z(r), want), 0);
    // Sums at the reduction edge: a + (m - a) and a + (m - 1 - a).
    Digits comp(L), comp1(L);
    ASSERT_TRUE(neg_mod(a.data(), comp.data(), m.data(), L));
    // comp is zero only when a is zero; then the sum would not reach m, and comp - 1 would wrap.
    // Otherwise, with m = 15 and a = 7, comp is 8: 7 + 8 must reduce to 0, while 7 + 7 = 14 must
    // stay as it is.
    if (!all_zero(comp.data(), L)) {
      ASSERT_TRUE(add_mod(a.data(), comp.data(), r.data(), m.data(), L));
      ASSERT_TRUE(all_zero(r.data(), L));
      sub_immediate(comp.data(), 1, comp1.data(), L);
      ASSERT_TRUE(add_mod(a.data(), comp1.data(), r.data(), m.data(), L));
      Digits mm1(L);
      sub_immediate(m.data(), 1, mm1.data(), L);
      ASSERT_EQ(r, mm1);
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.where();
}

// Extreme residues around the lengths with their own unrolled code (16 digits), with moduli
// of all-ones digits, where the final subtraction and the accumulators' carries are busiest.
TEST_F(ModularTest, ExtremeResiduesAroundUnrolledLengths) {
  Rng rng(12);
  for (uint32_t L : {15u, 16u, 17u}) {
    for (int shape = 0; shape < 4; shape++) {
      // Shape 0 is 2^(32L) - 1, shape 1 has only the top bit set in its top digit, shape 2 has an
      // all-ones top digit, and shape 3 is a random odd number left unchanged.
      Digits m = shape == 0 ? Digits(L, 0xFFFFFFFFu) : rng.Odd(L);
      if (shape == 1) m[L - 1] = 0x80000000u;
      if (shape == 2) m[L - 1] = 0xFFFFFFFFu;
      Modulus rec;
      ASSERT_TRUE(create_modulus(m.data(), L, FROM_RIGHT, &rec.rec));
      Z zm(m);
      std::vector<Digits> values;
      Digits v(L, 0);
      values.push_back(v);
      v[0] = 1;
      values.push_back(v);
      for (uint32_t k = 1; k <= 3; k++) {
        Digits w(L);
        sub_immediate(m.data(), k, w.data(), L);
        values.push_back(w);
      }
      values.push_back(Below(rng, m));
      for (const Digits& a : values) {
        for (const Digits& b : values) {
          Digits c(L), want_d(L);
          ASSERT_TRUE(mod_mul(a.data(), b.data(), c.data(), &rec.rec, nullptr));
          Z want;
          mpz_mul(want, Z(a), Z(b));
          // The constant is a signed long, so where long has 64 bits the product with the unsigned
          // L stays negative.
          MulPow2(want, want, -32L * L, zm);
          ASSERT_EQ(mpz_cmp(Z(c), want), 0) << "L=" << L << " shape=" << shape;
          // This compares addresses, so it skips only the element paired with itself. Each value
          // is still squared in place on the passes with the other values.
          if (&a == &b) continue;
          Digits sq = a;
          ASSERT_TRUE(mod_mul(sq.data(), sq.data(), sq.data(), &rec.rec, nullptr));
          mpz_mul(want, Z(a), Z(a));
          MulPow2(want, want, -32L * L, zm);
          ASSERT_EQ(mpz_cmp(Z(sq), want), 0) << "square L=" << L << " shape=" << shape;
        }
      }
    }
  }
}

// Values that stress the final subtraction and the carries: 0, 1, the record's one, m - 1..3
// and a few random residues.
std::vector<Digits> EdgeResidues(Rng& rng, const Digits& m, digit_tc* one, int random_count) {
  const uint32_t L = static_cast<uint32_t>(m.size());
  Digits unit(L, 0);
  unit[0] = 1;
  // For a FROM_LEFT record the third value repeats the second, since its one is the plain 1.
  std::vector<Digits> values = {Digits(L, 0), unit, Digits(one, one + L)};
  for (uint32_t d = 1; d <= 3; d++) {
    Digits w(L);
    // m must be at least 3, or m - d would wrap below zero and not be a residue.
    sub_immediate(m.data(), d, w.data(), L);
    values.push_back(w);
  }
  for (int r = 0; r < random_count; r++) values.push_back(Below(rng, m));
  return values;
}

// Moduli beyond the limb routines (above 128 digits), where FROM_RIGHT products take the digit
// loops and squares their own routine (for even lengths only there), and FROM_LEFT ones the long
// division: products, squares and products into either operand against GMP.
TEST_F(ModularTest, LongModuliMatchGmp) {
  Rng rng(14);
  // The lengths straddle 128 and 256 digits and mix odd with even ones, so that each side of a
  // change of routine is covered.
  for (uint32_t L : {127u, 128u, 129u, 130u, 131u, 136u, 160u, 255u, 256u}) {
    for (uint32_t kind : {FROM_RIGHT, FROM_LEFT}) {
      for (int shape = 0; shape < 3; shape++) {
        Digits m = shape == 0 ? Digits(L, 0xFFFFFFFFu) : rng.Odd(L);
        if (shape == 1) m[L - 1] = 0x80000000u;
        Modulus rec;
        ASSERT_TRUE(create_modulus(m.data(), L, kind, &rec.rec));
        const long sh = kind == FROM_RIGHT ? 32L * L : 0;
        Z zm(m), want;
        const std::vector<Digits> values = EdgeResidues(rng, m, rec.rec.one, 3);
        for (const Digits& a : values) {
          Digits sq = a;
          ASSERT_TRUE(mod_mul(sq.data(), sq.data(), sq.data(), &rec.rec, nullptr));
          mpz_mul(want, Z(a), Z(a));
          MulPow2(want, want, -sh, zm);
          ASSERT_EQ(mpz_cmp(Z(sq), want), 0) << "square L=" << L << " kind=" << kind;
          for (const Digits& b : values) {
            // Fresh copies are needed because the two products below overwrite one of their
            // operands; c, already checked against GMP, is their reference.
            Digits c(L), into_a = a, into_b = b;
            ASSERT_TRUE(mod_mul(a.data(), b.data(), c.data(), &rec.rec, nullptr));
            mpz_mul(want, Z(a), Z(b));
            MulPow2(want, want, -sh, zm);
            ASSERT_EQ(mpz_cmp(Z(c), want), 0)
                << "L=" << L << " kind=" << kind << " shape=" << shape;
            ASSERT_TRUE(mod_mul(into_a.data(), b.data(), into_a.data(), &rec.rec, nullptr));
            ASSERT_EQ(into_a, c) << "result in the first operand, L=" << L;
            ASSERT_TRUE(mod_mul(a.data(), into_b.data(), into_b.data(), &rec.rec, nullptr));
            ASSERT_EQ(into_b, c) << "result in the second operand, L=" << L;
          }
        }
      }
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.where();
}

// mod_shift across whole digits and up to 1,024 bits each way (the base-two exponentiation
// shifts by up to 1,024 at once), on short and long moduli, in place and not.
TEST_F(ModularTest, ShiftCountsUpToOneThousandTwentyFour) {
  const int counts[] = {0, 1, 31, 32, 33, 63, 64, 65, 255, 511, 512, 513, 1000, 1023, 1024};
  Rng rng(15);
  for (uint32_t L : {1u, 2u, 3u, 16u, 17u, 33u, 130u}) {
    for (uint32_t kind : {FROM_RIGHT, FROM_LEFT}) {
      Digits m = rng.Odd(L);
      if (L == 3) m[L - 1] = 0xFFFFFFFFu;
      // Clearing the lowest bit gives the one even modulus of the test, used to check left shifts
      // without an inverse of 2.
      if (kind == FROM_LEFT && L == 2) m[0] &= ~1u;  // an even modulus shifts left only
      Modulus rec;
      ASSERT_TRUE(create_modulus(m.data(), L, kind, &rec.rec));
      Z zm(m), want;
      const bool odd = (m[0] & 1) != 0;
      for (const Digits& a : EdgeResidues(rng, m, rec.rec.one, 2)) {
        for (int count : counts) {
          for (int sign : {1, -1}) {
            const int e = sign * count;
            if (e < 0 && !odd) continue;
            Digits r(L), in_place = a;
            ASSERT_TRUE(mod_shift(a.data(), e, r.data(), &rec.rec)) << errors.where();
            MulPow2(want, Z(a), e, zm);
            ASSERT_EQ(mpz_cmp(Z(r), want), 0) << "L=" << L << " kind=" << kind << " count=" << e;
            ASSERT_TRUE(mod_shift(in_place.data(), e, in_place.data(), &rec.rec));
            ASSERT_EQ(in_place, r) << "in place, L=" << L << " count=" << e;
          }
        }
      }
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.where();
}

// Each limb routine (the portable one, and the mulx/adcx/adox one where the processor has it)
// against GMP at every even length, on random residues and on the extremes 0, 1, the record's one
// and m - 1..3 with moduli whose limbs are all ones or whose top digit is 2^31, where the carries
// past the top limb and the final subtraction are busiest. Squares go through the same routine.
TEST_F(ModularTest, LimbRoutinesMatchGmp) {
  // The arguments are the two operands, the result, the modulus, the limb constant and the number
  // of 64-bit limbs.
  typedef void (*routine_t)(digit_tc*, digit_tc*, digit_t*, digit_tc*, uint64_t, uint32_t);
  std::vector<std::pair<const char*, routine_t>> routines = {
      {"portable", mpinternal::mont_mul_limbs_portable}};
#if defined(__x86_64__)
  if (mpinternal::mont_limbs_have_adx())
    routines.push_back({"adx", mpinternal::mont_mul_limbs_adx});
#endif
  Rng rng(13);
  for (const auto& [name, routine] : routines) {
    // A limb holds two 32-bit digits, so only even lengths can be passed, as L / 2 limbs.
    for (uint32_t L = 2; L <= 40; L += 2) {
      for (int shape = 0; shape < 4; shape++) {
        Digits m = shape == 0 ? Digits(L, 0xFFFFFFFFu) : rng.Odd(L);
        if (shape == 1) m[L - 1] = 0x80000000u;
        Modulus rec;
        ASSERT_TRUE(create_modulus(m.data(), L, FROM_RIGHT, &rec.rec));
        // Called directly, the routines need this 64-bit constant, which is derived from the
        // modulus and the record's one-digit inverse.
        const uint64_t k = mpinternal::mont_limb_neg_inverse(m.data(), rec.rec.low_inverse);
        Z zm(m);
        Digits one(L, 0);
        one[0] = 1;
        std::vector<Digits> values = {Digits(L, 0), one, Digits(rec.rec.one, rec.rec.one + L)};
        for (uint32_t d = 1; d <= 3; d++) {
          Digits w(L);
          sub_immediate(m.data(), d, w.data(), L);
          values.push_back(w);
        }
        for (int r = 0; r < 6; r++) values.push_back(Below(rng, m));
        for (const Digits& a : values) {
          for (const Digits& b : values) {
            Digits c(L);
            routine(a.data(), b.data(), c.data(), m.data(), k, L / 2);
            Z want;
            mpz_mul(want, Z(a), Z(b));
            MulPow2(want, want, -32L * L, zm);
            ASSERT_EQ(mpz_cmp(Z(c), want), 0) << name << " L=" << L << " shape=" << shape;
            Digits in_place = a;
            routine(in_place.data(), in_place.data(), in_place.data(), m.data(), k, L / 2);
            mpz_mul(want, Z(a), Z(a));
            MulPow2(want, want, -32L * L, zm);
            ASSERT_EQ(mpz_cmp(Z(in_place), want), 0) << name << " square L=" << L;
          }
        }
      }
    }
  }
}

// The sixteen-limb routines (the length of a 1,024-bit modulus), mulx/adcx/adox against the
// portable ones bit for bit and both against GMP, where the block sums of the assembly carry
// most: moduli just above 2^1023, of all-ones limbs, or all ones but the lowest limb; operands
// of all-ones limbs, m - 1, 2^512 - 1 and the top half alone; the result into either operand
// and a square in place. Through mod_mul as well, with the portable routine forced and not.
TEST_F(ModularTest, SixteenLimbRoutinesAgreeOnEdgeOperands) {
  const uint32_t L = 32;
  Rng rng(29);
  std::vector<Digits> moduli;
  Digits m(L, 0);
  m[L - 1] = 0x80000000u;
  m[0] = 1;
  moduli.push_back(m);  // 2^1023 + 1
  m[0] = 0xFFFFFFFFu;
  m[1] = 0xFFFFFFFFu;
  moduli.push_back(m);  // 2^1023 + 2^64 - 1
  moduli.push_back(Digits(L, 0xFFFFFFFFu));
  m = Digits(L, 0xFFFFFFFFu);
  // The lowest limb becomes 1 under all-ones limbs, which makes the modulus 2^1024 - 2^64 + 1.
  m[0] = 0x00000001u;
  m[1] = 0;
  moduli.push_back(m);
  for (int r = 0; r < 4; r++) moduli.push_back(rng.Odd(L));
  for (const Digits& mod : moduli) {
    Modulus rec;
    ASSERT_TRUE(create_modulus(mod.data(), L, FROM_RIGHT, &rec.rec));
    const uint64_t k = mpinternal::mont_limb_neg_inverse(mod.data(), rec.rec.low_inverse);
    Z zm(mod);
    std::vector<Digits> values = {Digits(L, 0), Digits(rec.rec.one, rec.rec.one + L)};
    for (uint32_t d : {1u, 2u}) {
      Digits w(L);
      sub_immediate(mod.data(), d, w.data(), L);
      values.push_back(w);
    }
    Digits half_ones(L, 0), top_half(L, 0);
    for (uint32_t j = 0; j < L / 2; j++) half_ones[j] = 0xFFFFFFFFu;
    for (uint32_t j = L / 2; j < L; j++) top_half[j] = mod[j];
    // Halving the top digit keeps this operand below the modulus: a top digit of 0x80000000
    // becomes 0x40000000.
    top_half[L - 1] >>= 1;
    values.push_back(half_ones);
    values.push_back(top_half);
    for (int r = 0; r < 4; r++) values.push_back(Below(rng, mod));
    for (int r = 0; r < 2; r++) {
      Digits v = Below(rng, mod);
      for (uint32_t j = 8; j < 24; j++) v[j] = 0xFFFFFFFFu;  // all-ones limbs across the halves
      // Filling the middle digits can lift v to the modulus or above when its upper digits match;
      // such a value is dropped, as mod_mul refuses unreduced operands.
      if (mpz_cmp(Z(v), zm) < 0) values.push_back(v);
    }
    for (const Digits& a : values) {
      for (const Digits& b : values) {
        Digits want_digits(L), c(L);
        // The portable result is checked against GMP first and then serves as the exact digits
        // that the other paths must reproduce.
        mpinternal::mont_mul_limbs_portable(a.data(), b.data(), want_digits.data(), mod.data(), k,
                                            L / 2);
        Z want;
        mpz_mul(want, Z(a), Z(b));
        MulPow2(want, want, -32L * L, zm);
        ASSERT_EQ(mpz_cmp(Z(want_digits), want), 0) << "portable";
        for (bool portable : {true, false}) {
          mpinternal::mont_limbs_force_portable(portable);
          Digits into_a = a, into_b = b, sq = a;
          const bool ok = mod_mul(a.data(), b.data(), c.data(), &rec.rec, nullptr) &&
                          mod_mul(into_a.data(), b.data(), into_a.data(), &rec.rec, nullptr) &&
                          mod_mul(a.data(), into_b.data(), into_b.data(), &rec.rec, nullptr) &&
                          mod_mul(sq.data(), sq.data(), sq.data(), &rec.rec, nullptr);
          // The forced choice outlasts the call, so it is cleared before any assertion can return
          // early and leave it set for later tests.
          mpinternal::mont_limbs_force_portable(false);
          ASSERT_TRUE(ok);
          ASSERT_EQ(c, want_digits) << "portable=" << portable;
          ASSERT_EQ(into_a, want_digits) << "result in the first operand, portable=" << portable;
          ASSERT_EQ(into_b, want_digits) << "result in the second operand, portable=" << portable;
          Digits sq_want(L);
          mpinternal::mont_mul_limbs_portable(a.data(), a.data(), sq_want.data(), mod.data(), k,
                                              L / 2);
          ASSERT_EQ(sq, sq_want) << "square in place, portable=" << portable;
        }
#if defined(__x86_64__)
        if (mpinternal::mont_limbs_have_adx()) {
          mpinternal::mont_mul_limbs_adx(a.data(), b.data(), c.data(), mod.data(), k, L / 2);
          ASSERT_EQ(c, want_digits) << "adx";
        }
#endif
      }
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.where();
}

}  // namespace
}  // namespace bntest
