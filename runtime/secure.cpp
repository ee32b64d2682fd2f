// Byte routines for secrets: a zeroing the compiler keeps, and an equality test whose time
// does not tell where two values first differ.
#include "runtime/runtime.h"

void SecureZero(void* destination, size_t length) {
  if (length == 0) return;
  __builtin_memset(destination, 0, length);
  // The empty statement claims to read the memory, so the stores of a buffer that is about to
  // go out of scope or back to the heap are not dropped.
  __asm__ __volatile__("" : : "r"(destination) : "memory");
}

bool ConstantTimeEqual(const void* a, const void* b, size_t length) {
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < length; ++i) diff = static_cast<uint8_t>(diff | (x[i] ^ y[i]));
  return diff == 0;
}
