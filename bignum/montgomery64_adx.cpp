// Montgomery products over 64-bit limbs in mulx/adcx/adox assembly (BMI2 and ADX): for eight
// limbs the product, or a square of its own, and then the one reduction both share; the same
// for sixteen limbs, built from eight-limb blocks; and the scaling by a run of digits that
// trial division uses. Callers take these only where mont_limbs_have_adx() says so; other
// lengths go to the portable routines.
#include "bignum/montgomery64.h"

#if defined(__x86_64__)

namespace mpinternal {

namespace {

// One multiply-add of a limb into the running sum: lo goes into t[j] on the carry chain (CF)
// and hi into t[j + 1] on the overflow chain (OF), so the two chains run side by side.
// clang-format off
#define DV_MA(off, x, y)                     \
  "mulxq " #off "(%[p]), %[lo], %[hi]\n\t"   \
  "adcxq %[lo], %[" #x "]\n\t"               \
  "adoxq %[hi], %[" #y "]\n\t"
// clang-format on

// An eight-limb product or square in two passes, which keeps the multiplications apart from
// the reduction's chain of dependent steps: first the whole of T = a * b into memory, then the
// reduction (redc8_adx), which both share. The operands sit side by side so that one register
// addresses them all: a at byte 0, b at 64, m at 128, k at 192 and T[0..15] from 208.
struct Operands8x {
  uint64_t a[8], b[8], m[8], k, pad, T[16];
};

// A product step: the window r0..r8 holds positions i..i+8, r8 zero on entry; r0 is stored and
// cleared to become position i + 9. No carry passes r8: a * (b mod 2^(64(i+1))) < 2^(64(i+9)).
// clang-format off
#define DV_PROD_ROW(boff, toff, r0, r1, r2, r3, r4, r5, r6, r7, r8)                         \
  "movq " #boff "(%[p]), %%rdx\n\t"                                                       \
  "xorl %k[lo], %k[lo]\n\t"                                                               \
  DV_MA(0, r0, r1) DV_MA(8, r1, r2) DV_MA(16, r2, r3) DV_MA(24, r3, r4)                   \
  DV_MA(32, r4, r5) DV_MA(40, r5, r6) DV_MA(48, r6, r7) DV_MA(56, r7, r8)                 \
  "movl $0, %k[lo]\n\t"                                                                   \
  "adcxq %[lo], %[" #r8 "]\n\t"                                                           \
  "movq %[" #r0 "], " #toff "(%[p])\n\t"                                                  \
  "movl $0, %k[" #r0 "]\n\t"

// A reduction step: + u * m at position i, which zeroes r0; the carries past r8 (0 to 2) make
// the new position i + 9 in r0.
#define DV_REDC_ROW(r0, r1, r2, r3, r4, r5, r6, r7, r8)                                   \
  "movq %[" #r0 "], %%rdx\n\t"                                                            \
  "imulq 192(%[p]), %%rdx\n\t"                                                            \
  "xorl %k[lo], %k[lo]\n\t"                                                               \
  DV_MA(128, r0, r1) DV_MA(136, r1, r2) DV_MA(144, r2, r3) DV_MA(152, r3, r4)             \
  DV_MA(160, r4, r5) DV_MA(168, r5, r6) DV_MA(176, r6, r7) DV_MA(184, r7, r8)             \
  "movl $0, %k[lo]\n\t"                                                                   \
  "adoxq %[lo], %[" #r0 "]\n\t"                                                           \
  "adcxq %[lo], %[" #r8 "]\n\t"                                                           \
  "adcxq %[lo], %[" #r0 "]\n\t"
// clang-format on

// The reduction both eight-limb routines end with: result = T * 2^(-512) mod m, fully reduced,
// for T in op.T (T_low at byte 208, T_high at 272) below m * 2^512. T_low alone is reduced,
// each step adding u * m with u = t[i] * k: as T_low < 2^512, (T_low + U m) / 2^512 is at most
// m, and adding T_high (below m) gives a value below 2m with the residue of (T + U m) / 2^512.
// Last, the final subtraction: t (t8, t0..t6 low to high, t7 the carry limb) less m, and where
// that borrows, the saved t again, chosen by cmov so that no branch depends on the data.
inline void redc8_adx(Operands8x& op, digit_t* result) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, t8, lo, hi;
  // clang-format off
  __asm__ volatile(
          "movq 208(%[p]), %[t0]\n\t"
          "movq 216(%[p]), %[t1]\n\t"
          "movq 224(%[p]), %[t2]\n\t"
          "movq 232(%[p]), %[t3]\n\t"
          "movq 240(%[p]), %[t4]\n\t"
          "movq 248(%[p]), %[t5]\n\t"
          "movq 256(%[p]), %[t6]\n\t"
          "movq 264(%[p]), %[t7]\n\t"
          "xorl %k[t8], %k[t8]\n\t"
          DV_REDC_ROW(t0, t1, t2, t3, t4, t5, t6, t7, t8)
          DV_REDC_ROW(t1, t2, t3, t4, t5, t6, t7, t8, t0)
          DV_REDC_ROW(t2, t3, t4, t5, t6, t7, t8, t0, t1)
          DV_REDC_ROW(t3, t4, t5, t6, t7, t8, t0, t1, t2)
          DV_REDC_ROW(t4, t5, t6, t7, t8, t0, t1, t2, t3)
          DV_REDC_ROW(t5, t6, t7, t8, t0, t1, t2, t3, t4)
          DV_REDC_ROW(t6, t7, t8, t0, t1, t2, t3, t4, t5)
          DV_REDC_ROW(t7, t8, t0, t1, t2, t3, t4, t5, t6)
          "addq 272(%[p]), %[t8]\n\t"
          "adcq 280(%[p]), %[t0]\n\t"
          "adcq 288(%[p]), %[t1]\n\t"
          "adcq 296(%[p]), %[t2]\n\t"
          "adcq 304(%[p]), %[t3]\n\t"
          "adcq 312(%[p]), %[t4]\n\t"
          "adcq 320(%[p]), %[t5]\n\t"
          "adcq 328(%[p]), %[t6]\n\t"
          "adcq $0, %[t7]\n\t"
          "movq %[t8], 208(%[p])\n\t"
          "movq %[t0], 216(%[p])\n\t"
          "movq %[t1], 224(%[p])\n\t"
          "movq %[t2], 232(%[p])\n\t"
          "movq %[t3], 240(%[p])\n\t"
          "movq %[t4], 248(%[p])\n\t"
          "movq %[t5], 256(%[p])\n\t"
          "movq %[t6], 264(%[p])\n\t"
          "subq 128(%[p]), %[t8]\n\t"
          "sbbq 136(%[p]), %[t0]\n\t"
          "sbbq 144(%[p]), %[t1]\n\t"
          "sbbq 152(%[p]), %[t2]\n\t"
          "sbbq 160(%[p]), %[t3]\n\t"
          "sbbq 168(%[p]), %[t4]\n\t"
          "sbbq 176(%[p]), %[t5]\n\t"
          "sbbq 184(%[p]), %[t6]\n\t"
          "sbbq $0, %[t7]\n\t"
          "cmovcq 208(%[p]), %[t8]\n\t"
          "cmovcq 216(%[p]), %[t0]\n\t"
          "cmovcq 224(%[p]), %[t1]\n\t"
          "cmovcq 232(%[p]), %[t2]\n\t"
          "cmovcq 240(%[p]), %[t3]\n\t"
          "cmovcq 248(%[p]), %[t4]\n\t"
          "cmovcq 256(%[p]), %[t5]\n\t"
          "cmovcq 264(%[p]), %[t6]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [t8] "=&r"(t8), [lo] "=&r"(lo),
        [hi] "=&r"(hi)
      : [p] "r"(&op)
      : "rdx", "cc", "memory");
  // clang-format on
  limb_t* out = reinterpret_cast<limb_t*>(result);
  out[0] = t8;
  out[1] = t0;
  out[2] = t1;
  out[3] = t2;
  out[4] = t3;
  out[5] = t4;
  out[6] = t5;
  out[7] = t6;
}

void mont_mul8_adx_2pass(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k) {
  Operands8x op;
  for (uint32_t j = 0; j < 8; j++) {
    op.a[j] = load_limb(a, j);
    op.b[j] = load_limb(b, j);
    op.m[j] = load_limb(m, j);
  }
  op.k = k;
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, t7 = 0, t8 = 0, lo, hi;
  // clang-format off
  __asm__ volatile(DV_PROD_ROW(64, 208, t0, t1, t2, t3, t4, t5, t6, t7, t8)
          DV_PROD_ROW(72, 216, t1, t2, t3, t4, t5, t6, t7, t8, t0)
          DV_PROD_ROW(80, 224, t2, t3, t4, t5, t6, t7, t8, t0, t1)
          DV_PROD_ROW(88, 232, t3, t4, t5, t6, t7, t8, t0, t1, t2)
          DV_PROD_ROW(96, 240, t4, t5, t6, t7, t8, t0, t1, t2, t3)
          DV_PROD_ROW(104, 248, t5, t6, t7, t8, t0, t1, t2, t3, t4)
          DV_PROD_ROW(112, 256, t6, t7, t8, t0, t1, t2, t3, t4, t5)
          DV_PROD_ROW(120, 264, t7, t8, t0, t1, t2, t3, t4, t5, t6)
          // T_high is in t8, t0, ..., t6: park it beside T_low.
          "movq %[t8], 272(%[p])\n\t"
          "movq %[t0], 280(%[p])\n\t"
          "movq %[t1], 288(%[p])\n\t"
          "movq %[t2], 296(%[p])\n\t"
          "movq %[t3], 304(%[p])\n\t"
          "movq %[t4], 312(%[p])\n\t"
          "movq %[t5], 320(%[p])\n\t"
          "movq %[t6], 328(%[p])\n\t"
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "+r"(t5),
        [t6] "+r"(t6), [t7] "+r"(t7), [t8] "+r"(t8), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [p] "r"(&op)
      : "rdx", "cc", "memory");
  // clang-format on
  redc8_adx(op, result);
}

// A square in the same two passes, with each cross product a[i] a[j] (i < j) formed once: the
// cross rows slide a window of nine limbs as the product rows do (row i adds a[i] * a[i+1..7]
// from position 2i + 1 and finishes position i + 1); one pass then doubles the sum on the
// carry chain while adding each a[i]^2 at position 2i on the overflow chain. 100 products
// instead of 128.
void mont_sqr8_adx(digit_tc* a, digit_t* result, digit_tc* m, uint64_t k) {
  Operands8x op;
  for (uint32_t j = 0; j < 8; j++) {
    op.a[j] = load_limb(a, j);
    op.m[j] = load_limb(m, j);
  }
  op.k = k;
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, t7 = 0, t8 = 0, lo, hi;
  // clang-format off
  __asm__ volatile(
          "movq 0(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MA(8, t0, t1) DV_MA(16, t1, t2) DV_MA(24, t2, t3) DV_MA(32, t3, t4)
          DV_MA(40, t4, t5) DV_MA(48, t5, t6) DV_MA(56, t6, t7)
          "movl $0, %k[lo]\n\t"
          "adcxq %[lo], %[t7]\n\t"
          "adoxq %[lo], %[t8]\n\t"
          "adcxq %[lo], %[t8]\n\t"
          "movq %[t0], 216(%[p])\n\t"
          "movl $0, %k[t0]\n\t"
          "movq 8(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MA(16, t2, t3) DV_MA(24, t3, t4) DV_MA(32, t4, t5)
          DV_MA(40, t5, t6) DV_MA(48, t6, t7) DV_MA(56, t7, t8)
          "movl $0, %k[lo]\n\t"
          "adcxq %[lo], %[t8]\n\t"
          "adoxq %[lo], %[t0]\n\t"
          "adcxq %[lo], %[t0]\n\t"
          "movq %[t1], 224(%[p])\n\t"
          "movl $0, %k[t1]\n\t"
          "movq 16(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MA(24, t4, t5) DV_MA(32, t5, t6) DV_MA(40, t6, t7)
          DV_MA(48, t7, t8) DV_MA(56, t8, t0)
          "movl $0, %k[lo]\n\t"
          "adcxq %[lo], %[t0]\n\t"
          "adoxq %[lo], %[t1]\n\t"
          "adcxq %[lo], %[t1]\n\t"
          "movq %[t2], 232(%[p])\n\t"
          "movl $0, %k[t2]\n\t"
          "movq 24(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MA(32, t6, t7) DV_MA(40, t7, t8) DV_MA(48, t8, t0) DV_MA(56, t0, t1)
          "movl $0, %k[lo]\n\t"
          "adcxq %[lo], %[t1]\n\t"
          "adoxq %[lo], %[t2]\n\t"
          "adcxq %[lo], %[t2]\n\t"
          "movq %[t3], 240(%[p])\n\t"
          "movl $0, %k[t3]\n\t"
          "movq 32(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MA(40, t8, t0) DV_MA(48, t0, t1) DV_MA(56, t1, t2)
          "movl $0, %k[lo]\n\t"
          "adcxq %[lo], %[t2]\n\t"
          "adoxq %[lo], %[t3]\n\t"
          "adcxq %[lo], %[t3]\n\t"
          "movq %[t4], 248(%[p])\n\t"
          "movl $0, %k[t4]\n\t"
          "movq 40(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MA(48, t1, t2) DV_MA(56, t2, t3)
          "movl $0, %k[lo]\n\t"
          "adcxq %[lo], %[t3]\n\t"
          "adoxq %[lo], %[t4]\n\t"
          "adcxq %[lo], %[t4]\n\t"
          "movq %[t5], 256(%[p])\n\t"
          "movl $0, %k[t5]\n\t"
          "movq 48(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MA(56, t3, t4)
          "movl $0, %k[lo]\n\t"
          "adcxq %[lo], %[t4]\n\t"
          "adoxq %[lo], %[t5]\n\t"
          "adcxq %[lo], %[t5]\n\t"
          "movq %[t6], 264(%[p])\n\t"
          "movl $0, %k[t6]\n\t"
          "movq $0, 208(%[p])\n\t"
          "xorl %k[t6], %k[t6]\n\t"
          "movq 0(%[p]), %%rdx\n\t"
          "mulxq %%rdx, %[lo], %[hi]\n\t"
          "movq 208(%[p]), %[t6]\n\t"
          "adcxq %[t6], %[t6]\n\t"
          "adoxq %[lo], %[t6]\n\t"
          "movq %[t6], 208(%[p])\n\t"
          "movq 216(%[p]), %%rdx\n\t"
          "adcxq %%rdx, %%rdx\n\t"
          "adoxq %[hi], %%rdx\n\t"
          "movq %%rdx, 216(%[p])\n\t"
          "movq 8(%[p]), %%rdx\n\t"
          "mulxq %%rdx, %[lo], %[hi]\n\t"
          "movq 224(%[p]), %[t6]\n\t"
          "adcxq %[t6], %[t6]\n\t"
          "adoxq %[lo], %[t6]\n\t"
          "movq %[t6], 224(%[p])\n\t"
          "movq 232(%[p]), %%rdx\n\t"
          "adcxq %%rdx, %%rdx\n\t"
          "adoxq %[hi], %%rdx\n\t"
          "movq %%rdx, 232(%[p])\n\t"
          "movq 16(%[p]), %%rdx\n\t"
          "mulxq %%rdx, %[lo], %[hi]\n\t"
          "movq 240(%[p]), %[t6]\n\t"
          "adcxq %[t6], %[t6]\n\t"
          "adoxq %[lo], %[t6]\n\t"
          "movq %[t6], 240(%[p])\n\t"
          "movq 248(%[p]), %%rdx\n\t"
          "adcxq %%rdx, %%rdx\n\t"
          "adoxq %[hi], %%rdx\n\t"
          "movq %%rdx, 248(%[p])\n\t"
          "movq 24(%[p]), %%rdx\n\t"
          "mulxq %%rdx, %[lo], %[hi]\n\t"
          "movq 256(%[p]), %[t6]\n\t"
          "adcxq %[t6], %[t6]\n\t"
          "adoxq %[lo], %[t6]\n\t"
          "movq %[t6], 256(%[p])\n\t"
          "movq 264(%[p]), %%rdx\n\t"
          "adcxq %%rdx, %%rdx\n\t"
          "adoxq %[hi], %%rdx\n\t"
          "movq %%rdx, 264(%[p])\n\t"
          "movq 32(%[p]), %%rdx\n\t"
          "mulxq %%rdx, %[lo], %[hi]\n\t"
          "adcxq %[t7], %[t7]\n\t"
          "adoxq %[lo], %[t7]\n\t"
          "adcxq %[t8], %[t8]\n\t"
          "adoxq %[hi], %[t8]\n\t"
          "movq 40(%[p]), %%rdx\n\t"
          "mulxq %%rdx, %[lo], %[hi]\n\t"
          "adcxq %[t0], %[t0]\n\t"
          "adoxq %[lo], %[t0]\n\t"
          "adcxq %[t1], %[t1]\n\t"
          "adoxq %[hi], %[t1]\n\t"
          "movq 48(%[p]), %%rdx\n\t"
          "mulxq %%rdx, %[lo], %[hi]\n\t"
          "adcxq %[t2], %[t2]\n\t"
          "adoxq %[lo], %[t2]\n\t"
          "adcxq %[t3], %[t3]\n\t"
          "adoxq %[hi], %[t3]\n\t"
          "movq 56(%[p]), %%rdx\n\t"
          "mulxq %%rdx, %[lo], %[hi]\n\t"
          "adcxq %[t4], %[t4]\n\t"
          "adoxq %[lo], %[t4]\n\t"
          "adcxq %[t5], %[t5]\n\t"
          "adoxq %[hi], %[t5]\n\t"
          "movq %[t7], 272(%[p])\n\t"
          "movq %[t8], 280(%[p])\n\t"
          "movq %[t0], 288(%[p])\n\t"
          "movq %[t1], 296(%[p])\n\t"
          "movq %[t2], 304(%[p])\n\t"
          "movq %[t3], 312(%[p])\n\t"
          "movq %[t4], 320(%[p])\n\t"
          "movq %[t5], 328(%[p])\n\t"
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "+r"(t5),
        [t6] "+r"(t6), [t7] "+r"(t7), [t8] "+r"(t8), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [p] "r"(&op)
      : "rdx", "cc", "memory");
  // clang-format on
  redc8_adx(op, result);
}

#undef DV_PROD_ROW
#undef DV_REDC_ROW

// Sixteen limbs in the same two passes, built from eight-limb blocks so that a window of nine
// registers still holds every running sum. The product is four block products (three for a
// square, whose two cross blocks are one), the cross blocks added in at limb 8 in one pass.
// The reduction goes in two halves of eight steps: each finds u[i] from the low limb and adds
// u[i] * m_low in the registers, then adds the half's U * m_high, one more block product, at
// limb 8 above it. T + U m is then the same number the portable rows reach, below 2m, and the
// same conditional subtraction finishes it. Offsets are in bytes from one register: a at 0,
// b at 128, m at 256, k at 384, T[0..32] at 400, two block products P and Q at 672 and 800,
// U at 928 and the window's value Y at 992 (its limbs 9..15 stay zero).
struct Operands16x {
  uint64_t a[16], b[16], m[16], k, pad, T[33], pad2, P[16], Q[16], U[8], Y[16], Z[16];
};
constexpr int kOff16A = 0, kOff16B = 128, kOff16M = 256, kOff16T = 400, kOff16P = 672,
              kOff16Q = 800, kOff16U = 928, kOff16Y = 992, kOff16Z = 1120;
static_assert(__builtin_offsetof(Operands16x, k) == 384 &&
                  __builtin_offsetof(Operands16x, T) == kOff16T &&
                  __builtin_offsetof(Operands16x, P) == kOff16P &&
                  __builtin_offsetof(Operands16x, Q) == kOff16Q &&
                  __builtin_offsetof(Operands16x, U) == kOff16U &&
                  __builtin_offsetof(Operands16x, Y) == kOff16Y &&
                  __builtin_offsetof(Operands16x, Z) == kOff16Z,
              "the assembly's offsets");

// A multiply-add of x[j] (byte offset off in the block at xo) times rdx, as DV_MA.
// clang-format off
#define DV_MX(off, x, y)                             \
  "mulxq %c[xo]+" #off "(%[p]), %[lo], %[hi]\n\t"    \
  "adcxq %[lo], %[" #x "]\n\t"                       \
  "adoxq %[hi], %[" #y "]\n\t"
#define DV_MX8(r0, r1, r2, r3, r4, r5, r6, r7, r8)                                        \
  DV_MX(0, r0, r1) DV_MX(8, r1, r2) DV_MX(16, r2, r3) DV_MX(24, r3, r4)                   \
  DV_MX(32, r4, r5) DV_MX(40, r5, r6) DV_MX(48, r6, r7) DV_MX(56, r7, r8)

// Row j of a block product, as DV_PROD_ROW: y[j] times the block x, limb j stored at oo.
#define DV_BLOCK_ROW(off, r0, r1, r2, r3, r4, r5, r6, r7, r8)                             \
  "movq %c[yo]+" #off "(%[p]), %%rdx\n\t"                                                 \
  "xorl %k[lo], %k[lo]\n\t"                                                               \
  DV_MX8(r0, r1, r2, r3, r4, r5, r6, r7, r8)                                              \
  "movl $0, %k[lo]\n\t"                                                                   \
  "adcxq %[lo], %[" #r8 "]\n\t"                                                           \
  "movq %[" #r0 "], %c[oo]+" #off "(%[p])\n\t"                                            \
  "movl $0, %k[" #r0 "]\n\t"

// Step i of a half reduction, as DV_REDC_ROW with the block at xo (m_low), u[i] kept in U.
#define DV_HALF_REDC_ROW(off, r0, r1, r2, r3, r4, r5, r6, r7, r8)                         \
  "movq %[" #r0 "], %%rdx\n\t"                                                            \
  "imulq 384(%[p]), %%rdx\n\t"                                                            \
  "movq %%rdx, 928+" #off "(%[p])\n\t"                                                    \
  "xorl %k[lo], %k[lo]\n\t"                                                               \
  DV_MX8(r0, r1, r2, r3, r4, r5, r6, r7, r8)                                              \
  "movl $0, %k[lo]\n\t"                                                                   \
  "adoxq %[lo], %[" #r0 "]\n\t"                                                           \
  "adcxq %[lo], %[" #r8 "]\n\t"                                                           \
  "adcxq %[lo], %[" #r0 "]\n\t"

// T[j] += X[j] + Z[j] at byte offset off from tb, xo and zo: X on the carry chain, Z on the
// overflow chain; and a position the two carries alone reach.
#define DV_ADD2(off)                                 \
  "movq %c[tb]+" #off "(%[p]), %[v]\n\t"             \
  "adcxq %c[xo]+" #off "(%[p]), %[v]\n\t"            \
  "adoxq %c[zo]+" #off "(%[p]), %[v]\n\t"            \
  "movq %[v], %c[tb]+" #off "(%[p])\n\t"
#define DV_ADD2_CARRY(off)                           \
  "movq %c[tb]+" #off "(%[p]), %[v]\n\t"             \
  "adcxq %[z], %[v]\n\t"                             \
  "adoxq %[z], %[v]\n\t"                             \
  "movq %[v], %c[tb]+" #off "(%[p])\n\t"
#define DV_ADD2_16                                                                        \
  "xorl %k[z], %k[z]\n\t"                                                                 \
  DV_ADD2(0) DV_ADD2(8) DV_ADD2(16) DV_ADD2(24) DV_ADD2(32) DV_ADD2(40) DV_ADD2(48)        \
  DV_ADD2(56) DV_ADD2(64) DV_ADD2(72) DV_ADD2(80) DV_ADD2(88) DV_ADD2(96) DV_ADD2(104)    \
  DV_ADD2(112) DV_ADD2(120) DV_ADD2_CARRY(128)
// clang-format on

// The block at oo (16 limbs) = the block at xo (8 limbs) times the block at yo (8 limbs).
template <int XO, int YO, int OO>
inline void block_product_adx(Operands16x& op) {
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, t7 = 0, t8 = 0, lo, hi;
  // clang-format off
  __asm__ volatile(DV_BLOCK_ROW(0, t0, t1, t2, t3, t4, t5, t6, t7, t8)
          DV_BLOCK_ROW(8, t1, t2, t3, t4, t5, t6, t7, t8, t0)
          DV_BLOCK_ROW(16, t2, t3, t4, t5, t6, t7, t8, t0, t1)
          DV_BLOCK_ROW(24, t3, t4, t5, t6, t7, t8, t0, t1, t2)
          DV_BLOCK_ROW(32, t4, t5, t6, t7, t8, t0, t1, t2, t3)
          DV_BLOCK_ROW(40, t5, t6, t7, t8, t0, t1, t2, t3, t4)
          DV_BLOCK_ROW(48, t6, t7, t8, t0, t1, t2, t3, t4, t5)
          DV_BLOCK_ROW(56, t7, t8, t0, t1, t2, t3, t4, t5, t6)
          "movq %[t8], %c[oo]+64(%[p])\n\t"
          "movq %[t0], %c[oo]+72(%[p])\n\t"
          "movq %[t1], %c[oo]+80(%[p])\n\t"
          "movq %[t2], %c[oo]+88(%[p])\n\t"
          "movq %[t3], %c[oo]+96(%[p])\n\t"
          "movq %[t4], %c[oo]+104(%[p])\n\t"
          "movq %[t5], %c[oo]+112(%[p])\n\t"
          "movq %[t6], %c[oo]+120(%[p])\n\t"
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "+r"(t5),
        [t6] "+r"(t6), [t7] "+r"(t7), [t8] "+r"(t8), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [p] "r"(&op), [xo] "i"(XO), [yo] "i"(YO), [oo] "i"(OO)
      : "rdx", "cc", "memory");
  // clang-format on
}

// T from byte offset TB up to T[32] += the 16 limbs at XO + the 16 limbs at ZO, the carries
// carried through to T[32] (Tail also takes T[24..31] on the way).
template <int TB, int XO, int ZO, bool Tail>
inline void add2_adx(Operands16x& op) {
  uint64_t v, z;
  if (Tail) {
    // clang-format off
    __asm__ volatile(DV_ADD2_16
            DV_ADD2_CARRY(136) DV_ADD2_CARRY(144) DV_ADD2_CARRY(152) DV_ADD2_CARRY(160)
            DV_ADD2_CARRY(168) DV_ADD2_CARRY(176) DV_ADD2_CARRY(184) DV_ADD2_CARRY(192)
        : [v] "=&r"(v), [z] "=&r"(z)
        : [p] "r"(&op), [tb] "i"(TB), [xo] "i"(XO), [zo] "i"(ZO)
        : "cc", "memory");
    // clang-format on
  } else {
    __asm__ volatile(DV_ADD2_16
                     : [v] "=&r"(v), [z] "=&r"(z)
                     : [p] "r"(&op), [tb] "i"(TB), [xo] "i"(XO), [zo] "i"(ZO)
                     : "cc", "memory");
  }
}

// Eight reduction steps on the limbs of T at byte offset TB: u[i] into U, the sum of those
// limbs and U * m_low shifted down by eight limbs into Y (nine limbs; the ninth is zero, as
// the sum is below 2^1024, but it is added all the same).
template <int TB>
inline void half_redc_adx(Operands16x& op) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, t8, lo, hi;
  // clang-format off
  __asm__ volatile(
          "movq %c[tb]+0(%[p]), %[t0]\n\t"
          "movq %c[tb]+8(%[p]), %[t1]\n\t"
          "movq %c[tb]+16(%[p]), %[t2]\n\t"
          "movq %c[tb]+24(%[p]), %[t3]\n\t"
          "movq %c[tb]+32(%[p]), %[t4]\n\t"
          "movq %c[tb]+40(%[p]), %[t5]\n\t"
          "movq %c[tb]+48(%[p]), %[t6]\n\t"
          "movq %c[tb]+56(%[p]), %[t7]\n\t"
          "xorl %k[t8], %k[t8]\n\t"
          DV_HALF_REDC_ROW(0, t0, t1, t2, t3, t4, t5, t6, t7, t8)
          DV_HALF_REDC_ROW(8, t1, t2, t3, t4, t5, t6, t7, t8, t0)
          DV_HALF_REDC_ROW(16, t2, t3, t4, t5, t6, t7, t8, t0, t1)
          DV_HALF_REDC_ROW(24, t3, t4, t5, t6, t7, t8, t0, t1, t2)
          DV_HALF_REDC_ROW(32, t4, t5, t6, t7, t8, t0, t1, t2, t3)
          DV_HALF_REDC_ROW(40, t5, t6, t7, t8, t0, t1, t2, t3, t4)
          DV_HALF_REDC_ROW(48, t6, t7, t8, t0, t1, t2, t3, t4, t5)
          DV_HALF_REDC_ROW(56, t7, t8, t0, t1, t2, t3, t4, t5, t6)
          "movq %[t8], 992(%[p])\n\t"
          "movq %[t0], 1000(%[p])\n\t"
          "movq %[t1], 1008(%[p])\n\t"
          "movq %[t2], 1016(%[p])\n\t"
          "movq %[t3], 1024(%[p])\n\t"
          "movq %[t4], 1032(%[p])\n\t"
          "movq %[t5], 1040(%[p])\n\t"
          "movq %[t6], 1048(%[p])\n\t"
          "movq %[t7], 1056(%[p])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [t8] "=&r"(t8), [lo] "=&r"(lo),
        [hi] "=&r"(hi)
      : [p] "r"(&op), [tb] "i"(TB), [xo] "i"(kOff16M)
      : "rdx", "cc", "memory");
  // clang-format on
}

