// Trial division by a remainder tree over the small-prime tables.
//
// The table digits (the 22 fixed ones, then the 3,222 built ones) are taken eight at a time.
// For each group the products of its 8, 4 and 2 digits (256, 128 and 64 bits) are known when
// the program is built. A number of up to eight limbs is reduced modulo the 256-bit product,
// that remainder modulo the two 128-bit ones, and those modulo the four 64-bit ones, each by a
// Montgomery reduction: the remainders are congruent to the number times a power of 2^-64,
// prime to every odd table prime, so they have the same small-prime factors as the number.
// Each prime p then divides the 64-bit remainder r exactly when r * p^-1 mod 2^64 is at most
// (2^64 - 1) / p, one multiplication per prime and no division or GCD. Groups are independent,
// so their multiplications overlap, where folding the number against one digit at a time is a
// chain of dependent steps.
//
// Where the processor has AVX2 the built table takes another path with the same answers: its
// digits four to a vector, each folded against the number one number digit at a time, then one
// multiplication per prime (built_lanes_avx2). A number that passes the whole table (the
// candidates that go on to an exponentiation) costs about a third of the groups' time there.
//
// The data (about 300 KiB) is computed by the compiler from the fixed table and the rule that
// builds the other one; trial_tree_is_standard tells whether a caller's table is that one.
#include "bignum/trial_tree.h"

