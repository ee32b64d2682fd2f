// Multiprecision core: the error hook, temporary storage and the digit-array arithmetic that
// every other part of the library is built on. Products are 32 x 32 -> 64 bits; carries ride in
// the high half of a 64-bit accumulator.
#include "bignum/mpcore.h"

#include "bignum/mpcore_internal.h"
#include "runtime/runtime.h"

using namespace mpinternal;

namespace {

const char* const kErrnoNames[] = {
    "MP_ERRNO_NO_ERROR",        "MP_ERRNO_DEGREE_OVERFLOW",  "MP_ERRNO_DIVIDE_ZERO",
    "MP_ERRNO_ELSEWHERE",       "MP_ERRNO_INTERNAL_ERROR",   "MP_ERRNO_INVALID_DATA",
    "MP_ERRNO_MODULAR_TOO_BIG", "MP_ERRNO_NO_MEMORY",        "MP_ERRNO_NOT_IMPLEMENTED",
    "MP_ERRNO_NOT_INVERTIBLE",  "MP_ERRNO_NOT_ON_CURVE",     "MP_ERRNO_NULL_POINTER",
    "MP_ERRNO_OVERFLOW",        "MP_ERRNO_OVERLAPPING_ARGS", "MP_ERRNO_TOO_MANY_ITERATIONS",
    "MP_ERRNO_ZERO_OPERAND",
};

// The default hook looks the code up and takes no further action: the caller learns of the
// failure from the 0 result alone.
void default_error_hook(int code, const char* where) {
  (void)mp_errno_name(code);
  (void)where;
}

mp_error_hook_t g_error_hook = default_error_hook;

}  // namespace

// ---- Error hook -------------------------------------------------------------------------------

const char* mp_errno_name(int code) {
  if (code < 0 || code >= static_cast<int>(sizeof(kErrnoNames) / sizeof(kErrnoNames[0]))) {
    return "Unknown error code";
  }
  return kErrnoNames[code];
}

mp_error_hook_t mp_set_error_hook(mp_error_hook_t hook) {
  mp_error_hook_t old = g_error_hook;
  g_error_hook = hook ? hook : default_error_hook;
  return old;
}

void mp_raise(int code, const char* where) {
  g_error_hook(code, where);
}

// ---- Temporary storage ------------------------------------------------------------------------

void* mp_alloc_temp(size_t bytes, const char* name) {
  void* block = MemAlloc(bytes ? bytes : 1);
  if (!block) mp_raise(MP_ERRNO_NO_MEMORY, name ? name : "mp_alloc_temp");
  return block;
}

digit_t* digit_allocate(uint32_t ndigit, const char* name) {
  return static_cast<digit_t*>(mp_alloc_temp(static_cast<size_t>(ndigit) * sizeof(digit_t), name));
}

void mp_free_temp(void* block, const char* name) {
  (void)name;
  if (block) MemFree(block);
}

BOOL possible_digit_allocate(digit_tempinfo_t* info, const char* name) {
  if (info->need_to_free) {
    mp_raise(MP_ERRNO_INVALID_DATA, "possible_digit_allocate");
    return 0;
  }
  if (info->address || info->ndigit == 0) return 1;
  info->address = digit_allocate(info->ndigit, name);
  if (!info->address) return 0;
  info->need_to_free = 1;
  return 1;
}

// ---- Small helpers ----------------------------------------------------------------------------

void mp_copy(digit_tc* src, digit_t* dst, uint32_t n) {
  if (src == dst) return;
  for (uint32_t i = 0; i < n; i++) dst[i] = src[i];
}

void mp_clear(digit_t* dst, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) dst[i] = 0;
}

uint32_t significant_digit_count(digit_tc* a, uint32_t n) {
  while (n > 0 && a[n - 1] == 0) n--;
  return n;
}

BOOL all_zero(digit_tc* a, uint32_t n) {
  return significant_digit_count(a, n) == 0;
}

// ---- Addition and subtraction -----------------------------------------------------------------

digit_t add_immediate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n) {
  digit_t carry = d;
  uint32_t i = 0;
  for (; i < n && carry; i++) {
    digit_t s = src[i] + carry;
    carry = s < carry;
    dst[i] = s;
  }
  if (src != dst) {
    for (; i < n; i++) dst[i] = src[i];
  }
  return carry;
}

