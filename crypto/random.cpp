// The general-purpose random-number generator of FIPS 186-2, Appendix 3.1, with b = 160 and
// SHA-1 as G. XKEY is drawn afresh for each call (the processor's RDSEED/RDRAND, or a noise
// fallback), XSEED is zero. The 4-byte seed input and the previous output block are
// process-wide and unlocked; the continuous test compares each block with the one before.
#include "crypto/random_internal.h"
#include "runtime/byte_order.h"
#include "runtime/runtime.h"

namespace {

// t as bytes; SHA-1's chaining words are these bytes read as little-endian words.
const BYTE kT[20] = {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89, 0x98, 0xBA,
                     0xDC, 0xFE, 0x10, 0x32, 0x54, 0x76, 0xC3, 0xD2, 0xE1, 0xF0};
// q, least significant word first.
const uint32_t kQ[5] = {0xB156C1F5u, 0x2E4248D5u, 0x4144A5BDu, 0x08241CC7u, 0x903C803Fu};

BYTE g_seed[4];
BYTE g_previous[20];
RandomKeySource g_source = nullptr;
int g_from_processor = 0;
uint32_t g_fallback_counter = 0;

#if defined(__x86_64__) || defined(__i386__)

void Cpuid(uint32_t leaf, uint32_t sub, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
  __asm__ volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(sub));
}

// Bit 0: RDRAND, bit 1: RDSEED. Looked up once.
int ProcessorFeatures() {
  static int features = -1;
  if (features < 0) {
    uint32_t a, b, c, d;
    int f = 0;
    Cpuid(0, 0, &a, &b, &c, &d);
    const uint32_t max = a;
    if (max >= 1) {
      Cpuid(1, 0, &a, &b, &c, &d);
      if (c & (1u << 30)) f |= 1;
    }
    if (max >= 7) {
      Cpuid(7, 0, &a, &b, &c, &d);
      if (b & (1u << 18)) f |= 2;
    }
    features = f;
  }
  return features;
}

// One 32-bit word from RDSEED, else RDRAND, each retried a few times as the vendors advise.
bool ProcessorWord(uint32_t* out) {
  const int f = ProcessorFeatures();
  for (int attempt = 0; attempt < 10; ++attempt) {
    unsigned char ok = 0;
    uint32_t v = 0;
    if (f & 2) {
      __asm__ volatile("rdseed %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
      if (ok) {
        *out = v;
        return true;
      }
    }
    if (f & 1) {
      __asm__ volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
      if (ok) {
        *out = v;
        return true;
      }
    }
    if ((f & 3) == 0) return false;
  }
  return false;
}

uint64_t Timestamp() {
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return static_cast<uint64_t>(hi) << 32 | lo;
}

#else

bool ProcessorWord(uint32_t*) {
  return false;
}
uint64_t Timestamp() {
  return 0;
}

#endif

void DefaultKeySource(BYTE xkey[20]) {
  for (int i = 0; i < 5; ++i) {
    uint32_t v;
    if (!ProcessorWord(&v)) {
      g_from_processor = 0;
      RandomFallbackKey(xkey);
      return;
    }
    StoreLe32(xkey + 4 * i, v);
  }
  g_from_processor = 1;
}

}  // namespace

// Noise that differs from run to run without any service: the time-stamp counter sampled
// around a little work (its jitter), the stack and code addresses (randomised at load) and a
// call counter, folded with SHA-1.
void RandomFallbackKey(BYTE xkey[20]) {
  Sha1Context c;
  Sha1Init(&c);
  BYTE local = 0;
  const uintptr_t addresses[3] = {reinterpret_cast<uintptr_t>(&local),
                                  reinterpret_cast<uintptr_t>(&RandomFallbackKey),
                                  reinterpret_cast<uintptr_t>(&g_seed)};
  Sha1Update(&c, addresses, sizeof(addresses));
  const uint32_t count = ++g_fallback_counter;
  Sha1Update(&c, &count, sizeof(count));
  for (int i = 0; i < 32; ++i) {
    const uint64_t t = Timestamp();
    Sha1Update(&c, &t, sizeof(t));
  }
  Sha1Final(&c, xkey);
}

int RandomLastKeyFromProcessor(void) {
  return g_from_processor;
}

RandomKeySource RandomSetKeySource(RandomKeySource source) {
  RandomKeySource previous = g_source;
  g_source = source;
  return previous;
}

void RandomResetState(void) {
  for (BYTE& b : g_seed) b = 0;
  for (BYTE& b : g_previous) b = 0;
}

int SetRandomSeed(uint32_t seed) {
  StoreLe32(g_seed, seed);
  return 0;
}

int RandomBytes(uint32_t count, BYTE* output) {
  if (count == 0) return 0;
  BYTE xkey[20];
  (g_source != nullptr ? g_source : DefaultKeySource)(xkey);
  // XSEED is zero, so XVAL = XKEY XOR XSEED = XKEY.
  const BYTE xseed[20] = {};
  int result = 0;
  uint32_t done = 0;
  for (;;) {
    BYTE xval[20];
    for (int i = 0; i < 20; ++i) xval[i] = xkey[i] ^ xseed[i];
    for (int i = 0; i < 20; ++i) xkey[i] = xval[i];

    Sha1Context c;
    Sha1Init(&c);
    for (int i = 0; i < 5; ++i) c.words[17 + i] = LoadLe32(kT + 4 * i);
    Sha1Update(&c, xval, 20);
    Sha1Update(&c, g_seed, 4);
    BYTE g[20];
    Sha1Final(&c, g);

    for (int i = 0; i < 4; ++i) g_seed[i] ^= g[i];

    const bool same = ConstantTimeEqual(g, g_previous, 20);
    for (int i = 0; i < 20; ++i) g_previous[i] = g[i];
    if (same) {
      result = -1;
      break;
    }

    const uint32_t n = count - done < 20 ? count - done : 20;
    for (uint32_t i = 0; i < n; ++i) output[done + i] = g[i];
    done += n;
    if (done == count) break;

    // x = G mod q (G as five little-endian words, least significant first); G < 2^160 < 2q.
    uint32_t x[5], d[5];
    for (int i = 0; i < 5; ++i) x[i] = LoadLe32(g + 4 * i);
    uint32_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
      const uint64_t t = static_cast<uint64_t>(x[i]) - kQ[i] - borrow;
      d[i] = static_cast<uint32_t>(t);
      borrow = static_cast<uint32_t>(t >> 63);
    }
    if (borrow == 0) {
      for (int i = 0; i < 5; ++i) x[i] = d[i];
    }
    // XKEY = (1 + XKEY + x) mod 2^160.
    uint32_t carry = 1;
    for (int i = 0; i < 5; ++i) {
      const uint64_t t = static_cast<uint64_t>(LoadLe32(xkey + 4 * i)) + x[i] + carry;
      StoreLe32(xkey + 4 * i, static_cast<uint32_t>(t));
      carry = static_cast<uint32_t>(t >> 32);
    }
  }
  SecureZero(xkey, 20);
  return result;
}
