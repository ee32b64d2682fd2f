// The simulated Keld's program entry. main reads the settings, computes the agent's identity,
// sets up the service gate (gate.cpp), prepares the links to the host and the OSK engine,
// installs the delivery of memory faults and calls AgentStart, which leaves only through the
// exit service.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/version.h"
#include "platform/keld/core.h"
#include "platform/keld/gate.h"
#include "platform/keld/links.h"
#include "platform/keld/settings.h"
#include "runtime/runtime.h"

namespace keld {
namespace {

Settings g_settings;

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

}  // namespace
}  // namespace keld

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
  GateSetup gate;
  gate.trace = g_settings.trace;
  gate.kcaid_fault = g_settings.kcaid_fault;
  if (!Sha1OfFile("/proc/self/exe", gate.identity, error)) {
    std::fprintf(stderr, "%s: the Keld cannot compute the identity: %s\n", program.c_str(),
                 error.c_str());
    return 1;
  }
  if (g_settings.show_identity) {
    std::printf("%s\n", Hex(gate.identity, sizeof gate.identity).c_str());
    return 0;
  }
  // What reaches outside the agent is checked here, before it starts: a mistyped or unreachable
  // setting is the user's to fix, and must not look like a server that did not answer.
  std::shared_ptr<HostLink> host =
      MakeHostLink(g_settings.host.empty() ? nullptr : g_settings.host.c_str(), error);
  if (!host || !CheckOskLink(g_settings.osk.c_str(), error)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return 2;
  }
  SetHostCaller([host](const std::vector<uint8_t>& envelope, std::vector<uint8_t>& answer) {
    return host->Call(envelope, answer);
  });

  gate.kcaid = KcaidFor(gate.identity);
  SetUpGate(gate);

  ChooseDebugOutput(g_settings.debug_log, DefaultDebugLog(program, &Getenv));
  SetPageCap(g_settings.page_cap);
  SetPageGuard(g_settings.page_guard);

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
