// MD5 with the buffering of the classic reference code: a 64-byte buffer for partial blocks,
// whole blocks transformed straight from the input.
#include "crypto/crypto.h"
#include "runtime/byte_order.h"
#include "runtime/runtime.h"

namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the steps below pass 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// The remaining 63 bytes are zero. Md5Final takes at most 64 bytes from here, when 56 bytes are
// pending.
const BYTE kPadding[64] = {0x80};

}  // namespace

// The zero count also marks the buffer as empty, since Md5Update derives its fill position from
// it. The buffer itself needs no clearing, as bytes are written there before a transform reads
// them.
void Md5Init(Md5Context* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301u;
  context->state[1] = 0xEFCDAB89u;
  context->state[2] = 0x98BADCFEu;
  context->state[3] = 0x10325476u;
}

void Md5Transform(uint32_t state[4], const BYTE block[64]) {
  // Message words are read from the block where each step needs them.
#define DV_MD5_X(k) LoadLe32(block + 4 * (k))
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

// Each step's x is the previous step's result, so the forms below keep it last: G's two halves
// are disjoint and can be added, and the message word and constant are added before f.
#define DV_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define DV_MD5_G(x, y, z) (((y) & ~(z)) + ((x) & (z)))
#define DV_MD5_H(x, y, z) ((x) ^ ((y) ^ (z)))
#define DV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Only the first variable changes. The calls rotate the names a, d, c, b instead of moving values,
// so the order of the steps is part of the algorithm: each reads the result of the one before.
#define DV_MD5_STEP(f, a, b, c, d, xk, s, t) \
  do {                                       \
    a += (xk) + (t);                         \
    a += f(b, c, d);                         \
    a = Rotl(a, s) + (b);                    \
  } while (0)

  // Round one takes the message words in order, 0 to 15.
  DV_MD5_STEP(DV_MD5_F, a, b, c, d, DV_MD5_X(0), 7, 0xd76aa478u);
  DV_MD5_STEP(DV_MD5_F, d, a, b, c, DV_MD5_X(1), 12, 0xe8c7b756u);
  DV_MD5_STEP(DV_MD5_F, c, d, a, b, DV_MD5_X(2), 17, 0x242070dbu);
  DV_MD5_STEP(DV_MD5_F, b, c, d, a, DV_MD5_X(3), 22, 0xc1bdceeeu);
  DV_MD5_STEP(DV_MD5_F, a, b, c, d, DV_MD5_X(4), 7, 0xf57c0fafu);
  DV_MD5_STEP(DV_MD5_F, d, a, b, c, DV_MD5_X(5), 12, 0x4787c62au);
  DV_MD5_STEP(DV_MD5_F, c, d, a, b, DV_MD5_X(6), 17, 0xa8304613u);
  DV_MD5_STEP(DV_MD5_F, b, c, d, a, DV_MD5_X(7), 22, 0xfd469501u);
  DV_MD5_STEP(DV_MD5_F, a, b, c, d, DV_MD5_X(8), 7, 0x698098d8u);
  DV_MD5_STEP(DV_MD5_F, d, a, b, c, DV_MD5_X(9), 12, 0x8b44f7afu);
  DV_MD5_STEP(DV_MD5_F, c, d, a, b, DV_MD5_X(10), 17, 0xffff5bb1u);
  DV_MD5_STEP(DV_MD5_F, b, c, d, a, DV_MD5_X(11), 22, 0x895cd7beu);
  DV_MD5_STEP(DV_MD5_F, a, b, c, d, DV_MD5_X(12), 7, 0x6b901122u);
  DV_MD5_STEP(DV_MD5_F, d, a, b, c, DV_MD5_X(13), 12, 0xfd987193u);
  DV_MD5_STEP(DV_MD5_F, c, d, a, b, DV_MD5_X(14), 17, 0xa679438eu);
  DV_MD5_STEP(DV_MD5_F, b, c, d, a, DV_MD5_X(15), 22, 0x49b40821u);

  // Round two starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0 and so on, using each word
  // once.
  DV_MD5_STEP(DV_MD5_G, a, b, c, d, DV_MD5_X(1), 5, 0xf61e2562u);
  DV_MD5_STEP(DV_MD5_G, d, a, b, c, DV_MD5_X(6), 9, 0xc040b340u);
  DV_MD5_STEP(DV_MD5_G, c, d, a, b, DV_MD5_X(11), 14, 0x265e5a51u);
  DV_MD5_STEP(DV_MD5_G, b, c, d, a, DV_MD5_X(0), 20, 0xe9b6c7aau);
  DV_MD5_STEP(DV_MD5_G, a, b, c, d, DV_MD5_X(5), 5, 0xd62f105du);
  DV_MD5_STEP(DV_MD5_G, d, a, b, c, DV_MD5_X(10), 9, 0x02441453u);
  DV_MD5_STEP(DV_MD5_G, c, d, a, b, DV_MD5_X(15), 14, 0xd8a1e681u);
  DV_MD5_STEP(DV_MD5_G, b, c, d, a, DV_MD5_X(4), 20, 0xe7d3fbc8u);
  DV_MD5_STEP(DV_MD5_G, a, b, c, d, DV_MD5_X(9), 5, 0x21e1cde6u);
  DV_MD5_STEP(DV_MD5_G, d, a, b, c, DV_MD5_X(14), 9, 0xc33707d6u);
  DV_MD5_STEP(DV_MD5_G, c, d, a, b, DV_MD5_X(3), 14, 0xf4d50d87u);
  DV_MD5_STEP(DV_MD5_G, b, c, d, a, DV_MD5_X(8), 20, 0x455a14edu);
  DV_MD5_STEP(DV_MD5_G, a, b, c, d, DV_MD5_X(13), 5, 0xa9e3e905u);
  DV_MD5_STEP(DV_MD5_G, d, a, b, c, DV_MD5_X(2), 9, 0xfcefa3f8u);
  DV_MD5_STEP(DV_MD5_G, c, d, a, b, DV_MD5_X(7), 14, 0x676f02d9u);
  DV_MD5_STEP(DV_MD5_G, b, c, d, a, DV_MD5_X(12), 20, 0x8d2a4c8au);

  // Round three starts at word 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
  DV_MD5_STEP(DV_MD5_H, a, b, c, d, DV_MD5_X(5), 4, 0xfffa3942u);
  DV_MD5_STEP(DV_MD5_H, d, a, b, c, DV_MD5_X(8), 11, 0x8771f681u);
  DV_MD5_STEP(DV_MD5_H, c, d, a, b, DV_MD5_X(11), 16, 0x6d9d6122u);
  DV_MD5_STEP(DV_MD5_H, b, c, d, a, DV_MD5_X(14), 23, 0xfde5380cu);
  DV_MD5_STEP(DV_MD5_H, a, b, c, d, DV_MD5_X(1), 4, 0xa4beea44u);
  DV_MD5_STEP(DV_MD5_H, d, a, b, c, DV_MD5_X(4), 11, 0x4bdecfa9u);
  DV_MD5_STEP(DV_MD5_H, c, d, a, b, DV_MD5_X(7), 16, 0xf6bb4b60u);
  DV_MD5_STEP(DV_MD5_H, b, c, d, a, DV_MD5_X(10), 23, 0xbebfbc70u);
  DV_MD5_STEP(DV_MD5_H, a, b, c, d, DV_MD5_X(13), 4, 0x289b7ec6u);
  DV_MD5_STEP(DV_MD5_H, d, a, b, c, DV_MD5_X(0), 11, 0xeaa127fau);
  DV_MD5_STEP(DV_MD5_H, c, d, a, b, DV_MD5_X(3), 16, 0xd4ef3085u);
  DV_MD5_STEP(DV_MD5_H, b, c, d, a, DV_MD5_X(6), 23, 0x04881d05u);
  DV_MD5_STEP(DV_MD5_H, a, b, c, d, DV_MD5_X(9), 4, 0xd9d4d039u);
  DV_MD5_STEP(DV_MD5_H, d, a, b, c, DV_MD5_X(12), 11, 0xe6db99e5u);
  DV_MD5_STEP(DV_MD5_H, c, d, a, b, DV_MD5_X(15), 16, 0x1fa27cf8u);
  DV_MD5_STEP(DV_MD5_H, b, c, d, a, DV_MD5_X(2), 23, 0xc4ac5665u);

  // Round four starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5.
  DV_MD5_STEP(DV_MD5_I, a, b, c, d, DV_MD5_X(0), 6, 0xf4292244u);
  DV_MD5_STEP(DV_MD5_I, d, a, b, c, DV_MD5_X(7), 10, 0x432aff97u);
  DV_MD5_STEP(DV_MD5_I, c, d, a, b, DV_MD5_X(14), 15, 0xab9423a7u);
  DV_MD5_STEP(DV_MD5_I, b, c, d, a, DV_MD5_X(5), 21, 0xfc93a039u);
  DV_MD5_STEP(DV_MD5_I, a, b, c, d, DV_MD5_X(12), 6, 0x655b59c3u);
  DV_MD5_STEP(DV_MD5_I, d, a, b, c, DV_MD5_X(3), 10, 0x8f0ccc92u);
  DV_MD5_STEP(DV_MD5_I, c, d, a, b, DV_MD5_X(10), 15, 0xffeff47du);
  DV_MD5_STEP(DV_MD5_I, b, c, d, a, DV_MD5_X(1), 21, 0x85845dd1u);
  DV_MD5_STEP(DV_MD5_I, a, b, c, d, DV_MD5_X(8), 6, 0x6fa87e4fu);
  DV_MD5_STEP(DV_MD5_I, d, a, b, c, DV_MD5_X(15), 10, 0xfe2ce6e0u);
  DV_MD5_STEP(DV_MD5_I, c, d, a, b, DV_MD5_X(6), 15, 0xa3014314u);
  DV_MD5_STEP(DV_MD5_I, b, c, d, a, DV_MD5_X(13), 21, 0x4e0811a1u);
  DV_MD5_STEP(DV_MD5_I, a, b, c, d, DV_MD5_X(4), 6, 0xf7537e82u);
  DV_MD5_STEP(DV_MD5_I, d, a, b, c, DV_MD5_X(11), 10, 0xbd3af235u);
  DV_MD5_STEP(DV_MD5_I, c, d, a, b, DV_MD5_X(2), 15, 0x2ad7d2bbu);
  DV_MD5_STEP(DV_MD5_I, b, c, d, a, DV_MD5_X(9), 21, 0xeb86d391u);

#undef DV_MD5_STEP
#undef DV_MD5_X
#undef DV_MD5_I
#undef DV_MD5_H
#undef DV_MD5_G
#undef DV_MD5_F

  // The incoming state is added back, modulo 2^32 per word, so each block chains on the last and
  // the steps cannot simply be run backwards.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void Md5Update(Md5Context* context, const void* data, uint32_t length) {
  const BYTE* in = static_cast<const BYTE*>(data);
  // The count is in bits, so this is the number of bytes pending in the buffer: after 70 bytes it
  // is 560, giving 70 mod 64 = 6. It must be read before the count is updated.
  uint32_t index = (context->count[0] >> 3) & 0x3F;
  const uint32_t low = context->count[0] + (length << 3);
  // An unsigned sum smaller than one of its terms has wrapped, so a carry goes into the high word.
  if (low < context->count[0]) context->count[1]++;
  context->count[0] = low;
  // These are the three bits that the shift by 3 dropped. A length of 0x20000001 adds 8 to the low
  // word and 1 to the high word.
  context->count[1] += length >> 29;

  // Fill a partial buffer first; whole blocks are then transformed straight from the input.
  uint32_t i = 0;
  if (index != 0) {
    const uint32_t part = 64 - index;
    // Too little input to complete the block: it stays buffered, and the count already includes
    // it.
    if (length < part) {
      __builtin_memcpy(context->buffer + index, in, length);
      return;
    }
    __builtin_memcpy(context->buffer + index, in, part);
    Md5Transform(context->state, context->buffer);
    // Input resumes after the bytes used to fill the buffer. With 60 pending and 100 new bytes, 4
    // complete the buffer, 64 are transformed directly and 32 are left over.
    i = part;
  }
  for (; i + 64 <= length; i += 64) Md5Transform(context->state, in + i);
  // The buffer is empty by now, so the tail goes to its start, where the next call's index expects
  // it.
  if (i < length) __builtin_memcpy(context->buffer, in + i, length - i);
}

void Md5Final(BYTE digest[16], Md5Context* context) {
  BYTE bits[8];
  // The message length is saved first because the padding update below adds to the count as well.
  StoreLe32(bits, context->count[0]);
  StoreLe32(bits + 4, context->count[1]);
  const uint32_t index = (context->count[0] >> 3) & 0x3F;
  // Padding ends 8 bytes short of a block boundary and is at least one byte long. With 3 bytes
  // pending it is 53; with 60 pending there is no room for the length, so 60 bytes run into a
  // further block, up to 120.
  const uint32_t pad = index < 56 ? 56 - index : 120 - index;
  Md5Update(context, kPadding, pad);
  // These 8 bytes complete the block, so this call runs the last transform and the state is final.
  Md5Update(context, bits, 8);
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, context->state[i]);
  // The context held message bytes: clear all of it.
  SecureZero(context, sizeof(*context));
}