// The cross products x[i] x[j] (i < j) of the block at xo, as in mont_sqr8_adx, into 16 limbs
// at oo (the lowest zero).
template <int XO, int OO>
inline void block_cross_adx(Operands16x& op) {
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, t7 = 0, t8 = 0, lo, hi;
  // clang-format off
#define DV_CROSS_END(off, r0, r1, r2)                \
  "movl $0, %k[lo]\n\t"                              \
  "adcxq %[lo], %[" #r1 "]\n\t"                      \
  "adoxq %[lo], %[" #r2 "]\n\t"                      \
  "adcxq %[lo], %[" #r2 "]\n\t"                      \
  "movq %[" #r0 "], %c[oo]+" #off "(%[p])\n\t"       \
  "movl $0, %k[" #r0 "]\n\t"
  __asm__ volatile(
          "movq %c[xo]+0(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MX(8, t0, t1) DV_MX(16, t1, t2) DV_MX(24, t2, t3) DV_MX(32, t3, t4)
          DV_MX(40, t4, t5) DV_MX(48, t5, t6) DV_MX(56, t6, t7)
          DV_CROSS_END(8, t0, t7, t8)
          "movq %c[xo]+8(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MX(16, t2, t3) DV_MX(24, t3, t4) DV_MX(32, t4, t5)
          DV_MX(40, t5, t6) DV_MX(48, t6, t7) DV_MX(56, t7, t8)
          DV_CROSS_END(16, t1, t8, t0)
          "movq %c[xo]+16(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MX(24, t4, t5) DV_MX(32, t5, t6) DV_MX(40, t6, t7)
          DV_MX(48, t7, t8) DV_MX(56, t8, t0)
          DV_CROSS_END(24, t2, t0, t1)
          "movq %c[xo]+24(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MX(32, t6, t7) DV_MX(40, t7, t8) DV_MX(48, t8, t0) DV_MX(56, t0, t1)
          DV_CROSS_END(32, t3, t1, t2)
          "movq %c[xo]+32(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MX(40, t8, t0) DV_MX(48, t0, t1) DV_MX(56, t1, t2)
          DV_CROSS_END(40, t4, t2, t3)
          "movq %c[xo]+40(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MX(48, t1, t2) DV_MX(56, t2, t3)
          DV_CROSS_END(48, t5, t3, t4)
          "movq %c[xo]+48(%[p]), %%rdx\n\t"
          "xorl %k[lo], %k[lo]\n\t"
          DV_MX(56, t3, t4)
          DV_CROSS_END(56, t6, t4, t5)
          "movq $0, %c[oo]+0(%[p])\n\t"
          "movq %[t7], %c[oo]+64(%[p])\n\t"
          "movq %[t8], %c[oo]+72(%[p])\n\t"
          "movq %[t0], %c[oo]+80(%[p])\n\t"
          "movq %[t1], %c[oo]+88(%[p])\n\t"
          "movq %[t2], %c[oo]+96(%[p])\n\t"
          "movq %[t3], %c[oo]+104(%[p])\n\t"
          "movq %[t4], %c[oo]+112(%[p])\n\t"
          "movq %[t5], %c[oo]+120(%[p])\n\t"
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "+r"(t5),
        [t6] "+r"(t6), [t7] "+r"(t7), [t8] "+r"(t8), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [p] "r"(&op), [xo] "i"(XO), [oo] "i"(OO)
      : "rdx", "cc", "memory");
#undef DV_CROSS_END
  // clang-format on
}

