// Start-up and exit of an agent.
//
// AgentStart hooks the runtime into the Keld, sets up the lock and the process heap, runs the
// initialiser tables, fetches the KCAID and calls AgentMain. Every way out ends the process
// through the exit service; start-up failures end it at once with their fixed exit codes.
#include "runtime/runtime_internal.h"

namespace {

typedef int (*StatusInitialiser)(void);
typedef void (*Routine)(void);

// The initialiser and terminator tables, each bounded by its first and one-past-last slot.
// Both agents build them empty: one null slot each.
StatusInitialiser g_status_initialisers[] = {nullptr};
Routine g_initialisers[] = {nullptr};
Routine g_pre_terminators[] = {nullptr};
Routine g_terminators[] = {nullptr};

template <typename T, size_t N>
constexpr T* End(T (&table)[N]) {
  return table + N;
}

constexpr int kExitSlots = 32;
Routine g_exit_routines[kExitSlots];
int g_exit_index;
volatile uint32_t g_exiting;

void RunTable(Routine* begin, Routine* end) {
  for (Routine* r = begin; r < end; ++r) {
    if (*r) (*r)();
  }
}

// The one exit routine: `quick` skips the exit routines and pre-terminators; with
// `return_to_caller` the process is not ended (the agents never use it).
void Exit(int code, bool quick, bool return_to_caller) {
  if (!g_exiting) {
    if (!quick) {
      while (g_exit_index >= 0) {
        if (g_exit_routines[g_exit_index]) g_exit_routines[g_exit_index]();
        --g_exit_index;
      }
      RunTable(g_pre_terminators, End(g_pre_terminators));
    }
    RunTable(g_terminators, End(g_terminators));
  }
  g_exiting = 1;
  if (return_to_caller) return;
  KdCall(KD_SVC_EXIT, static_cast<uintptr_t>(static_cast<uint32_t>(code)));
}

}  // namespace

NTSTATUS KdGetKCAId(void* buffer, uint32_t* length) {
  // The Keld may write the length as a 32-bit or a pointer-sized word; a zeroed word of the
  // larger size reads correctly either way.
  uintptr_t word = *length;
  NTSTATUS status = KdCallStatus(KD_SVC_KCAID, reinterpret_cast<uintptr_t>(buffer),
                                 reinterpret_cast<uintptr_t>(&word));
  *length = static_cast<uint32_t>(word);
  return status;
}

void AgentExit(int code) {
  Exit(code, false, false);
  for (;;) KdAssertionTrap();  // the exit service does not return
}

void AgentQuickExit(int code) {
  Exit(code, true, false);
  for (;;) KdAssertionTrap();
}

extern "C" void AgentStart(void) {
  RuntimeAttach();
  KD_RUNTIME_BLOCK* block = KdRuntimeBlock();
  HANDLE heap = GetProcessHeap();
  if (!heap) {
    DebugPrint(u"CRT Initialization error: failed to create Heap.");
    AgentQuickExit(0);
  }
  block->area_record_words[0] = 64;
  block->area_record_words[1] = reinterpret_cast<uintptr_t>(block->area);
  block->area_record = block->area_record_words;

  for (int i = 0; i < kExitSlots; ++i) g_exit_routines[i] = nullptr;
  g_exit_index = 0;

  int failure = 0;
  for (StatusInitialiser* r = g_status_initialisers; r < End(g_status_initialisers) && failure == 0;
       ++r) {
    if (*r) failure = (*r)();
  }
  if (failure != 0) {
    DebugPrint(u"CRT Initialization error: %d", failure);
    AgentQuickExit(failure);
  }
  RunTable(g_initialisers, End(g_initialisers));

  uint32_t length = 0;
  NTSTATUS status = KdGetKCAId(nullptr, &length);
  if (status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL) {
    DebugPrint(u"KdGetKCAId failed. Error: 0x%x\n", status);
    AgentQuickExit(125);
  }
  void* kcaid = HeapAlloc(heap, 0, length, nullptr);
  if (!kcaid) {
    DebugPrint(u"Failed to allocate space for KCAID\n");
    AgentQuickExit(126);
  }
  status = KdGetKCAId(kcaid, &length);
  if (status != STATUS_SUCCESS) {
    DebugPrint(u"\nKdGetKCAId failed. Error: 0x%x\n", status);
    AgentQuickExit(125);
  }
  RuntimeSetKcaid(kcaid, length);

  AgentExit(AgentMain());
}
