// Exception delivery of the simulated Keld.
//
// A raise (0x3001, first chance) is handed to the agent's dispatcher, whose address is word 0
// of the runtime block. The dispatcher leaves by one of three ways, none of them a return: a
// guarded region unwinds to itself, 0x3000 resumes the context, or 0x3001 second chance says
// nobody handled it, which ends the agent with a debug line.
//
// Memory faults (SIGSEGV, SIGBUS) are delivered the same way from the signal handler, as access
// violations whose context records where the handler can be resumed. The handler is installed
// with SA_NODEFER and an empty mask, so leaving it by a non-local jump leaves the signal mask as
// it was and a later fault is delivered again.
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/keld/core.h"
#include "runtime/resume_point.h"
#include "runtime/runtime.h"

#if defined(DV_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

namespace keld {
namespace {

constexpr uint32_t kFaultMagic = 0x4B464C54;  // "KFLT"

// The Keld's own record of a memory fault: where 0x3000 resumes the signal handler, which then
// returns and so re-runs the faulting instruction.
struct FaultRecord {
  uint32_t magic;
  FaultRecord* self;
  void* resume[DV_RESUME_POINT_WORDS];
};

std::mutex g_policy_mutex;
ExceptionPolicy g_policy;
std::atomic<bool> g_debugger{false};

// Frames skipped by a non-local jump would keep their poisoned stack under ASan.
inline void BeforeLongJump() {
#if defined(DV_SANITIZE)
  __asan_handle_no_return();
#endif
}

[[noreturn]] void EndProcess(int code, const std::string& line) {
  std::function<void(int)> end;
  {
    std::lock_guard<std::mutex> hold(g_policy_mutex);
    end = g_policy.end_process;
  }
  if (end) end(code);
  FlushDebug();
  TellFatal(line);
  _exit(code);
}

void FaultHandler(int signal_number, siginfo_t* info, void* raw_context) {
  uintptr_t pc = 0;
  uintptr_t writing = 0;
#if defined(__x86_64__)
  auto* uc = static_cast<ucontext_t*>(raw_context);
  pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  writing = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#elif defined(__aarch64__)
  // The direction of the access is in the fault's syndrome record, not read here: reported as
  // a read.
  pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(raw_context)->uc_mcontext.pc);
#endif
  Dispatcher dispatcher = FindDispatcher();
  if (dispatcher == nullptr) {
    // No agent to tell: let the default action end the process at the same instruction.
    char line[200];
    int n = std::snprintf(line, sizeof line,
                          "Keld: memory fault (signal %d) at 0x%lx on address 0x%lx with no agent "
                          "dispatcher\n",
                          signal_number, static_cast<unsigned long>(pc),
                          reinterpret_cast<unsigned long>(info->si_addr));
    std::string text(line, n > 0 ? static_cast<size_t>(n) : 0);
    WriteDebug(text);
    TellFatal(text);
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal_number, &plain, nullptr);
    return;
  }
  KD_EXCEPTION_RECORD record = {};
  record.code = STATUS_ACCESS_VIOLATION;
  record.flags = 0;
  record.chained = nullptr;
  record.address = reinterpret_cast<void*>(pc);
  record.parameter_count = 2;
  record.parameters[0] = writing;
  record.parameters[1] = reinterpret_cast<uintptr_t>(info->si_addr);
  FaultRecord fault = {};
  fault.magic = kFaultMagic;
  fault.self = &fault;
  KD_CONTEXT context = {};
  context.kind = KD_CONTEXT_FAULT;
  context.keld = &fault;
  context.pc = pc;
  if (DV_RESUME_POINT(fault.resume) == 0) {
    dispatcher(&record, &context);
    Unhandled(&record, "the dispatcher returned");
  }
  // Resumed through 0x3000: returning re-runs the faulting instruction.
  fault.magic = 0;
}

}  // namespace

void SetExceptionPolicy(ExceptionPolicy policy) {
  g_debugger = policy.debugger_attached;
  std::lock_guard<std::mutex> hold(g_policy_mutex);
  g_policy = std::move(policy);
}