// T[0..31] = 2 T + the squares a[i]^2 at limb 2i: the doubling on the carry chain, the squares
// on the overflow chain.
inline void double_add_squares_adx(Operands16x& op) {
  uint64_t v, lo, hi;
  // clang-format off
#define DV_DIAG(i)                                   \
  "movq 8*" #i "(%[p]), %%rdx\n\t"                   \
  "mulxq %%rdx, %[lo], %[hi]\n\t"                    \
  "movq 400+16*" #i "(%[p]), %[v]\n\t"               \
  "adcxq %[v], %[v]\n\t"                             \
  "adoxq %[lo], %[v]\n\t"                            \
  "movq %[v], 400+16*" #i "(%[p])\n\t"               \
  "movq 408+16*" #i "(%[p]), %[v]\n\t"               \
  "adcxq %[v], %[v]\n\t"                             \
  "adoxq %[hi], %[v]\n\t"                            \
  "movq %[v], 408+16*" #i "(%[p])\n\t"
  __asm__ volatile(
          "xorl %k[v], %k[v]\n\t"
          DV_DIAG(0) DV_DIAG(1) DV_DIAG(2) DV_DIAG(3) DV_DIAG(4) DV_DIAG(5) DV_DIAG(6)
          DV_DIAG(7) DV_DIAG(8) DV_DIAG(9) DV_DIAG(10) DV_DIAG(11) DV_DIAG(12) DV_DIAG(13)
          DV_DIAG(14) DV_DIAG(15)
      : [v] "=&r"(v), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [p] "r"(&op)
      : "rdx", "cc", "memory");
#undef DV_DIAG
  // clang-format on
}

