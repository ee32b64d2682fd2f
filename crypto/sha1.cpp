// SHA-1 over a caller-owned context whose block words double as the input buffer: bytes are
// packed into big-endian words as they arrive (OR-ed into zeroed words), whole words are
// stored four bytes at a time, and the transform clears the block after reading it.
#include "crypto/crypto.h"
#include "runtime/byte_order.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

constexpr uint32_t kBlock = 1;   // first block word
constexpr uint32_t kChain = 17;  // H0
constexpr uint32_t kLengthLow = 22;
constexpr uint32_t kLengthHigh = 23;

inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// ORs one byte into the block at bit position p (a multiple of 8, below 512).
inline void PutByte(uint32_t* words, uint32_t p, BYTE b) {
  words[kBlock + p / 32] |= static_cast<uint32_t>(b) << (24 - p % 32);
}

}  // namespace

int Sha1Init(Sha1Context* context) {
  uint32_t* w = context->words;
  w[0] = kSha1Tag;
  for (uint32_t i = kBlock; i < kChain; ++i) w[i] = 0;
  w[kChain + 0] = 0x67452301u;
  w[kChain + 1] = 0xEFCDAB89u;
  w[kChain + 2] = 0x98BADCFEu;
  w[kChain + 3] = 0x10325476u;
  w[kChain + 4] = 0xC3D2E1F0u;
  w[kLengthLow] = 0;
  w[kLengthHigh] = 0;
  return 1;
}

namespace {

constexpr uint32_t kK[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

#if defined(__SSE2__)

// The message schedule runs four words per vector (lane 0 the lowest index), a few rounds
// ahead of its use, with the round constant added: wk[i] = W[i] + K. For W[i..i+3] the term
// W[i-3] of the last lane is W[i] itself, not known yet: that lane is computed with 0 in its
// place and then corrected, since rotation distributes over XOR.
inline __m128i Rotl1(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, 1), _mm_srli_epi32(x, 31));
}

// Vector t from the four before it (w[t % 4] holds vector t - 4 on entry).
inline void ScheduleVector(__m128i w[4], int t, uint32_t* wk) {
  const __m128i w16 = w[t & 3], w12 = w[(t + 1) & 3], w8 = w[(t + 2) & 3], w4 = w[(t + 3) & 3];
  // W[i-14 .. i-11]: the upper half of vector t - 4 and the lower half of vector t - 3.
  const __m128i w14 = _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(w16), _mm_castsi128_ps(w12), _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128i w3 = _mm_srli_si128(w4, 4);
  const __m128i r = Rotl1(_mm_xor_si128(_mm_xor_si128(w16, w14), _mm_xor_si128(w8, w3)));
  const __m128i v = _mm_xor_si128(r, Rotl1(_mm_slli_si128(r, 12)));
  w[t & 3] = v;
  _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * t),
                  _mm_add_epi32(v, _mm_set1_epi32(static_cast<int>(kK[t / 5]))));
}

inline void ScheduleStart(const uint32_t* block, __m128i w[4], uint32_t* wk) {
  for (int t = 0; t < 4; ++t) {
    w[t] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 4 * t));
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * t),
                    _mm_add_epi32(w[t], _mm_set1_epi32(static_cast<int>(kK[0]))));
  }
}

#define DV_SHA1_SCHEDULE(t) ScheduleVector(w, (t), wk)
// The rounds add each word straight from memory: left to itself the compiler moves every word
// from a vector register to a general one, which costs more than the load.
#define DV_SHA1_ADD_WORD(e, i) __asm__("addl %1, %0" : "+r"(e) : "m"(wk[i]))

#else

struct ScheduleState {
  uint32_t words[80];
};

inline void ScheduleStart(const uint32_t* block, ScheduleState* w, uint32_t* wk) {
  for (int i = 0; i < 16; ++i) {
    w->words[i] = block[i];
    wk[i] = block[i] + kK[0];
  }
}

inline void ScheduleVector(ScheduleState* w, int t, uint32_t* wk) {
  for (int i = 4 * t; i < 4 * t + 4; ++i) {
    w->words[i] = Rotl(w->words[i - 3] ^ w->words[i - 8] ^ w->words[i - 14] ^ w->words[i - 16], 1);
    wk[i] = w->words[i] + kK[i / 20];
  }
}

#define DV_SHA1_SCHEDULE(t) ScheduleVector(&w, (t), wk)
#define DV_SHA1_ADD_WORD(e, i) ((e) += wk[i])

#endif

}  // namespace

