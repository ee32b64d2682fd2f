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

// ---- Lehmer step ------------------------------------------------------------------------------

namespace {

constexpr digit_t kEntryLimit = 0x80000000u;  // matrix entries stay below 2^31

// One half-step on (big, small) with its rows: big -= q * small, row_big += q * row_small.
// Answers 1 on progress, 0 when the step does not apply, -1 when the run must end (an entry
// would reach 2^31), or -2 after raising an error.
int lehmer_half(uint64_t& big, uint64_t& small, digit_t* row_big, const digit_t* row_small,
                const char* small_text, const char* overflow_text) {
  digit_t bh = hi32(big), sh = hi32(small);
  if (bh < 2 || sh >= bh - 1) return 0;  // taken only when B_h < A_h - 1
  if (bh / 4 < sh + 2) {
    // Small quotient: subtract one at a time.
    int progress = 0;
    while (hi32(big) >= hi32(small) + 2) {
      digit_t n0 = row_big[0] + row_small[0], n1 = row_big[1] + row_small[1];
      if (n0 >= kEntryLimit || n1 >= kEntryLimit) return -1;
      big -= small;
      row_big[0] = n0;
      row_big[1] = n1;
      progress = 1;
    }
    return progress;
  }
  digit_t q = bh / (sh + 2);  // never above the quotient of the full numbers
  if (q <= 3) {
    mp_raise(MP_ERRNO_INTERNAL_ERROR, small_text);
    return -2;
  }
  uint64_t grow = static_cast<uint64_t>(q) * (row_small[0] + row_small[1]);
  if (grow >> 32 || static_cast<uint64_t>(row_big[0]) + row_big[1] + grow >= kEntryLimit) return 0;
  big -= static_cast<uint64_t>(q) * small;
  row_big[0] += q * row_small[0];
  row_big[1] += q * row_small[1];
  if (row_big[0] >= kEntryLimit || row_big[1] >= kEntryLimit) {
    mp_raise(MP_ERRNO_INTERNAL_ERROR, overflow_text);
    return -2;
  }
  return 1;
}

}  // namespace

BOOL lehmer_mat22(digit_t lead0_low, digit_t lead0_high, digit_t lead1_low, digit_t lead1_high,
                  digit_mat22_t* mat) {
  if (((lead0_high | lead1_high) & 0x80000000u) == 0 || lead0_high == 0 || lead1_high == 0) {
    mp_raise(MP_ERRNO_INTERNAL_ERROR, "lehmer_mat22 -- Bad lead0h or lead1h");
    return 0;
  }
  uint64_t A = join(lead0_high, lead0_low), B = join(lead1_high, lead1_low);
  // Rows: row 0 = (m00, m01) makes A = m00 A0 - m01 B0; row 1 = (m10, m11) makes
  // B = m11 B0 - m10 A0. The margins of 2 in the high digits absorb what the discarded low
  // bits could change, so every quotient used is at most the quotient of the full numbers.
  digit_t row0[2] = {1, 0};  // m00, m01
  digit_t row1[2] = {1, 0};  // m11, m10: B's own column first, as row 0 holds A's
  for (;;) {
    digit_t r1x[2] = {row1[1], row1[0]};
    int a = lehmer_half(A, B, row0, r1x, "lehmer_mat22 -- small quotient 1",
                        "lehmer_mat22 -- m00 or m01 overflow.");
    if (a == -2) return 0;
    if (a == -1) break;
    // The B half-step adds row 0 into row 1; its columns are crossed relative to row 0.
    digit_t r0x[2] = {row0[1], row0[0]};
    int b = lehmer_half(B, A, row1, r0x, "lehmer_mat22 -- tiny quotient 2",
                        "lehmer_mat22 -- m10 or m11 overflow.");
    if (b == -2) return 0;
    if (b == -1 || (a == 0 && b == 0)) break;
  }
  mat->m[0] = row0[0];
  mat->m[1] = row0[1];
  mat->m[2] = row1[1];
  mat->m[3] = row1[0];
  for (digit_t e : mat->m) {
    if (e >= kEntryLimit) {
      mp_raise(MP_ERRNO_INTERNAL_ERROR, "lehmer_mat22 -- matrix element too high");
      return 0;
    }
  }
  return 1;
}

// ---- Extended GCD -----------------------------------------------------------------------------

