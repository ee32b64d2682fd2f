// Trial division by products of small primes, and the search for large probable primes.
//
// Each table digit is a product of odd primes below 2^32. A number is folded against one
// digit w from its least significant digit up, with one multiplication by w^-1 mod 2^32 and
// one by w per number digit (a Montgomery-style reduction, no division): the result is
// congruent to the number times a power of 2^-32 modulo w, so it has the same common factors
// with w, which one digit GCD then finds.
#include "bignum/divisibility.h"

#include "bignum/montgomery64.h"
#include "bignum/mpcore_internal.h"
#include "bignum/mpgcdex.h"
#include "bignum/trial_tree.h"

using namespace mpinternal;

// The built table holds the primes above the fixed table's 509, in order, packed greedily into
// digits; the compiler sieves and packs them once (trial_tree.cpp), so each key's table is a copy
// of that one rather than a fresh sieve.
digit_t* low_prime_prod_construction(void) {
  digit_t* table = digit_allocate(LOW_PRIME_TABLE_DIGITS, "low_prime_prod_construction");
  if (!table) return nullptr;
  mp_copy(mpinternal::trial_tree_standard_table(), table, LOW_PRIME_TABLE_DIGITS);
  return table;
}

namespace {

// gcd of an odd w and any r: binary GCD with the trailing zeros counted by the processor and
// the larger/smaller choice made without branches, which the data would mispredict.
inline digit_t odd_gcd(digit_t r, digit_t w) {
  if (r == 0) return w;
  r >>= __builtin_ctz(r);
  while (r != w) {
    const bool w_smaller = w < r;
    const digit_t diff = w_smaller ? r - w : w - r;
    r = w_smaller ? w : r;
    w = diff >> __builtin_ctz(diff);
  }
  return r;
}

// The fold of `number` against w (see the top of this file), with w' = w^-1 mod 2^32.
inline digit_t fold_step(digit_t r, digit_t u, digit_t w, digit_t winv) {
  digit_t s = r + u;
  if (s < r) s -= w;  // the sum wrapped: 2^32 = 2^32 - w (mod w), and s < w here
  return w - hi32(static_cast<uint64_t>(s * winv) * w);
}

// 1 when no factor is shared with the digits of `w_list`, else the first shared factor. Four
// digits are folded side by side so that their multiplication chains overlap.
digit_t fold_against(digit_tc* number, uint32_t length, digit_tc* w_list, uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    digit_t w[4], winv[4], r[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k < 4; k++) {
      w[k] = w_list[i + k];
      two_adic_inverse(w[k], &winv[k]);  // w is odd
    }
    for (uint32_t j = 0; j < length; j++) {
      const digit_t u = number[j];
      for (uint32_t k = 0; k < 4; k++) r[k] = fold_step(r[k], u, w[k], winv[k]);
    }
    for (uint32_t k = 0; k < 4; k++) {
      digit_t g = odd_gcd(r[k], w[k]);
      if (g != 1) return g;
    }
  }
  for (; i < count; i++) {
    const digit_t w = w_list[i];
    digit_t winv;
    two_adic_inverse(w, &winv);
    digit_t r = 0;
    for (uint32_t j = 0; j < length; j++) r = fold_step(r, number[j], w, winv);
    digit_t g = odd_gcd(r, w);
    if (g != 1) return g;
  }
  return 1;
}

// The fixed table's digits against a number of any length, two number digits (one 64-bit
// limb) per step: the same fold with w^-1 mod 2^64, known when the program is built. The
// result is congruent to the number times a power of 2^-64 modulo w, so the GCD found is the
// same as the digit fold's.
struct FixedInverses {
  uint64_t v[LOW_PRIME_FIXED_COUNT];
  constexpr FixedInverses() : v() {
    for (uint32_t i = 0; i < LOW_PRIME_FIXED_COUNT; i++) v[i] = inverse64(low_prime_fixed_table[i]);
  }
};
constexpr FixedInverses kFixedInverses;

inline uint64_t fold_step64(uint64_t r, uint64_t x, uint64_t w, uint64_t winv) {
  uint64_t s = r + x;
  if (s < r) s -= w;  // the sum wrapped: 2^64 = 2^64 - w (mod w), and s < w here
  return w - static_cast<uint64_t>((static_cast<unsigned __int128>(s * winv) * w) >> 64);
}