#include "bignum/divisibility.h"
#include "bignum/montgomery64.h"
#include "bignum/mpcore_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mpinternal {
namespace {

constexpr uint32_t kFixedDigits = LOW_PRIME_FIXED_COUNT;
constexpr uint32_t kBuiltDigits = LOW_PRIME_PRODUCT_COUNT;
constexpr uint32_t kGroupDigits = 8;
constexpr uint32_t kFixedGroups = (kFixedDigits + kGroupDigits - 1) / kGroupDigits;
constexpr uint32_t kBuiltGroups = (kBuiltDigits + kGroupDigits - 1) / kGroupDigits;
constexpr uint32_t kGroups = kFixedGroups + kBuiltGroups;
// Odd numbers below this are sieved: the built table ends with the prime 65,729.
constexpr uint32_t kSieveLimit = 66048;

struct Sieve {
  bool composite[kSieveLimit / 2];  // index k / 2 for odd k
  constexpr Sieve() : composite() {
    for (uint32_t p = 3; p * p < kSieveLimit; p += 2) {
      if (composite[p / 2]) continue;
      for (uint32_t j = p * p; j < kSieveLimit; j += 2 * p) composite[j / 2] = true;
    }
  }
  constexpr bool prime(uint32_t k) const { return k > 2 && (k & 1) && !composite[k / 2]; }
};

// The odd primes of each table digit, in table order: those of the fixed digits by trial,
// those of the built digits by packing primes from 521 up as low_prime_prod_construction does.
struct Factored {
  digit_t built[kBuiltDigits];
  uint8_t count[kFixedDigits + kBuiltDigits];
  uint32_t primes;  // in all
  constexpr Factored() : built(), count(), primes() {
    const Sieve sieve;
    for (uint32_t d = 0; d < kFixedDigits; d++) {
      for (uint32_t p = 3; p < 521; p += 2) {
        if (sieve.prime(p) && low_prime_fixed_table[d] % p == 0) count[d]++;
      }
      primes += count[d];
    }
    uint32_t stored = 0;
    uint64_t product = 1;
    uint8_t in_product = 0;
    for (uint32_t k = 521; stored < kBuiltDigits; k += 2) {
      if (!sieve.prime(k)) continue;
      if ((product * k) >> 32) {
        built[stored] = static_cast<digit_t>(product);
        count[kFixedDigits + stored] = in_product;
        primes += in_product;
        stored++;
        product = k;
        in_product = 1;
      } else {
        product *= k;
        in_product++;
      }
    }
  }
};
constexpr Factored kFactored;
constexpr uint32_t kPrimes = kFactored.primes;

struct StandardTable {
  digit_t d[LOW_PRIME_TABLE_DIGITS];
  constexpr StandardTable() : d() {
    d[0] = kBuiltDigits;
    d[1] = LOW_PRIME_TABLE_TAG;
    for (uint32_t i = 0; i < kBuiltDigits; i++) d[2 + i] = kFactored.built[i];
  }
};
constexpr StandardTable kStandardTable;

struct Group {
  uint64_t p4[4], k4;           // the product of the 8 digits and -p4^-1 mod 2^64
  uint64_t p2[2][2], k2[2];     // digits 0-3 and 4-7
  uint64_t p1[4], k1[4];        // digits 0-1, 2-3, 4-5, 6-7
  uint32_t first_prime;         // index of the group's first prime
  uint8_t count[kGroupDigits];  // primes of each digit (0 past the table's end)
};

struct Prime {
  uint64_t inverse;  // p^-1 mod 2^64
  uint64_t bound;    // (2^64 - 1) / p: the multiples of p map to 0 .. bound
};

// The product of `count` digits into `n` limbs.
constexpr void limb_product(const digit_t* d, uint32_t count, uint64_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) out[i] = 0;
  out[0] = 1;
  for (uint32_t j = 0; j < count; j++) {
    unsigned __int128 carry = 0;
    for (uint32_t i = 0; i < n; i++) {
      carry += static_cast<unsigned __int128>(out[i]) * d[j];
      out[i] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
  }
}

struct Tree {
  Group group[kGroups];
  Prime prime[kPrimes];
  constexpr Tree() : group(), prime() {
    const Sieve sieve;
    uint32_t next = 0;
    // The fixed digits do not hold consecutive primes: each digit's own, in turn.
    for (uint32_t d = 0; d < kFixedDigits; d++) {
      for (uint32_t p = 3; p < 521; p += 2) {
        if (sieve.prime(p) && low_prime_fixed_table[d] % p == 0)
          prime[next++] = {inverse64(p), ~uint64_t{0} / p};
      }
    }
    for (uint32_t k = 521; next < kPrimes; k += 2) {
      if (sieve.prime(k)) prime[next++] = {inverse64(k), ~uint64_t{0} / k};
    }
    uint32_t first = 0;
    for (uint32_t g = 0; g < kGroups; g++) {
      digit_t d[kGroupDigits];
      Group& G = group[g];
      G.first_prime = first;
      for (uint32_t j = 0; j < kGroupDigits; j++) {
        const bool fixed = g < kFixedGroups;
        const uint32_t at = fixed ? g * kGroupDigits + j : (g - kFixedGroups) * kGroupDigits + j;
        const bool present = at < (fixed ? kFixedDigits : kBuiltDigits);
        d[j] = !present ? 1 : fixed ? low_prime_fixed_table[at] : kFactored.built[at];
        G.count[j] = !present ? 0 : kFactored.count[fixed ? at : kFixedDigits + at];
        first += G.count[j];
      }
      limb_product(d, 8, G.p4, 4);
      G.k4 = 0 - inverse64(G.p4[0]);
      for (uint32_t h = 0; h < 2; h++) {
        limb_product(d + 4 * h, 4, G.p2[h], 2);
        G.k2[h] = 0 - inverse64(G.p2[h][0]);
      }
      for (uint32_t q = 0; q < 4; q++) {
        limb_product(d + 2 * q, 2, &G.p1[q], 1);
        G.k1[q] = 0 - inverse64(G.p1[q]);
      }
    }
  }
};
constexpr Tree kTree;

// Montgomery reduction of the T limbs of a by the N-limb odd m, with k = -m^-1 mod 2^64: r
// (N limbs) is congruent to a * 2^(-64 (T - N)) modulo m, below 2^(64 N) but not always
// below m.
template <uint32_t T, uint32_t N>
inline void redc(const uint64_t* a, const uint64_t* m, uint64_t k, uint64_t* r) {
  uint64_t t[T];
#pragma GCC unroll 8
  for (uint32_t i = 0; i < T; i++) t[i] = a[i];
  uint64_t over = 0;  // carry into limb i + N, added with the next step
#pragma GCC unroll 8
  for (uint32_t i = 0; i < T - N; i++) {
    const uint64_t u = t[i] * k;
    unsigned __int128 c = 0;
#pragma GCC unroll 8
    for (uint32_t j = 0; j < N; j++) {
      c += static_cast<unsigned __int128>(u) * m[j] + t[i + j];
      t[i + j] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    c += static_cast<unsigned __int128>(t[i + N]) + over;
    t[i + N] = static_cast<uint64_t>(c);
    over = static_cast<uint64_t>(c >> 64);
  }
  // The value is below 2^(64 N) + m; with a carry out, taking m away leaves it below 2^(64 N).
  const uint64_t mask = 0 - over;
  uint64_t borrow = 0;
#pragma GCC unroll 8
  for (uint32_t j = 0; j < N; j++) {
    const unsigned __int128 s =
        static_cast<unsigned __int128>(t[T - N + j]) - (m[j] & mask) - borrow;
    r[j] = static_cast<uint64_t>(s);
    borrow = static_cast<uint64_t>(s >> 64) & 1;
  }
}

// The built digits four to a vector of 64-bit lanes, for the AVX2 pass (see
// trial_tree_divide): digit 4s + k in lane k of set s, kChunkSets sets to a chunk, the digits
// past the table's end 1 with no primes. Each set has the fold's constants and, for each of its
// digits' primes (kSlots at most), p^-1 mod 2^32 and (2^32 - 1) / p, a slot without a prime
// holding 0 and 0xFFFFFFFF, which the check reads as "never divides".
constexpr uint32_t kChunkSets = 8;
constexpr uint32_t kChunkDigits = 4 * kChunkSets;
constexpr uint32_t kChunks = (kBuiltDigits + kChunkDigits - 1) / kChunkDigits;
constexpr uint32_t kSets = kChunks * kChunkSets;
constexpr uint32_t kSlots = 3;

constexpr uint32_t inverse32(uint32_t w) {
  uint32_t x = w;  // right to 3 bits for odd w; each step doubles them
  for (int i = 0; i < 4; i++) x *= 2 - w * x;
  return x;
}

struct alignas(32) LaneTable {
  uint64_t w[kSets][4];
  uint64_t neg_inverse[kSets][4];  // -w^-1 mod 2^32
  uint32_t inverse[kSets][kSlots][4];
  uint32_t bound[kSets][kSlots][4];
  uint8_t slots[kChunks];  // the most primes of a digit in the chunk
  constexpr LaneTable() : w(), neg_inverse(), inverse(), bound(), slots() {
    const Sieve sieve;
    uint32_t k = 521;  // the next prime to place
    for (uint32_t d = 0; d < kSets * 4; d++) {
      const uint32_t s = d / 4, lane = d % 4;
      const digit_t digit = d < kBuiltDigits ? kFactored.built[d] : 1;
      const uint32_t count = d < kBuiltDigits ? kFactored.count[kFixedDigits + d] : 0;
      w[s][lane] = digit;
      neg_inverse[s][lane] = 0u - inverse32(digit);
      for (uint32_t j = 0; j < kSlots; j++) {
        inverse[s][j][lane] = 0;
        bound[s][j][lane] = 0xFFFFFFFFu;
      }
      for (uint32_t j = 0; j < count; j++, k += 2) {
        while (!sieve.prime(k)) k += 2;
        inverse[s][j][lane] = inverse32(k);
        bound[s][j][lane] = 0xFFFFFFFFu / k;
      }
      if (count > slots[s / kChunkSets]) slots[s / kChunkSets] = static_cast<uint8_t>(count);
    }
  }
};
constexpr LaneTable kLanes;

constexpr bool lanes_fit() {
  for (uint32_t d = 0; d < kBuiltDigits; d++) {
    // A remainder of the fold stays at most w + 1, below 2^32 for w < 2^32 - 1.
    if (kFactored.count[kFixedDigits + d] > kSlots || kFactored.built[d] >= 0xFFFFFFFEu) {
      return false;
    }
  }
  return true;
}
static_assert(lanes_fit(), "every built digit fits the lanes' layout");

// The product of the primes of one digit that divide r (1 when none does).
digit_t digit_factor(uint64_t r, const Prime* p, uint32_t count) {
  digit_t g = 1;
  for (uint32_t i = 0; i < count; i++) {
    if (r * p[i].inverse <= p[i].bound) g *= static_cast<digit_t>(inverse64(p[i].inverse));
  }
  return g;
}

#if defined(__x86_64__)

// The built table against the number in the AVX2 lanes, a chunk at a time: each digit w is
// folded against the number as in divisibility.cpp, r <- (r + u + q w) / 2^32 with
// q = (r + u) (-w^-1) mod 2^32 for each number digit u from the least significant up, which
// leaves r congruent to the number times a power of 2^-32 modulo w and at most w + 1, below
// 2^32. A prime p of w then divides the number exactly when r p^-1 mod 2^32 is at most
// (2^32 - 1) / p. The first chunk with a prime that divides gives the answer, its digits
// taken in order as the groups' are. Four lanes, eight sets of them side by side: the eight
// chains of dependent products overlap.
__attribute__((target("avx2"))) digit_t built_lanes_avx2(digit_tc* number, uint32_t length) {
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFFll);
  for (uint32_t c = 0; c < kChunks; c++) {
    const uint32_t first = c * kChunkSets;
    __m256i r[kChunkSets];
#pragma GCC unroll 16
    for (uint32_t s = 0; s < kChunkSets; s++) r[s] = _mm256_setzero_si256();
    for (uint32_t j = 0; j < length; j++) {
      const __m256i u = _mm256_set1_epi64x(number[j]);
#pragma GCC unroll 16
      for (uint32_t s = 0; s < kChunkSets; s++) {
        const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanes.w[first + s]));
        const __m256i k =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanes.neg_inverse[first + s]));
        const __m256i sum = _mm256_add_epi64(r[s], u);
        const __m256i q = _mm256_mul_epu32(sum, k);
        r[s] = _mm256_srli_epi64(_mm256_add_epi64(sum, _mm256_mul_epu32(q, w)), 32);
      }
    }
    // All ones in a lane while no prime of its digit divides.
    __m256i miss = _mm256_set1_epi64x(-1);
    const uint32_t slots = kLanes.slots[c];
