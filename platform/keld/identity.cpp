// Identity (0x301b) and KCAID (0x301d) answers. The identity of an agent is the SHA-1 of its
// executable; the KCAID is a short value derived from it under a label of its own, so the two
// cannot be mistaken for one another.
//
// Both are hashed with OpenSSL's SHA-1 routines called directly. The EVP interface would first
// read the library's configuration and load its default provider, which on every start of an
// agent costs more than hashing the program file itself; these routines need no set-up at all.
// They are the 1.1.1 interface, which OpenSSL 3 keeps.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/keld/core.h"

namespace keld {
namespace {

constexpr size_t kIdentitySize = 20;
constexpr size_t kKcaidSize = 16;
constexpr char kKcaidLabel[] = "Keld KCAID v1";

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

bool Sha1OfFile(const char* path, uint8_t digest[20], std::string& error) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) {
    error = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  SHA_CTX context;
  SHA1_Init(&context);
  std::vector<unsigned char> chunk(1 << 16);
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
    SHA1_Update(&context, chunk.data(), n);
  }
  if (std::ferror(file.get())) {
    error = std::string("cannot read ") + path;
    return false;
  }
  static_assert(SHA_DIGEST_LENGTH == kIdentitySize);
  SHA1_Final(digest, &context);
  return true;
}

std::vector<uint8_t> KcaidFor(const uint8_t identity[20]) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, kKcaidLabel, sizeof kKcaidLabel - 1);
  SHA1_Update(&context, identity, kIdentitySize);
  SHA1_Final(digest, &context);
  return std::vector<uint8_t>(digest, digest + kKcaidSize);
}

std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

uintptr_t AnswerIdentity(uintptr_t* args, const uint8_t identity[20]) {
  auto* buffer = reinterpret_cast<uint8_t*>(args[0]);
  uintptr_t length_word = args[1];
  if (length_word == 0) return static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  if (buffer == nullptr || Load32(length_word) < kIdentitySize) {
    Store32(length_word, kIdentitySize);
    return static_cast<uint32_t>(STATUS_BUFFER_TOO_SMALL);
  }
  std::memcpy(buffer, identity, kIdentitySize);
  Store32(length_word, kIdentitySize);
  return STATUS_SUCCESS;
}

uintptr_t AnswerKcaid(uintptr_t* args, const std::vector<uint8_t>& kcaid) {
  auto* buffer = reinterpret_cast<uint8_t*>(args[0]);
  uintptr_t length_word = args[1];
  if (length_word == 0) return static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  uint32_t size = static_cast<uint32_t>(kcaid.size());
  if (buffer == nullptr || Load32(length_word) < size) {
    Store32(length_word, size);
    return static_cast<uint32_t>(STATUS_BUFFER_TOO_SMALL);
  }
  if (size != 0) std::memcpy(buffer, kcaid.data(), size);
  Store32(length_word, size);
  return STATUS_SUCCESS;
}

}  // namespace keld