namespace {

// x' = m00 x - m01 y and y' = m11 y - m10 x over n digits, in place. Both must stay
// non-negative, so the final carries must be zero; answers whether they are.
bool apply_subtractive(const digit_mat22_t& mat, digit_t* x, digit_t* y, uint32_t n) {
  const digit_t m00 = mat.m[0], m01 = mat.m[1], m10 = mat.m[2], m11 = mat.m[3];
  uint64_t cxp = 0, cxn = 0, cyp = 0, cyn = 0;
  digit_t bx = 0, by = 0;
  for (uint32_t i = 0; i < n; i++) {
    const digit_t xi = x[i], yi = y[i];
    uint64_t xp = static_cast<uint64_t>(m00) * xi + cxp, xn = static_cast<uint64_t>(m01) * yi + cxn;
    uint64_t yp = static_cast<uint64_t>(m11) * yi + cyp, yn = static_cast<uint64_t>(m10) * xi + cyn;
    digit_t lx = static_cast<digit_t>(xp), ln = static_cast<digit_t>(xn), dx = lx - ln;
    digit_t nbx = (lx < ln) | (dx < bx);
    x[i] = dx - bx;
    bx = nbx;
    digit_t ly = static_cast<digit_t>(yp), lm = static_cast<digit_t>(yn), dy = ly - lm;
    digit_t nby = (ly < lm) | (dy < by);
    y[i] = dy - by;
    by = nby;
    cxp = xp >> 32;
    cxn = xn >> 32;
    cyp = yp >> 32;
    cyn = yn >> 32;
  }
  return cxp == cxn + bx && cyp == cyn + by;
}

// x' = m00 x + m01 y and y' = m10 x + m11 y over n digits, in place; the carry digits go out.
// Needs m00 + m01 and m10 + m11 below 2^32.
void apply_additive(digit_t m00, digit_t m01, digit_t m10, digit_t m11, digit_t* x, digit_t* y,
                    uint32_t n, digit_t* cx_out, digit_t* cy_out) {
  uint64_t cx = 0, cy = 0;
  for (uint32_t i = 0; i < n; i++) {
    const digit_t xi = x[i], yi = y[i];
    uint64_t px = static_cast<uint64_t>(m00) * xi + cx;
    px += static_cast<uint64_t>(m01) * yi;
    uint64_t py = static_cast<uint64_t>(m10) * xi + cy;
    py += static_cast<uint64_t>(m11) * yi;
    x[i] = static_cast<digit_t>(px);
    y[i] = static_cast<digit_t>(py);
    cx = px >> 32;
    cy = py >> 32;
  }
  *cx_out = static_cast<digit_t>(cx);
  *cy_out = static_cast<digit_t>(cy);
}

// The two cofactors and their common length, which grows one digit at a time up to lb.
struct Cofactors {
  digit_t* u[2];
  uint32_t len;
  uint32_t limit;
  // Appends the carries as a new top digit; fails when the length is already at the limit.
  bool grow(digit_t c0, digit_t c1) {
    if (c0 == 0 && c1 == 0) return true;
    if (len >= limit) return false;
    u[0][len] = c0;
    u[1][len] = c1;
    len++;
    return true;
  }
};

// The 32 bits of x that start at bit `pos`; bits below 0 or above the number read as zero.
digit_t bits_at(digit_tc* x, uint32_t n, int pos) {
  if (pos <= -32) return 0;
  if (pos < 0) return n > 0 ? x[0] << (-pos) : 0;
  uint32_t d = static_cast<uint32_t>(pos) / 32, sh = static_cast<uint32_t>(pos) % 32;
  digit_t lo = d < n ? x[d] : 0;
  if (sh == 0) return lo;
  digit_t hi = d + 1 < n ? x[d + 1] : 0;
  return (lo >> sh) | (hi << (32 - sh));
}

// The 64 bits of x just below bit position `top`.
uint64_t top_bits(digit_tc* x, uint32_t n, uint32_t top) {
  return join(bits_at(x, n, static_cast<int>(top) - 32), bits_at(x, n, static_cast<int>(top) - 64));
}

}  // namespace