digit_t sub_immediate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n) {
  digit_t borrow = d;
  uint32_t i = 0;
  for (; i < n && borrow; i++) {
    digit_t s = src[i];
    dst[i] = s - borrow;
    borrow = s < borrow;
  }
  if (src != dst) {
    for (; i < n; i++) dst[i] = src[i];
  }
  return borrow;
}

digit_t add_same(digit_tc* a, digit_tc* b, digit_t* dst, uint32_t n) {
  digit_t carry = 0;
  for (uint32_t i = 0; i < n; i++) {
    digit_t ai = a[i];
    digit_t s = ai + b[i];
    digit_t c1 = s < ai;
    digit_t t = s + carry;
    carry = c1 | (t < s);
    dst[i] = t;
  }
  return carry;
}

digit_t sub_same(digit_tc* a, digit_tc* b, digit_t* dst, uint32_t n) {
  digit_t borrow = 0;
  for (uint32_t i = 0; i < n; i++) {
    digit_t ai = a[i], bi = b[i];
    digit_t s = ai - bi;
    digit_t b1 = ai < bi;
    digit_t t = s - borrow;
    borrow = b1 | (s < borrow);
    dst[i] = t;
  }
  return borrow;
}

int add_sub_same(digit_tc* a, digit_tc* b, digit_tc* m, digit_t* dst, uint32_t n) {
  digit_t carry = 0, borrow = 0;
  for (uint32_t i = 0; i < n; i++) {
    digit_t ai = a[i], mi = m[i];
    digit_t s = ai + b[i];
    digit_t c1 = s < ai;
    digit_t t = s + carry;
    carry = c1 | (t < s);
    digit_t u = t - mi;
    digit_t b1 = t < mi;
    digit_t w = u - borrow;
    borrow = b1 | (u < borrow);
    dst[i] = w;
  }
  return static_cast<int>(carry) - static_cast<int>(borrow);
}

BOOL add_diff(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb, digit_t* dst,
              digit_t* carry_out) {
  if (la < lb || static_cast<int32_t>(la) < 0 || static_cast<int32_t>(lb) < 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "add_diff length conflict");
    return 0;
  }
  digit_t carry = add_same(a, b, dst, lb);
  carry = add_immediate(a + lb, carry, dst + lb, la - lb);
  if (carry_out) {
    *carry_out = carry;
  } else if (carry) {
    mp_raise(MP_ERRNO_OVERFLOW, "add_diff overflow");
    return 0;
  }
  return 1;
}

BOOL add_full(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb, digit_t* dst, uint32_t* lout) {
  if (la < lb) {
    digit_tc* t = a;
    a = b;
    b = t;
    uint32_t tl = la;
    la = lb;
    lb = tl;
  }
  digit_t carry = 0;
  if (!add_diff(a, la, b, lb, dst, &carry)) return 0;
  uint32_t len = la;
  if (carry) dst[len++] = carry;
  if (lout) *lout = len;
  return 1;
}

// ---- Comparison -------------------------------------------------------------------------------

int compare_same(digit_tc* a, digit_tc* b, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

int compare_diff(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb) {
  while (la > lb) {
    if (a[la - 1] != 0) return 1;
    la--;
  }
  while (lb > la) {
    if (b[lb - 1] != 0) return -1;
    lb--;
  }
  return compare_same(a, b, la);
}

int compare_sum_same(digit_tc* a, digit_tc* b, digit_tc* c, uint32_t n) {
  // Walk from the top keeping the difference a + b - c of the digits seen so far, in units of
  // the current digit. The digits below add more than -1 and less than 2 such units, so a
  // difference of 1 or more, or of -2 or less, already decides the sign.
  int64_t diff = 0;
  for (uint32_t i = n; i-- > 0;) {
    diff = diff * (static_cast<int64_t>(1) << 32) + static_cast<int64_t>(a[i]) +
           static_cast<int64_t>(b[i]) - static_cast<int64_t>(c[i]);
    if (diff >= 1) return 1;
    if (diff <= -2) return -1;
  }
  return diff > 0 ? 1 : (diff < 0 ? -1 : 0);
}

BOOL validate_modular_data(digit_tc* a, digit_tc* m, uint32_t n, const char* name) {
  if (compare_same(a, m, n) < 0) return 1;
  mp_raise(MP_ERRNO_MODULAR_TOO_BIG, name);
  return 0;
}

// ---- Digit multiplication ---------------------------------------------------------------------

digit_t multiply_immediate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n) {
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t p = static_cast<uint64_t>(src[i]) * d + carry;
    dst[i] = lo32(p);
    carry = p >> 32;
  }
  return static_cast<digit_t>(carry);
}

