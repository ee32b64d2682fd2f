// Trial division by products of small primes and the search for large probable primes.
#pragma once

#include "bignum/modexp.h"
#include "bignum/mprandom.h"

// The fixed table: 22 products that together hold every odd prime from 3 to 509 once.
inline constexpr uint32_t LOW_PRIME_FIXED_COUNT = 22;
inline constexpr digit_t low_prime_fixed_table[LOW_PRIME_FIXED_COUNT] = {
    0xFCBA4E09, 0xE50F8475, 0xB65BE51B, 0xFFF515B1, 0xFFFCFFB9, 0xFFFC7E7D, 0xFFEEBB4D, 0xFFFEFDDD,
    0xFFFF7D65, 0x50A5C7C1, 0xF740671D, 0xFF82B281, 0xFFCDE275, 0xFFFE9957, 0xFFFF32E7, 0xFFF2B9F1,
    0xFFAEC131, 0xFF21E275, 0xFFFDD191, 0xFFFF6385, 0xFFFF59CB, 0xFFFF69CB};

// The built table: [0] the count 3222, [1] the tag 0x50574F4C ("LOWP"), then 3222 products of
// consecutive primes from 521 upward, each below 2^32.
inline constexpr uint32_t LOW_PRIME_PRODUCT_COUNT = 3222;
inline constexpr uint32_t LOW_PRIME_TABLE_DIGITS = LOW_PRIME_PRODUCT_COUNT + 2;
inline constexpr digit_t LOW_PRIME_TABLE_TAG = 0x50574F4C;

// The built table from mp_alloc_temp (free with mp_free_temp), or null on failure.
digit_t* low_prime_prod_construction(void);
// *result: 2 for a zero-length or even number; a factor > 1 shared with a table digit; else 1.
// table may be null (fixed table only).
BOOL low_prime_divisibility(digit_tc* number, uint32_t length, digit_tc* table, digit_t* result);

// Prime-search counters, shared by the searches of one key:
//   [0] candidates drawn (at most 5000), [1] primes accepted, [2] rejected by trial division,
//   [3] proved composite, [4] rejected otherwise.
struct big_prime_stats_t {
  uint32_t counts[5];
};
inline constexpr uint32_t BIG_PRIME_CANDIDATE_LIMIT = 5000;
inline constexpr uint32_t BIG_PRIME_ROUNDS = 50;

// A probable prime of exactly `bits` bits (bits >= 32) into ceil(bits/32) digits, candidates
// drawn from the default digit source. Timing depends on the data.
BOOL big_prime_search(uint32_t bits, digit_tc* table, big_prime_stats_t* stats, digit_t* output);