digit_t fold_against_fixed(digit_tc* number, uint32_t length) {
  const uint32_t limbs = length / 2;
  // The top digit of an odd length makes a limb of its own.
  const uint64_t odd_top = length & 1 ? number[length - 1] : 0;
  uint32_t i = 0;
  for (; i + 4 <= LOW_PRIME_FIXED_COUNT; i += 4) {
    uint64_t r[4] = {0, 0, 0, 0};
    for (uint32_t j = 0; j < limbs; j++) {
      const uint64_t x =
          static_cast<uint64_t>(number[2 * j]) | (static_cast<uint64_t>(number[2 * j + 1]) << 32);
      for (uint32_t k = 0; k < 4; k++) {
        r[k] = fold_step64(r[k], x, low_prime_fixed_table[i + k], kFixedInverses.v[i + k]);
      }
    }
    for (uint32_t k = 0; k < 4; k++) {
      const digit_t w = low_prime_fixed_table[i + k];
      if (length & 1) r[k] = fold_step64(r[k], odd_top, w, kFixedInverses.v[i + k]);
      const digit_t g = odd_gcd(static_cast<digit_t>(r[k]), w);
      if (g != 1) return g;
    }
  }
  for (; i < LOW_PRIME_FIXED_COUNT; i++) {
    const digit_t w = low_prime_fixed_table[i];
    uint64_t r = 0;
    for (uint32_t j = 0; j < limbs; j++) {
      const uint64_t x =
          static_cast<uint64_t>(number[2 * j]) | (static_cast<uint64_t>(number[2 * j + 1]) << 32);
      r = fold_step64(r, x, w, kFixedInverses.v[i]);
    }
    if (length & 1) r = fold_step64(r, odd_top, w, kFixedInverses.v[i]);
    const digit_t g = odd_gcd(static_cast<digit_t>(r), w);
    if (g != 1) return g;
  }
  return 1;
}

// Numbers of 2 to kBlockMaxDigits digits check the built table a block at a time: the product
// of the block's digits is gathered modulo the number (a Montgomery step per table digit, so
// the product carries a power of 2^-32, which is prime to the odd number) and one GCD with
// the number shows whether any prime of the block divides it. A block that shares a factor is
// then scanned digit by digit against that GCD g instead of the number: table digits are
// squarefree and g holds every block prime that divides the number, so gcd(g, w) = gcd(N, w)
// for each digit w, and g is mostly one digit long. The answer is that of a scan of the
// whole table.
constexpr uint32_t kBlockDigits = 2048;
constexpr uint32_t kBlockMaxDigits = 64;

// 1 when the block is prime to N. Otherwise 0, with the GCD in g (*lg digits), or *lg = 0 when
// the block's product is 0 modulo N or the GCD failed, and N itself is to be scanned.
bool block_coprime(digit_tc* N, uint32_t L, digit_t neg_inverse, digit_tc* w_list, uint32_t count,
                   digit_t* acc, digit_t* X, digit_t* g, uint32_t* lg, digit_t* scratch) {
  mp_clear(acc, L);
  acc[0] = 1;
#if defined(__x86_64__)
  // Sixteen digits (every candidate of the quote's key): two table digits per step over
  // 64-bit limbs. acc comes back below 2^512, possibly not below N, which the GCD allows.
  if (L == 16 && mont_limbs_use_adx()) {
    mont_scale8_adx(acc, N, mont_limb_neg_inverse(N, 0u - neg_inverse), w_list, count);
    count = 0;
  }
#endif
  for (uint32_t i = 0; i < count; i++) {
    // acc = acc * w / 2^32 mod N: u makes the low digit of acc * w + u * N zero.
    const digit_t w = w_list[i];
    uint64_t p = static_cast<uint64_t>(acc[0]) * w;
    const digit_t u = static_cast<digit_t>(p) * neg_inverse;
    uint64_t q = static_cast<uint64_t>(N[0]) * u + static_cast<digit_t>(p);
    uint64_t c1 = p >> 32, c2 = q >> 32;
    for (uint32_t j = 1; j < L; j++) {
      p = static_cast<uint64_t>(acc[j]) * w + c1;
      c1 = p >> 32;
      q = static_cast<uint64_t>(N[j]) * u + static_cast<digit_t>(p) + c2;
      acc[j - 1] = static_cast<digit_t>(q);
      c2 = q >> 32;
    }
    const uint64_t top = c1 + c2;  // acc * w + u * N < 2 N 2^32, so the value is below 2N
    acc[L - 1] = static_cast<digit_t>(top);
    if ((top >> 32) || compare_same(acc, N, L) >= 0) sub_same(acc, N, acc, L);
  }
  *lg = 0;
  if (all_zero(acc, L)) return false;
  if (!mp_gcdex(acc, L, N, L, X, nullptr, g, nullptr, lg, scratch)) {
    *lg = 0;
    return false;
  }
  return *lg == 1 && g[0] == 1;
}

