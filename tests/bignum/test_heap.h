// A stand-in for the process heap in the big-number tests: MemAlloc/MemFree over malloc that
// counts live blocks and can fail the Nth allocation, so a test can walk every allocation of a
// routine and check that each failure is clean and leaks nothing.
#pragma once

#include <cstdint>

namespace bntest {

// Live blocks handed out by MemAlloc and not yet freed.
long LiveBlocks();
// Allocations made since the last reset.
long AllocationCount();
// Fail allocation number n (1-based, counted from now); 0 switches failing off.
void FailAllocation(long n);
void ResetHeapCounters();

}  // namespace bntest
