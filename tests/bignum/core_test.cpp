// Core arithmetic: the error table, the edge cases of multiplication, division and shifts, and
// differential runs against GMP over random operands of 1 to 40 digits.
#include <gtest/gtest.h>

#include "bignum/mpcore.h"
#include "tests/bignum/bn_util.h"

namespace bntest {
namespace {

class CoreTest : public BignumTest {};

TEST_F(CoreTest, ErrorNamesCoverTheTable) {
  const char* names[] = {
      "MP_ERRNO_NO_ERROR",        "MP_ERRNO_DEGREE_OVERFLOW",  "MP_ERRNO_DIVIDE_ZERO",
      "MP_ERRNO_ELSEWHERE",       "MP_ERRNO_INTERNAL_ERROR",   "MP_ERRNO_INVALID_DATA",
      "MP_ERRNO_MODULAR_TOO_BIG", "MP_ERRNO_NO_MEMORY",        "MP_ERRNO_NOT_IMPLEMENTED",
      "MP_ERRNO_NOT_INVERTIBLE",  "MP_ERRNO_NOT_ON_CURVE",     "MP_ERRNO_NULL_POINTER",
      "MP_ERRNO_OVERFLOW",        "MP_ERRNO_OVERLAPPING_ARGS", "MP_ERRNO_TOO_MANY_ITERATIONS",
      "MP_ERRNO_ZERO_OPERAND"};
  for (int i = 0; i < 16; i++) EXPECT_STREQ(mp_errno_name(i), names[i]);
  EXPECT_STREQ(mp_errno_name(16), "Unknown error code");
  EXPECT_STREQ(mp_errno_name(-1), "Unknown error code");
}

TEST_F(CoreTest, DefaultHookIsSilentAndRestorable) {
  mp_error_hook_t mine = mp_set_error_hook(nullptr);  // back to the default
  mp_raise(MP_ERRNO_INTERNAL_ERROR, "nothing happens");
  EXPECT_TRUE(errors.empty());
  mp_set_error_hook(mine);
  mp_raise(99, "x");
  EXPECT_RAISED(errors, 99, "x");
}

TEST_F(CoreTest, TemporaryStorage) {
  FailAllocation(1);
  EXPECT_EQ(mp_alloc_temp(16, "to_modular"), nullptr);
  EXPECT_RAISED(errors, MP_ERRNO_NO_MEMORY, "to_modular");
  FailAllocation(1);
  EXPECT_EQ(digit_allocate(4, nullptr), nullptr);
  EXPECT_RAISED(errors, MP_ERRNO_NO_MEMORY, "mp_alloc_temp");
  mp_free_temp(nullptr, "x");  // ignored

  uint32_t mine[3];
  digit_tempinfo_t info = {mine, 3, 0};
  EXPECT_TRUE(possible_digit_allocate(&info, "t"));
  EXPECT_EQ(info.address, mine);
  EXPECT_FALSE(info.need_to_free);
  info = {nullptr, 0, 0};
  EXPECT_TRUE(possible_digit_allocate(&info, "t"));
  EXPECT_EQ(info.address, nullptr);
  info = {nullptr, 5, 0};
  EXPECT_TRUE(possible_digit_allocate(&info, "t"));
  EXPECT_NE(info.address, nullptr);
  EXPECT_TRUE(info.need_to_free);
  EXPECT_FALSE(possible_digit_allocate(&info, "t"));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "possible_digit_allocate");
  mp_free_temp(info.address, "t");
}

TEST_F(CoreTest, MultiplyEdges) {
  uint32_t a[3] = {1, 2, 3}, b[2] = {4, 5}, p[5];
  EXPECT_FALSE(multiply(a, 3, b, 2, a));
  EXPECT_RAISED(errors, MP_ERRNO_OVERLAPPING_ARGS, "multiply");
  EXPECT_FALSE(multiply(a, 3, b, 2, b));
  EXPECT_RAISED(errors, MP_ERRNO_OVERLAPPING_ARGS, "multiply");
  uint32_t z[3] = {7, 7, 7};
  EXPECT_TRUE(multiply(a, 3, b, 0, z));
  EXPECT_EQ(z[0] | z[1] | z[2], 0u);
  uint32_t z2[3] = {7, 7, 7};
  EXPECT_TRUE(multiply(b, 0, a, 3, z2));  // the longer length is cleared either way
  EXPECT_EQ(z2[0] | z2[1] | z2[2], 0u);
  uint32_t m[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_TRUE(multiply(m, 2, m, 2, p));  // (2^64-1)^2 = 2^128 - 2^65 + 1
  EXPECT_EQ(p[0], 1u);
  EXPECT_EQ(p[1], 0u);
  EXPECT_EQ(p[2], 0xFFFFFFFEu);
  EXPECT_EQ(p[3], 0xFFFFFFFFu);
}

TEST_F(CoreTest, DivideEdges) {
  uint32_t num3[3] = {1, 2, 3}, den5[5] = {9, 9, 9, 9, 9}, rem5[5], q[4];
  EXPECT_TRUE(divide(num3, 3, den5, 5, nullptr, q, rem5));
  EXPECT_EQ(rem5[0], 1u);
  EXPECT_EQ(rem5[2], 3u);
  EXPECT_EQ(rem5[3] | rem5[4], 0u);

  uint32_t lead0[2] = {5, 0}, r2[2];
  EXPECT_FALSE(divide(num3, 3, lead0, 2, nullptr, q, r2));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "divide -- leading zero");
  EXPECT_FALSE(divide(num3, 3, den5, 0, nullptr, q, r2));
  EXPECT_RAISED(errors, MP_ERRNO_DIVIDE_ZERO, "divide");
  EXPECT_FALSE(divide(nullptr, 3, den5, 2, nullptr, q, r2));
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "divide");
  EXPECT_FALSE(divide(num3, 3, den5, 2, nullptr, q, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "divide");
  EXPECT_FALSE(divide(num3, 3, den5, 2, nullptr, num3, r2));
  EXPECT_RAISED(errors, MP_ERRNO_OVERLAPPING_ARGS, "divide");
  EXPECT_FALSE(divide(num3, 3, den5, 2, nullptr, q, den5));
  EXPECT_RAISED(errors, MP_ERRNO_OVERLAPPING_ARGS, "divide");

  // (2^64 - 1) / (2^32 + 1) = 0xFFFFFFFF remainder 0, with a one-digit quotient.
  uint32_t n[2] = {0xFFFFFFFF, 0xFFFFFFFF}, d[2] = {1, 1}, q1[1] = {7}, r[2] = {7, 7};
  EXPECT_TRUE(divide(n, 2, d, 2, nullptr, q1, r));
  EXPECT_EQ(q1[0], 0xFFFFFFFFu);
  EXPECT_EQ(r[0] | r[1], 0u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(CoreTest, Div21AndPrecondition) {
  uint32_t q, r;
  EXPECT_TRUE(div21(5, 1, 3, &q, &r));  // (2^32 + 5) / 3
  EXPECT_EQ(q, 0x55555557u);
  EXPECT_EQ(r, 0u);
  EXPECT_FALSE(div21(0, 3, 3, &q, &r));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "div21");

  reciprocal_1_t rc;
  uint32_t d[2] = {1, 0};
  EXPECT_FALSE(divide_precondition_1(d, 2, &rc));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "divide_precondition_1");
  EXPECT_FALSE(divide_precondition_1(d, 0, &rc));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "divide_precondition_1");
  EXPECT_FALSE(divide_precondition_1(nullptr, 1, &rc));
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "divide_precondition_1");
  EXPECT_FALSE(divide_precondition_1(d, 1, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "divide_precondition_1");
  EXPECT_TRUE(divide_precondition_1(d, 1, &rc));
  EXPECT_EQ(rc.shiftamt, 31u);
  uint32_t top[1] = {0x80000000u};
  EXPECT_TRUE(divide_precondition_1(top, 1, &rc));
  EXPECT_EQ(rc.shiftamt, 0u);
  EXPECT_EQ(rc.multiplier, 0xFFFFFFFFu);  // 2^64 / 2^31 - 2^32 - 1: the bound keeps it below
}