#undef DV_ADD2_16
#undef DV_ADD2_CARRY
#undef DV_ADD2
#undef DV_HALF_REDC_ROW
#undef DV_BLOCK_ROW
#undef DV_MX8
#undef DV_MX

// The reduction both sixteen-limb routines end with: result = T * 2^(-1024) mod m, fully
// reduced, for T = op.T[0..31] below m * 2^1024 and op.T[32] zero. The two halves leave
// (T + U m) / 2^1024, below 2m, in T[16..32]; where it less m borrows, it stays as it is. The
// choice is a mask, as in the portable routine, since it goes either way at random.
inline void redc16_adx(Operands16x& op, digit_t* result) {
  for (uint32_t j = 9; j < 16; j++) op.Y[j] = 0;
  half_redc_adx<kOff16T>(op);
  block_product_adx<kOff16U, kOff16M + 64, kOff16P>(op);
  add2_adx<kOff16T + 64, kOff16Y, kOff16P, true>(op);
  half_redc_adx<kOff16T + 64>(op);
  block_product_adx<kOff16U, kOff16M + 64, kOff16P>(op);
  add2_adx<kOff16T + 128, kOff16Y, kOff16P, false>(op);
  const uint64_t* t = op.T + 16;
  uint64_t d[16], v, borrow;
  // clang-format off
#define DV_SUB(j)                                    \
  "movq 528+8*" #j "(%[p]), %[v]\n\t"                \
  "sbbq 256+8*" #j "(%[p]), %[v]\n\t"                \
  "movq %[v], 8*" #j "(%[d])\n\t"
  __asm__ volatile(
          "clc\n\t"
          DV_SUB(0) DV_SUB(1) DV_SUB(2) DV_SUB(3) DV_SUB(4) DV_SUB(5) DV_SUB(6) DV_SUB(7)
          DV_SUB(8) DV_SUB(9) DV_SUB(10) DV_SUB(11) DV_SUB(12) DV_SUB(13) DV_SUB(14) DV_SUB(15)
          "movq 656(%[p]), %[v]\n\t"
          "sbbq $0, %[v]\n\t"
          "sbbq %[b], %[b]\n\t"
      : [v] "=&r"(v), [b] "=&r"(borrow)
      : [p] "r"(&op), [d] "r"(d)
      : "cc", "memory");
#undef DV_SUB
  // clang-format on
  limb_t* out = reinterpret_cast<limb_t*>(result);
  for (uint32_t j = 0; j < 16; j++) out[j] = (t[j] & borrow) | (d[j] & ~borrow);
}

