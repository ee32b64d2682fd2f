// The simulated Keld's service gate: the numbered services of the agent programs (the exit, the
// identity and the KCAID here, the rest through CommonService), the thread block and the
// assertion trap.
#include "platform/keld/gate.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/keld/core.h"
#include "runtime/runtime.h"

namespace keld {
namespace {

GateSetup g_gate;
int g_kcaid_calls = 0;

[[noreturn]] void EndProcess(int code) {
  FlushDebug();
  RunProcessEndHooks();
  _exit(code);
}

uintptr_t AnswerKcaidService(uintptr_t* args) {
  ++g_kcaid_calls;
  switch (g_gate.kcaid_fault) {
    case KcaidFault::kStatus:
      return static_cast<uint32_t>(STATUS_UNSUCCESSFUL);
    case KcaidFault::kZero: {
      static const std::vector<uint8_t> kNone;
      return AnswerKcaid(args, kNone);
    }
    case KcaidFault::kSecond:
      if (g_kcaid_calls >= 2) return static_cast<uint32_t>(STATUS_UNSUCCESSFUL);
      break;
    case KcaidFault::kNone:
      break;
  }
  return AnswerKcaid(args, g_gate.kcaid);
}

// KELD_TRACE: the service and its first argument words, before the service runs (several of
// them do not return).
void TraceService(uint32_t number, const uintptr_t* args) {
  char line[128];
  int n = std::snprintf(line, sizeof line, "Keld: service 0x%04x (0x%lx, 0x%lx)\n", number,
                        static_cast<unsigned long>(args ? args[0] : 0),
                        static_cast<unsigned long>(args ? args[1] : 0));
  if (n > 0) WriteDebug(line, static_cast<size_t>(n));
}

}  // namespace

void SetUpGate(const GateSetup& setup) {
  g_gate = setup;
}

}  // namespace keld

extern "C" uintptr_t KdService(uint32_t number, uintptr_t* args) {
  uintptr_t result = 0;
  if (keld::g_gate.trace) keld::TraceService(number, args);
  switch (number) {
    case KD_SVC_EXIT:
      keld::EndProcess(static_cast<int>(args[0]));
    case KD_SVC_IDENTITY:
      return keld::AnswerIdentity(args, keld::g_gate.identity);
    case KD_SVC_KCAID:
      return keld::AnswerKcaidService(args);
    default:
      if (keld::CommonService(number, args, result)) return result;
      return static_cast<uint32_t>(STATUS_NOT_IMPLEMENTED);
  }
}

extern "C" uintptr_t* KdThreadBlock(void) {
  return keld::ThreadBlock();
}

extern "C" [[noreturn]] void KdAssertionTrap(void) {
  char line[128];
  int n = std::snprintf(line, sizeof line,
                        "Keld: assertion trap taken (called from %p); the agent is stopped\n",
                        __builtin_return_address(0));
  std::string text(line, n > 0 ? static_cast<size_t>(n) : 0);
  keld::WriteDebug(text);
  keld::FlushDebug();
  keld::TellFatal(text);
  std::abort();
}
