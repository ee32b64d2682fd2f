// The simulated Keld's program entry and service gate. main reads the settings, computes the
// agent's identity, prepares the links to the host and the OSK engine, installs the delivery of
// memory faults and calls AgentStart, which leaves only through the exit service.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/version.h"
#include "platform/keld/core.h"
#include "platform/keld/links.h"
#include "platform/keld/settings.h"
#include "runtime/runtime.h"

namespace keld {
namespace {

Settings g_settings;
uint8_t g_identity[20];
std::vector<uint8_t> g_kcaid;
int g_kcaid_calls = 0;

[[noreturn]] void EndProcess(int code) {
  FlushDebug();
  RunProcessEndHooks();
  _exit(code);
}

uintptr_t AnswerKcaidService(uintptr_t* args) {
  ++g_kcaid_calls;
  switch (g_settings.kcaid_fault) {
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
  return AnswerKcaid(args, g_kcaid);
}

// A fatal signal still restores what the frontends changed (the terminal), then ends the
// process the way the signal would have.
void FatalSignal(int signal_number) {
  RunProcessEndHooks();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void InstallFatalSignals() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction action = {};
    action.sa_handler = &FatalSignal;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

const char* Getenv(const char* name) {
  return std::getenv(name);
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
}  // namespace keld

extern "C" uintptr_t KdService(uint32_t number, uintptr_t* args) {
  uintptr_t result = 0;
  if (keld::g_settings.trace) keld::TraceService(number, args);
  switch (number) {
    case KD_SVC_EXIT:
      keld::EndProcess(static_cast<int>(args[0]));
    case KD_SVC_IDENTITY:
      return keld::AnswerIdentity(args, keld::g_identity);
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

int main(int argc, char** argv) {
  using namespace keld;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "agent";
  if (size_t slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  std::string error;
  if (!ReadSettings(arguments, &Getenv, g_settings, error)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return 2;
  }
  if (g_settings.show_help) {
    std::fputs(HelpText(program).c_str(), stdout);
    return 0;
  }
  if (g_settings.show_version) {
    std::printf("%s\n", dv::VersionLine(program).c_str());
    return 0;
  }
  if (!Sha1OfFile("/proc/self/exe", g_identity, error)) {
    std::fprintf(stderr, "%s: the Keld cannot compute the identity: %s\n", program.c_str(),
                 error.c_str());
    return 1;
  }
  if (g_settings.show_identity) {
    std::printf("%s\n", Hex(g_identity, sizeof g_identity).c_str());
    return 0;
  }
  g_kcaid = KcaidFor(g_identity);

  UseDebugFile(g_settings.debug_log.empty() ? nullptr : g_settings.debug_log.c_str());
  SetPageCap(g_settings.page_cap);
  SetPageGuard(g_settings.page_guard);

  std::shared_ptr<HostLink> host =
      MakeHostLink(g_settings.host.empty() ? nullptr : g_settings.host.c_str(), error);
  if (!host) {
    // The agent still runs; every host call then finds the host unreachable.
    WriteDebug("Keld: no host executor (" + error + ")\n");
  } else {
    SetHostCaller([host](const std::vector<uint8_t>& envelope, std::vector<uint8_t>& answer) {
      return host->Call(envelope, answer);
    });
  }
  std::string osk = g_settings.osk;
  SetChannelOpener(
      [osk](std::string& why) { return MakeOskLink(osk.empty() ? nullptr : osk.c_str(), why); });

  ExceptionPolicy policy;
  policy.debugger_attached = g_settings.debugger;
  SetExceptionPolicy(policy);
  InstallFaultHandlers();
  InstallFatalSignals();
  // A host or engine that goes away must show as a failed call, not end the agent.
  signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  ThreadBlock();
  AgentStart();
}
