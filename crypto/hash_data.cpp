// The one-shot hash entry with the two-call size protocol.
#include "crypto/crypto.h"

// Hashes a whole message in one call, passing it through the init, update and final steps of MD5
// or SHA-1 over a context on the stack.
NTSTATUS HashData(uint32_t algorithm, const void* data, uint32_t length, BYTE* digest,
                  uint32_t* digest_length) {
  if (length == 0 || data == nullptr || digest_length == nullptr) return STATUS_INVALID_PARAMETER;
  if (*digest_length != 0 && digest == nullptr) return STATUS_INVALID_PARAMETER;

  if (algorithm == kHashMd5) {
    // The capacity is saved before the digest size overwrites it. A query with capacity 0 stores
    // 16 and returns before the possibly null digest is used.
    const uint32_t given = *digest_length;
    *digest_length = kMd5DigestSize;
    if (given < kMd5DigestSize) return STATUS_BUFFER_TOO_SMALL;
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, data, length);
    Md5Final(digest, &context);
    return STATUS_SUCCESS;
  }
  if (algorithm == kHashSha1) {
    const uint32_t given = *digest_length;
    *digest_length = kSha1DigestSize;
    if (given < kSha1DigestSize) return STATUS_BUFFER_TOO_SMALL;
    Sha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, data, length);
    Sha1Final(&context, digest);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}
