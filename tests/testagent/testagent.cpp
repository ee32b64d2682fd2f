// dvtestagent: a tiny agent on the runtime and the simulated Keld. It prints a debug line
// through the debug-print exception path and returns the exit code of DV_TESTAGENT_EXIT
// (default 0). DV_TESTAGENT_ACTION picks something more to do before that:
//   fault      touch an inaccessible address inside a guarded region and report the code
//   unhandled  touch an inaccessible address with no guarded region (the Keld ends the agent)
//   trap       take the Keld's assertion trap
//   pages      allocate 64 KiB blocks until the heap runs out and report the status
//   identity   print the identity value that service 0x301b answers
#include <cstdlib>
#include <cstring>

#include "runtime/runtime.h"

namespace {

volatile uintptr_t g_nowhere = 16;  // an address that is never mapped

void Touch(void*) {
  *reinterpret_cast<volatile int*>(g_nowhere) = 1;
}

long AcceptAll(const KD_EXCEPTION_RECORD*, void*) {
  return EXCEPTION_EXECUTE_HANDLER;
}

int Number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

}  // namespace

int AgentMain(void) {
  const char* action = std::getenv("DV_TESTAGENT_ACTION");
  if (action == nullptr) action = "";
  int code = Number("DV_TESTAGENT_EXIT", 0);
  if (std::strcmp(action, "fault") == 0) {
    NTSTATUS caught = KdGuarded(&Touch, nullptr, &AcceptAll, nullptr);
    DebugPrint(u"dvtestagent: guarded access caught 0x%08X\n", caught);
  } else if (std::strcmp(action, "unhandled") == 0) {
    Touch(nullptr);
  } else if (std::strcmp(action, "trap") == 0) {
    KdAssertionTrap();
  } else if (std::strcmp(action, "pages") == 0) {
    NTSTATUS status = 0;
    int blocks = 0;
    while (HeapAlloc(GetProcessHeap(), 0, 65536, &status) != nullptr) ++blocks;
    DebugPrint(u"dvtestagent: %d blocks, then status 0x%08X\n", blocks, status);
  } else if (std::strcmp(action, "identity") == 0) {
    uint8_t identity[20] = {};
    uint32_t length = sizeof identity;
    uintptr_t args[2] = {reinterpret_cast<uintptr_t>(identity),
                         reinterpret_cast<uintptr_t>(&length)};
    NTSTATUS status = static_cast<NTSTATUS>(KdService(KD_SVC_IDENTITY, args));
    WCHAR hex[41];
    for (int i = 0; i < 20; ++i) {
      hex[2 * i] = u"0123456789abcdef"[identity[i] >> 4];
      hex[2 * i + 1] = u"0123456789abcdef"[identity[i] & 15];
    }
    hex[40] = 0;
    DebugPrint(u"dvtestagent: identity %s status 0x%08X\n", hex, status);
  }
  DebugPrint(u"dvtestagent: started through the Keld; exit code %d\n", code);
  return code;
}
