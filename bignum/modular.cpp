// Arithmetic modulo a fixed modulus: the modulus record, reduction into the record's
// representation, multiplication (long division for FROM_LEFT, Montgomery for FROM_RIGHT),
// multiplication by powers of two, and addition, subtraction and negation.
#include "bignum/modular.h"

#include "bignum/montgomery64.h"
#include "bignum/mpcore_internal.h"
#include "bignum/mpgcdex.h"

using namespace mpinternal;

namespace {

// The routine table of a kind. Index 0 asks for the size and answers -(number of routines);
// index k selects routine k into the record and answers k - 1.
int modmul_routine_table(uint32_t kind, int index, mp_modulus_t* modulus) {
  if (index == 0) return -1;
  if (index != 1) return 0;
  if (kind == FROM_LEFT) {
    modulus->modmul = modmul_from_left_default;
    modulus->modmul_name = "modmul_from_left_default";
  } else {
    modulus->modmul = modmul_from_right_default;
    modulus->modmul_name = "modmul_from_right_default";
  }
  modulus->scratch_digits = 2 * modulus->length;
  return index - 1;
}

}  // namespace

BOOL create_modulus(digit_tc* m, uint32_t L, uint32_t kind, mp_modulus_t* modulus) {
  if (L == 0 || m[L - 1] == 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "create_modulus leading zero");
    return 0;
  }
  if (kind != FROM_LEFT && kind != FROM_RIGHT) {
    mp_raise(MP_ERRNO_INVALID_DATA, "create_modulus -- neither FROM_LEFT nor FROM_RIGHT");
    return 0;
  }
  if (kind == FROM_RIGHT && (m[0] & 1) == 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "create_modulus FROM_RIGHT even");
    return 0;
  }
  // Long-lived: m, then one. Short-lived: the number 1 that becomes `one`.
  digit_t* longterm = digit_allocate(2 * L, "create_modulus_longterm");
  if (!longterm) return 0;
  digit_t* shortterm = digit_allocate(1, "create_modulus_shortterm");
  BOOL ok = shortterm != nullptr;
  if (ok) {
    mp_copy(m, longterm, L);
    modulus->length = L;
    modulus->half_length = (L + 1) / 2;
    modulus->kind = kind;
    modulus->shift_count = kind == FROM_RIGHT ? 32 * L : 0;
    modulus->modulus = longterm;
    modulus->one = longterm + L;
    modulus->low_inverse = 0;
    ok = divide_precondition_1(longterm, L, &modulus->precondition);
    if (ok && (m[0] & 1)) ok = two_adic_inverse(m[0], &modulus->low_inverse);
  }
  if (ok) {
    int size = modmul_routine_table(kind, 0, modulus);
    if (size == 0) {
      mp_raise(MP_ERRNO_INTERNAL_ERROR, "create_modulus -- no modmul routine found");
      ok = 0;
    } else {
      modmul_routine_table(kind, 1, modulus);
    }
  }
  if (ok) {
    shortterm[0] = 1;
    ok = to_modular(shortterm, 1, modulus->one, modulus);
  }
  mp_free_temp(shortterm, "create_modulus_shortterm");
  if (!ok) {
    mp_free_temp(longterm, "create_modulus_longterm");
    modulus->modulus = nullptr;
    modulus->one = nullptr;
  }
  return ok;
}

void uncreate_modulus(mp_modulus_t* modulus) {
  if (!modulus || !modulus->modulus) return;
  mp_free_temp(modulus->modulus, "create_modulus_longterm");
  modulus->modulus = nullptr;
  modulus->one = nullptr;
}

BOOL to_modular(digit_tc* x, uint32_t lx, digit_t* result, const mp_modulus_t* modulus) {
  const uint32_t L = modulus->length;
  digit_tc* m = modulus->modulus;
  if (compare_diff(x, lx, m, L) < 0) {
    uint32_t n = significant_digit_count(x, lx);
    mp_copy(x, result, n);
    mp_clear(result + n, L - n);
  } else {
    digit_t* rem = digit_allocate(L, "to_modular");
    if (!rem) return 0;
    BOOL ok = divide(x, lx, m, L, &modulus->precondition, nullptr, rem);
    if (ok) mp_copy(rem, result, L);
    mp_free_temp(rem, "to_modular");
    if (!ok) return 0;
  }
  return mod_shift(result, static_cast<int>(modulus->shift_count), result, modulus);
}