// The row loop of multiplication and Montgomery reduction: dst += src * d. Four digits per
// round keep the loads and the dependent carries apart.
digit_t accumulate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n) {
  uint64_t carry = 0;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t p0 = static_cast<uint64_t>(src[i]) * d + dst[i] + carry;
    dst[i] = lo32(p0);
    uint64_t p1 = static_cast<uint64_t>(src[i + 1]) * d + dst[i + 1] + (p0 >> 32);
    dst[i + 1] = lo32(p1);
    uint64_t p2 = static_cast<uint64_t>(src[i + 2]) * d + dst[i + 2] + (p1 >> 32);
    dst[i + 2] = lo32(p2);
    uint64_t p3 = static_cast<uint64_t>(src[i + 3]) * d + dst[i + 3] + (p2 >> 32);
    dst[i + 3] = lo32(p3);
    carry = p3 >> 32;
  }
  for (; i < n; i++) {
    uint64_t p = static_cast<uint64_t>(src[i]) * d + dst[i] + carry;
    dst[i] = lo32(p);
    carry = p >> 32;
  }
  return static_cast<digit_t>(carry);
}

digit_t decumulate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t p =
        static_cast<uint64_t>(src[i]) * d + borrow;  // at most (2^32-1)^2 + 2^32 - 1 < 2^64
    digit_t low = lo32(p);
    digit_t x = dst[i];
    dst[i] = x - low;
    borrow = (p >> 32) + (x < low);
  }
  return static_cast<digit_t>(borrow);
}

BOOL multiply(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb, digit_t* product) {
  if (product == a || product == b) {
    mp_raise(MP_ERRNO_OVERLAPPING_ARGS, "multiply");
    return 0;
  }
  // The longer operand is the row operand; the shorter supplies the multiplier digits.
  if (la < lb) {
    digit_tc* t = a;
    a = b;
    b = t;
    uint32_t tl = la;
    la = lb;
    lb = tl;
  }
  if (lb == 0) {
    mp_clear(product, la);
    return 1;
  }
  product[la] = multiply_immediate(a, b[0], product, la);
  for (uint32_t i = 1; i < lb; i++) {
    product[la + i] = accumulate(a, b[i], product + i, la);
  }
  return 1;
}

// ---- Shifts and sizes -------------------------------------------------------------------------

BOOL mp_shift_lost(digit_tc* src, int count, digit_t* dst, uint32_t n, digit_t* lost) {
  if (count > 32 || count < -32) {
    mp_raise(MP_ERRNO_INVALID_DATA, "mp_shift_lost -- bad shift count");
    return 0;
  }
  digit_t out = 0;
  if (n == 0) {
    // Nothing to shift and nothing lost.
  } else if (count == 32) {
    out = src[n - 1];
    for (uint32_t i = n - 1; i > 0; i--) dst[i] = src[i - 1];
    dst[0] = 0;
  } else if (count == -32) {
    out = src[0];
    for (uint32_t i = 0; i + 1 < n; i++) dst[i] = src[i + 1];
    dst[n - 1] = 0;
  } else if (count > 0) {
    uint32_t c = static_cast<uint32_t>(count);
    digit_t carry = 0;
    for (uint32_t i = 0; i < n; i++) {
      digit_t s = src[i];
      dst[i] = (s << c) | carry;
      carry = s >> (32 - c);
    }
    out = carry;
  } else if (count < 0) {
    uint32_t c = static_cast<uint32_t>(-count);
    digit_t carry = 0;
    for (uint32_t i = n; i-- > 0;) {
      digit_t s = src[i];
      dst[i] = (s >> c) | carry;
      carry = s << (32 - c);
    }
    out = carry >> (32 - c);
  } else {
    mp_copy(src, dst, n);
  }
  if (lost) *lost = out;
  return 1;
}

