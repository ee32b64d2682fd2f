// The byte routines the compiler may emit calls to (structure copies, zeroing loops). Agent
// programs link this library so that those calls never reach the C library. Sanitizer builds
// leave them to the sanitizer's own checked versions.
//
// Built with -fno-builtin (and, for GCC, without loop-pattern distribution) so that the loops
// here are never turned back into calls to themselves.
#include <stddef.h>
#include <stdint.h>

#if !defined(DV_SANITIZE)

namespace {

constexpr uintptr_t kWord = sizeof(uint64_t);

inline bool Aligned(const void* a, const void* b) {
  return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & (kWord - 1)) == 0;
}

}  // namespace

extern "C" void* memcpy(void* destination, const void* source, size_t length) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  if (Aligned(d, s)) {
    for (; length >= kWord; length -= kWord, d += kWord, s += kWord) {
      *reinterpret_cast<uint64_t*>(d) = *reinterpret_cast<const uint64_t*>(s);
    }
  }
  while (length--) *d++ = *s++;
  return destination;
}

extern "C" void* memmove(void* destination, const void* source, size_t length) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  if (d == s || length == 0) return destination;
  if (d < s || d >= s + length) return memcpy(destination, source, length);
  // Overlap with the destination above the source: copy from the end.
  d += length;
  s += length;
  while (length--) *--d = *--s;
  return destination;
}

extern "C" void* memset(void* destination, int value, size_t length) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  uint8_t byte = static_cast<uint8_t>(value);
  if (Aligned(d, d) && length >= kWord) {
    uint64_t word = byte * 0x0101010101010101ull;
    for (; length >= kWord; length -= kWord, d += kWord) *reinterpret_cast<uint64_t*>(d) = word;
  }
  while (length--) *d++ = byte;
  return destination;
}

extern "C" int memcmp(const void* a, const void* b, size_t length) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

#endif
