// AES (128, 192 and 256-bit keys) in the T-table form, in electronic-codebook mode with block
// padding. State words are the block bytes read as little-endian 32-bit words (one column
// each). Every table is computed from the S-box at compile time; none is typed in.
// Timing depends on the data: the tables are indexed by key and state bytes.
#include "crypto/crypto.h"
#include "runtime/byte_order.h"
#include "runtime/runtime.h"

namespace {

// ---- Tables, derived at compile time ----------------------------------------------------

constexpr uint8_t Xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 |
         static_cast<uint32_t>(b2) << 16 | static_cast<uint32_t>(b3) << 24;
}

constexpr uint32_t Rotl8(uint32_t x, int n) {
  return n == 0 ? x : (x << (8 * n)) | (x >> (32 - 8 * n));
}

struct Tables {
  uint32_t te[4][256];  // SubBytes + MixColumns for a byte of row r, rotated by r bytes
  uint32_t td[4][256];  // InvSubBytes + InvMixColumns, likewise
  uint32_t tk[4][256];  // InvMixColumns products of a plain byte (decryption round keys)
  uint8_t sbox[256];
  uint8_t inv_sbox[256];
  uint8_t rcon[10];
};

constexpr Tables MakeTables() {
  Tables t{};
  // The S-box: multiplicative inverse in GF(2^8) followed by the affine map. Powers and
  // logarithms of the generator 3 give the inverses.
  uint8_t exp[256] = {}, log[256] = {};
  uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    exp[i] = x;
    log[x] = static_cast<uint8_t>(i);
    x = Mul(x, 3);
  }
  for (int i = 0; i < 256; ++i) {
    const uint8_t inv = i == 0 ? 0 : exp[(255 - log[i]) % 255];
    uint8_t s = inv;
    for (int r = 1; r <= 4; ++r) s ^= static_cast<uint8_t>((inv << r) | (inv >> (8 - r)));
    s ^= 0x63;
    t.sbox[i] = s;
    t.inv_sbox[s] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = t.sbox[i];
    const uint32_t e = Word(Mul(s, 2), s, s, Mul(s, 3));
    const uint8_t v = t.inv_sbox[i];
    const uint32_t d = Word(Mul(v, 14), Mul(v, 9), Mul(v, 13), Mul(v, 11));
    const uint8_t k = static_cast<uint8_t>(i);
    const uint32_t m = Word(Mul(k, 14), Mul(k, 9), Mul(k, 13), Mul(k, 11));
    for (int r = 0; r < 4; ++r) {
      t.te[r][i] = Rotl8(e, r);
      t.td[r][i] = Rotl8(d, r);
      t.tk[r][i] = Rotl8(m, r);
    }
  }
  uint8_t rc = 1;
  for (int i = 0; i < 10; ++i) {
    t.rcon[i] = rc;
    rc = Xtime(rc);
  }
  return t;
}

alignas(64) constexpr Tables kT = MakeTables();

static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xED && kT.inv_sbox[0x63] == 0x00);
static_assert(kT.rcon[9] == 0x36);

inline uint32_t B0(uint32_t w) {
  return w & 0xFF;
}
inline uint32_t B1(uint32_t w) {
  return (w >> 8) & 0xFF;
}
inline uint32_t B2(uint32_t w) {
  return (w >> 16) & 0xFF;
}
inline uint32_t B3(uint32_t w) {
  return w >> 24;
}

inline uint32_t SubWord(uint32_t w) {
  return Word(kT.sbox[B0(w)], kT.sbox[B1(w)], kT.sbox[B2(w)], kT.sbox[B3(w)]);
}