BOOL mp_gcdex(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb, digit_t* X, digit_t* Y,
              digit_t* gcd, digit_t* lcm, uint32_t* lgcd, digit_t* scratch) {
  if (!a || !b || !gcd || !X) {
    mp_raise(MP_ERRNO_NULL_POINTER, "mp_gcdex");
    return 0;
  }
  const uint32_t la_out = la, lb_out = lb;
  la = significant_digit_count(a, la);
  lb = significant_digit_count(b, lb);
  if (la == 0 || lb == 0) {
    mp_raise(MP_ERRNO_ZERO_OPERAND, "mp_gcdex");
    return 0;
  }
  if (a == gcd || b == gcd || a == X || b == X) {
    mp_raise(MP_ERRNO_OVERLAPPING_ARGS, "mp_gcdex");
    return 0;
  }
  const uint32_t n = la > lb ? la : lb;
  const uint32_t need = mp_gcdex_scratch_digits(la, lb);
  digit_tempinfo_t info = {scratch, need, 0};
  if (!possible_digit_allocate(&info, "mp_gcdex")) return 0;
  digit_t* area = info.address;
  // Layout: r0, r1, u0, u1 (n + 1 each), a quotient area (n + 1) and a product area (2n + 1).
  digit_t* r[2] = {area, area + (n + 1)};
  Cofactors cof = {{area + 2 * (n + 1), area + 3 * (n + 1)}, 1, lb};
  digit_t* quot = area + 4 * (n + 1);
  digit_t* prod = quot + (n + 1);
  BOOL ok = 1;
  if (static_cast<uint32_t>(prod + 2 * n + 1 - area) > need) {
    mp_raise(MP_ERRNO_INTERNAL_ERROR, "mp_gcdex -- alloc");
    ok = 0;
  }
  uint32_t len[2] = {la, lb};
  if (ok) {
    mp_clear(area, 4 * (n + 1));
    mp_copy(a, r[0], la);
    mp_copy(b, r[1], lb);
    cof.u[0][0] = 1;
  }
  const uint64_t max_steps = 32ull * (la + lb + 1);
  uint64_t steps = 0;
  while (ok && len[0] != 0 && len[1] != 0) {
    if (++steps > max_steps) {
      mp_raise(MP_ERRNO_TOO_MANY_ITERATIONS, "mp_gcdex");
      ok = 0;
      break;
    }
    const int big = compare_diff(r[0], len[0], r[1], len[1]) >= 0 ? 0 : 1;
    const int small = 1 - big;
    if (len[0] == 1 && len[1] == 1) {
      // Single digits: finish with the word-sized algorithm.
      digit_t v[2] = {r[0][0], r[1][0]};
      if (v[0] + v[1] < v[0]) {
        v[big] -= v[small];
        digit_t carry = add_same(cof.u[big], cof.u[small], cof.u[big], cof.len);
        if (!cof.grow(big == 0 ? carry : 0, big == 1 ? carry : 0)) {
          mp_raise(MP_ERRNO_INTERNAL_ERROR, "mp_gcdex -- lngmuls overflow 1");
          ok = 0;
          break;
        }
      }
      // rows[i] = (coefficient of u0, coefficient of u1) in the new cofactor i.
      digit_t rows[2][2] = {{1, 0}, {0, 1}};
      while (v[0] != 0 && v[1] != 0) {
        int hi = v[0] >= v[1] ? 0 : 1, lo = 1 - hi;
        digit_t q;
        if (v[hi] / 4 < v[lo]) {
          q = 0;
          while (v[hi] >= v[lo]) {
            v[hi] -= v[lo];
            q++;
          }
        } else {
          q = v[hi] / v[lo];
          v[hi] -= q * v[lo];
        }
        rows[hi][0] += q * rows[lo][0];
        rows[hi][1] += q * rows[lo][1];
      }
      r[0][0] = v[0];
      r[1][0] = v[1];
      len[0] = v[0] != 0;
      len[1] = v[1] != 0;
      digit_t c0, c1;
      apply_additive(rows[0][0], rows[0][1], rows[1][0], rows[1][1], cof.u[0], cof.u[1], cof.len,
                     &c0, &c1);
      if (!cof.grow(c0, c1)) {
        mp_raise(MP_ERRNO_INTERNAL_ERROR, "mp_gcdex -- lngmuls overflow 2");
        ok = 0;
      }
      continue;
    }
    const uint32_t bits_big = mp_significant_bit_count(r[big], len[big]);
    const uint32_t bits_small = mp_significant_bit_count(r[small], len[small]);
    if (bits_big - bits_small > 16) {
      // Division: r_big = r_big mod r_small, u_big += quotient * u_small.
      const uint32_t lq = len[big] - len[small] + 1;
      ok = divide(r[big], len[big], r[small], len[small], nullptr, quot, prod);
      if (!ok) break;
      mp_copy(prod, r[big], len[small]);
      mp_clear(r[big] + len[small], n + 1 - len[small]);
      len[big] = significant_digit_count(r[big], len[small]);
      const uint32_t lqs = significant_digit_count(quot, lq);
      const uint32_t lus = significant_digit_count(cof.u[small], cof.len);
      ok = multiply(quot, lqs, cof.u[small], lus, prod);
      if (!ok) break;
      uint32_t lsum = 0;
      ok = add_full(prod, significant_digit_count(prod, lqs + lus), cof.u[big], cof.len, prod,
                    &lsum);
      if (!ok) break;
      lsum = significant_digit_count(prod, lsum);
      if (lsum > lb) {
        mp_raise(MP_ERRNO_INTERNAL_ERROR, "mp_gcdex -- lngmuls overflow 3");
        ok = 0;
        break;
      }
      if (lsum > cof.len) {
        mp_clear(cof.u[small] + cof.len, lsum - cof.len);
        cof.len = lsum;
      }
      mp_copy(prod, cof.u[big], lsum);
      mp_clear(cof.u[big] + lsum, cof.len - lsum);
      continue;
    }
    // Lehmer: a matrix from the leading 64 bits, aligned on the larger bit length.
    uint64_t lead0 = top_bits(r[0], len[0], bits_big), lead1 = top_bits(r[1], len[1], bits_big);
    digit_mat22_t mat;
    ok = lehmer_mat22(static_cast<digit_t>(lead0), hi32(lead0), static_cast<digit_t>(lead1),
                      hi32(lead1), &mat);
    if (!ok) break;
    if (mat.m[1] == 0 && mat.m[2] == 0) {
      // No progress from the leading parts: one plain subtraction of the smaller.
      if (big == 0) {
        mat.m[1] = 1;
      } else {
        mat.m[2] = 1;
      }
    }
    const uint32_t lr = len[big];
    if (!apply_subtractive(mat, r[0], r[1], lr)) {
      mp_raise(MP_ERRNO_INTERNAL_ERROR, "mp_gcdex -- scarrys nonzero\n");
      ok = 0;
      break;
    }
    len[0] = significant_digit_count(r[0], lr);
    len[1] = significant_digit_count(r[1], lr);
    digit_t c0, c1;
    apply_additive(mat.m[0], mat.m[1], mat.m[2], mat.m[3], cof.u[0], cof.u[1], cof.len, &c0, &c1);
    if (!cof.grow(c0, c1)) {
      mp_raise(MP_ERRNO_INTERNAL_ERROR, "mp_gcdex -- lngmuls overflow 3");
      ok = 0;
    }
  }
  if (ok) {
    // The nonzero remainder is g; the cofactor of the zero one is b / g.
    const int gi = len[0] != 0 ? 0 : 1;
    digit_tc* full = cof.u[1 - gi];
    digit_tc* other = cof.u[gi];
    const uint32_t lg = len[gi];
    if (compare_diff(b, lb, full, cof.len) < 0 || compare_same(full, other, cof.len) < 0) {
      mp_raise(MP_ERRNO_INTERNAL_ERROR, "mp_gcdex -- multiplier out of range");
      ok = 0;
    } else {
      const uint32_t lf = cof.len;
      mp_copy(r[gi], gcd, lg);
      *lgcd = lg;
      // X a = g (mod b): u0 when r0 is g, else b/g - u1.
      if (gi == 0) {
        mp_copy(cof.u[0], X, lf);
      } else {
        sub_same(full, other, X, lf);
      }
      mp_clear(X + lf, lb_out - lf);
      if (lcm) {
        ok = multiply(a, la, full, lf, lcm);
        if (ok) mp_clear(lcm + la + lf, la_out + lb_out - la - lf);
      }
      if (ok && Y) {
        // Y = (a (b/g - X) + g) / b, an exact division. The cofactors and remainders are no
        // longer needed: r0 and r1 together take the quotient, u0 the remainder.
        sub_same(full, X, quot, lf);
        ok = multiply(a, la, quot, lf, prod);
        digit_t carry = 0;
        uint32_t lp = la + lf;
        if (ok) ok = add_diff(prod, lp, gcd, lg, prod, &carry);
        if (ok) {
          prod[lp++] = carry;
          lp = significant_digit_count(prod, lp);
          digit_t* yq = r[0];
          digit_t* rem = cof.u[0];
          ok = divide(prod, lp, b, lb, nullptr, yq, rem);
          if (ok && !all_zero(rem, lb)) {
            mp_raise(MP_ERRNO_INTERNAL_ERROR, "mp_gcdex -- nonzero remainder\n");
            ok = 0;
          }
          if (ok) {
            uint32_t lyq = lp >= lb ? significant_digit_count(yq, lp - lb + 1) : 0;
            if (lyq > la_out) {
              mp_raise(MP_ERRNO_INTERNAL_ERROR, "mp_gcdex -- multiplier out of range");
              ok = 0;
            } else {
              mp_copy(yq, Y, lyq);
              mp_clear(Y + lyq, la_out - lyq);
            }
          }
        }
      }
    }
  }
  if (info.need_to_free) mp_free_temp(info.address, "mp_gcdex");
  return ok;
}
