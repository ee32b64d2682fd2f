// The choice of Montgomery limb routine: the mulx/adcx/adox ones where the processor has BMI2
// and ADX (asked at run time, once), else the portable ones; tests and benchmarks may force the
// portable ones to compare the two.
#include "bignum/montgomery64.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace mpinternal {

namespace {
bool g_force_portable = false;
}  // namespace

#if defined(__x86_64__)

bool mont_limbs_have_adx() {
  static int known = -1;  // asked once; the answer never changes
  if (known < 0) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool ok = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0;
    known = ok && (ebx & (1u << 8)) && (ebx & (1u << 19)) ? 1 : 0;
  }
  return known == 1;
}

#else

bool mont_limbs_have_adx() {
  return false;
}
bool mont4_have_avx2() {
  return false;
}

#endif

bool mont4_use_avx2() {
  return !g_force_portable && mont4_have_avx2();
}

bool mont_limbs_use_adx() {
  return !g_force_portable && mont_limbs_have_adx();
}

void mont_limbs_force_portable(bool force) {
  g_force_portable = force;
}

void mont_mul_limbs(digit_tc* a, digit_tc* b, digit_t* result, digit_tc* m, uint64_t k,
                    uint32_t n) {
#if defined(__x86_64__)
  if (mont_limbs_use_adx()) {
    mont_mul_limbs_adx(a, b, result, m, k, n);
    return;
  }
#endif
  mont_mul_limbs_portable(a, b, result, m, k, n);
}

}  // namespace mpinternal
