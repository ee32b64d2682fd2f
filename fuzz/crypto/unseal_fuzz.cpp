// Unseal of arbitrary blobs with the 16-byte data buffer and 20-byte identity buffer of the
// offline copy, both exact-size heap blocks. Input: [mode][bytes]. Mode bit 0 set: the bytes
// are a sealed block, encrypted here under the build's seal key so that the fields behind the
// padding check are reached; clear: the bytes are the blob itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto.h"
#include "dv_build_settings.h"

namespace {
const uint8_t kIdentity[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                               11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
}

// The identity service, the one Keld service Unseal calls.
extern "C" uintptr_t KdService(uint32_t number, uintptr_t* args) {
  if (number != KD_SVC_IDENTITY) return static_cast<uintptr_t>(STATUS_NOT_IMPLEMENTED);
  std::memcpy(reinterpret_cast<uint8_t*>(args[0]), kIdentity, 20);
  *reinterpret_cast<uint32_t*>(args[1]) = 20;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = input[0];
  ++input;
  --size;
  uint32_t blob_length = static_cast<uint32_t>(size);
  std::unique_ptr<uint8_t[]> blob;
  if ((mode & 1) != 0 && size != 0) {
    uint32_t padded = 0;
    AesEncrypt(16, dvbuild::kSealKey, blob_length, input, &padded, nullptr);
    blob = std::make_unique<uint8_t[]>(padded);
    if (AesEncrypt(16, dvbuild::kSealKey, blob_length, input, &padded, blob.get()) != 0) abort();
    blob_length = padded;
  } else {
    blob = std::make_unique<uint8_t[]>(size + 1);
    if (size != 0) std::memcpy(blob.get(), input, size);
  }

  auto data = std::make_unique<uint8_t[]>(16);
  auto identity = std::make_unique<uint8_t[]>(20);
  uint32_t data_length = 16, identity_length = 20;
  const NTSTATUS s =
      Unseal(blob_length, blob.get(), &data_length, data.get(), &identity_length, identity.get());
  if (s == STATUS_SUCCESS && (data_length > 16 || identity_length != 20)) abort();
  return 0;
}