inline void load16(Operands16x& op, digit_tc* a, digit_tc* b, digit_tc* m, uint64_t k) {
  for (uint32_t j = 0; j < 16; j++) {
    op.a[j] = load_limb(a, j);
    op.b[j] = load_limb(b, j);
    op.m[j] = load_limb(m, j);
  }
  op.k = k;
  op.T[32] = 0;
}

void mont_mul16_adx(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k) {
  Operands16x op;
  load16(op, a, b, m, k);
  block_product_adx<kOff16A, kOff16B, kOff16T>(op);
  block_product_adx<kOff16A + 64, kOff16B + 64, kOff16T + 128>(op);
  block_product_adx<kOff16A, kOff16B + 64, kOff16P>(op);
  block_product_adx<kOff16A + 64, kOff16B, kOff16Q>(op);
  add2_adx<kOff16T + 64, kOff16P, kOff16Q, true>(op);
  redc16_adx(op, result);
}

void mont_sqr16_adx(digit_tc* a, digit_t* result, digit_tc* m, uint64_t k) {
  Operands16x op;
  load16(op, a, a, m, k);
  for (uint32_t j = 0; j < 16; j++) op.Z[j] = 0;
  block_cross_adx<kOff16A, kOff16T>(op);
  block_cross_adx<kOff16A + 64, kOff16T + 128>(op);
  block_product_adx<kOff16A, kOff16A + 64, kOff16P>(op);
  add2_adx<kOff16T + 64, kOff16P, kOff16Z, true>(op);
  double_add_squares_adx(op);
  redc16_adx(op, result);
}