BOOL mod_shift(digit_tc* a, int count, digit_t* result, const mp_modulus_t* modulus) {
  const uint32_t L = modulus->length;
  digit_tc* m = modulus->modulus;
  mp_copy(a, result, L);
  if (!validate_modular_data(result, m, L, "mod_shift")) return 0;
  if (count < 0 && (m[0] & 1) == 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "mod_shift -- negative count, even modulus");
    return 0;
  }
  while (count > 0) {
    int k = count < 32 ? count : 32;
    count -= k;
    digit_t t;
    mp_shift_lost(result, k, result, L, &t);
    // t:result is below m * 2^k; take off q * m with the estimated q, then what is left.
    digit_t q =
        estimate_qdigit(t, result[L - 1], L >= 2 ? result[L - 2] : 0, &modulus->precondition);
    t -= decumulate(m, q, result, L);
    for (int extra = 0; extra < 2 && (t != 0 || compare_same(result, m, L) >= 0); extra++) {
      t -= sub_same(result, m, result, L);
    }
    if (t != 0) {
      mp_raise(MP_ERRNO_INTERNAL_ERROR, "mod_shift left carry nonzero");
      return 0;
    }
  }
  while (count < 0) {
    int k = -count < 32 ? -count : 32;
    count += k;
    // mu * m clears the low k bits; the sum stays below m * 2^k + m, so after the shift
    // the value is below m again.
    digit_t mask = k == 32 ? 0xFFFFFFFFu : ((1u << k) - 1);
    digit_t mu = (0u - modulus->low_inverse * result[0]) & mask;
    digit_t carry = accumulate(m, mu, result, L);
    digit_t lost;
    mp_shift_lost(result, -k, result, L, &lost);
    if (lost != 0) {
      mp_raise(MP_ERRNO_INTERNAL_ERROR, "mod_shift -- low bits lost");
      return 0;
    }
    result[L - 1] |= k == 32 ? carry : carry << (32 - k);
  }
  return 1;
}

BOOL mod_mul(digit_tc* a, digit_tc* b, digit_t* result, const mp_modulus_t* modulus,
             digit_t* scratch) {
  const uint32_t L = modulus->length;
  if (!validate_modular_data(a, modulus->modulus, L, "mod_mul 1")) return 0;
  if (b != a && !validate_modular_data(b, modulus->modulus, L, "mod_mul 2")) return 0;
  digit_tempinfo_t info = {scratch, modulus->scratch_digits, 0};
  if (!possible_digit_allocate(&info, "mod_mul")) return 0;
  BOOL ok = modulus->modmul(a, b, result, modulus, info.address);
  if (info.need_to_free) mp_free_temp(info.address, "mod_mul");
  return ok;
}

BOOL modmul_from_left_default(digit_tc* a, digit_tc* b, digit_t* result,
                              const mp_modulus_t* modulus, digit_t* scratch) {
  const uint32_t L = modulus->length;
  if (!multiply(a, L, b, L, scratch)) return 0;
  return divide(scratch, 2 * L, modulus->modulus, L, &modulus->precondition, nullptr, result);
}