#pragma GCC unroll 16
    for (uint32_t s = 0; s < kChunkSets; s++) {
      for (uint32_t j = 0; j < slots; j++) {
        const __m256i inverse = _mm256_cvtepu32_epi64(
            _mm_load_si128(reinterpret_cast<const __m128i*>(kLanes.inverse[first + s][j])));
        const __m256i bound = _mm256_cvtepi32_epi64(
            _mm_load_si128(reinterpret_cast<const __m128i*>(kLanes.bound[first + s][j])));
        const __m256i x = _mm256_and_si256(_mm256_mul_epu32(r[s], inverse), low);
        miss = _mm256_and_si256(miss, _mm256_cmpgt_epi64(x, bound));
      }
    }
    if (_mm256_movemask_epi8(miss) == -1) continue;
    alignas(32) uint64_t rem[kChunkSets][4];
    for (uint32_t s = 0; s < kChunkSets; s++) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(rem[s]), r[s]);
    }
    for (uint32_t d = 0; d < kChunkDigits; d++) {
      const uint32_t s = first + d / 4, lane = d % 4;
      const uint32_t x = static_cast<uint32_t>(rem[d / 4][lane]);
      digit_t g = 1;
      for (uint32_t j = 0; j < kSlots; j++) {
        const uint32_t inverse = kLanes.inverse[s][j][lane];
        if (inverse != 0 && x * inverse <= kLanes.bound[s][j][lane]) g *= inverse32(inverse);
      }
      if (g != 1) return g;
    }
  }
  return 1;
}

