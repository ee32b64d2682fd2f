// AesDecrypt of arbitrary ciphertexts and keys, in exact-size heap buffers, with a capacity
// that may be short. Input: [key-length selector][capacity selector][key][ciphertext].
// Whatever is accepted must encrypt back to the same ciphertext.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kKeyLengths[] = {16, 24, 32, 16, 24, 32, 0, 15, 17, 31};
  const uint32_t key_length = kKeyLengths[input[0] % 10];
  const uint32_t key_bytes = key_length == 0 ? 16 : key_length;
  const uint8_t shortfall = input[1];
  input += 2;
  size -= 2;
  if (size < key_bytes) return 0;
  auto key = std::make_unique<uint8_t[]>(key_bytes);
  std::memcpy(key.get(), input, key_bytes);
  input += key_bytes;
  size -= key_bytes;
  const uint32_t length = static_cast<uint32_t>(size);
  auto data = std::make_unique<uint8_t[]>(length + 1);  // a pointer even when empty
  if (length != 0) std::memcpy(data.get(), input, length);

  // Mostly an exact capacity; sometimes a short one.
  const uint32_t capacity =
      shortfall < 200 || length == 0 ? length : length - shortfall % (length + 1);
  auto out = std::make_unique<uint8_t[]>(capacity + 1);
  uint32_t out_length = capacity;
  const NTSTATUS s = AesDecrypt(key_length, key.get(), length, data.get(), &out_length, out.get());
  if (s != STATUS_SUCCESS) return 0;

  if (out_length >= length || out_length + 16 < length) abort();
  const uint8_t pad = static_cast<uint8_t>(length - out_length);
  for (uint32_t i = out_length; i < length; ++i) {
    if (out[i] != pad) abort();
  }
  auto again = std::make_unique<uint8_t[]>(length);
  uint32_t again_length = length;
  if (out_length == 0) return 0;  // a block of pure padding: nothing to encrypt back
  if (AesEncrypt(key_length, key.get(), out_length, out.get(), &again_length, again.get()) != 0 ||
      again_length != length || std::memcmp(again.get(), data.get(), length) != 0) {
    abort();
  }
  return 0;
}