TEST_F(CoreTest, ShiftsAndBitLengths) {
  uint32_t x[1] = {0x80000001u}, lost = 0;
  EXPECT_TRUE(mp_shift_lost(x, 1, x, 1, &lost));
  EXPECT_EQ(x[0], 2u);
  EXPECT_EQ(lost, 1u);
  EXPECT_FALSE(mp_shift_lost(x, 33, x, 1, &lost));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "mp_shift_lost -- bad shift count");
  EXPECT_FALSE(mp_shift_lost(x, -33, x, 1, &lost));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "mp_shift_lost -- bad shift count");

  uint32_t y[2] = {0x11111111, 0x87654321};
  EXPECT_TRUE(mp_shift_lost(y, 32, y, 2, &lost));
  EXPECT_EQ(lost, 0x87654321u);
  EXPECT_EQ(y[0], 0u);
  EXPECT_EQ(y[1], 0x11111111u);
  uint32_t w[2] = {0x11111111, 0x87654321};
  EXPECT_TRUE(mp_shift_lost(w, -32, w, 2, &lost));
  EXPECT_EQ(lost, 0x11111111u);
  EXPECT_EQ(w[0], 0x87654321u);
  EXPECT_EQ(w[1], 0u);
  uint32_t v[1] = {0x0000000Fu};
  EXPECT_TRUE(mp_shift_lost(v, -3, v, 1, &lost));
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(lost, 7u);

  // -33 over two digits: down one digit and one bit more.
  uint32_t s[2] = {0x12345678, 0x9ABCDEF1}, o[2];
  EXPECT_TRUE(mp_shift(s, -33, o, 2));
  EXPECT_EQ(o[0], 0x9ABCDEF1u >> 1);
  EXPECT_EQ(o[1], 0u);
  EXPECT_TRUE(mp_shift(s, 100, o, 2));
  EXPECT_EQ(o[0] | o[1], 0u);

  struct {
    uint32_t d, bits;
  } const lengths[] = {
      {0, 1},       {1, 1},        {2, 2},           {31, 5},           {32, 6},
      {0xFFFF, 16}, {0x10000, 17}, {0x7FFFFFFF, 31}, {0x80000000u, 32}, {0xFFFFFFFFu, 32}};
  for (auto& c : lengths) EXPECT_EQ(significant_bit_count(c.d), c.bits) << c.d;
  uint32_t n[3] = {0, 1, 0};
  EXPECT_EQ(mp_significant_bit_count(n, 3), 33u);
  EXPECT_EQ(mp_significant_bit_count(n, 1), 0u);
}

