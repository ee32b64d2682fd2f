// Trial division of numbers of up to sixteen digits by a remainder tree over the small-prime
// tables (trial_tree.cpp). Internal to the big-number library.
#pragma once

#include "bignum/mpcore.h"

namespace mpinternal {

// The longest number, in digits, that trial_tree_divide takes.
inline constexpr uint32_t kTrialTreeMaxDigits = 16;

// What low_prime_divisibility gives for an odd number of 1 to kTrialTreeMaxDigits digits
// against the fixed table (`fixed`), the standard built table (`built`) or the one followed by
// the other: the GCD of the number with the first table digit, in order, that shares a factor
// with it, else 1. The built table in AVX2 lanes where mont4_use_avx2() says so, with the same
// answers. Timing depends on the data.
digit_t trial_tree_divide(digit_tc* number, uint32_t length, bool fixed, bool built);

// Whether `table` (a built table with its count and tag) holds exactly the digits that
// low_prime_prod_construction writes, so that trial_tree_divide stands for it.
bool trial_tree_is_standard(digit_tc* table);

// The standard built table: its count, its tag and LOW_PRIME_PRODUCT_COUNT digits, the primes
// from 521 up packed greedily into them. Computed when the program is built; read-only, never
// freed.
digit_tc* trial_tree_standard_table();

}  // namespace mpinternal
