// Multiprecision core: digit arrays, the error hook, temporary storage, addition, comparison,
// multiplication, shifts and long division.
//
// A number is an array of 32-bit digits, least significant first, with its length in digits
// passed separately. Numbers carry no sign and no header; callers own all storage and pass
// result arrays of the documented length. Routines that can fail return 1 on success and 0 on
// failure, after reporting the reason through the error hook with an MP_ERRNO_* code and the
// name of the routine (or a short text).
#pragma once

#include "runtime/kd.h"

typedef uint32_t digit_t;
typedef const uint32_t digit_tc;

inline constexpr uint32_t MP_RADIX_BITS = 32;

// ---- Error hook ---------------------------------------------------------------------------

enum mp_errno_t : int {
  MP_ERRNO_NO_ERROR = 0,
  MP_ERRNO_DEGREE_OVERFLOW = 1,
  MP_ERRNO_DIVIDE_ZERO = 2,
  MP_ERRNO_ELSEWHERE = 3,
  MP_ERRNO_INTERNAL_ERROR = 4,
  MP_ERRNO_INVALID_DATA = 5,
  MP_ERRNO_MODULAR_TOO_BIG = 6,
  MP_ERRNO_NO_MEMORY = 7,
  MP_ERRNO_NOT_IMPLEMENTED = 8,
  MP_ERRNO_NOT_INVERTIBLE = 9,
  MP_ERRNO_NOT_ON_CURVE = 10,
  MP_ERRNO_NULL_POINTER = 11,
  MP_ERRNO_OVERFLOW = 12,
  MP_ERRNO_OVERLAPPING_ARGS = 13,
  MP_ERRNO_TOO_MANY_ITERATIONS = 14,
  MP_ERRNO_ZERO_OPERAND = 15,
};

// The name of a code ("MP_ERRNO_NO_MEMORY"); "Unknown error code" for an unlisted one.
const char* mp_errno_name(int code);

// The hook receives the code and the routine name or text of every failure. The default hook
// looks the code up and does nothing else. mp_set_error_hook(nullptr) restores the default;
// it returns the hook that was installed.
typedef void (*mp_error_hook_t)(int code, const char* where);
mp_error_hook_t mp_set_error_hook(mp_error_hook_t hook);
// Reports a failure through the hook; callers then return 0.
void mp_raise(int code, const char* where);

// ---- Temporary storage --------------------------------------------------------------------

// Uncleared memory from the process heap; raises MP_ERRNO_NO_MEMORY with `name` (or
// "mp_alloc_temp" when name is null) and returns null on failure.
void* mp_alloc_temp(size_t bytes, const char* name);
digit_t* digit_allocate(uint32_t ndigit, const char* name);
// Frees a block from mp_alloc_temp; a null block is ignored.
void mp_free_temp(void* block, const char* name);

// Optional scratch space: a caller may supply `address`; otherwise ndigit digits are
// allocated and need_to_free set, and the asking routine frees the array afterwards.
struct digit_tempinfo_t {
  digit_t* address;
  uint32_t ndigit;
  BOOL need_to_free;
};
BOOL possible_digit_allocate(digit_tempinfo_t* info, const char* name);

// ---- Small helpers --------------------------------------------------------------------------

void mp_copy(digit_tc* src, digit_t* dst, uint32_t n);  // may overlap only if src == dst
void mp_clear(digit_t* dst, uint32_t n);
// Length without leading zero digits (0 for zero).
uint32_t significant_digit_count(digit_tc* a, uint32_t n);
BOOL all_zero(digit_tc* a, uint32_t n);

// ---- Addition and subtraction (dst may be any of the inputs) ------------------------------

