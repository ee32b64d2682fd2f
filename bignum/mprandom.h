// The library's random numbers: a process-wide default digit source, and uniform digits and
// residues drawn from it or from a caller's source.
#pragma once

#include "bignum/mpcore.h"

// A caller-supplied random source: fill(buffer, bytes, user_data) must fill the buffer.
struct mp_random_source_t {
  void* user_data;
  void (*fill)(void* buffer, uint32_t bytes, void* user_data);
};

// The default digit source: a 64-bit linear congruential generator whose starting state is a
// setting of the build. Each step yields the high 32 bits of the new state, taken least
// significant byte first. The state is process-wide and unlocked.
inline constexpr uint64_t MP_DIGIT_SOURCE_MULTIPLIER = 0x2B992DDFA23249D5ull;
uint64_t mp_default_source_state(void);
void mp_default_source_set_state(uint64_t state);

// source may be null (the default digit source).
BOOL random_bytes(void* buffer, uint32_t bytes, const mp_random_source_t* source);
BOOL random_digits(digit_t* buffer, uint32_t ndigit, const mp_random_source_t* source);
// A uniform digit in [low, high].
BOOL new_random_digit_interval(digit_t low, digit_t high, digit_t* result,
                               const mp_random_source_t* source);
// A uniform residue in [0, m) / [1, m); result has L digits and must not be m.
BOOL new_random_mod(digit_tc* m, digit_t* result, uint32_t L, const mp_random_source_t* source);
BOOL new_random_mod_nonzero(digit_tc* m, digit_t* result, uint32_t L,
                            const mp_random_source_t* source);
