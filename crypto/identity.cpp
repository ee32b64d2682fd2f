// The calling agent's identity value, from the Keld (service 0x301b).
#include "crypto/crypto.h"

NTSTATUS GetAgentIdentity(BYTE identity[20]) {
  for (uint32_t i = 0; i < kIdentitySize; ++i) identity[i] = 0;
  uint32_t length = kIdentitySize;
  uintptr_t args[2] = {reinterpret_cast<uintptr_t>(identity), reinterpret_cast<uintptr_t>(&length)};
  return static_cast<NTSTATUS>(static_cast<uint32_t>(KdService(KD_SVC_IDENTITY, args)));
}