// The first digit of w_list sharing a factor with the odd one-digit g, and that factor, for a
// list that holds one: the products of the first k digits modulo g (times powers of 2^-32,
// prime to g) share a factor with g from the first such digit on, so a binary search over
// them needs a handful of GCDs instead of one per digit. 1 when none shares one.
constexpr uint32_t kScanMaxDigits = 2048;
static_assert(kBlockDigits <= kScanMaxDigits, "a block's scan keeps every prefix");

digit_t first_sharing(digit_t g, digit_tc* w_list, uint32_t count, digit_t* prefix) {
  digit_t ginv;
  if (g == 1 || count > kScanMaxDigits || !two_adic_inverse(g, &ginv)) {
    return fold_against(&g, 1, w_list, count);
  }
  const digit_t neg_ginv = 0u - ginv;
  digit_t p = 1;  // below g
  for (uint32_t i = 0; i < count; i++) {
    // p = p * w / 2^32 mod g: u clears the low digit of p * w + u * g, a sum below 2^33 g.
    const uint64_t t = static_cast<uint64_t>(p) * w_list[i];
    const digit_t u = static_cast<digit_t>(t) * neg_ginv;
    const unsigned __int128 sum = static_cast<unsigned __int128>(t) + static_cast<uint64_t>(u) * g;
    uint64_t r = static_cast<uint64_t>(sum >> 32);
    if (r >= g) r -= g;
    p = static_cast<digit_t>(r);
    prefix[i] = p;
  }
  if (odd_gcd(prefix[count - 1], g) == 1) return 1;
  uint32_t lo = 0, hi = count - 1;  // the first prefix sharing a factor lies in [lo, hi]
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (odd_gcd(prefix[mid], g) != 1) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return odd_gcd(g, w_list[lo]);
}

digit_t fold_against_blocks(digit_tc* number, uint32_t length, digit_tc* w_list, uint32_t count) {
  const uint32_t L = significant_digit_count(number, length);
  digit_t inverse;
  if (L < 2 || L > kBlockMaxDigits || !two_adic_inverse(number[0], &inverse)) {
    return fold_against(number, length, w_list, count);
  }
  digit_t acc[kBlockMaxDigits], X[kBlockMaxDigits], g[kBlockMaxDigits];
  digit_t scratch[kBlockMaxDigits * 8 + 6];
  digit_t prefix[kScanMaxDigits];
  for (uint32_t start = 0; start < count; start += kBlockDigits) {
    const uint32_t n = count - start < kBlockDigits ? count - start : kBlockDigits;
    uint32_t lg = 0;
    if (block_coprime(number, L, 0u - inverse, w_list + start, n, acc, X, g, &lg, scratch)) {
      continue;
    }
    digit_t found;
    if (lg == 1) {
      found = first_sharing(g[0], w_list + start, n, prefix);
    } else if (lg > 1) {
      found = fold_against(g, lg, w_list + start, n);
    } else {
      found = fold_against(number, length, w_list + start, n);
    }
    if (found != 1) return found;
  }
  return 1;
}

// One round of Lehmann's test from x = base^((c - 1) / 2): -1 is noted, 1 passes, anything
// else proves the candidate composite.
BOOL classify_round(digit_tc* x, digit_tc* minus_one, digit_tc* one, uint32_t L, bool* composite,
                    bool* seen_minus_one) {
  if (compare_same(x, minus_one, L) == 0) {
    *seen_minus_one = true;
  } else if (compare_same(x, one, L) != 0) {
    *composite = true;
  }
  return 1;
}

}  // namespace

