// HMAC-SHA-1 with a 64-byte block.
#include "crypto/crypto.h"

namespace {

void Wipe(void* p, uint32_t n) {
  volatile BYTE* b = static_cast<volatile BYTE*>(p);
  for (uint32_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace

NTSTATUS HmacSha1(const void* data, uint32_t data_length, const void* key, uint32_t key_length,
                  BYTE* output, uint32_t output_length) {
  for (uint32_t i = 0; i < output_length; ++i) output[i] = 0;

  BYTE hashed_key[20];
  const BYTE* k = static_cast<const BYTE*>(key);
  if (key_length > 64) {
    Sha1Context c;
    Sha1Init(&c);
    Sha1Update(&c, key, key_length);
    Sha1Final(&c, hashed_key);
    k = hashed_key;
    key_length = 20;
  }

  BYTE pad[64];
  for (uint32_t i = 0; i < 64; ++i) pad[i] = (BYTE)((i < key_length ? k[i] : 0) ^ 0x36);
  BYTE inner[20];
  Sha1Context c;
  Sha1Init(&c);
  Sha1Update(&c, pad, 64);
  Sha1Update(&c, data, data_length);
  Sha1Final(&c, inner);

  for (uint32_t i = 0; i < 64; ++i) pad[i] ^= 0x36 ^ 0x5C;
  BYTE mac[20];
  Sha1Init(&c);
  Sha1Update(&c, pad, 64);
  Sha1Update(&c, inner, 20);
  Sha1Final(&c, mac);

  const uint32_t n = output_length < 20 ? output_length : 20;
  for (uint32_t i = 0; i < n; ++i) output[i] = mac[i];

  Wipe(pad, sizeof(pad));
  Wipe(hashed_key, sizeof(hashed_key));
  Wipe(inner, sizeof(inner));
  Wipe(mac, sizeof(mac));
  Wipe(&c, sizeof(c));
  return STATUS_SUCCESS;
}
