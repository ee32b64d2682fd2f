// The runtime lock: a locked word, a count of callers inside or waiting, and a Keld event that
// waiters sleep on. An uncontended acquire is one compare-and-set and every release one atomic
// subtraction; a failing event service means the lock can no longer be trusted, so it takes
// the Keld's assertion trap.
//
// The locked word and the count sit side by side in one aligned 8-byte pair, so an uncontended
// acquire, and any release, changes both in a single atomic step, leaving them exactly as the
// two separate steps would with nothing between them.
#include "runtime/runtime_internal.h"

namespace {

void Check(NTSTATUS status) {
  if (status != STATUS_SUCCESS) KdAssertionTrap();
}

// The locked word in the low half, the count in the high half.
typedef uint64_t __attribute__((may_alias)) Pair;
static_assert(__builtin_offsetof(KD_LOCK, locked) == 0 &&
              __builtin_offsetof(KD_LOCK, waiters) == 4);
static_assert(alignof(KD_LOCK) >= 8);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
constexpr uint64_t kOneWaiter = static_cast<uint64_t>(1) << 32;

inline Pair* Both(KD_LOCK* lock) {
  return reinterpret_cast<Pair*>(lock);
}

// Counted in, the caller takes the lock when it is free and sleeps on the event otherwise.
[[gnu::noinline]] void AcquireWaiting(KD_LOCK* lock) {
  __atomic_add_fetch(&lock->waiters, 1u, __ATOMIC_SEQ_CST);
  for (;;) {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&lock->locked, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      return;
    }
    Check(KdCallStatus(KD_SVC_EVENT_WAIT, lock->event, 0xFFFFFFFFu));
    Check(KdCallStatus(KD_SVC_EVENT_RESET, lock->event));
  }
}

[[gnu::noinline]] void WakeWaiters(KD_LOCK* lock) {
  Check(KdCallStatus(KD_SVC_EVENT_SIGNAL, lock->event));
}

}  // namespace

NTSTATUS LockInit(KD_LOCK* lock) {
  lock->locked = 0;
  lock->waiters = 0;
  lock->event = 0;
  return KdCallStatus(KD_SVC_EVENT_CREATE, 0, 1, 0, reinterpret_cast<uintptr_t>(&lock->event));
}

void LockAcquire(KD_LOCK* lock) {
  // Free: take it and count this caller in one step.
  uint64_t seen = __atomic_load_n(Both(lock), __ATOMIC_RELAXED);
  if (static_cast<uint32_t>(seen) == 0 &&
      __atomic_compare_exchange_n(Both(lock), &seen, (seen + kOneWaiter) | 1, false,
                                  __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    return;
  }
  AcquireWaiting(lock);
}

void LockRelease(KD_LOCK* lock) {
  // Frees the lock and counts this caller out in one step: the locked word goes from 1 to 0,
  // so nothing borrows from the count, and the count, which holds this caller, drops by one.
  // Every step on the pair, a waiter's count-in included, falls in one order of atomic
  // read-modify-writes. A waiter counted in before this step is seen in the value it
  // answers, and is woken; one counted in after it finds the word free when it tries to
  // take it. This is the freeing and the counting out of the two-step release with nothing
  // between them, so waiters see nothing new. Sequentially consistent, it publishes the
  // holder's writes to the next acquire.
  uint64_t before = __atomic_fetch_sub(Both(lock), kOneWaiter | 1, __ATOMIC_SEQ_CST);
  if ((before >> 32) != 1) WakeWaiters(lock);
}