#endif

}  // namespace

digit_t trial_tree_divide(digit_tc* number, uint32_t length, bool fixed, bool built) {
  uint64_t n[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t i = 0; i < length; i++)
    n[i / 2] |= static_cast<uint64_t>(number[i]) << (32 * (i % 2));
  uint32_t end = built ? kGroups : kFixedGroups;
#if defined(__x86_64__)
  // The built table in the AVX2 lanes where the processor has them, with the same answer.
  const bool lanes = built && mont4_use_avx2();
  if (lanes) end = kFixedGroups;
#endif
  for (uint32_t g = fixed ? 0 : kFixedGroups; g < end; g++) {
    const Group& G = kTree.group[g];
    uint64_t r4[4], r1[4];
    redc<8, 4>(n, G.p4, G.k4, r4);
    for (uint32_t h = 0; h < 2; h++) {
      uint64_t r2[2];
      redc<4, 2>(r4, G.p2[h], G.k2[h], r2);
      redc<2, 1>(r2, &G.p1[2 * h], G.k1[2 * h], &r1[2 * h]);
      redc<2, 1>(r2, &G.p1[2 * h + 1], G.k1[2 * h + 1], &r1[2 * h + 1]);
    }
    const Prime* p = kTree.prime + G.first_prime;
    bool hit = false;
    for (uint32_t q = 0; q < 4; q++) {
      const uint32_t count = static_cast<uint32_t>(G.count[2 * q]) + G.count[2 * q + 1];
      for (uint32_t i = 0; i < count; i++) hit |= r1[q] * p[i].inverse <= p[i].bound;
      p += count;
    }
    if (!hit) continue;
    // The group holds a factor: the first digit, in order, with one gives the answer.
    p = kTree.prime + G.first_prime;
    for (uint32_t j = 0; j < kGroupDigits; j++) {
      const digit_t f = digit_factor(r1[j / 2], p, G.count[j]);
      if (f != 1) return f;
      p += G.count[j];
    }
  }
#if defined(__x86_64__)
  if (lanes) return built_lanes_avx2(number, length);
#endif
  return 1;
}

bool trial_tree_is_standard(digit_tc* table) {
  if (table[0] != kBuiltDigits) return false;
  digit_t diff = 0;  // no early exit, so that the loop runs several digits at a time
  for (uint32_t i = 0; i < kBuiltDigits; i++) diff |= table[2 + i] ^ kFactored.built[i];
  return diff == 0;
}

digit_tc* trial_tree_standard_table() {
  return kStandardTable.d;
}

}  // namespace mpinternal
