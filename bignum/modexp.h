// Modular exponentiation: a right-to-left bucket method, with a shift-and-double path for the
// base two.
#pragma once

#include "bignum/modular.h"

// Counters of one exponentiation, zeroed at its start:
//   [0] set bits processed on the base-two path,
//   [1] squarings and multiplications into an already set bucket,
//   [2] unused (0),
//   [3] 2^w when the buckets are prepared, 1 per bucket set for the first time, 1 per call.
struct mp_exp_stats_t {
  uint32_t counts[4];
};

// Window width for an exponent of `bits` bits.
uint32_t mod_exp_window_width(uint32_t bits);

// result = base ^ exponent; base and result in the record's representation, the exponent an
// ordinary number of lexp digits. With a null result only the operations are counted.
// Timing depends on the exponent.
BOOL mod_exp2000(digit_tc* base, digit_tc* exponent, uint32_t lexp, digit_t* result,
                 const mp_modulus_t* modulus, mp_exp_stats_t* stats);
// The same with statistics of its own, discarded.
BOOL mod_exp(digit_tc* base, digit_tc* exponent, uint32_t lexp, digit_t* result,
             const mp_modulus_t* modulus);
// results[k] = bases[k] ^ exponent for k = 0..3, one modulus and one exponent: the rounds of a
// primality test after its first. Four lanes of AVX2 for a FROM_RIGHT record of 16 digits where
// the processor has it, else four calls of mod_exp; the results are the same. results[k] may be
// bases[k], not another base. Timing depends on the exponent.
BOOL mod_exp4(digit_tc* const bases[4], digit_tc* exponent, uint32_t lexp,
              digit_t* const results[4], const mp_modulus_t* modulus);
// results[k] = 2^exponents[k] mod moduli[k] for k = 0..3: the base-two rounds of four primality
// candidates at once. Moduli of 16 digits, odd and between 2^511 and 2^512 (others raise
// MP_ERRNO_INVALID_DATA); exponents of lexp digits; results ordinary numbers of 16 digits,
// none of them a modulus or an exponent. Four lanes of AVX2 where the processor has them, else
// mod_exp with a record per modulus; the results are the same. Timing depends on the exponents.
BOOL mod_exp4_two(digit_tc* const moduli[4], digit_tc* const exponents[4], uint32_t lexp,
                  digit_t* const results[4]);