bool DebuggerAttached() {
  return g_debugger;
}

Dispatcher FindDispatcher() {
  uintptr_t* block = ThreadBlock();
  auto* record = reinterpret_cast<uintptr_t*>(block[1]);
  uintptr_t runtime_block = record != nullptr ? record[4] : 0;
  if (runtime_block == 0) runtime_block = AnyRuntimeBlock();
  if (runtime_block == 0) return nullptr;
  return reinterpret_cast<Dispatcher>(*reinterpret_cast<uintptr_t*>(runtime_block));
}

std::string DescribeException(const KD_EXCEPTION_RECORD* record) {
  char line[256];
  if (record == nullptr) return "an exception without a record";
  int n = std::snprintf(line, sizeof line, "exception 0x%08X at 0x%lx",
                        static_cast<unsigned>(record->code),
                        reinterpret_cast<unsigned long>(record->address));
  std::string text(line, n > 0 ? static_cast<size_t>(n) : 0);
  if (record->code == STATUS_ACCESS_VIOLATION && record->parameter_count >= 2) {
    n = std::snprintf(line, sizeof line, " (%s address 0x%lx)",
                      record->parameters[0] ? "writing" : "reading",
                      static_cast<unsigned long>(record->parameters[1]));
    text.append(line, n > 0 ? static_cast<size_t>(n) : 0);
  }
  int depth = 0;
  for (const KD_EXCEPTION_RECORD* inner = record->chained; inner != nullptr && depth < 4;
       inner = inner->chained, ++depth) {
    n = std::snprintf(line, sizeof line, ", raised while dispatching 0x%08X",
                      static_cast<unsigned>(inner->code));
    text.append(line, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return text;
}

void Unhandled(const KD_EXCEPTION_RECORD* record, const char* why) {
  std::string line = "Keld: unhandled " + DescribeException(record) + " (" + why +
                     "); the agent ends with exit code " + std::to_string(kExitUnhandledException) +
                     "\n";
  WriteDebug(line);
  EndProcess(kExitUnhandledException, line);
}

uintptr_t Raise(uintptr_t* args) {
  auto* record = reinterpret_cast<KD_EXCEPTION_RECORD*>(args[0]);
  auto* context = reinterpret_cast<KD_CONTEXT*>(args[1]);
  uintptr_t first_chance = args[2];
  if (record == nullptr || context == nullptr)
    return static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  if (first_chance == 0) Unhandled(record, "no handler took it");
  if (record->code == STATUS_DEBUG_PRINT_EXCEPTION && DebuggerAttached() &&
      record->parameter_count >= 2 && record->parameters[1] != 0) {
    // The debugger shows the text (its length counts the terminating zero) and continues.
    const char* text = reinterpret_cast<const char*>(record->parameters[1]);
    size_t length = record->parameters[0];
    size_t shown = 0;
    while (shown < length && text[shown] != 0) ++shown;
    WriteDebug(text, shown);
    return STATUS_SUCCESS;
  }
  Dispatcher dispatcher = FindDispatcher();
  if (dispatcher == nullptr) Unhandled(record, "the agent has no dispatcher");
  dispatcher(record, context);
  Unhandled(record, "the dispatcher returned");
}

uintptr_t Continue(uintptr_t* args) {
  auto* context = reinterpret_cast<KD_CONTEXT*>(args[0]);
  if (context == nullptr) return static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  if (context->kind == KD_CONTEXT_RAISED) {
    BeforeLongJump();
    DV_RESUME(context->resume);
  }
  if (context->kind == KD_CONTEXT_FAULT) {
    auto* fault = static_cast<FaultRecord*>(context->keld);
    if (fault == nullptr || fault->magic != kFaultMagic || fault->self != fault) {
      return static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
    }
    BeforeLongJump();
    DV_RESUME(fault->resume);
  }
  return static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
}

void InstallFaultHandlers() {
  struct sigaction action = {};
  action.sa_sigaction = &FaultHandler;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace keld