namespace {

// Montgomery squaring, where most of an exponentiation's time goes: the square is formed with
// each cross product once (then doubled), and reduced digit by digit from the bottom. The
// square is below m^2, so after the L reduction steps the value is below 2m and one
// subtraction at most finishes it. The extra top bit rides in `top`, so 2L digits suffice.
BOOL montgomery_square(digit_tc* a, digit_t* result, const mp_modulus_t* modulus,
                       digit_t* __restrict T) {
  const uint32_t L = modulus->length;
  digit_tc* m = modulus->modulus;
  mp_clear(T, 2 * L);
  // Cross products, two rows at a time: rows i and i + 1 over a[i + 2 ..], then the lone
  // product a[i] a[i + 1]. Positions from L + i on are still zero when the pair starts.
  uint32_t i = 0;
  for (; i + 2 < L; i += 2) {
    const uint64_t c = accumulate2(a + i + 2, a[i], a[i + 1], T + 2 * i + 2, L - i - 2);
    T[L + i + 1] = static_cast<digit_t>(c);
    if (c >> 32) T[L + i + 2] += 1;  // L + i + 2 < 2L here
    add_wide(T + 2 * i + 1, 2 * L - 2 * i - 1, static_cast<uint64_t>(a[i]) * a[i + 1]);
  }
  if (i + 1 < L) add_wide(T + i + L, L - i, accumulate(a + i + 1, a[i], T + 2 * i + 1, L - i - 1));
  digit_t carry_bit = 0;
  uint64_t carry = 0;
  for (uint32_t j = 0; j < L; j++) {
    // Double the cross products and add a[j]^2 at position 2j.
    const digit_t t0 = T[2 * j], t1 = T[2 * j + 1];
    const digit_t d0 = (t0 << 1) | carry_bit;
    const digit_t d1 = (t1 << 1) | (t0 >> 31);
    carry_bit = t1 >> 31;
    const uint64_t sq = static_cast<uint64_t>(a[j]) * a[j];
    const uint64_t s0 = static_cast<uint64_t>(d0) + static_cast<digit_t>(sq) + carry;
    T[2 * j] = static_cast<digit_t>(s0);
    const uint64_t s1 = static_cast<uint64_t>(d1) + (sq >> 32) + (s0 >> 32);
    T[2 * j + 1] = static_cast<digit_t>(s1);
    carry = s1 >> 32;
  }
  // Reduction, two digits at a time: u0 clears digit i, and u1, computed from what u0 leaves
  // in digit i + 1, clears that. `top` is the carry still to be added at position i + L.
  const digit_t neg_inverse = 0u - modulus->low_inverse;
  uint64_t top = 0;
  for (i = 0; i + 2 <= L; i += 2) {
    const digit_t u0 = T[i] * neg_inverse;
    const uint64_t p0 = static_cast<uint64_t>(m[0]) * u0 + T[i];
    const uint64_t p1 = static_cast<uint64_t>(m[1]) * u0 + T[i + 1] + (p0 >> 32);
    const digit_t u1 = static_cast<digit_t>(p1) * neg_inverse;
    const uint64_t c = accumulate2(m, u0, u1, T + i, L);
    const uint64_t s1 = static_cast<uint64_t>(T[i + L]) + top;  // top < 2^33
    T[i + L] = static_cast<digit_t>(s1);
    const uint64_t s2 = static_cast<uint64_t>(T[i + L + 1]) + c + (s1 >> 32);
    T[i + L + 1] = static_cast<digit_t>(s2);
    top = s2 >> 32;
  }
  if (i < L) {
    const digit_t u = T[i] * neg_inverse;
    const digit_t c = accumulate(m, u, T + i, L);
    const uint64_t s2 = static_cast<uint64_t>(T[i + L]) + c + top;
    T[i + L] = static_cast<digit_t>(s2);
    top = s2 >> 32;
  }
  if (top || compare_same(T + L, m, L) >= 0) {
    sub_same(T + L, m, result, L);
  } else {
    mp_copy(T + L, result, L);
  }
  return 1;
}

}  // namespace

