// Arithmetic modulo a fixed modulus m, held in a modulus record with everything precomputed
// for m. Residues are L-digit numbers below m in one of two representations chosen at
// creation: FROM_LEFT (ordinary residues, reduction by long division) or FROM_RIGHT
// (Montgomery forms x * 2^(32L) mod m, m odd).
#pragma once

#include "bignum/mpcore.h"

enum mp_modulus_kind_t : uint32_t { FROM_LEFT = 0, FROM_RIGHT = 1 };

struct mp_modulus_t;
// (a, b, result, record, scratch) -> 1 or 0. scratch has the record's scratch_digits digits.
typedef BOOL (*modmul_routine_t)(digit_tc* a, digit_tc* b, digit_t* result,
                                 const mp_modulus_t* modulus, digit_t* scratch);

// Caller storage. Zero-fill it before create_modulus and it can be released safely whether
// or not creation succeeded.
struct mp_modulus_t {
  uint32_t length;          // L, digits of m (top digit nonzero)
  uint32_t half_length;     // ceil(L / 2)
  uint32_t scratch_digits;  // scratch the multiplication routine needs (2L)
  uint32_t shift_count;     // 0 for FROM_LEFT, 32L for FROM_RIGHT
  uint32_t kind;            // FROM_LEFT or FROM_RIGHT
  reciprocal_1_t precondition;
  digit_t low_inverse;  // m[0]^-1 mod 2^32 for odd m, else 0
  digit_t* modulus;     // the record's copy of m, start of its long-lived block
  digit_t* one;         // 1 in the record's representation
  modmul_routine_t modmul;
  const char* modmul_name;
};

BOOL create_modulus(digit_tc* m, uint32_t L, uint32_t kind, mp_modulus_t* modulus);
// Frees the long-lived block and clears the modulus pointer; nothing for a record without one.
void uncreate_modulus(mp_modulus_t* modulus);

// result (L digits) = x * 2^shift_count mod m; x may have any length.
BOOL to_modular(digit_tc* x, uint32_t lx, digit_t* result, const mp_modulus_t* modulus);
// result = a * b in the record's representation; result may be a or b. scratch may be null.
BOOL mod_mul(digit_tc* a, digit_tc* b, digit_t* result, const mp_modulus_t* modulus,
             digit_t* scratch);
// result = a * 2^count mod m; a negative count needs an odd m.
BOOL mod_shift(digit_tc* a, int count, digit_t* result, const mp_modulus_t* modulus);

// These take m and L directly and work in either representation. result may alias.
BOOL add_mod(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint32_t L);
BOOL sub_mod(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint32_t L);
BOOL neg_mod(digit_tc* a, digit_t* result, digit_tc* m, uint32_t L);

// The default multiplication routines of the two kinds.
BOOL modmul_from_left_default(digit_tc* a, digit_tc* b, digit_t* result,
                              const mp_modulus_t* modulus, digit_t* scratch);
BOOL modmul_from_right_default(digit_tc* a, digit_tc* b, digit_t* result,
                               const mp_modulus_t* modulus, digit_t* scratch);
