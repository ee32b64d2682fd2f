// Exponentiation and random residues: the default digit source against its definition, the
// random routines' errors and ranges, and mod_exp2000 against mpz_powm (every window width,
// the base-two path against the general path).
#include "bignum/modexp.h"

#include <gtest/gtest.h>

#include "bignum/montgomery64.h"
#include "bignum/mprandom.h"
#include "dv_build_settings.h"
#include "tests/bignum/bn_util.h"

namespace bntest {
namespace {

class ModexpTest : public BignumTest {
 protected:
  void SetUp() override {
    BignumTest::SetUp();
    saved_ = mp_default_source_state();
  }
  void TearDown() override {
    mp_default_source_set_state(saved_);
    BignumTest::TearDown();
  }
  uint64_t saved_ = 0;
};

struct Modulus {
  mp_modulus_t rec = {};
  ~Modulus() { uncreate_modulus(&rec); }
};

constexpr uint64_t kMul = 3141592653589793237ull;

TEST_F(ModexpTest, DefaultSourceSteps) {
  static_assert(MP_DIGIT_SOURCE_MULTIPLIER == kMul);
  const uint64_t start = 0x0123456789ABCDEFull;
  mp_default_source_set_state(start);
  uint8_t b[5];
  ASSERT_TRUE(random_bytes(b, 4, nullptr));
  uint64_t s1 = start * kMul + 1;
  uint32_t w1 = static_cast<uint32_t>(s1 >> 32);
  for (int i = 0; i < 4; i++) EXPECT_EQ(b[i], static_cast<uint8_t>(w1 >> (8 * i)));
  EXPECT_EQ(mp_default_source_state(), s1);
  // Five bytes take two steps; the rest of the second word is dropped.
  mp_default_source_set_state(start);
  ASSERT_TRUE(random_bytes(b, 5, nullptr));
  uint64_t s2 = s1 * kMul + 1;
  EXPECT_EQ(b[4], static_cast<uint8_t>(s2 >> 32));
  EXPECT_EQ(mp_default_source_state(), s2);
  uint32_t d;
  mp_default_source_set_state(start);
  ASSERT_TRUE(random_digits(&d, 1, nullptr));
  EXPECT_EQ(d, w1);
}

TEST_F(ModexpTest, StartingStateIsTheBuildSetting) {
  // Nothing in this test binary draws before main, so the state is the setting until a test
  // draws. Tests restore it after drawing.
  EXPECT_EQ(saved_, dvbuild::kDigitSourceState);
}

void CountingFill(void* buffer, uint32_t bytes, void* user) {
  auto* calls = static_cast<int*>(user);
  (*calls)++;
  for (uint32_t i = 0; i < bytes; i++) (static_cast<uint8_t*>(buffer))[i] = 0xFF;
}

TEST_F(ModexpTest, RandomDigitInterval) {
  digit_t r = 0;
  uint64_t before = 77;
  mp_default_source_set_state(before);
  ASSERT_TRUE(new_random_digit_interval(5, 5, &r, nullptr));
  EXPECT_EQ(r, 5u);
  EXPECT_EQ(mp_default_source_state(), before * kMul + 1);  // one draw
  EXPECT_FALSE(new_random_digit_interval(6, 5, &r, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "new_random_digit_interval");

  // A caller's source is used instead of the default one.
  int calls = 0;
  mp_random_source_t src = {&calls, CountingFill};
  uint64_t state = mp_default_source_state();
  ASSERT_TRUE(new_random_digit_interval(0, 0xFFFFFFFFu, &r, &src));
  EXPECT_EQ(r, 0xFFFFFFFFu);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(mp_default_source_state(), state);

  Rng rng(21);
  int hits[7] = {};
  for (int i = 0; i < 7000; i++) {
    digit_t lo = 10, hi = 16;
    ASSERT_TRUE(new_random_digit_interval(lo, hi, &r, nullptr));
    ASSERT_GE(r, lo);
    ASSERT_LE(r, hi);
    hits[r - lo]++;
  }
  for (int h : hits) EXPECT_GT(h, 800);  // about 1000 each
}

TEST_F(ModexpTest, RandomResidues) {
  uint32_t zero[3] = {0, 0, 0}, r[3];
  EXPECT_FALSE(new_random_mod(zero, r, 3, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_ZERO_OPERAND, "new_random_mod");
  uint32_t m[3] = {5, 0, 0};
  EXPECT_FALSE(new_random_mod(m, m, 3, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_OVERLAPPING_ARGS, "new_random_mod");
  uint32_t one[2] = {1, 0};
  EXPECT_FALSE(new_random_mod_nonzero(one, r, 2, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "new_random_mod_nonzero");
  EXPECT_FALSE(new_random_mod_nonzero(zero, r, 2, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "new_random_mod_nonzero");

  // A source that always gives all ones is rejected 100 times for any m below 2^(32L) - 1.
  int calls = 0;
  mp_random_source_t ones = {&calls, CountingFill};
  uint32_t m2[2] = {0xFFFFFFFEu, 0xFFFFFFFFu};
  EXPECT_FALSE(new_random_mod(m2, r, 2, &ones));
  EXPECT_RAISED(errors, MP_ERRNO_TOO_MANY_ITERATIONS, "new_random_mod");

  // A source of zeros gives only the residue 0, which the nonzero draw refuses 100 times.
  mp_random_source_t zeros = {nullptr, [](void* buffer, uint32_t bytes, void*) {
                                for (uint32_t i = 0; i < bytes; i++)
                                  (static_cast<uint8_t*>(buffer))[i] = 0;
                              }};
  uint32_t m3[1] = {3};
  EXPECT_FALSE(new_random_mod_nonzero(m3, r, 1, &zeros));
  EXPECT_RAISED(errors, MP_ERRNO_TOO_MANY_ITERATIONS, "new_random_mod_nonzero");

  // Residues stay below m, top digits of m that are zero give zero digits, and m = 2 can only
  // give 1 as a nonzero residue.
  Rng rng(22);
  for (int i = 0; i < 2000; i++) {
    uint32_t L = 1 + rng.Below(8);
    Digits mm = rng.Full(L);
    if (L == 1 && mm[0] < 2) mm[0] = 2;
    mm.push_back(0);
    Digits out(L + 1, 0xDEAD);
    ASSERT_TRUE(new_random_mod_nonzero(mm.data(), out.data(), L + 1, nullptr));
    ASSERT_EQ(out[L], 0u);
    ASSERT_LT(compare_same(out.data(), mm.data(), L + 1), 0);
    ASSERT_FALSE(all_zero(out.data(), L + 1));
  }
  uint32_t two = 2, x;
  ASSERT_TRUE(new_random_mod_nonzero(&two, &x, 1, nullptr));
  EXPECT_EQ(x, 1u);
}

TEST_F(ModexpTest, WindowWidths) {
  struct {
    uint32_t bits, w;
  } const table[] = {{0, 1},  {6, 1},   {7, 2},   {24, 2},  {25, 3},  {80, 3},
                     {81, 4}, {240, 4}, {241, 5}, {672, 5}, {673, 6}, {4096, 6}};
  for (auto& c : table) EXPECT_EQ(mod_exp_window_width(c.bits), c.w) << c.bits;
}

// x in Montgomery form for the record (FROM_RIGHT) or as is (FROM_LEFT).
Digits Form(const Digits& x, const mp_modulus_t& rec) {
  Digits r(rec.length);
  EXPECT_TRUE(to_modular(x.data(), static_cast<uint32_t>(x.size()), r.data(), &rec));
  return r;
}

TEST_F(ModexpTest, FermatAndSmallExponents) {
  Modulus m;
  uint32_t p = 1000003;
  ASSERT_TRUE(create_modulus(&p, 1, FROM_RIGHT, &m.rec));
  Digits three = Form({3}, m.rec), two = Form({2}, m.rec), minus1 = Form({p - 1}, m.rec);
  uint32_t e = p - 1, r;
  ASSERT_TRUE(mod_exp(three.data(), &e, 1, &r, &m.rec));
  EXPECT_EQ(r, m.rec.one[0]);
  e = (p - 1) / 2;
  ASSERT_TRUE(mod_exp(two.data(), &e, 1, &r, &m.rec));
  EXPECT_TRUE(r == m.rec.one[0] || r == minus1[0]);
  uint32_t zero = 0, one = 1;
  ASSERT_TRUE(mod_exp(three.data(), &zero, 1, &r, &m.rec));
  EXPECT_EQ(r, m.rec.one[0]);
  ASSERT_TRUE(mod_exp(two.data(), &zero, 1, &r, &m.rec));  // base two, zero exponent
  EXPECT_EQ(r, m.rec.one[0]);
  ASSERT_TRUE(mod_exp(three.data(), &one, 1, &r, &m.rec));
  EXPECT_EQ(r, three[0]);
  ASSERT_TRUE(mod_exp(two.data(), &one, 1, &r, &m.rec));
  EXPECT_EQ(r, two[0]);
  uint32_t big = p;
  EXPECT_FALSE(mod_exp(&big, &one, 1, &r, &m.rec));
  EXPECT_RAISED(errors, MP_ERRNO_MODULAR_TOO_BIG, "mod_exp2000");
}

TEST_F(ModexpTest, StatisticsAndCountOnlyMode) {
  Modulus m;
  uint32_t mod[2] = {0x1234567B, 0x9ABCDEF0};
  ASSERT_TRUE(create_modulus(mod, 2, FROM_RIGHT, &m.rec));
  Digits base = Form({12345}, m.rec), two = Form({2}, m.rec), r(2);
  uint32_t e7 = 0x5B;  // 7 bits: w = 2
  mp_exp_stats_t st, st2;
  ASSERT_TRUE(mod_exp2000(base.data(), &e7, 1, r.data(), &m.rec, &st));
  EXPECT_EQ(st.counts[0], 0u);
  EXPECT_EQ(st.counts[2], 0u);
  EXPECT_GE(st.counts[3], 1u + 4u + 1u);  // the call, 2^w, at least one bucket set
  ASSERT_TRUE(mod_exp2000(base.data(), &e7, 1, nullptr, &m.rec, &st2));
  for (int i = 0; i < 4; i++) EXPECT_EQ(st.counts[i], st2.counts[i]) << i;

  uint32_t e2 = 0xF0F0F0F1;  // 17 set bits
  ASSERT_TRUE(mod_exp2000(two.data(), &e2, 1, r.data(), &m.rec, &st));
  EXPECT_EQ(st.counts[0], 17u);
  EXPECT_EQ(st.counts[1], 0u);
  EXPECT_EQ(st.counts[3], 1u);
}

TEST_F(ModexpTest, MatchesPowmAcrossWindowWidths) {
  Rng rng(23);
  for (int iter = 0; iter < 1500; iter++) {
    uint32_t L = 1 + rng.Below(40);
    if (iter % 3 == 0) L = (iter % 6 == 0) ? 16 : 32;
    uint32_t kind = iter % 5 == 4 ? FROM_LEFT : FROM_RIGHT;
    Digits m = rng.Full(L);
    if (kind == FROM_RIGHT) m[0] |= 1;
    Modulus rec;
    ASSERT_TRUE(create_modulus(m.data(), L, kind, &rec.rec));
    // Exponent lengths that land in every window width.
    static const uint32_t kBits[] = {1, 2, 6, 7, 24, 25, 80, 81, 240, 241, 672, 673, 1100};
    uint32_t ebits = kBits[iter % 13];
    if (iter % 13 == 12 && L > 16) ebits = 1 + rng.Below(32 * L);
    uint32_t le = (ebits + 31) / 32;
    Digits e = rng.Number(le, false);
    if (ebits % 32) e[le - 1] &= (1u << (ebits % 32)) - 1;
    e[le - 1] |= 1u << ((ebits - 1) % 32);
    if (iter % 4 == 1) e.push_back(0);  // leading zero digit of the exponent

    Z zm(m), zb(rng.Number(L)), want, zr;
    mpz_mod(zb, zb, zm);
    Digits b = FromMpz(zb, L);
    if (iter % 7 == 0) b = Digits(L, 0);  // base zero
    if (iter % 7 == 1) {
      b = Digits(L, 0);
      b[0] = 1;
      if (L == 1 && m[0] == 1) b[0] = 0;
    }
    Z zbase(b);
    mpz_powm(want, zbase, Z(e), zm);
    Digits bf = Form(b, rec.rec), r(L);
    ASSERT_TRUE(mod_exp(bf.data(), e.data(), static_cast<uint32_t>(e.size()), r.data(), &rec.rec))
        << errors.where();
    // Back from the record's representation: multiply by the form of 1 (that is, by one).
    Digits unit(L, 0);
    unit[0] = 1;
    Digits plain(L);
    if (kind == FROM_RIGHT) {
      ASSERT_TRUE(mod_mul(r.data(), unit.data(), plain.data(), &rec.rec, nullptr));
    } else {
      plain = r;
    }
    ASSERT_EQ(mpz_cmp(Z(plain), want), 0) << "L=" << L << " bits=" << ebits;
    // Result in place of the base.
    Digits inplace = bf;
    ASSERT_TRUE(mod_exp(inplace.data(), e.data(), static_cast<uint32_t>(e.size()), inplace.data(),
                        &rec.rec));
    ASSERT_EQ(inplace, r);
  }
  EXPECT_TRUE(errors.empty()) << errors.where();
}

TEST_F(ModexpTest, BaseTwoPathAgreesWithGeneralPath) {
  Rng rng(24);
  for (int iter = 0; iter < 600; iter++) {
    uint32_t L = 1 + rng.Below(40);
    if (iter % 3 == 0) L = (iter % 6 == 0) ? 16 : 32;
    Digits m = rng.Odd(L);
    if (L == 1 && m[0] < 5) m[0] = 5;
    Modulus rec;
    ASSERT_TRUE(create_modulus(m.data(), L, FROM_RIGHT, &rec.rec));
    uint32_t ebits = 1 + rng.Below(iter % 2 ? 40 : 1500);
    uint32_t le = (ebits + 31) / 32;
    Digits e = rng.Number(le, false);
    if (ebits % 32) e[le - 1] &= (1u << (ebits % 32)) - 1;
    e[le - 1] |= 1u << ((ebits - 1) % 32);
    e[0] &= ~1u;  // even, so that 2^e = 4^(e/2)
    Digits two = Form({2}, rec.rec), four = Form({4}, rec.rec), half(le), r2(L), r4(L);
    mp_shift(e.data(), -1, half.data(), le);
    mp_exp_stats_t st;
    ASSERT_TRUE(mod_exp2000(two.data(), e.data(), le, r2.data(), &rec.rec, &st));
    ASSERT_TRUE(mod_exp(four.data(), half.data(), le, r4.data(), &rec.rec));
    if (!all_zero(e.data(), le)) {
      ASSERT_EQ(st.counts[1], 0u);  // the base-two path was taken
    }
    ASSERT_EQ(r2, r4) << "L=" << L << " bits=" << ebits;
    Z want, z2;
    mpz_set_ui(z2, 2);
    mpz_powm(want, z2, Z(e), Z(m));
    Digits wf = Form(FromMpz(want, L), rec.rec);
    ASSERT_EQ(r2, wf);
  }
}

// Four exponentiations with one modulus and one exponent (the AVX2 lanes for sixteen digits
// where the processor has them) against mpz_powm and against the portable routines: moduli from
// 481 to 512 bits with all-ones and sparse digits, bases 0, 1, m - 1 and random, exponents of
// every length from none to 1,100 bits, and results in place of the bases. Other lengths take
// four calls of mod_exp and must agree as well.
TEST_F(ModexpTest, FourAtOnceMatchPowm) {
  Rng rng(25);
  for (int iter = 0; iter < 400; iter++) {
    const uint32_t L = iter % 10 == 9 ? 2 * (1 + rng.Below(20)) + (iter % 20 == 9) : 16;
    Digits m = rng.Odd(L);
    if (iter % 5 == 1) m[L - 1] = 0xFFFFFFFFu;                  // just below 2^512
    if (iter % 5 == 2 && L == 16) m[L - 1] = 1 + rng.Below(4);  // 481 to 483 bits
    if (L == 1 && m[0] < 3) m[0] = 3;
    Modulus rec;
    ASSERT_TRUE(create_modulus(m.data(), L, FROM_RIGHT, &rec.rec));
    static const uint32_t kBits[] = {0, 1, 2, 5, 6, 31, 32, 33, 64, 511, 512, 513, 1100};
    const uint32_t ebits = iter % 3 == 0 ? 1 + rng.Below(600) : kBits[iter % 13];
    const uint32_t le = ebits == 0 ? 1 : (ebits + 31) / 32;
    Digits e = rng.Number(le, iter % 2 == 0);
    if (ebits == 0) {
      e[0] = 0;
    } else {
      if (ebits % 32) e[le - 1] &= (1u << (ebits % 32)) - 1;
      e[le - 1] |= 1u << ((ebits - 1) % 32);
    }
    Z zm(m), ze(e);
    Digits plain[4], form[4];
    for (int k = 0; k < 4; k++) {
      Z zb(rng.Number(L));
      mpz_mod(zb, zb, zm);
      plain[k] = FromMpz(zb, L);
      if ((iter + k) % 11 == 0) plain[k] = Digits(L, 0);
      if ((iter + k) % 11 == 1) plain[k] = FromMpz(Z(Digits{1}), L);
      if ((iter + k) % 11 == 2) {
        mpz_sub_ui(zb, zm, 1);
        plain[k] = FromMpz(zb, L);
      }
      form[k] = Form(plain[k], rec.rec);
    }
    auto run = [&](bool portable, bool in_place, Digits out[4]) {
      mpinternal::mont_limbs_force_portable(portable);
      Digits copy[4];
      digit_tc* bases[4];
      digit_t* results[4];
      for (int k = 0; k < 4; k++) {
        copy[k] = form[k];
        out[k] = Digits(L, 0x5A5A5A5Au);
        bases[k] = copy[k].data();
        results[k] = in_place ? copy[k].data() : out[k].data();
      }
      const BOOL ok = mod_exp4(bases, e.data(), le, results, &rec.rec);
      mpinternal::mont_limbs_force_portable(false);
      if (in_place) {
        for (int k = 0; k < 4; k++) out[k] = copy[k];
      }
      return ok;
    };
    Digits fast[4], portable[4], in_place[4];
    ASSERT_TRUE(run(false, false, fast)) << errors.where();
    ASSERT_TRUE(run(true, false, portable)) << errors.where();
    ASSERT_TRUE(run(false, true, in_place)) << errors.where();
    for (int k = 0; k < 4; k++) {
      Z want;
      mpz_powm(want, Z(plain[k]), ze, zm);
      ASSERT_EQ(fast[k], Form(FromMpz(want, L), rec.rec))
          << "L=" << L << " bits=" << ebits << " lane " << k << " m=" << zm.Hex();
      ASSERT_EQ(portable[k], fast[k]);
      ASSERT_EQ(in_place[k], fast[k]);
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.where();
}

// The base-two rounds of four candidates, a modulus and an exponent per lane, against mpz_powm
// and the portable routines: moduli at both ends of the range (2^511 + 1, 2^512 - 1), random
// ones and primes (results 1 and m - 1), exponents (m - 1) / 2 or of other lengths per lane,
// from none to 600 bits, so that lanes of different lengths run together.
TEST_F(ModexpTest, FourBaseTwoRoundsMatchPowm) {
  Rng rng(26);
  for (int iter = 0; iter < 200; iter++) {
    const uint32_t le = iter % 4 == 3 ? 19 : 16;
    Digits m[4], e[4];
    for (int k = 0; k < 4; k++) {
      const int kind = (iter + 3 * k) % 7;
      m[k] = rng.Odd(16);
      if (kind == 0) m[k] = Digits(16, 0xFFFFFFFFu);
      if (kind == 1) {
        m[k] = Digits(16, 0);
        m[k][0] = 1;
      }
      m[k][15] |= 0x80000000u;
      if (kind == 2) {
        Z p(m[k]);
        mpz_nextprime(p, p);
        if (mpz_sizeinbase(p, 2) == 512) m[k] = FromMpz(p, 16);
      }
      Z zm(m[k]);
      Z ze;
      if ((iter + k) % 3 == 0) {
        const uint32_t bits = rng.Below(32 * le + 1);
        mpz_fdiv_r_2exp(ze, Z(rng.Number(le, false)), bits);
      } else {
        mpz_sub_ui(ze, zm, 1);
        mpz_fdiv_q_2exp(ze, ze, 1);
      }
      e[k] = FromMpz(ze, le);
    }
    auto run = [&](bool portable, Digits out[4]) {
      mpinternal::mont_limbs_force_portable(portable);
      digit_tc* moduli[4];
      digit_tc* exponents[4];
      digit_t* results[4];
      for (int k = 0; k < 4; k++) {
        out[k] = Digits(16, 0x5A5A5A5Au);
        moduli[k] = m[k].data();
        exponents[k] = e[k].data();
        results[k] = out[k].data();
      }
      const BOOL ok = mod_exp4_two(moduli, exponents, le, results);
      mpinternal::mont_limbs_force_portable(false);
      return ok;
    };
    Digits fast[4], portable[4];
    ASSERT_TRUE(run(false, fast)) << errors.where();
    ASSERT_TRUE(run(true, portable)) << errors.where();
    for (int k = 0; k < 4; k++) {
      Z want, two;
      mpz_set_ui(two, 2);
      mpz_powm(want, two, Z(e[k]), Z(m[k]));
      ASSERT_EQ(fast[k], FromMpz(want, 16)) << "lane " << k << " m=" << Z(m[k]).Hex();
      ASSERT_EQ(portable[k], fast[k]);
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.where();
}

TEST_F(ModexpTest, FourBaseTwoRoundsRefuseOtherModuli) {
  Digits good(16, 0xFFFFFFFFu), even = good, short_one = good, e(16, 3), r[4];
  even[0] = 0xFFFFFFFEu;
  short_one[15] = 0x7FFFFFFFu;
  for (const Digits* bad : {&even, &short_one}) {
    digit_tc* moduli[4] = {good.data(), good.data(), bad->data(), good.data()};
    digit_tc* exponents[4] = {e.data(), e.data(), e.data(), e.data()};
    digit_t* results[4];
    for (int k = 0; k < 4; k++) {
      r[k] = Digits(16, 0);
      results[k] = r[k].data();
    }
    EXPECT_FALSE(mod_exp4_two(moduli, exponents, 16, results));
    EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "mod_exp4_two");
  }
}

TEST_F(ModexpTest, AllocationFailuresAreClean) {
  Modulus m;
  uint32_t mod[2] = {0x1234567B, 0x9ABCDEF0}, e[2] = {0x12345, 0x777}, r[2];
  ASSERT_TRUE(create_modulus(mod, 2, FROM_RIGHT, &m.rec));
  Digits b = Form({99}, m.rec);
  for (long n = 1; n <= 2; n++) {
    FailAllocation(n);
    EXPECT_FALSE(mod_exp(b.data(), e, 2, r, &m.rec));
    EXPECT_RAISED(errors, MP_ERRNO_NO_MEMORY, "mod_exp2000");
  }
}

}  // namespace
}  // namespace bntest