namespace {

// low_prime_divisibility, told whether the table is known to be the standard one (a search
// asks once for all its candidates, not once for each).
BOOL divisibility_with(digit_tc* number, uint32_t length, digit_tc* table, bool standard,
                       digit_t* result) {
  if (length == 0 || (number[0] & 1) == 0) {
    *result = 2;
    return 1;
  }
  if (table && table[1] != LOW_PRIME_TABLE_TAG) {
    mp_raise(MP_ERRNO_INVALID_DATA, "low_prime_divisibility");
    return 0;
  }
  // Numbers of up to sixteen digits (every candidate of the quote's key) take the remainder
  // tree, for the built table only when it is the standard one; the folds take the rest.
  const uint32_t L = significant_digit_count(number, length);
  const bool short_number = L <= kTrialTreeMaxDigits;
  digit_t g =
      short_number ? trial_tree_divide(number, L, true, false) : fold_against_fixed(number, length);
  if (g == 1 && table) {
    g = short_number && (standard || trial_tree_is_standard(table))
            ? trial_tree_divide(number, L, false, true)
            : fold_against_blocks(number, length, table + 2, table[0]);
  }
  *result = g;
  return 1;
}

}  // namespace

BOOL low_prime_divisibility(digit_tc* number, uint32_t length, digit_tc* table, digit_t* result) {
  return divisibility_with(number, length, table, false, result);
}

namespace {

// Where the search stands just after drawing a candidate: the source's state and the counters
// of draws and of trial-division rejections.
struct DrawPoint {
  uint64_t state;
  uint32_t drawn, divided;
};

// Whether x is 1, or c - 1 for the odd c: the two values a prime's base-two round gives.
bool is_one(digit_tc* x, uint32_t L) {
  return x[0] == 1 && (L == 1 || all_zero(x + 1, L - 1));
}
bool is_minus_one(digit_tc* x, digit_tc* c, uint32_t L) {
  return x[0] == c[0] - 1 && (L == 1 || compare_same(x + 1, c + 1, L - 1) == 0);
}

}  // namespace