BOOL mp_shift(digit_tc* src, int count, digit_t* dst, uint32_t n) {
  // Whole digits rounded toward zero, and a bit remainder between -31 and 31.
  int digits = count / 32;
  int bits = count - digits * 32;
  if (!mp_shift_lost(src, bits, dst, n, nullptr)) return 0;
  if (digits > 0) {
    uint32_t k = static_cast<uint32_t>(digits);
    if (k >= n) {
      mp_clear(dst, n);
    } else {
      for (uint32_t i = n; i-- > k;) dst[i] = dst[i - k];
      mp_clear(dst, k);
    }
  } else if (digits < 0) {
    uint32_t k = static_cast<uint32_t>(-digits);
    if (k >= n) {
      mp_clear(dst, n);
    } else {
      for (uint32_t i = 0; i + k < n; i++) dst[i] = dst[i + k];
      mp_clear(dst + n - k, k);
    }
  }
  return 1;
}

uint32_t significant_bit_count(digit_t d) {
  static const uint8_t kNibbleBits[16] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};
  d |= 1;
  uint32_t bits = 0;
  // Five-bit steps bring the value below 2^5 while counting, then a nibble lookup ends it.
  while (d >= 32) {
    d >>= 5;
    bits += 5;
  }
  if (d >= 16) {
    d >>= 4;
    bits += 4;
  }
  return bits + kNibbleBits[d];
}

uint32_t mp_significant_bit_count(digit_tc* a, uint32_t n) {
  n = significant_digit_count(a, n);
  if (n == 0) return 0;
  return 32 * (n - 1) + significant_bit_count(a[n - 1]);
}

// ---- Division ---------------------------------------------------------------------------------

BOOL div21(digit_t low, digit_t high, digit_t d, digit_t* quotient, digit_t* remainder) {
  if (d <= high) {
    mp_raise(MP_ERRNO_INVALID_DATA, "div21");
    return 0;
  }
  uint64_t n = join(high, low);
  *quotient = static_cast<digit_t>(n / d);
  *remainder = static_cast<digit_t>(n % d);
  return 1;
}

namespace {

// True when (2^32 + v) * (t + 1) exceeds 2^128, where t = t2:t1:t0 are the divisor's top three
// normalized digits. With the bound kept, (2^32 + v) / 2^96 never exceeds the reciprocal of the
// divisor's leading fraction, so estimates made with v are never too large.
bool reciprocal_too_large(digit_t v, const digit_t t[3]) {
  digit_t tp[4] = {t[0], t[1], t[2], 0};
  tp[3] = add_immediate(tp, 1, tp, 3);  // t + 1 (may reach 2^96)
  digit_t prod[5];
  prod[4] = 0;
  prod[3] = multiply_immediate(tp, v, prod, 3);
  prod[3] += tp[3] ? v : 0;
  // + 2^32 * (t + 1)
  digit_t shifted[5] = {0, tp[0], tp[1], tp[2], tp[3]};
  digit_t carry = add_same(prod, shifted, prod, 5);
  if (carry != 0 || prod[4] > 1) return true;
  return prod[4] == 1 && (prod[0] | prod[1] | prod[2] | prod[3]) != 0;
}

}  // namespace

BOOL divide_precondition_1(digit_tc* d, uint32_t n, reciprocal_1_t* recip) {
  if (!d || !recip) {
    mp_raise(MP_ERRNO_NULL_POINTER, "divide_precondition_1");
    return 0;
  }
  if (n == 0 || d[n - 1] == 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "divide_precondition_1");
    return 0;
  }
  uint32_t s = 32 - significant_bit_count(d[n - 1]);
  // Top three digits shifted left by s; missing digits count as zero.
  digit_t top[4] = {n >= 3 ? d[n - 3] : 0, n >= 2 ? d[n - 2] : 0, d[n - 1], 0};
  digit_t below = n >= 4 ? d[n - 4] : 0;
  digit_t t[3];
  mp_shift_lost(top, static_cast<int>(s), top, 3, nullptr);
  if (s) top[0] |= below >> (32 - s);
  t[0] = top[0];
  t[1] = top[1];
  t[2] = top[2];
  digit_t d1 = t[2], d0 = t[1];
  uint64_t num = ~join(d1, d0);  // 2^64 - 1 - d1:d0; its high digit is below d1
  digit_t v, r;
  if (!div21(lo32(num), hi32(num), d1, &v, &r)) return 0;
  // Lowered by one when the remainder is below the high digit of v * d0 (v was too large for
  // the top two digits), then while the comparison with the following digits says it is still
  // too large.
  if (r < hi32(static_cast<uint64_t>(v) * d0)) v--;
  while (reciprocal_too_large(v, t)) v--;  // ends: v = 0 always passes, 2^32 * 2^96
  recip->multiplier = v;
  recip->shiftamt = s;
  return 1;
}

