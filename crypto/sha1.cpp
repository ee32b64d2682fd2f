// SHA-1 over a caller-owned context whose block words double as the input buffer: bytes are
// packed into big-endian words as they arrive (OR-ed into zeroed words), whole words are
// stored four bytes at a time, and the transform clears the block after reading it.
#include "crypto/crypto.h"

namespace {

constexpr uint32_t kBlock = 1;   // first block word
constexpr uint32_t kChain = 17;  // H0
constexpr uint32_t kLengthLow = 22;
constexpr uint32_t kLengthHigh = 23;

inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadBe32(const BYTE* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// ORs one byte into the block at bit position p (a multiple of 8, below 512).
inline void PutByte(uint32_t* words, uint32_t p, BYTE b) {
  words[kBlock + p / 32] |= (uint32_t)b << (24 - p % 32);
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

// The 80 rounds on a 16-word rolling schedule, fully unrolled.
int Sha1Transform(Sha1Context* context) {
  uint32_t* ctx = context->words;
  uint32_t W[16];
  for (int i = 0; i < 16; ++i) {
    W[i] = ctx[kBlock + i];
    ctx[kBlock + i] = 0;
  }
  uint32_t a = ctx[kChain], b = ctx[kChain + 1], c = ctx[kChain + 2], d = ctx[kChain + 3],
           e = ctx[kChain + 4];

#define DV_SHA1_X(i) \
  (W[(i)&15] = Rotl(W[((i) + 13) & 15] ^ W[((i) + 8) & 15] ^ W[((i) + 2) & 15] ^ W[(i)&15], 1))
#define DV_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define DV_SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define DV_SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define DV_SHA1_R(a, b, c, d, e, f, k, x)     \
  do {                                        \
    e += Rotl(a, 5) + f(b, c, d) + (k) + (x); \
    b = Rotl(b, 30);                          \
  } while (0)
#define DV_SHA1_R5(i, f, k, X)                \
  DV_SHA1_R(a, b, c, d, e, f, k, X(i));       \
  DV_SHA1_R(e, a, b, c, d, f, k, X((i) + 1)); \
  DV_SHA1_R(d, e, a, b, c, f, k, X((i) + 2)); \
  DV_SHA1_R(c, d, e, a, b, f, k, X((i) + 3)); \
  DV_SHA1_R(b, c, d, e, a, f, k, X((i) + 4))
#define DV_SHA1_W(i) W[i]

  DV_SHA1_R5(0, DV_SHA1_F1, 0x5A827999u, DV_SHA1_W);
  DV_SHA1_R5(5, DV_SHA1_F1, 0x5A827999u, DV_SHA1_W);
  DV_SHA1_R5(10, DV_SHA1_F1, 0x5A827999u, DV_SHA1_W);
  DV_SHA1_R(a, b, c, d, e, DV_SHA1_F1, 0x5A827999u, W[15]);
  DV_SHA1_R(e, a, b, c, d, DV_SHA1_F1, 0x5A827999u, DV_SHA1_X(16));
  DV_SHA1_R(d, e, a, b, c, DV_SHA1_F1, 0x5A827999u, DV_SHA1_X(17));
  DV_SHA1_R(c, d, e, a, b, DV_SHA1_F1, 0x5A827999u, DV_SHA1_X(18));
  DV_SHA1_R(b, c, d, e, a, DV_SHA1_F1, 0x5A827999u, DV_SHA1_X(19));

  DV_SHA1_R5(20, DV_SHA1_F2, 0x6ED9EBA1u, DV_SHA1_X);
  DV_SHA1_R5(25, DV_SHA1_F2, 0x6ED9EBA1u, DV_SHA1_X);
  DV_SHA1_R5(30, DV_SHA1_F2, 0x6ED9EBA1u, DV_SHA1_X);
  DV_SHA1_R5(35, DV_SHA1_F2, 0x6ED9EBA1u, DV_SHA1_X);

  DV_SHA1_R5(40, DV_SHA1_F3, 0x8F1BBCDCu, DV_SHA1_X);
  DV_SHA1_R5(45, DV_SHA1_F3, 0x8F1BBCDCu, DV_SHA1_X);
  DV_SHA1_R5(50, DV_SHA1_F3, 0x8F1BBCDCu, DV_SHA1_X);
  DV_SHA1_R5(55, DV_SHA1_F3, 0x8F1BBCDCu, DV_SHA1_X);

  DV_SHA1_R5(60, DV_SHA1_F2, 0xCA62C1D6u, DV_SHA1_X);
  DV_SHA1_R5(65, DV_SHA1_F2, 0xCA62C1D6u, DV_SHA1_X);
  DV_SHA1_R5(70, DV_SHA1_F2, 0xCA62C1D6u, DV_SHA1_X);
  DV_SHA1_R5(75, DV_SHA1_F2, 0xCA62C1D6u, DV_SHA1_X);

#undef DV_SHA1_W
#undef DV_SHA1_R5
#undef DV_SHA1_R
#undef DV_SHA1_F3
#undef DV_SHA1_F2
#undef DV_SHA1_F1
#undef DV_SHA1_X

  ctx[kChain] += a;
  ctx[kChain + 1] += b;
  ctx[kChain + 2] += c;
  ctx[kChain + 3] += d;
  ctx[kChain + 4] += e;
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
  for (int i = 0; i < 5; ++i) {
    const uint32_t h = w[kChain + i];
    digest[4 * i] = (BYTE)(h >> 24);
    digest[4 * i + 1] = (BYTE)(h >> 16);
    digest[4 * i + 2] = (BYTE)(h >> 8);
    digest[4 * i + 3] = (BYTE)h;
  }
  w[0] = 0;
  return 1;
}