TEST_F(CoreTest, CompareAndAddDiff) {
  uint32_t a[3] = {5, 0, 0}, b[1] = {5};
  EXPECT_EQ(compare_diff(a, 3, b, 1), 0);
  a[2] = 1;
  EXPECT_EQ(compare_diff(a, 3, b, 1), 1);
  EXPECT_EQ(compare_diff(b, 1, a, 3), -1);

  uint32_t x[2] = {1, 2}, y[3] = {1, 2, 3}, dst[3], carry = 9;
  EXPECT_FALSE(add_diff(x, 2, y, 3, dst, &carry));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "add_diff length conflict");
  EXPECT_FALSE(add_diff(y, 0x80000000u, x, 2, dst, &carry));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "add_diff length conflict");
  uint32_t f[1] = {0xFFFFFFFF}, one[1] = {1};
  EXPECT_FALSE(add_diff(f, 1, one, 1, dst, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_OVERFLOW, "add_diff overflow");
  EXPECT_TRUE(add_diff(f, 1, one, 1, dst, &carry));
  EXPECT_EQ(carry, 1u);
  EXPECT_EQ(dst[0], 0u);

  uint32_t m[1] = {10}, ok[1] = {9};
  EXPECT_TRUE(validate_modular_data(ok, m, 1, "n"));
  EXPECT_FALSE(validate_modular_data(m, m, 1, "caller"));
  EXPECT_RAISED(errors, MP_ERRNO_MODULAR_TOO_BIG, "caller");
}

