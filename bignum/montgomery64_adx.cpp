// Montgomery products over 64-bit limbs in mulx/adcx/adox assembly (BMI2 and ADX): for eight
// limbs the product, or a square of its own, and then the one reduction both share; and the
// scaling by a run of digits that trial division uses. Callers take these only where
// mont_limbs_have_adx() says so; other lengths go to the portable routines.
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
  } else {
    mont_mul_limbs_portable(a, b, result, m, k, n);
  }
}

}  // namespace mpinternal

#endif
