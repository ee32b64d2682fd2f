// The runtime lock: a locked word, a count of callers inside or waiting, and a Keld event that
// waiters sleep on. The fast path is one compare-and-set; a failing event service means the
// lock can no longer be trusted, so it takes the Keld's assertion trap.
#include "runtime/runtime_internal.h"

namespace {

void Check(NTSTATUS status) {
  if (status != STATUS_SUCCESS) KdAssertionTrap();
}

}  // namespace

NTSTATUS LockInit(KD_LOCK* lock) {
  lock->locked = 0;
  lock->waiters = 0;
  lock->event = 0;
  return KdCallStatus(KD_SVC_EVENT_CREATE, 0, 1, 0, (uintptr_t)&lock->event);
}

void LockAcquire(KD_LOCK* lock) {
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

void LockRelease(KD_LOCK* lock) {
  __atomic_exchange_n(&lock->locked, 0u, __ATOMIC_RELEASE);
  if (__atomic_sub_fetch(&lock->waiters, 1u, __ATOMIC_SEQ_CST) != 0) {
    Check(KdCallStatus(KD_SVC_EVENT_SIGNAL, lock->event));
  }
}
