// Identity (0x301b) and KCAID (0x301d) answers. The identity of an agent is the SHA-1 of its
// executable; the KCAID is a short value derived from it under a label of its own, so the two
// cannot be mistaken for one another.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/keld/core.h"

namespace keld {
namespace {

constexpr size_t kIdentitySize = 20;
constexpr size_t kKcaidSize = 16;
constexpr char kKcaidLabel[] = "Keld KCAID v1";

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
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
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
    error = "SHA-1 is not available";
    return false;
  }
  std::vector<unsigned char> chunk(1 << 16);
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
    EVP_DigestUpdate(context.get(), chunk.data(), n);
  }
  if (std::ferror(file.get())) {
    error = std::string("cannot read ") + path;
    return false;
  }
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  return size == kIdentitySize;
}

std::vector<uint8_t> KcaidFor(const uint8_t identity[20]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);
  EVP_DigestUpdate(context.get(), kKcaidLabel, sizeof kKcaidLabel - 1);
  EVP_DigestUpdate(context.get(), identity, kIdentitySize);
  EVP_DigestFinal_ex(context.get(), digest, &size);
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