// m at byte 0, k at 64, at 72 the end of the digit pairs and at 80 eight zero limbs.
struct ScaleOperands {
  uint64_t m[8], k;
  digit_tc* end;
  uint64_t zero[8];
};

// acc * w, the top limb in c: one carry chain, the high halves alternating between lo and hi.
#define DV_SCALE_MUL              \
  "xorl %k[c], %k[c]\n\t"         \
  "mulxq %[a0], %[a0], %[lo]\n\t" \
  "mulxq %[a1], %[a1], %[hi]\n\t" \
  "adcxq %[lo], %[a1]\n\t"        \
  "mulxq %[a2], %[a2], %[lo]\n\t" \
  "adcxq %[hi], %[a2]\n\t"        \
  "mulxq %[a3], %[a3], %[hi]\n\t" \
  "adcxq %[lo], %[a3]\n\t"        \
  "mulxq %[a4], %[a4], %[lo]\n\t" \
  "adcxq %[hi], %[a4]\n\t"        \
  "mulxq %[a5], %[a5], %[hi]\n\t" \
  "adcxq %[lo], %[a5]\n\t"        \
  "mulxq %[a6], %[a6], %[lo]\n\t" \
  "adcxq %[hi], %[a6]\n\t"        \
  "mulxq %[a7], %[a7], %[hi]\n\t" \
  "adcxq %[lo], %[a7]\n\t"        \
  "adcxq %[hi], %[c]\n\t"

