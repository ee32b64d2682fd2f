// Settings of the simulated Keld: each is an environment variable and may also be given as an
// option of the agent program, which the Keld consumes before the agent starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keld {

// Test-only: how the KCAID service misbehaves (KELD_FAIL_KCAID).
enum class KcaidFault { kNone, kStatus, kZero, kSecond };

struct Settings {
  // KELD_DEBUG (or its older name KELD_DEBUG_LOG): where the debug output goes: "stderr", a
  // file, or empty for the default log file (DefaultDebugLog).
  std::string debug_log;
  bool debugger = false;    // KELD_DEBUGGER: a debugger stand-in takes debug prints
  bool trace = false;       // KELD_TRACE: a debug line for every service call, before it runs
  uint32_t page_cap = 0;    // KELD_PAGE_CAP: most pages out at once (0: none)
  bool page_guard = false;  // KELD_PAGE_GUARD: pages given back become inaccessible at once
  std::string host;         // KELD_HOST: unix:PATH, or empty for the in-process host
  std::string osk;          // KELD_OSK: unix:PATH, or empty for the in-process engine
  KcaidFault kcaid_fault = KcaidFault::kNone;  // KELD_FAIL_KCAID: status|zero|second
  bool show_identity = false;                  // --identity
  bool show_version = false;                   // --version
  bool show_help = false;                      // --help
};

// Reads the environment (through `getenv`) and then the options, which win. False with a
// message in `error` for an unknown option or a bad value. A bad value in the environment is
// not an error when --help, --version or --identity asks for no run of the agent.
bool ReadSettings(const std::vector<std::string>& arguments,
                  const char* (*getenv)(const char* name), Settings& settings, std::string& error);

// The default debug log of `program`: $XDG_STATE_HOME/dravik/PROGRAM.log, with
// $XDG_STATE_HOME defaulting to $HOME/.local/state; empty when neither is set.
std::string DefaultDebugLog(const std::string& program, const char* (*getenv)(const char* name));

// The text of --help; `program` names the agent.
std::string HelpText(const std::string& program);

}  // namespace keld