BOOL big_prime_search(uint32_t bits, digit_tc* table, big_prime_stats_t* stats, digit_t* output) {
  if (bits < 32) {
    mp_raise(MP_ERRNO_INVALID_DATA, "big_prime_search");
    return 0;
  }
  const uint32_t L = (bits + 31) / 32;
  // The base-two rounds of four candidates run together in the AVX2 lanes, for candidates of
  // 512 bits (every prime of the quote's key); elsewhere one candidate at a time.
  const uint32_t width = bits == 512 && mont4_use_avx2() ? 4 : 1;
  // minus_one, exponent, x, four bases, four candidates and their four exponents.
  digit_t* work = digit_allocate(15 * L, "big_prime_search");
  if (!work) return 0;
  digit_t* minus_one = work;
  digit_t* exponent = work + L;
  digit_t* x = work + 2 * L;
  digit_t* base[4] = {work + 3 * L, work + 4 * L, work + 5 * L, work + 6 * L};
  digit_t* candidate[4] = {work + 7 * L, work + 8 * L, work + 9 * L, work + 10 * L};
  digit_t* half[4] = {work + 11 * L, work + 12 * L, work + 13 * L, work + 14 * L};
  const bool standard = table && table[1] == LOW_PRIME_TABLE_TAG && trial_tree_is_standard(table);
  BOOL ok = 1;
  BOOL found = 0;
  while (ok && !found) {
    // Up to `width` candidates that trial division keeps, drawn in order, each with the point
    // just after it, so that the search can go back there as if the later ones were never drawn.
    DrawPoint after[4];
    uint32_t n = 0;
    while (ok && n < width && stats->counts[0] < BIG_PRIME_CANDIDATE_LIMIT) {
      stats->counts[0]++;
      digit_t* c = candidate[n];
      // Candidates always come from the default digit source.
      ok = random_digits(c, L, nullptr);
      if (!ok) break;
      const uint32_t top = (bits - 1) % 32;
      c[L - 1] &= top == 31 ? 0xFFFFFFFFu : ((2u << top) - 1);
      c[0] |= 1;
      c[(bits - 1) / 32] |= 1u << top;
      c[(bits - 2) / 32] |= 1u << ((bits - 2) % 32);

      digit_t small;
      ok = divisibility_with(c, L, table, standard, &small);
      if (!ok) break;
      if (small != 1) {
        stats->counts[2]++;
        continue;
      }
      after[n++] = {mp_default_source_state(), stats->counts[0], stats->counts[2]};
    }
    if (!ok) break;
    if (n == 0) {
      mp_raise(MP_ERRNO_TOO_MANY_ITERATIONS, "big_prime_search");
      ok = 0;
      break;
    }

    // Lehmann's test: for a prime, base^((c - 1) / 2) is always 1 or -1, and -1 for half the
    // bases; a composite gives another value for at least half of them. The base-two round,
    // the one that proves most composites, comes first: in the lanes for the drawn candidates
    // together, the first that passes going on to the later rounds.
    uint32_t chosen = 0;
    bool composite = false, seen_minus_one = false;
    if (width == 4) {
      digit_tc* moduli[4];
      digit_tc* exponents[4];
      for (uint32_t k = 0; k < 4; k++) {
        const uint32_t lane = k < n ? k : 0;  // lanes without a candidate repeat the first
        if (k < n) ok = ok && mp_shift(candidate[k], -1, half[k], L);
        moduli[k] = candidate[lane];
        exponents[k] = half[lane];
      }
      ok = ok && mod_exp4_two(moduli, exponents, L, base);
      if (!ok) break;
      while (chosen < n && !is_one(base[chosen], L) &&
             !is_minus_one(base[chosen], candidate[chosen], L)) {
        chosen++;
      }
      stats->counts[3] += chosen;
      if (chosen == n) continue;
      seen_minus_one = is_minus_one(base[chosen], candidate[chosen], L);
      mp_default_source_set_state(after[chosen].state);
      stats->counts[0] = after[chosen].drawn;
      stats->counts[2] = after[chosen].divided;
    }
    mp_copy(candidate[chosen], output, L);

    mp_modulus_t rec = {};
    ok = create_modulus(output, L, FROM_RIGHT, &rec);
    if (!ok) break;
    ok = neg_mod(rec.one, minus_one, rec.modulus, L);
    if (ok) ok = mp_shift(output, -1, exponent, L);
    if (width == 1) {
      ok = ok && add_mod(rec.one, rec.one, base[0], rec.modulus, L);
      ok = ok && mod_exp(base[0], exponent, L, x, &rec);
      ok = ok && classify_round(x, minus_one, rec.one, L, &composite, &seen_minus_one);
    }
    // The rounds after it four at a time, their bases drawn in order. Where one proves the
    // candidate composite, the source goes back to the state after that round's draw, as if the
    // later bases had never been drawn.
    for (uint32_t round = 1; ok && round < BIG_PRIME_ROUNDS && !composite;) {
      const uint32_t left = BIG_PRIME_ROUNDS - round;
      const uint32_t n4 = left < 4 ? left : 4;
      uint64_t state_after[4];
      for (uint32_t j = 0; ok && j < n4; j++) {
        ok = new_random_mod_nonzero(rec.modulus, base[j], L, nullptr);
        state_after[j] = mp_default_source_state();
      }
      if (!ok) break;
      if (n4 == 4) {
        ok = mod_exp4(base, exponent, L, base, &rec);
      } else {
        for (uint32_t j = 0; ok && j < n4; j++) ok = mod_exp(base[j], exponent, L, base[j], &rec);
      }
      for (uint32_t j = 0; ok && j < n4 && !composite; j++) {
        ok = classify_round(base[j], minus_one, rec.one, L, &composite, &seen_minus_one);
        if (composite && j + 1 < n4) mp_default_source_set_state(state_after[j]);
      }
      round += n4;
    }
    uncreate_modulus(&rec);
    if (!ok) break;
    if (composite) {
      stats->counts[3]++;
    } else if (!seen_minus_one) {
      stats->counts[4]++;
    } else {
      found = 1;
    }
  }
  mp_free_temp(work, "big_prime_search");
  return ok && found;
}
