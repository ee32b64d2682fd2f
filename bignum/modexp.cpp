// Modular exponentiation of a residue by an ordinary exponent.
//
// mod_exp2000 reads the exponent from the least significant bit up and keeps one bucket per
// window value d: the product of the powers base^(2^k) whose window came out as d. Combining
// the buckets at the end (bucket u folded into two smaller ones) raises each to its value, so
// only about bits / (w + 1) multiplications are spent on the windows and 2 (2^w - 1) on
// combining. The base two, the first base of every primality test, takes a shift-and-double
// path instead.
#include "bignum/modexp.h"

#include "bignum/montgomery64.h"

uint32_t mod_exp_window_width(uint32_t bits) {
  if (bits <= 6) return 1;
  if (bits <= 24) return 2;
  if (bits <= 80) return 3;
  if (bits <= 240) return 4;
  if (bits <= 672) return 5;
  return 6;
}

namespace {

inline uint32_t exponent_bit(digit_tc* e, uint32_t i) {
  return (e[i / 32] >> (i % 32)) & 1;
}

// State of one exponentiation. In count-only mode (no result) nothing is computed and only
// the statistics move.
struct ExpState {
  const mp_modulus_t* modulus;
  uint32_t L;
  bool compute;
  digit_t* buckets;  // bucket d at (d - 1) * L
  uint8_t* set;      // set[d]: bucket d holds a value
  digit_t* x;        // base^(2^k) for the current low position k
  digit_t* scratch;  // the multiplication routine's scratch
  mp_exp_stats_t* stats;

  digit_t* bucket(uint32_t d) { return buckets + static_cast<size_t>(d - 1) * L; }

  // The products call the record's routine directly: every operand here is a residue made by
  // it or the base that mod_exp2000 checked, and the scratch is always there, so mod_mul's
  // checks and scratch handling would only repeat themselves.
  BOOL square_x() {
    stats->counts[1]++;
    return !compute || modulus->modmul(x, x, x, modulus, scratch);
  }
  // bucket[d] *= value; an unset bucket takes a copy.
  BOOL into_bucket(uint32_t d, digit_tc* value) {
    if (!set[d]) {
      set[d] = 1;
      stats->counts[3]++;
      if (compute) mp_copy(value, bucket(d), L);
      return 1;
    }
    stats->counts[1]++;
    return !compute || modulus->modmul(bucket(d), value, bucket(d), modulus, scratch);
  }
};

BOOL exp_base_two(digit_tc* exponent, uint32_t bits, ExpState& s, digit_t* result) {
  const mp_modulus_t* modulus = s.modulus;
  const uint32_t limit = 32 * s.L < 1024 ? 32 * s.L : 1024;
  uint32_t i = bits;
  uint32_t v = 0;
  bool gathered = false;
  while (i > 0 && 2 * v < limit) {
    uint32_t bit = exponent_bit(exponent, --i);
    v = 2 * v + bit;
    s.stats->counts[0] += bit;
    gathered = true;
  }
  if (!gathered) {
    mp_raise(MP_ERRNO_INTERNAL_ERROR, "mod_exp2000 -- high_bits_processed = FALSE");
    return 0;
  }
  // 2^v at once, then square for each further bit and double for each set one.
  if (s.compute && !mod_shift(modulus->one, static_cast<int>(v), result, modulus)) return 0;
  while (i > 0) {
    uint32_t bit = exponent_bit(exponent, --i);
    if (s.compute && !modulus->modmul(result, result, result, modulus, s.scratch)) return 0;
    if (bit) {
      s.stats->counts[0]++;
      if (s.compute && !add_mod(result, result, result, modulus->modulus, s.L)) return 0;
    }
  }
  return 1;
}

BOOL exp_buckets(digit_tc* exponent, uint32_t bits, uint32_t w, ExpState& s) {
  const uint32_t mask = (1u << w) - 1;
  s.stats->counts[3] += 1u << w;
  uint32_t A = 0, p = 0;
  for (uint32_t i = 0; i < bits; i++) {
    if (A >= (1u << (w + 2))) {
      mp_raise(MP_ERRNO_INTERNAL_ERROR, "mod_exp2000 -- carried overflow");
      return 0;
    }
    if (exponent_bit(exponent, i)) {
      // Make room: retire the lowest position, putting an odd window into its bucket first.
      while (p >= w + 1) {
        if (A & 1) {
          uint32_t d = A & mask;
          if (!s.into_bucket(d, s.x)) return 0;
          A -= d;
        }
        if (!s.square_x()) return 0;
        A >>= 1;
        p--;
      }
      A |= 1u << p;
    }
    p++;
  }
  while (A != 0) {
    if (A <= mask) {
      if (!s.into_bucket(A, s.x)) return 0;
      break;
    }
    if ((A & 1) == 0) {
      A >>= 1;
      if (!s.square_x()) return 0;
    } else {
      uint32_t d = A <= 3 * mask ? mask : (A & mask);
      if (!s.into_bucket(d, s.x)) return 0;
      A -= d;
    }
  }
  // Fold bucket u into buckets a and u - a, preferring a split whose halves are both set
  // (that saves a copy), so that bucket 1 ends as the product of bucket u to the power u.
  for (uint32_t u = mask; u >= 2; u--) {
    if (!s.set[u]) continue;
    uint32_t a = 0;
    for (uint32_t c = u / 2; c < u && a == 0; c++) {
      if (s.set[c] && s.set[u - c]) a = c;
    }
    for (uint32_t c = u - 1; c >= u / 2 && c > 0 && a == 0; c--) {
      if (s.set[c]) a = c;
    }
    if (a == 0) a = (u % 2 == 0) ? u / 2 : 1;
    if (!s.into_bucket(a, s.bucket(u))) return 0;
    if (!s.into_bucket(u - a, s.bucket(u))) return 0;
  }
  return 1;
}

}  // namespace