// The 80 rounds, fully unrolled, each taking one word of the schedule, which is computed four
// words at a time sixteen rounds ahead so that it overlaps the rounds.
int Sha1Transform(Sha1Context* context) {
  uint32_t* ctx = context->words;
  alignas(16) uint32_t wk[80];
#if defined(__SSE2__)
  __m128i w[4];
  ScheduleStart(ctx + kBlock, w, wk);
#else
  ScheduleState w;
  ScheduleStart(ctx + kBlock, &w, wk);
#endif
  for (uint32_t i = 0; i < 16; ++i) ctx[kBlock + i] = 0;
  uint32_t a = ctx[kChain], b = ctx[kChain + 1], c = ctx[kChain + 2], d = ctx[kChain + 3],
           e = ctx[kChain + 4];

#define DV_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define DV_SHA1_F2(b, c, d) ((b) ^ ((c) ^ (d)))
#define DV_SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
// a is the newest word, so its term is added last; the majority's two halves are disjoint
// and can be added.
#define DV_SHA1_R(a, b, c, d, e, f, i) \
  do {                                 \
    DV_SHA1_ADD_WORD(e, i);            \
    e += f(b, c, d);                   \
    e += Rotl(a, 5);                   \
    b = Rotl(b, 30);                   \
  } while (0)

  DV_SHA1_SCHEDULE(4);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F1, 0);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F1, 1);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F1, 2);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F1, 3);
  DV_SHA1_SCHEDULE(5);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F1, 4);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F1, 5);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F1, 6);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F1, 7);
  DV_SHA1_SCHEDULE(6);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F1, 8);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F1, 9);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F1, 10);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F1, 11);
  DV_SHA1_SCHEDULE(7);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F1, 12);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F1, 13);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F1, 14);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F1, 15);
  DV_SHA1_SCHEDULE(8);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F1, 16);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F1, 17);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F1, 18);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F1, 19);
  DV_SHA1_SCHEDULE(9);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F2, 20);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F2, 21);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F2, 22);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F2, 23);
  DV_SHA1_SCHEDULE(10);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F2, 24);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F2, 25);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F2, 26);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F2, 27);
  DV_SHA1_SCHEDULE(11);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F2, 28);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F2, 29);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F2, 30);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F2, 31);
  DV_SHA1_SCHEDULE(12);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F2, 32);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F2, 33);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F2, 34);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F2, 35);
  DV_SHA1_SCHEDULE(13);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F2, 36);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F2, 37);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F2, 38);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F2, 39);
  DV_SHA1_SCHEDULE(14);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F3, 40);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F3, 41);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F3, 42);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F3, 43);
  DV_SHA1_SCHEDULE(15);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F3, 44);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F3, 45);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F3, 46);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F3, 47);
  DV_SHA1_SCHEDULE(16);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F3, 48);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F3, 49);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F3, 50);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F3, 51);
  DV_SHA1_SCHEDULE(17);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F3, 52);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F3, 53);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F3, 54);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F3, 55);
  DV_SHA1_SCHEDULE(18);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F3, 56);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F3, 57);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F3, 58);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F3, 59);
  DV_SHA1_SCHEDULE(19);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F2, 60);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F2, 61);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F2, 62);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F2, 63);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F2, 64);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F2, 65);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F2, 66);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F2, 67);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F2, 68);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F2, 69);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F2, 70);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F2, 71);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F2, 72);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F2, 73);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F2, 74);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F2, 75);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F2, 76);
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F2, 77);
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F2, 78);
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F2, 79);

#undef DV_SHA1_R
#undef DV_SHA1_F3
#undef DV_SHA1_F2
#undef DV_SHA1_F1
#undef DV_SHA1_SCHEDULE
#undef DV_SHA1_ADD_WORD

  ctx[kChain] += a;
  ctx[kChain + 1] += b;
  ctx[kChain + 2] += c;
  ctx[kChain + 3] += d;
  ctx[kChain + 4] += e;
  for (int i = 0; i < 80; ++i) wk[i] = 0;  // message words leave no copy behind
  return 1;
}

int Sha1Update(Sha1Context* context, const void* data, uint32_t length) {
  uint32_t* w = context->words;
  if (w[0] != kSha1Tag) return 0;
  const BYTE* in = static_cast<const BYTE*>(data);
  uint32_t p = w[kLengthLow] % 512;

  // 64-bit bit count: the carry and the top three bits of the byte count go high.
  const uint32_t low = w[kLengthLow] + (length << 3);
  w[kLengthHigh] += (length >> 29) + (low < w[kLengthLow] ? 1u : 0u);
  w[kLengthLow] = low;

  int ok = 1;
  uint32_t left = length;
  // Bytes up to the next word boundary.
  while (p % 32 != 0 && left > 0) {
    PutByte(w, p, *in++);
    p += 8;
    --left;
  }
  // A block completed by single bytes is processed at once, or the next byte would land in
  // a full block.
  if (p == 512) {
    ok &= Sha1Transform(context);
    p = 0;
  }
  // Whole words, straight into the block.
  while (left >= 4) {
    uint32_t room = 16 - p / 32;
    uint32_t n = left / 4;
    if (n > room) n = room;
    uint32_t* dst = w + kBlock + p / 32;
    for (uint32_t i = 0; i < n; ++i) dst[i] = LoadBe32(in + 4 * i);
    in += 4 * n;
    left -= 4 * n;
    p += 32 * n;
    if (p == 512) {
      ok &= Sha1Transform(context);
      p = 0;
    }
  }
  // The last 0 to 3 bytes (p cannot reach 512 here: at most 504 after three bytes).
  while (left > 0) {
    PutByte(w, p, *in++);
    p += 8;
    --left;
  }
  return ok;
}

int Sha1Final(Sha1Context* context, BYTE digest[20]) {
  uint32_t* w = context->words;
  // A finished or never-initialised context is left as it is.
  if (w[0] != kSha1Tag) return 0;
  const uint32_t p = w[kLengthLow] % 512;
  PutByte(w, p, 0x80);
  if (p + 8 > 448) Sha1Transform(context);
  w[kBlock + 14] = w[kLengthHigh];
  w[kBlock + 15] = w[kLengthLow];
  Sha1Transform(context);
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t h = w[kChain + i];
    digest[4 * i] = static_cast<BYTE>(h >> 24);
    digest[4 * i + 1] = static_cast<BYTE>(h >> 16);
    digest[4 * i + 2] = static_cast<BYTE>(h >> 8);
    digest[4 * i + 3] = static_cast<BYTE>(h);
  }
  w[0] = 0;
  return 1;
}