// Montgomery multiplication with two running sums kept apart: P gathers b[i] * a and Q the
// reduction multiples u[i] * m. u[i] makes the low digits of both sums agree, so each step
// drops that digit from both and neither sum ever needs more than L digits: P + b[i] * a is at
// most (m - 1) * 2^32, and likewise for Q. After L steps (P - Q) * 2^(32L) = a * b (mod m).
// A square takes the dedicated path above. These digit loops serve odd lengths (and lengths
// beyond the limb routines); even lengths pair the digits into 64-bit limbs.
BOOL modmul_from_right_default(digit_tc* a, digit_tc* b, digit_t* result,
                               const mp_modulus_t* modulus, digit_t* scratch) {
  // An even number of digits: pairs of digits as 64-bit limbs, a quarter of the products.
  if ((modulus->length & 1) == 0 && modulus->length <= 2 * kMaxMontLimbs) {
    digit_tc* m = modulus->modulus;
    mont_mul_limbs(a, b, result, m, mont_limb_neg_inverse(m, modulus->low_inverse),
                   modulus->length / 2);
    return 1;
  }
  if (a == b) return montgomery_square(a, result, modulus, scratch);
  const uint32_t L = modulus->length;
  digit_tc* __restrict mm = modulus->modulus;
  digit_tc* __restrict aa = a;
  const digit_t minv = modulus->low_inverse;
  digit_t* __restrict P = scratch;
  digit_t* __restrict Q = scratch + L;
  mp_clear(scratch, 2 * L);
  const digit_t a0 = aa[0], m0 = mm[0];
  for (uint32_t i = 0; i < L; i++) {
    const digit_t bi = b[i];
    uint64_t p = static_cast<uint64_t>(a0) * bi + P[0];
    const digit_t u = minv * (static_cast<digit_t>(p) - Q[0]);
    uint64_t q = static_cast<uint64_t>(m0) * u + Q[0];
    uint64_t cp = p >> 32, cq = q >> 32;
    uint32_t j = 1;
    for (; j + 2 <= L; j += 2) {
      uint64_t p1 = static_cast<uint64_t>(aa[j]) * bi + P[j] + cp;
      uint64_t q1 = static_cast<uint64_t>(mm[j]) * u + Q[j] + cq;
      uint64_t p2 = static_cast<uint64_t>(aa[j + 1]) * bi + P[j + 1] + (p1 >> 32);
      uint64_t q2 = static_cast<uint64_t>(mm[j + 1]) * u + Q[j + 1] + (q1 >> 32);
      P[j - 1] = static_cast<digit_t>(p1);
      Q[j - 1] = static_cast<digit_t>(q1);
      P[j] = static_cast<digit_t>(p2);
      Q[j] = static_cast<digit_t>(q2);
      cp = p2 >> 32;
      cq = q2 >> 32;
    }
    for (; j < L; j++) {
      p = static_cast<uint64_t>(aa[j]) * bi + P[j] + cp;
      q = static_cast<uint64_t>(mm[j]) * u + Q[j] + cq;
      P[j - 1] = static_cast<digit_t>(p);
      Q[j - 1] = static_cast<digit_t>(q);
      cp = p >> 32;
      cq = q >> 32;
    }
    P[L - 1] = static_cast<digit_t>(cp);
    Q[L - 1] = static_cast<digit_t>(cq);
  }
  return sub_mod(P, Q, result, mm, L);
}

BOOL add_mod(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint32_t L) {
  const digit_t mt = m[L - 1], at = a[L - 1], bt = b[L - 1];
  if (at >= mt && !validate_modular_data(a, m, L, "add_mod arg 1")) return 0;
  if (bt >= mt && !validate_modular_data(b, m, L, "add_mod arg 2")) return 0;
  // Whether a + b >= m shows in the top digits unless they leave a margin of at most one.
  bool reduce;
  if (mt - at < bt) {
    reduce = true;
  } else if (mt - at - bt <= 1) {
    reduce = compare_sum_same(a, b, m, L) >= 0;
  } else {
    reduce = false;
  }
  int net = reduce ? add_sub_same(a, b, m, result, L) : static_cast<int>(add_same(a, b, result, L));
  if (net != 0) {
    mp_raise(MP_ERRNO_INTERNAL_ERROR, "add_mod");
    return 0;
  }
  return 1;
}

BOOL sub_mod(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint32_t L) {
  int net;
  if (compare_same(a, b, L) < 0) {
    if (!validate_modular_data(b, m, L, "sub_mod arg 2")) return 0;
    net = add_sub_same(a, m, b, result, L);  // a + m - b
  } else {
    if (!validate_modular_data(a, m, L, "sub_mod arg 1")) return 0;
    net = -static_cast<int>(sub_same(a, b, result, L));
  }
  if (net != 0) {
    mp_raise(MP_ERRNO_INTERNAL_ERROR, "sub_mod");
    return 0;
  }
  return 1;
}

BOOL neg_mod(digit_tc* a, digit_t* result, digit_tc* m, uint32_t L) {
  mp_copy(a, result, L);
  if (all_zero(result, L)) return 1;
  if (sub_same(m, result, result, L) != 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "neg_mod input");
    return 0;
  }
  return 1;
}
