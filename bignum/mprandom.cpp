// The default digit source and uniform random digits and residues drawn from any source.
#include "bignum/mprandom.h"

#include "bignum/mpcore_internal.h"
#include "dv_build_settings.h"

using namespace mpinternal;

namespace {

// Process-wide and unlocked: the agents draw from one thread.
uint64_t g_source_state = dvbuild::kDigitSourceState;

void default_source_fill(uint8_t* out, uint32_t bytes) {
  uint32_t i = 0;
  while (i < bytes) {
    g_source_state = g_source_state * MP_DIGIT_SOURCE_MULTIPLIER + 1;
    digit_t word = hi32(g_source_state);
    for (uint32_t k = 0; k < 4 && i < bytes; k++, i++) {
      out[i] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
}

}  // namespace

uint64_t mp_default_source_state(void) {
  return g_source_state;
}
void mp_default_source_set_state(uint64_t state) {
  g_source_state = state;
}

BOOL random_bytes(void* buffer, uint32_t bytes, const mp_random_source_t* source) {
  if (source) {
    source->fill(buffer, bytes, source->user_data);
  } else {
    default_source_fill(static_cast<uint8_t*>(buffer), bytes);
  }
  return 1;
}

BOOL random_digits(digit_t* buffer, uint32_t ndigit, const mp_random_source_t* source) {
  // Bytes are taken in memory order and assembled least significant first, so a digit is the
  // same on any machine.
  if (!random_bytes(buffer, ndigit * 4, source)) return 0;
  uint8_t* b = reinterpret_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < ndigit; i++) {
    uint8_t* p = b + 4 * i;
    buffer[i] = static_cast<digit_t>(p[0]) | (static_cast<digit_t>(p[1]) << 8) |
                (static_cast<digit_t>(p[2]) << 16) | (static_cast<digit_t>(p[3]) << 24);
  }
  return 1;
}

BOOL new_random_digit_interval(digit_t low, digit_t high, digit_t* result,
                               const mp_random_source_t* source) {
  if (high < low) {
    mp_raise(MP_ERRNO_INVALID_DATA, "new_random_digit_interval");
    return 0;
  }
  const digit_t r = high - low;
  // k bits cover r; each draw keeps its top k bits and is accepted when it is at most r, which
  // happens with probability above one half. An interval of one value still takes one draw.
  const uint32_t k = r == 0 ? 0 : significant_bit_count(r);
  digit_t value;
  do {
    if (!random_digits(&value, 1, source)) return 0;
    value = k == 0 ? 0 : value >> (32 - k);
  } while (value > r);
  *result = low + value;
  return 1;
}

BOOL new_random_mod(digit_tc* m, digit_t* result, uint32_t L, const mp_random_source_t* source) {
  if (result == m) {
    mp_raise(MP_ERRNO_OVERLAPPING_ARGS, "new_random_mod");
    return 0;
  }
  const uint32_t Ls = significant_digit_count(m, L);
  mp_clear(result + Ls, L - Ls);
  if (Ls == 0) {
    mp_raise(MP_ERRNO_ZERO_OPERAND, "new_random_mod");
    return 0;
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    if (!random_digits(result, Ls - 1, source)) return 0;
    if (!new_random_digit_interval(0, m[Ls - 1], &result[Ls - 1], source)) return 0;
    if (compare_same(result, m, Ls) < 0) return 1;
  }
  mp_raise(MP_ERRNO_TOO_MANY_ITERATIONS, "new_random_mod");
  return 0;
}

BOOL new_random_mod_nonzero(digit_tc* m, digit_t* result, uint32_t L,
                            const mp_random_source_t* source) {
  const digit_t one = 1;
  if (compare_diff(m, L, &one, 1) <= 0) {
    mp_raise(MP_ERRNO_INVALID_DATA, "new_random_mod_nonzero");
    return 0;
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    if (!new_random_mod(m, result, L, source)) return 0;
    if (!all_zero(result, L)) return 1;
  }
  mp_raise(MP_ERRNO_TOO_MANY_ITERATIONS, "new_random_mod_nonzero");
  return 0;
}
