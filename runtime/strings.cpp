// Bounded UTF-16 string helpers and freestanding byte helpers.
//
// Capacities count UTF-16 characters and include the terminating NUL. A capacity larger than
// kMaxCapacity stands for a negative count passed by a caller and is rejected like zero.
#include "runtime/runtime.h"

namespace {
constexpr size_t kMaxCapacity = 0x7FFFFFFF;
}

NTSTATUS StrCopyN(WCHAR* destination, size_t capacity, const WCHAR* source, size_t maximum) {
  if (capacity == 0 || capacity > kMaxCapacity || maximum > kMaxCapacity || !destination) {
    return E_INVALIDARG_STATUS;
  }
  size_t i = 0;
  if (source) {
    while (i < capacity && i < maximum && source[i] != 0) {
      destination[i] = source[i];
      ++i;
    }
  }
  if (i == capacity) {
    // The capacity ran out: the last copied character gives way to the NUL.
    destination[capacity - 1] = 0;
    return E_INSUFFICIENT_BUFFER_STATUS;
  }
  destination[i] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS StrCopy(WCHAR* destination, size_t capacity, const WCHAR* source) {
  return StrCopyN(destination, capacity, source, kMaxCapacity);
}

NTSTATUS StrLength(const WCHAR* text, size_t capacity, size_t* length) {
  if (length) *length = 0;
  if (!text || capacity == 0 || capacity > kMaxCapacity) return E_INVALIDARG_STATUS;
  for (size_t i = 0; i < capacity; ++i) {
    if (text[i] == 0) {
      if (length) *length = i;
      return STATUS_SUCCESS;
    }
  }
  return E_INVALIDARG_STATUS;
}

NTSTATUS StrAppend(WCHAR* destination, size_t capacity, const WCHAR* source) {
  size_t used = 0;
  NTSTATUS status = StrLength(destination, capacity, &used);
  if (status != STATUS_SUCCESS) return status;
  return StrCopy(destination + used, capacity - used, source);
}

int WideCompare(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    uint16_t x = static_cast<uint16_t>(*a);
    uint16_t y = static_cast<uint16_t>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

size_t WideLength(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void MemCopy(void* destination, const void* source, size_t length) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < length; ++i) d[i] = s[i];
}

void MemSet(void* destination, int value, size_t length) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>(value);
}

int MemCompare(const void* a, const void* b, size_t length) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