digit_t add_immediate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n);  // carry
digit_t sub_immediate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n);  // borrow
digit_t add_same(digit_tc* a, digit_tc* b, digit_t* dst, uint32_t n);       // carry
digit_t sub_same(digit_tc* a, digit_tc* b, digit_t* dst, uint32_t n);       // borrow
// dst = a + b - m in one pass; returns carry minus borrow (-1, 0 or 1).
int add_sub_same(digit_tc* a, digit_tc* b, digit_tc* m, digit_t* dst, uint32_t n);
// dst (la digits) = a + b, la >= lb. A final carry goes to *carry_out; without one it raises
// MP_ERRNO_OVERFLOW ("add_diff overflow"). la < lb or a negative length raises
// MP_ERRNO_INVALID_DATA ("add_diff length conflict").
BOOL add_diff(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb, digit_t* dst, digit_t* carry_out);
// dst = a + b over max(la, lb) digits plus a carry digit when it is nonzero; *lout gets the
// result length. dst needs max(la, lb) + 1 digits.
BOOL add_full(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb, digit_t* dst, uint32_t* lout);

// ---- Comparison ---------------------------------------------------------------------------

int compare_same(digit_tc* a, digit_tc* b, uint32_t n);                   // 1, 0, -1
int compare_diff(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb);     // 1, 0, -1
int compare_sum_same(digit_tc* a, digit_tc* b, digit_tc* c, uint32_t n);  // sign(a+b-c)
// 1 if a < m; otherwise raises MP_ERRNO_MODULAR_TOO_BIG with `name` and returns 0.
BOOL validate_modular_data(digit_tc* a, digit_tc* m, uint32_t n, const char* name);

// ---- Digit multiplication -----------------------------------------------------------------

digit_t multiply_immediate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n);  // high carry
digit_t accumulate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n);          // dst += src*d
digit_t decumulate(digit_tc* src, digit_t d, digit_t* dst, uint32_t n);          // dst -= src*d
// product (la + lb digits) = a * b; product must be neither input (MP_ERRNO_OVERLAPPING_ARGS,
// "multiply").
BOOL multiply(digit_tc* a, uint32_t la, digit_tc* b, uint32_t lb, digit_t* product);

// ---- Shifts and sizes ---------------------------------------------------------------------

// Shift by -32..32 bits (positive: left), in place allowed; the bits shifted out,
// right-aligned, go to *lost (may be null). |count| > 32 raises MP_ERRNO_INVALID_DATA
// ("mp_shift_lost -- bad shift count").
BOOL mp_shift_lost(digit_tc* src, int count, digit_t* dst, uint32_t n, digit_t* lost);
// Shift by any count; bits past either end are lost, vacated digits are zero.
BOOL mp_shift(digit_tc* src, int count, digit_t* dst, uint32_t n);
// Significant bits of d OR 1 (0 and 1 both give 1).
uint32_t significant_bit_count(digit_t d);
// Bit length of a number, ignoring leading zero digits; 0 for zero.
uint32_t mp_significant_bit_count(digit_tc* a, uint32_t n);

// ---- Division -----------------------------------------------------------------------------

// Describes a divisor d with a nonzero top digit: shiftamt = leading zero bits of the top
// digit, multiplier = the reciprocal that lets quotient digits be estimated by multiplication.
struct reciprocal_1_t {
  digit_t multiplier;
  uint32_t shiftamt;
};

// high:low / d with d > high; otherwise raises MP_ERRNO_INVALID_DATA ("div21").
BOOL div21(digit_t low, digit_t high, digit_t d, digit_t* quotient, digit_t* remainder);
BOOL divide_precondition_1(digit_tc* d, uint32_t n, reciprocal_1_t* recip);
// num (n digits) / d. quotient (n digits) and recip may be null.
BOOL divide_immediate(digit_tc* num, digit_t d, const reciprocal_1_t* recip, digit_t* quotient,
                      uint32_t n, digit_t* remainder);
// remainder (ld digits) = num mod den and, if quotient is given, quotient (ln - ld + 1 digits,
// none when ln < ld). den's top digit must be nonzero. Neither num nor den may be the quotient
// or the remainder. Timing depends on the data.
BOOL divide(digit_tc* num, uint32_t ln, digit_tc* den, uint32_t ld, const reciprocal_1_t* recip,
            digit_t* quotient, digit_t* remainder);
