#include "tests/bignum/test_heap.h"

#include <cstdlib>

#include "runtime/runtime.h"

namespace {
long g_live = 0;
long g_count = 0;
long g_fail_at = 0;
}  // namespace

namespace bntest {
long LiveBlocks() {
  return g_live;
}
long AllocationCount() {
  return g_count;
}
void FailAllocation(long n) {
  g_count = 0;
  g_fail_at = n;
}
void ResetHeapCounters() {
  g_count = 0;
  g_fail_at = 0;
}
}  // namespace bntest

void* MemAlloc(size_t size) {
  g_count++;
  if (g_fail_at != 0 && g_count == g_fail_at) return nullptr;
  void* p = std::malloc(size);
  if (p) g_live++;
  return p;
}

void MemFree(void* pointer) {
  if (!pointer) return;
  g_live--;
  std::free(pointer);
}
