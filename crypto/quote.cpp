// The quote: a signed statement binding up to 32 bytes chosen by the agent to its identity
// value, under an RSA-1024 key generated for this one quote (public exponent 65537).
//
// The 432-byte record, every byte first set to 0x66 (u32 fields little-endian, big integers
// most significant byte first):
//   0 version 1 | 4 size 432 | 8 key bits 1024 | 12 modulus (128)
//   | 140 signed block (L + 24, rest of 128 filler) | 268 SHA-1 of the signed block (20, rest
//   of 32 filler) | 300 digest size 20 | 304 signature (128)
// The signed block is [u32 L][L data bytes][identity value, 20 bytes].
#include "bignum/rsacorvane.h"
#include "crypto/crypto.h"
#include "runtime/byte_order.h"

namespace {

constexpr uint32_t kKeyBits = 1024;
constexpr uint32_t kModulusBytes = kKeyBits / 8;
constexpr BYTE kFiller = 0x66;

constexpr uint32_t kOffVersion = 0;
constexpr uint32_t kOffSize = 4;
constexpr uint32_t kOffKeyBits = 8;
constexpr uint32_t kOffModulus = 12;
constexpr uint32_t kOffSigned = 140;
constexpr uint32_t kOffDigest = 268;
constexpr uint32_t kOffDigestSize = 300;
constexpr uint32_t kOffSignature = 304;
static_assert(kOffSignature + kModulusBytes == kQuoteRecordBytes);

void Copy(BYTE* to, const BYTE* from, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
}

}  // namespace

NTSTATUS Quote(uint32_t data_length, const BYTE* data, uint32_t* quote_size, BYTE* quote) {
  if (data_length == 0 || data == nullptr) return STATUS_INVALID_PARAMETER;
  if (data_length > kQuoteMaxData) return STATUS_QUOTE_DATA_TOO_LONG;
  if (quote_size == nullptr || quote == nullptr) return STATUS_INVALID_PARAMETER;

  BYTE identity[kIdentitySize];
  GetAgentIdentity(identity);

  rsa_key_t key = {};
  big_prime_stats_t stats;
  if (!rsa_construction(kKeyBits / 2, kKeyBits / 2, &key, &stats)) return STATUS_QUOTE_FAILED;
  if (key.modulus_bits != kKeyBits) {
    rsa_key_release(&key);
    return STATUS_QUOTE_FAILED;
  }

  BYTE signed_block[64] = {};
  const uint32_t signed_length = data_length + 4 + kIdentitySize;
  StoreLe32(signed_block, data_length);
  Copy(signed_block + 4, data, data_length);
  Copy(signed_block + 4 + data_length, identity, kIdentitySize);

  BYTE digest[kSha1DigestSize];
  uint32_t digest_length = sizeof(digest);
  HashData(kHashSha1, signed_block, signed_length, digest, &digest_length);

  BYTE signature[kModulusBytes];
  uint32_t signature_length = sizeof(signature);
  const NTSTATUS status =
      RsaSignDigest(kHashSha1, digest, kSha1DigestSize, &key, signature, &signature_length);
  // A failed signature gives no record: the caller must not send a quote that cannot verify.
  if (NT_SUCCESS(status) && signature_length <= kModulusBytes) {
    for (uint32_t i = 0; i < kQuoteRecordBytes; ++i) quote[i] = kFiller;
    StoreLe32(quote + kOffVersion, 1);
    StoreLe32(quote + kOffSize, kQuoteRecordBytes);
    StoreLe32(quote + kOffKeyBits, key.modulus_bits);
    Copy(quote + kOffModulus, key.modulus, kModulusBytes);
    Copy(quote + kOffSigned, signed_block, signed_length);
    Copy(quote + kOffDigest, digest, kSha1DigestSize);
    StoreLe32(quote + kOffDigestSize, kSha1DigestSize);
    Copy(quote + kOffSignature, signature, signature_length);
    *quote_size = kQuoteRecordBytes;
  }
  rsa_key_release(&key);
  return NT_SUCCESS(status) && signature_length > kModulusBytes ? STATUS_QUOTE_FAILED : status;
}