void EncryptBlock(const BYTE* in, BYTE* out, const uint32_t* rk, uint32_t rounds) {
  uint32_t s0 = LoadLe32(in) ^ rk[0];
  uint32_t s1 = LoadLe32(in + 4) ^ rk[1];
  uint32_t s2 = LoadLe32(in + 8) ^ rk[2];
  uint32_t s3 = LoadLe32(in + 12) ^ rk[3];
  const uint32_t(*te)[256] = kT.te;
  for (uint32_t r = 1; r < rounds; ++r) {
    rk += 4;
    const uint32_t t0 = te[0][B0(s0)] ^ te[1][B1(s1)] ^ te[2][B2(s2)] ^ te[3][B3(s3)] ^ rk[0];
    const uint32_t t1 = te[0][B0(s1)] ^ te[1][B1(s2)] ^ te[2][B2(s3)] ^ te[3][B3(s0)] ^ rk[1];
    const uint32_t t2 = te[0][B0(s2)] ^ te[1][B1(s3)] ^ te[2][B2(s0)] ^ te[3][B3(s1)] ^ rk[2];
    const uint32_t t3 = te[0][B0(s3)] ^ te[1][B1(s0)] ^ te[2][B2(s1)] ^ te[3][B3(s2)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // Last round: no MixColumns; S-box values sit in byte 1 of the first table's entries.
#define DV_AES_S(w) ((te[0][w] >> 8) & 0xFF)
  const uint32_t u0 = Word(DV_AES_S(B0(s0)), DV_AES_S(B1(s1)), DV_AES_S(B2(s2)), DV_AES_S(B3(s3)));
  const uint32_t u1 = Word(DV_AES_S(B0(s1)), DV_AES_S(B1(s2)), DV_AES_S(B2(s3)), DV_AES_S(B3(s0)));
  const uint32_t u2 = Word(DV_AES_S(B0(s2)), DV_AES_S(B1(s3)), DV_AES_S(B2(s0)), DV_AES_S(B3(s1)));
  const uint32_t u3 = Word(DV_AES_S(B0(s3)), DV_AES_S(B1(s0)), DV_AES_S(B2(s1)), DV_AES_S(B3(s2)));
#undef DV_AES_S
  StoreLe32(out, u0 ^ rk[0]);
  StoreLe32(out + 4, u1 ^ rk[1]);
  StoreLe32(out + 8, u2 ^ rk[2]);
  StoreLe32(out + 12, u3 ^ rk[3]);
}

// The equivalent inverse cipher; dk holds the decryption keys in encryption order and is
// walked from the last round key to the first.
void DecryptBlock(const BYTE* in, BYTE* out, const uint32_t* dk, uint32_t rounds) {
  const uint32_t* rk = dk + 4 * rounds;
  uint32_t s0 = LoadLe32(in) ^ rk[0];
  uint32_t s1 = LoadLe32(in + 4) ^ rk[1];
  uint32_t s2 = LoadLe32(in + 8) ^ rk[2];
  uint32_t s3 = LoadLe32(in + 12) ^ rk[3];
  const uint32_t(*td)[256] = kT.td;
  for (uint32_t r = 1; r < rounds; ++r) {
    rk -= 4;
    const uint32_t t0 = td[0][B0(s0)] ^ td[1][B1(s3)] ^ td[2][B2(s2)] ^ td[3][B3(s1)] ^ rk[0];
    const uint32_t t1 = td[0][B0(s1)] ^ td[1][B1(s0)] ^ td[2][B2(s3)] ^ td[3][B3(s2)] ^ rk[1];
    const uint32_t t2 = td[0][B0(s2)] ^ td[1][B1(s1)] ^ td[2][B2(s0)] ^ td[3][B3(s3)] ^ rk[2];
    const uint32_t t3 = td[0][B0(s3)] ^ td[1][B1(s2)] ^ td[2][B2(s1)] ^ td[3][B3(s0)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk -= 4;
  const uint8_t* is = kT.inv_sbox;
  const uint32_t u0 = Word(is[B0(s0)], is[B1(s3)], is[B2(s2)], is[B3(s1)]);
  const uint32_t u1 = Word(is[B0(s1)], is[B1(s0)], is[B2(s3)], is[B3(s2)]);
  const uint32_t u2 = Word(is[B0(s2)], is[B1(s1)], is[B2(s0)], is[B3(s3)]);
  const uint32_t u3 = Word(is[B0(s3)], is[B1(s2)], is[B2(s1)], is[B3(s0)]);
  StoreLe32(out, u0 ^ rk[0]);
  StoreLe32(out + 4, u1 ^ rk[1]);
  StoreLe32(out + 8, u2 ^ rk[2]);
  StoreLe32(out + 12, u3 ^ rk[3]);
}

uint32_t RoundsFor(uint32_t key_length) {
  switch (key_length) {
    case 16:
      return 10;
    case 24:
      return 12;
    case 32:
      return 14;
    default:
      return 0;
  }
}

}  // namespace

void AesSetKey(AesContext* context, const BYTE* key, uint32_t rounds) {
  context->rounds = rounds;
  const uint32_t nk = rounds - 6;
  const uint32_t total = 4 * (rounds + 1);
  uint32_t* w = context->keys;
  for (uint32_t i = 0; i < nk; ++i) w[i] = LoadLe32(key + 4 * i);
  for (uint32_t i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // RotWord moves byte 1 to byte 0: a right rotation of the little-endian word.
      t = SubWord((t >> 8) | (t << 24)) ^ kT.rcon[i / nk - 1];
    } else if (nk == 8 && i % 8 == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  uint32_t* d = w + total;
  for (uint32_t i = 0; i < total; ++i) d[i] = w[i];
  for (uint32_t i = 4; i < 4 * rounds; ++i) {
    const uint32_t k = d[i];
    d[i] = kT.tk[0][B0(k)] ^ kT.tk[1][B1(k)] ^ kT.tk[2][B2(k)] ^ kT.tk[3][B3(k)];
  }
}

void AesCryptBlock(const BYTE input[16], BYTE output[16], const AesContext* context,
                   int direction) {
  const uint32_t rounds = context->rounds;
  if (direction == 1) {
    EncryptBlock(input, output, context->keys, rounds);
  } else {
    DecryptBlock(input, output, context->keys + 4 * (rounds + 1), rounds);
  }
}

NTSTATUS AesEncrypt(uint32_t key_length, const BYTE* key, uint32_t data_length, const void* data,
                    uint32_t* output_length, BYTE* output) {
  const uint32_t rounds = RoundsFor(key_length);
  if (rounds == 0 || key == nullptr || data == nullptr || output_length == nullptr ||
      data_length == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  // The padded length must fit in a u32.
  if (data_length > 0xFFFFFFEFu) return STATUS_INVALID_PARAMETER;
  const uint32_t padded = (data_length / 16 + 1) * 16;
  if (output == nullptr || *output_length < padded) {
    *output_length = padded;
    return STATUS_BUFFER_TOO_SMALL;
  }

  // The data may overlap the output (encryption in place, for one): memmove copies safely.
  __builtin_memmove(output, data, data_length);
  const BYTE pad = static_cast<BYTE>(padded - data_length);
  for (uint32_t i = data_length; i < padded; ++i) output[i] = pad;

  AesContext context;
  AesSetKey(&context, key, rounds);
  for (uint32_t i = 0; i < padded; i += 16)
    EncryptBlock(output + i, output + i, context.keys, rounds);
  SecureZero(&context, sizeof(context));
  *output_length = padded;
  return STATUS_SUCCESS;
}

NTSTATUS AesDecrypt(uint32_t key_length, const BYTE* key, uint32_t data_length, const void* data,
                    uint32_t* output_length, BYTE* output) {
  const uint32_t rounds = RoundsFor(key_length);
  if (rounds == 0 || key == nullptr || data == nullptr || output_length == nullptr ||
      data_length == 0 || data_length % 16 != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint32_t capacity = output == nullptr ? 0 : *output_length;
  *output_length = data_length;
  if (capacity < data_length) return STATUS_BUFFER_TOO_SMALL;
  const BYTE* in = static_cast<const BYTE*>(data);
  if (output > in && output < in + data_length) return STATUS_INVALID_PARAMETER;

  // Blocks go front to back, each read whole before its output is written, so an output at
  // or before the input's start is safe; every output byte over the data length is written.
  AesContext context;
  AesSetKey(&context, key, rounds);
  const uint32_t* dk = context.keys + 4 * (rounds + 1);
  for (uint32_t i = 0; i < data_length; i += 16) DecryptBlock(in + i, output + i, dk, rounds);
  SecureZero(&context, sizeof(context));

  const uint32_t p = output[data_length - 1];
  if (p == 0 || p > 16) return STATUS_INVALID_PARAMETER;
  for (uint32_t i = data_length - p; i < data_length; ++i) {
    if (output[i] != p) return STATUS_INVALID_PARAMETER;
  }
  *output_length = data_length - p;
  return STATUS_SUCCESS;
}