BOOL mod_exp2000(digit_tc* base, digit_tc* exponent, uint32_t lexp, digit_t* result,
                 const mp_modulus_t* modulus, mp_exp_stats_t* stats) {
  for (auto& c : stats->counts) c = 0;
  const uint32_t L = modulus->length;
  const uint32_t bits = mp_significant_bit_count(exponent, lexp);
  const uint32_t w = mod_exp_window_width(bits);
  if (!validate_modular_data(base, modulus->modulus, L, "mod_exp2000")) return 0;

  const uint32_t nbuckets = (1u << w) - 1;
  uint8_t* control = static_cast<uint8_t*>(mp_alloc_temp(528, "mod_exp2000"));
  if (!control) return 0;
  digit_t* area = digit_allocate(nbuckets * L + modulus->scratch_digits + L, "mod_exp2000");
  if (!area) {
    mp_free_temp(control, "mod_exp2000");
    return 0;
  }
  for (uint32_t i = 0; i < 64; i++) control[i] = 0;
  ExpState s;
  s.modulus = modulus;
  s.L = L;
  s.compute = result != nullptr;
  s.buckets = area;
  s.set = control;
  s.scratch = area + nbuckets * L;
  s.x = s.scratch + modulus->scratch_digits;
  s.stats = stats;
  stats->counts[3]++;

  BOOL ok = 1;
  // two = one + one, held in the scratch until the multiplications need it.
  digit_t* two = s.scratch;
  ok = add_mod(modulus->one, modulus->one, two, modulus->modulus, L);
  if (ok && bits > 0 && compare_same(base, two, L) == 0) {
    ok = exp_base_two(exponent, bits, s, result);
  } else if (ok) {
    if (s.compute) mp_copy(base, s.x, L);
    ok = exp_buckets(exponent, bits, w, s);
    if (ok && s.compute) mp_copy(s.set[1] ? s.bucket(1) : modulus->one, result, L);
  }
  mp_free_temp(area, "mod_exp2000");
  mp_free_temp(control, "mod_exp2000");
  return ok;
}

BOOL mod_exp(digit_tc* base, digit_tc* exponent, uint32_t lexp, digit_t* result,
             const mp_modulus_t* modulus) {
  mp_exp_stats_t stats;
  return mod_exp2000(base, exponent, lexp, result, modulus, &stats);
}

BOOL mod_exp4(digit_tc* const bases[4], digit_tc* exponent, uint32_t lexp,
              digit_t* const results[4], const mp_modulus_t* modulus) {
#if defined(__x86_64__)
  if (modulus->length == 16 && modulus->kind == FROM_RIGHT && mpinternal::mont4_use_avx2()) {
    return mpinternal::mod_exp4_avx2(bases, exponent, lexp, results, modulus);
  }
#endif
  for (uint32_t k = 0; k < 4; k++) {
    if (!mod_exp(bases[k], exponent, lexp, results[k], modulus)) return 0;
  }
  return 1;
}

BOOL mod_exp4_two(digit_tc* const moduli[4], digit_tc* const exponents[4], uint32_t lexp,
                  digit_t* const results[4]) {
  for (uint32_t k = 0; k < 4; k++) {
    if ((moduli[k][0] & 1) == 0 || (moduli[k][15] >> 31) == 0) {
      mp_raise(MP_ERRNO_INVALID_DATA, "mod_exp4_two");
      return 0;
    }
  }
#if defined(__x86_64__)
  if (mpinternal::mont4_use_avx2()) {
    return mpinternal::mod_exp4_two_avx2(moduli, exponents, lexp, results);
  }
#endif
  for (uint32_t k = 0; k < 4; k++) {
    mp_modulus_t rec = {};
    if (!create_modulus(moduli[k], 16, FROM_RIGHT, &rec)) return 0;
    digit_t two[16], x[16];
    BOOL ok = add_mod(rec.one, rec.one, two, rec.modulus, 16);
    ok = ok && mod_exp(two, exponents[k], lexp, x, &rec);
    ok = ok && mod_shift(x, -static_cast<int>(rec.shift_count), results[k], &rec);
    uncreate_modulus(&rec);
    if (!ok) return 0;
  }
  return 1;
}
