// Software sealing: data bound to the identity value of the agent that may open it, under an
// AES-128 seal key and an HMAC-SHA-1 tag key fixed in the build.
//
// The sealed block (little-endian u32 fields, n the data length):
//   0 salt (4 random bytes) | 4 n | 8 data (n) | 8+n recipient identity (20)
//   | 28+n sealer identity (20) | 48+n tag: HMAC-SHA-1 over bytes 0 .. 47+n
// The blob is that block, n + 68 bytes, encrypted block by block with padding: a blob is
// 16 * ((n + 68) / 16 + 1) bytes. Plaintexts live in a 2,048-byte work area on the stack that is
// wiped on every path out.
#include "crypto/crypto.h"
#include "dv_build_settings.h"
#include "runtime/byte_order.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kWorkArea = 2048;
constexpr uint32_t kSealOverhead = 68;  // salt, length, two identity values, tag
constexpr uint32_t kSaltBytes = 4;

void Copy(BYTE* to, const BYTE* from, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
}

}  // namespace

NTSTATUS Seal(uint32_t data_length, const void* data, uint32_t recipient_length,
              const BYTE* recipient, uint32_t* sealed_size, BYTE* sealed) {
  if (data_length == 0 || data == nullptr) return STATUS_INVALID_PARAMETER;
  if (data_length > kSealMaxData) return STATUS_SEAL_DATA_TOO_LONG;
  if (recipient != nullptr && recipient_length != kIdentitySize) return STATUS_INVALID_PARAMETER;
  if (sealed == nullptr) {
    if (sealed_size != nullptr) *sealed_size = 16 * ((data_length + kSealOverhead) / 16 + 1);
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (sealed_size == nullptr) return STATUS_INVALID_PARAMETER;

  for (uint32_t i = 0; i < *sealed_size; ++i) sealed[i] = 0;
  BYTE work[kWorkArea];
  for (uint32_t i = 0; i < kWorkArea; ++i) work[i] = 0;

  // The seed input is fixed so that the salt depends on XKEY alone; its status is of no use
  // here (a repeated block would only repeat a salt).
  SetRandomSeed(dvbuild::kSealSeed);
  RandomBytes(kSaltBytes, work);

  // Without the caller's own value the blob could never be opened (Unseal refuses when the
  // value is unknown), so the failure is reported rather than a useless blob.
  BYTE self[kIdentitySize];
  NTSTATUS status = GetAgentIdentity(self);
  if (NT_SUCCESS(status)) {
    const BYTE* to = recipient != nullptr ? recipient : self;
    const uint32_t n = data_length;
    StoreLe32(work + 4, n);
    Copy(work + 8, static_cast<const BYTE*>(data), n);
    Copy(work + 8 + n, to, kIdentitySize);
    Copy(work + 28 + n, self, kIdentitySize);
    status = HmacSha1(work, n + 48, dvbuild::kSealTagKey, sizeof(dvbuild::kSealTagKey),
                      work + 48 + n, kSha1DigestSize);
    if (NT_SUCCESS(status)) {
      status = AesEncrypt(sizeof(dvbuild::kSealKey), dvbuild::kSealKey, n + kSealOverhead, work,
                          sealed_size, sealed);
    }
  }
  SecureZero(work, kWorkArea);
  return status;
}

NTSTATUS Unseal(uint32_t blob_length, const BYTE* blob, uint32_t* data_length, BYTE* data,
                uint32_t* identity_length, BYTE* identity) {
  if (blob_length == 0 || blob == nullptr) return STATUS_INVALID_PARAMETER;
  if (identity == nullptr) {
    if (identity_length != nullptr) *identity_length = kIdentitySize;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (identity_length == nullptr || (data != nullptr && data_length == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The identity buffer must take a whole identity value; the size is answered before
  // anything is decrypted.
  if (*identity_length < kIdentitySize) {
    *identity_length = kIdentitySize;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (blob_length > kSealMaxBlob) return STATUS_SEAL_BLOB_TOO_LONG;

  BYTE work[kWorkArea];
  BYTE tag[kSha1DigestSize];
  uint32_t plain_length = kWorkArea;
  NTSTATUS status = AesDecrypt(sizeof(dvbuild::kSealKey), dvbuild::kSealKey, blob_length, blob,
                               &plain_length, work);
  // The length field comes from the blob: it must leave room for the identity values and the
  // tag inside what was decrypted, or the offsets below would run past the plaintext.
  uint32_t n = 0;
  if (NT_SUCCESS(status)) {
    n = plain_length >= 8 ? LoadLe32(work + 4) : 0xFFFFFFFFu;
    if (static_cast<uint64_t>(n) + kSealOverhead > plain_length) status = STATUS_SEAL_BAD_BLOB;
  }
  // The data length holds the buffer's capacity on entry; a short buffer gets n back and
  // nothing written.
  if (NT_SUCCESS(status)) {
    const uint32_t capacity = data != nullptr ? *data_length : 0;
    if (data_length != nullptr) *data_length = n;
    if (data == nullptr || capacity < n) status = STATUS_BUFFER_TOO_SMALL;
  }
  if (NT_SUCCESS(status)) {
    for (uint32_t i = 0; i < n; ++i) data[i] = 0;
    for (uint32_t i = 0; i < *identity_length; ++i) identity[i] = 0;

    // The recipient check needs the caller's own value: a failed fetch grants nothing (its
    // zeros would otherwise match a blob sealed to zeros).
    BYTE self[kIdentitySize];
    const bool known = NT_SUCCESS(GetAgentIdentity(self));
    if (!known || !ConstantTimeEqual(self, work + 8 + n, kIdentitySize)) {
      status = STATUS_SEAL_NOT_FOR_AGENT;
    } else {
      status = HmacSha1(work, n + 48, dvbuild::kSealTagKey, sizeof(dvbuild::kSealTagKey), tag,
                        sizeof(tag));
      if (NT_SUCCESS(status) && !ConstantTimeEqual(tag, work + 48 + n, kSha1DigestSize)) {
        status = STATUS_SEAL_NOT_FOR_AGENT;
      }
    }
    if (NT_SUCCESS(status)) {
      Copy(data, work + 8, n);
      *identity_length = kIdentitySize;
      Copy(identity, work + 28 + n, kIdentitySize);
    }
  }
  SecureZero(work, kWorkArea);
  SecureZero(tag, sizeof(tag));
  return status;
}
