// Identity (0x301b) and KCAID (0x301d) answers. The identity of an agent is the SHA-1 of its
// executable; the KCAID is a short value derived from it under a label of its own, so the two
// cannot be mistaken for one another.
//
// Both are hashed with OpenSSL's SHA-1 routines called directly. The EVP interface would first
// read the library's configuration and load its default provider, which on every start of an
// agent costs more than hashing the program file itself; these routines need no set-up at all.
// They are the 1.1.1 interface, which OpenSSL 3 keeps.
#define OPENSSL_API_COMPAT 10101
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/keld/core.h"

namespace keld {
namespace {

constexpr size_t kIdentitySize = 20;
constexpr size_t kKcaidSize = 16;
constexpr char kKcaidLabel[] = "Keld KCAID v1";

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The program file is hashed where the page cache holds it: mapped, not copied out with read(2)
// through a buffer, which for a program of a megabyte or two was a tenth of a millisecond of
// copying at every start. A file that cannot be mapped (empty, or not a regular file) is read.
bool Sha1OfFile(const char* path, uint8_t digest[20], std::string& error) {
  Descriptor file{::open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    error = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  SHA_CTX context;
  SHA1_Init(&context);
  struct stat status = {};
  void* mapped = MAP_FAILED;
  size_t size = 0;
  if (::fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    size = static_cast<size_t>(status.st_size);
    mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd, 0);
  }
  if (mapped != MAP_FAILED) {
    SHA1_Update(&context, mapped, size);
    ::munmap(mapped, size);
  } else {
    std::vector<unsigned char> chunk(1 << 16);
    for (;;) {
      const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::string("cannot read ") + path + ": " + std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      SHA1_Update(&context, chunk.data(), static_cast<size_t>(n));
    }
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