// + u * m with u = a0 * k, then drop the zero low limb; the carry past c (0 or 1) lands in hi,
// and when it is 1 the value is at least 2^512 and m comes off, which leaves it below 2^512.
// The subtrahend is m or the zero limbs, chosen by address, so that nothing between the
// subtractions touches the borrow.
// clang-format off
#define DV_SCALE_REDUCE                                                                   \
  "movq %[a0], %%rdx\n\t"                                                                 \
  "imulq 64(%[p]), %%rdx\n\t"                                                             \
  "xorl %k[lo], %k[lo]\n\t"                                                               \
  DV_MA(0, a0, a1) DV_MA(8, a1, a2) DV_MA(16, a2, a3) DV_MA(24, a3, a4)                   \
  DV_MA(32, a4, a5) DV_MA(40, a5, a6) DV_MA(48, a6, a7) DV_MA(56, a7, c)                  \
  "movl $0, %k[lo]\n\t"                                                                   \
  "movl $0, %k[hi]\n\t"                                                                   \
  "adcxq %[lo], %[c]\n\t"                                                                 \
  "adoxq %[lo], %[hi]\n\t"                                                                \
  "adcxq %[lo], %[hi]\n\t"                                                                \
  "decq %[hi]\n\t"                                                                        \
  "movq %[a1], %[a0]\n\t"                                                                 \
  "movq %[a2], %[a1]\n\t"                                                                 \
  "movq %[a3], %[a2]\n\t"                                                                 \
  "movq %[a4], %[a3]\n\t"                                                                 \
  "movq %[a5], %[a4]\n\t"                                                                 \
  "movq %[a6], %[a5]\n\t"                                                                 \
  "movq %[a7], %[a6]\n\t"                                                                 \
  "movq %[c], %[a7]\n\t"                                                                  \
  "andq $80, %[hi]\n\t"                                                                   \
  "addq %[p], %[hi]\n\t"                                                                  \
  "subq 0(%[hi]), %[a0]\n\t"                                                              \
  "sbbq 8(%[hi]), %[a1]\n\t"                                                              \
  "sbbq 16(%[hi]), %[a2]\n\t"                                                             \
  "sbbq 24(%[hi]), %[a3]\n\t"                                                             \
  "sbbq 32(%[hi]), %[a4]\n\t"                                                             \
  "sbbq 40(%[hi]), %[a5]\n\t"                                                             \
  "sbbq 48(%[hi]), %[a6]\n\t"                                                             \
  "sbbq 56(%[hi]), %[a7]\n\t"
