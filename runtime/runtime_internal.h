// Runtime-private routines shared between the runtime's own sources.
#pragma once

#include "runtime/runtime.h"

// Records the KCAID fetched at start-up in the runtime block.
void RuntimeSetKcaid(void* buffer, uint32_t length);

// KdRaiseException with the exception address given by the raising routine.
void KdRaiseExceptionAt(NTSTATUS code, uint32_t flags, uint32_t parameter_count,
                        const uintptr_t* parameters, void* address);

// Service 0x301d: with a null buffer the length it needs (status 0 or 0xC0000023), with a
// buffer the KCAID itself.
NTSTATUS KdGetKCAId(void* buffer, uint32_t* length);

// Calls a Keld service with up to five argument words.
inline uintptr_t KdCall(uint32_t number, uintptr_t a0 = 0, uintptr_t a1 = 0, uintptr_t a2 = 0,
                        uintptr_t a3 = 0, uintptr_t a4 = 0) {
  uintptr_t args[5] = {a0, a1, a2, a3, a4};
  return KdService(number, args);
}

inline NTSTATUS KdCallStatus(uint32_t number, uintptr_t a0 = 0, uintptr_t a1 = 0, uintptr_t a2 = 0,
                             uintptr_t a3 = 0, uintptr_t a4 = 0) {
  return static_cast<NTSTATUS>(static_cast<uint32_t>(KdCall(number, a0, a1, a2, a3, a4)));
}