BOOL divide_immediate(digit_tc* num, digit_t d, const reciprocal_1_t* recip, digit_t* quotient,
                      uint32_t n, digit_t* remainder) {
  if (d == 0) {
    mp_raise(MP_ERRNO_DIVIDE_ZERO, "divide_immediate");
    return 0;
  }
  digit_t r = 0;
  uint32_t i = n;
  if (i > 0 && num[i - 1] < d) {
    r = num[i - 1];
    if (quotient) quotient[i - 1] = 0;
    i--;
  }
  if (!recip && i <= 1) {
    if (i == 1) {
      digit_t q;
      if (!div21(num[0], r, d, &q, &r)) return 0;
      if (quotient) quotient[0] = q;
    }
    *remainder = r;
    return 1;
  }
  reciprocal_1_t local;
  if (!recip) {
    if (!divide_precondition_1(&d, 1, &local)) return 0;
    recip = &local;
  }
  while (i-- > 0) {
    digit_t u = num[i];
    digit_t q = estimate_qdigit(r, u, 0, recip);
    uint64_t rem = join(r, u) - static_cast<uint64_t>(q) * d;
    // At most two corrections, made with masks instead of branches.
    uint64_t m1 = 0 - static_cast<uint64_t>(rem >= d);
    rem -= d & m1;
    q += static_cast<digit_t>(m1 & 1);
    uint64_t m2 = 0 - static_cast<uint64_t>(rem >= d);
    rem -= d & m2;
    q += static_cast<digit_t>(m2 & 1);
    r = static_cast<digit_t>(rem);
    if (quotient) quotient[i] = q;
  }
  *remainder = r;
  return 1;
}

BOOL divide(digit_tc* num, uint32_t ln, digit_tc* den, uint32_t ld, const reciprocal_1_t* recip,
            digit_t* quotient, digit_t* remainder) {
  if (ld == 0) {
    mp_raise(MP_ERRNO_DIVIDE_ZERO, "divide");
    return 0;
  }
  if (!num || !den || !remainder) {
    mp_raise(MP_ERRNO_NULL_POINTER, "divide");
    return 0;
  }
  if ((quotient && (num == quotient || den == quotient)) || num == remainder || den == remainder) {
    mp_raise(MP_ERRNO_OVERLAPPING_ARGS, "divide");
    return 0;
  }
  if (den[ld - 1] == 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "divide -- leading zero");
    return 0;
  }
  if (ln < ld) {
    mp_copy(num, remainder, ln);
    mp_clear(remainder + ln, ld - ln);
    return 1;
  }
  if (ld == 1) return divide_immediate(num, den[0], recip, quotient, ln, remainder);

  reciprocal_1_t local;
  if (!recip) {
    if (!divide_precondition_1(den, ld, &local)) return 0;
    recip = &local;
  }
  // The remainder array holds the partial remainder's low ld digits; e is the digit above.
  mp_copy(num + ln - (ld - 1), remainder, ld - 1);
  remainder[ld - 1] = 0;
  for (uint32_t pos = ln - ld + 1; pos-- > 0;) {
    digit_t e = remainder[ld - 1];
    for (uint32_t j = ld - 1; j > 0; j--) remainder[j] = remainder[j - 1];
    remainder[0] = num[pos];
    digit_t q = 0;
    if (e != 0 || compare_same(remainder, den, ld) >= 0) {
      q = estimate_qdigit(e, remainder[ld - 1], remainder[ld - 2], recip);
      digit_t borrow;
      if (q != 0xFFFFFFFFu) {
        borrow = decumulate(den, q + 1, remainder, ld);
        if (borrow > e) {
          borrow -= add_same(remainder, den, remainder, ld);
        } else {
          q++;
        }
      } else {
        borrow = decumulate(den, q, remainder, ld);
      }
      if (borrow < e) {
        // The estimate was two below: what is left still holds one more divisor.
        borrow += sub_same(remainder, den, remainder, ld);
        q++;
      }
      if (borrow != e) {
        mp_raise(MP_ERRNO_INTERNAL_ERROR, "divide -- bad qest\n");
        return 0;
      }
    }
    if (quotient) quotient[pos] = q;
  }
  return 1;
}