// clang-format on

}  // namespace

void mont_scale8_adx(digit_t* acc, digit_tc* m, uint64_t k, digit_tc* w, uint32_t count) {
  ScaleOperands op;
  for (uint32_t j = 0; j < 8; j++) op.m[j] = load_limb(m, j);
  op.k = k;
  op.end = w + (count & ~1u);
  for (uint32_t j = 0; j < 8; j++) op.zero[j] = 0;
  limb_t* A = reinterpret_cast<limb_t*>(acc);
  uint64_t a0 = A[0], a1 = A[1], a2 = A[2], a3 = A[3], a4 = A[4], a5 = A[5], a6 = A[6], a7 = A[7],
           c, x, y;
  digit_tc* pos = w;
  if (pos != op.end) {
    __asm__ volatile(
        "1:\n\t"
        "movl (%[w]), %%edx\n\t"
        "movl 4(%[w]), %k[lo]\n\t"
        "imulq %[lo], %%rdx\n\t"
        "addq $8, %[w]\n\t" DV_SCALE_MUL DV_SCALE_REDUCE
        "cmpq 72(%[p]), %[w]\n\t"
        "jb 1b\n\t"
        : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [a4] "+r"(a4), [a5] "+r"(a5),
          [a6] "+r"(a6), [a7] "+r"(a7), [c] "=&r"(c), [lo] "=&r"(x), [hi] "=&r"(y), [w] "+r"(pos)
        : [p] "r"(&op)
        : "rdx", "cc", "memory");
  }
  if (count & 1) {
    __asm__(
        "movl (%[w]), %%edx\n\t" DV_SCALE_MUL DV_SCALE_REDUCE
        : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [a4] "+r"(a4), [a5] "+r"(a5),
          [a6] "+r"(a6), [a7] "+r"(a7), [c] "=&r"(c), [lo] "=&r"(x), [hi] "=&r"(y)
        : [p] "r"(&op), [w] "r"(pos)
        : "rdx", "cc", "memory");
  }
  A[0] = a0;
  A[1] = a1;
  A[2] = a2;
  A[3] = a3;
  A[4] = a4;
  A[5] = a5;
  A[6] = a6;
  A[7] = a7;
}

#undef DV_SCALE_REDUCE
#undef DV_SCALE_MUL
#undef DV_MA

void mont_mul_limbs_adx(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k,
                        uint32_t n) {
  if (n == 8 && a == b) {
    mont_sqr8_adx(a, result, m, k);
  } else if (n == 8) {
    mont_mul8_adx_2pass(a, b, result, m, k);
  } else if (n == 16 && a == b) {
    mont_sqr16_adx(a, result, m, k);
  } else if (n == 16) {
    mont_mul16_adx(a, b, result, m, k);
  } else {
    mont_mul_limbs_portable(a, b, result, m, k, n);
  }
}

}  // namespace mpinternal

#endif
