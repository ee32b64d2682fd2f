// HMAC-SHA-1 with a 64-byte block.
#include "crypto/crypto.h"
#include "runtime/runtime.h"

namespace {

// The 64-byte key block XORed with a pad byte, eight bytes at a time.
void XorPad(BYTE block[64], uint64_t pad) {
  for (int i = 0; i < 8; ++i) {
    // The copy through w needs no alignment of block, and byte order does not matter because all
    // eight pad bytes are equal.
    uint64_t w;
    __builtin_memcpy(&w, block + 8 * i, 8);
    w ^= pad;
    __builtin_memcpy(block + 8 * i, &w, 8);
  }
}

}  // namespace

NTSTATUS HmacSha1(const void* data, uint32_t data_length, const void* key, uint32_t key_length,
                  BYTE* output, uint32_t output_length) {
  // This clears the output before key or data is read, so neither may overlap it.
  if (output_length != 0) __builtin_memset(output, 0, output_length);

  BYTE hashed_key[20];
  const BYTE* k = static_cast<const BYTE*>(key);
  // A 64-byte key is used as it stands; a 65-byte key is replaced by its digest.
  if (key_length > 64) {
    Sha1Context c;
    Sha1Init(&c);
    Sha1Update(&c, key, key_length);
    Sha1Final(&c, hashed_key);
    k = hashed_key;
    key_length = 20;
  }

  alignas(8) BYTE pad[64];
  __builtin_memset(pad, 0, sizeof(pad));
  // Bytes past the key stay zero, which fills a short key up to the block.
  if (key_length != 0) __builtin_memcpy(pad, k, key_length);
  XorPad(pad, 0x3636363636363636ull);
  BYTE inner[20];
  Sha1Context c;
  Sha1Init(&c);
  Sha1Update(&c, pad, 64);
  Sha1Update(&c, data, data_length);
  Sha1Final(&c, inner);

  XorPad(pad, 0x6A6A6A6A6A6A6A6Aull);  // 0x36 ^ 0x5C: from the inner pad to the outer
  BYTE mac[20];
  Sha1Init(&c);
  Sha1Update(&c, pad, 64);
  Sha1Update(&c, inner, 20);
  Sha1Final(&c, mac);

  // With output_length 12 the MAC is cut to its first 12 bytes; with 32, the last 12 bytes stay
  // zero.
  const uint32_t n = output_length < 20 ? output_length : 20;
  for (uint32_t i = 0; i < n; ++i) output[i] = mac[i];

  SecureZero(pad, sizeof(pad));
  SecureZero(hashed_key, sizeof(hashed_key));
  SecureZero(inner, sizeof(inner));
  SecureZero(mac, sizeof(mac));
  SecureZero(&c, sizeof(c));
  return STATUS_SUCCESS;
}