// ---- Differential runs ----------------------------------------------------------------------

TEST_F(CoreTest, AddSubCompareMatchGmp) {
  Rng rng(1);
  for (int iter = 0; iter < 4000; iter++) {
    uint32_t n = 1 + rng.Below(40);
    Digits a = rng.Number(n), b = rng.Number(n), m = rng.Number(n), dst(n);
    Z za(a), zb(b), zm(m), want, got, base;
    mpz_ui_pow_ui(base, 2, 32 * n);

    uint32_t c = add_same(a.data(), b.data(), dst.data(), n);
    mpz_add(want, za, zb);
    Z zd(dst);
    mpz_addmul_ui(zd, base, c);
    ASSERT_EQ(mpz_cmp(zd, want), 0);

    uint32_t br = sub_same(a.data(), b.data(), dst.data(), n);
    Z zs(dst);
    mpz_submul_ui(zs, base, br);
    mpz_sub(want, za, zb);
    ASSERT_EQ(mpz_cmp(zs, want), 0);

    int net = add_sub_same(a.data(), b.data(), m.data(), dst.data(), n);
    Z zas(dst);
    if (net > 0) mpz_add(zas, zas, base);
    if (net < 0) mpz_sub(zas, zas, base);
    mpz_add(want, za, zb);
    mpz_sub(want, want, zm);
    ASSERT_EQ(mpz_cmp(zas, want), 0);

    int cmp = mpz_cmp(za, zb);
    ASSERT_EQ(compare_same(a.data(), b.data(), n), (cmp > 0) - (cmp < 0));
    mpz_add(want, za, zb);
    cmp = mpz_cmp(want, zm);
    ASSERT_EQ(compare_sum_same(a.data(), b.data(), m.data(), n), (cmp > 0) - (cmp < 0));
    // Sums that meet c exactly or by one.
    Digits c2(n);
    add_same(a.data(), b.data(), c2.data(), n);
    if (!add_same(a.data(), b.data(), c2.data(), n)) {
      ASSERT_EQ(compare_sum_same(a.data(), b.data(), c2.data(), n), 0);
      Digits c3 = c2;
      if (!add_immediate(c3.data(), 1, c3.data(), n)) {
        ASSERT_EQ(compare_sum_same(a.data(), b.data(), c3.data(), n), -1);
      }
      if (!sub_immediate(c2.data(), 1, c2.data(), n)) {
        ASSERT_EQ(compare_sum_same(a.data(), b.data(), c2.data(), n), 1);
      }
    }

    uint32_t lb = 1 + rng.Below(n);
    Digits sum(n + 1);
    uint32_t lout = 0;
    ASSERT_TRUE(add_full(b.data(), lb, a.data(), n, sum.data(), &lout));
    Z zb2(b.data(), lb), zsum(sum.data(), lout);
    mpz_add(want, za, zb2);
    ASSERT_EQ(mpz_cmp(zsum, want), 0);
    ASSERT_TRUE(lout == n || sum[n] != 0);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(CoreTest, DigitMultiplyMatchesGmp) {
  Rng rng(2);
  for (int iter = 0; iter < 4000; iter++) {
    uint32_t n = 1 + rng.Below(40);
    Digits a = rng.Number(n), dst = rng.Number(n);
    uint32_t d = rng.Digit();
    Z za(a), zdst(dst), want, base;
    mpz_ui_pow_ui(base, 2, 32 * n);

    Digits acc = dst;
    uint32_t c = accumulate(a.data(), d, acc.data(), n);
    Z got(acc);
    mpz_addmul_ui(got, base, c);
    mpz_set(want, zdst);
    mpz_addmul_ui(want, za, d);
    ASSERT_EQ(mpz_cmp(got, want), 0);

    Digits dec = dst;
    uint32_t br = decumulate(a.data(), d, dec.data(), n);
    Z got2(dec);
    mpz_submul_ui(got2, base, br);
    mpz_set(want, zdst);
    mpz_submul_ui(want, za, d);
    ASSERT_EQ(mpz_cmp(got2, want), 0);

    Digits mul(n);
    uint32_t hi = multiply_immediate(a.data(), d, mul.data(), n);
    Z got3(mul);
    mpz_addmul_ui(got3, base, hi);
    mpz_mul_ui(want, za, d);
    ASSERT_EQ(mpz_cmp(got3, want), 0);
  }
}

TEST_F(CoreTest, MultiplyMatchesGmp) {
  Rng rng(3);
  for (int iter = 0; iter < 4000; iter++) {
    uint32_t la = 1 + rng.Below(40), lb = 1 + rng.Below(40);
    if (iter % 4 == 0) la = lb = (iter % 8 == 0) ? 16 : 32;
    Digits a = rng.Number(la), b = rng.Number(lb), p(la + lb);
    ASSERT_TRUE(multiply(a.data(), la, b.data(), lb, p.data()));
    Z za(a), zb(b), zp(p), want;
    mpz_mul(want, za, zb);
    ASSERT_EQ(mpz_cmp(zp, want), 0) << "la=" << la << " lb=" << lb;
  }
}

TEST_F(CoreTest, DivideMatchesGmp) {
  Rng rng(4);
  for (int iter = 0; iter < 6000; iter++) {
    uint32_t ld = 1 + rng.Below(40), ln = 1 + rng.Below(48);
    if (iter % 4 == 0) {
      ld = (iter % 8 == 0) ? 16 : 32;
      ln = 2 * ld;
    }
    Digits num = rng.Number(ln), den = rng.Full(ld);
    // Divisors just above a power of two and numerators near a multiple of them find the
    // estimate and add-back faults.
    if (iter % 5 == 1) {
      for (uint32_t i = 0; i + 1 < ld; i++) den[i] = 0;
      den[ld - 1] = 1u << rng.Below(32);
    }
    bool with_recip = iter % 2;
    reciprocal_1_t rc;
    ASSERT_TRUE(divide_precondition_1(den.data(), ld, &rc));
    uint32_t lq = ln >= ld ? ln - ld + 1 : 1;
    Digits q(lq, 0xDEADBEEF), r(ld, 0xDEADBEEF);
    ASSERT_TRUE(
        divide(num.data(), ln, den.data(), ld, with_recip ? &rc : nullptr, q.data(), r.data()))
        << errors.where();
    Z zn(num), zd(den), wq, wr;
    mpz_tdiv_qr(wq, wr, zn, zd);
    Z zr(r);
    ASSERT_EQ(mpz_cmp(zr, wr), 0) << "ln=" << ln << " ld=" << ld << " n=" << Z(num).Hex()
                                  << " d=" << Z(den).Hex();
    if (ln >= ld) {
      Z zq(q);
      ASSERT_EQ(mpz_cmp(zq, wq), 0) << "ln=" << ln << " ld=" << ld;
    }
    // Without a quotient the remainder is the same.
    Digits r2(ld);
    ASSERT_TRUE(divide(num.data(), ln, den.data(), ld, nullptr, nullptr, r2.data()));
    ASSERT_EQ(r, r2);
  }
  EXPECT_TRUE(errors.empty());
}

// Numerators of the form q * d + r with extreme q and r, which make the estimate work hardest.
TEST_F(CoreTest, DivideExtremeQuotientDigits) {
  Rng rng(5);
  for (int iter = 0; iter < 3000; iter++) {
    uint32_t ld = 2 + rng.Below(20), lq = 1 + rng.Below(4);
    Digits den = rng.Full(ld);
    if (iter % 3 == 0) den[ld - 1] = 0xFFFFFFFFu;
    if (iter % 3 == 1) den[ld - 1] = 0x80000000u >> rng.Below(32);
    Digits qd(lq);
    for (auto& x : qd) x = (iter % 2) ? 0xFFFFFFFFu : rng.Digit();
    Z zd(den), zq(qd), zn, rr;
    mpz_mul(zn, zd, zq);
    mpz_sub_ui(rr, zd, 1 + rng.Below(3));  // remainder near d
    if (mpz_sgn(rr.v) > 0 && iter % 4) mpz_add(zn, zn, rr);
    uint32_t ln = static_cast<uint32_t>((mpz_sizeinbase(zn, 2) + 31) / 32);
    Digits num = FromMpz(zn, ln);
    uint32_t lqo = ln >= ld ? ln - ld + 1 : 1;
    Digits q(lqo), r(ld);
    ASSERT_TRUE(divide(num.data(), ln, den.data(), ld, nullptr, q.data(), r.data()))
        << errors.where();
    Z wq, wr;
    mpz_tdiv_qr(wq, wr, zn, zd);
    ASSERT_EQ(mpz_cmp(Z(r), wr), 0);
    if (ln >= ld) {
      ASSERT_EQ(mpz_cmp(Z(q), wq), 0);
    }
  }
}

TEST_F(CoreTest, SingleDigitDivideMatchesGmp) {
  Rng rng(6);
  for (int iter = 0; iter < 4000; iter++) {
    uint32_t n = 1 + rng.Below(40);
    Digits num = rng.Number(n), q(n, 0xDEADBEEF);
    uint32_t d = rng.Digit();
    if (d == 0) d = 1;
    reciprocal_1_t rc;
    ASSERT_TRUE(divide_precondition_1(&d, 1, &rc));
    uint32_t r = 0;
    ASSERT_TRUE(divide_immediate(num.data(), d, iter % 2 ? &rc : nullptr, q.data(), n, &r));
    Z zn(num), wq;
    unsigned long wr = mpz_tdiv_q_ui(wq, zn, d);
    ASSERT_EQ(r, wr);
    ASSERT_EQ(mpz_cmp(Z(q), wq), 0);
  }
}

TEST_F(CoreTest, ShiftMatchesGmp) {
  Rng rng(7);
  for (int iter = 0; iter < 4000; iter++) {
    uint32_t n = 1 + rng.Below(40);
    Digits a = rng.Number(n), out(n);
    int count = static_cast<int>(rng.Below(2 * 32 * n + 40)) - static_cast<int>(32 * n + 20);
    ASSERT_TRUE(mp_shift(a.data(), count, out.data(), n));
    Z za(a), want, mask;
    if (count >= 0)
      mpz_mul_2exp(want, za, count);
    else
      mpz_fdiv_q_2exp(want, za, -count);
    mpz_fdiv_r_2exp(want, want, 32 * n);
    ASSERT_EQ(mpz_cmp(Z(out), want), 0) << count;
    if (count >= -32 && count <= 32) {
      Digits inplace = a;
      uint32_t lost = 0;
      ASSERT_TRUE(mp_shift_lost(inplace.data(), count, inplace.data(), n, &lost));
      ASSERT_EQ(inplace, out);
      Z wl;
      if (count > 0) {
        mpz_fdiv_q_2exp(wl, za, 32 * n - count);
      } else if (count < 0) {
        mpz_fdiv_r_2exp(wl, za, -count);
      }
      ASSERT_EQ(lost, mpz_get_ui(wl));
    }
  }
}

}  // namespace
}  // namespace bntest
