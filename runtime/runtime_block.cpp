// The runtime block and the thread's Keld record.
//
// The Keld reads word 0 of the runtime block to find the exception dispatcher; the other words
// are the runtime's process-wide state. The per-thread record of the Keld is reached through
// the stack-base word of the thread block: its word 4 points at the runtime block and word 5
// is the thread's last-error value.
#include "runtime/runtime_internal.h"

namespace {

KD_RUNTIME_BLOCK g_block;
uint32_t g_kcaid_length;

constexpr size_t kRecordRuntimeBlock = 4;
constexpr size_t kRecordLastError = 5;

uintptr_t* ThreadRecord() {
  uintptr_t* tb = KdThreadBlock();
  if (!tb) return nullptr;
  return reinterpret_cast<uintptr_t*>(tb[1]);
}

}  // namespace

KD_RUNTIME_BLOCK* KdRuntimeBlock(void) {
  return &g_block;
}

void RuntimeAttach(void) {
  g_block.dispatcher = reinterpret_cast<uintptr_t>(&KdDispatchException);
  if (uintptr_t* record = ThreadRecord())
    record[kRecordRuntimeBlock] = reinterpret_cast<uintptr_t>(&g_block);
  if (LockInit(&g_block.lock) < 0) KdAssertionTrap();
}

uint32_t KdKcaidLength(void) {
  return g_kcaid_length;
}

// Start-up records the KCAID it fetched.
void RuntimeSetKcaid(void* buffer, uint32_t length) {
  g_block.kcaid = buffer;
  g_kcaid_length = length;
}

void KdSetLastError(DWORD error) {
  if (uintptr_t* record = ThreadRecord()) record[kRecordLastError] = error;
}

DWORD KdGetLastError(void) {
  uintptr_t* record = ThreadRecord();
  return record ? static_cast<DWORD>(record[kRecordLastError]) : 0;
}
