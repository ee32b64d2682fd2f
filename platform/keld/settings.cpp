// Settings of the simulated Keld from the environment and the agent's command line.
#include "platform/keld/settings.h"

#include <cerrno>
#include <cstdlib>

namespace keld {
namespace {

struct Option {
  const char* name;  // the option, without its leading "--"
  const char* env;   // the environment variable
  bool takes_value;
};

constexpr Option kOptions[] = {
    {"keld-debug-log", "KELD_DEBUG_LOG", true},  // the older name: KELD_DEBUG wins
    {"keld-debug", "KELD_DEBUG", true},
    {"keld-debugger", "KELD_DEBUGGER", false},
    {"keld-trace", "KELD_TRACE", false},
    {"keld-page-cap", "KELD_PAGE_CAP", true},
    {"keld-page-guard", "KELD_PAGE_GUARD", false},
    {"keld-host", "KELD_HOST", true},
    {"keld-osk", "KELD_OSK", true},
    {"keld-fail-kcaid", "KELD_FAIL_KCAID", true},
};

bool ParseFlag(const std::string& value, bool& out) {
  if (value.empty() || value == "0" || value == "no" || value == "off" || value == "false") {
    out = false;
    return true;
  }
  if (value == "1" || value == "yes" || value == "on" || value == "true") {
    out = true;
    return true;
  }
  return false;
}

bool LinkSetting(const std::string& value) {
  return value.empty() || (value.rfind("unix:", 0) == 0 && value.size() > 5);
}

bool Apply(const Option& option, const std::string& value, Settings& settings, std::string& error) {
  std::string name = option.env;
  if (name == "KELD_DEBUG_LOG" || name == "KELD_DEBUG") {
    // An empty KELD_DEBUG counts as unset, so it leaves the older name's file in place.
    if (!value.empty() || name == "KELD_DEBUG_LOG") settings.debug_log = value;
  } else if (name == "KELD_DEBUGGER") {
    if (!ParseFlag(value, settings.debugger)) {
      error = name + " must be 1 or 0, not \"" + value + "\"";
      return false;
    }
  } else if (name == "KELD_TRACE") {
    if (!ParseFlag(value, settings.trace)) {
      error = name + " must be 1 or 0, not \"" + value + "\"";
      return false;
    }
  } else if (name == "KELD_PAGE_GUARD") {
    if (!ParseFlag(value, settings.page_guard)) {
      error = name + " must be 1 or 0, not \"" + value + "\"";
      return false;
    }
  } else if (name == "KELD_PAGE_CAP") {
    char* end = nullptr;
    errno = 0;
    unsigned long cap = value.empty() ? 0 : std::strtoul(value.c_str(), &end, 10);
    if (!value.empty() && (errno != 0 || *end != 0 || value[0] == '-' || cap > 0xFFFFFFFFul)) {
      error = name + " must be a count of pages, not \"" + value + "\"";
      return false;
    }
    settings.page_cap = static_cast<uint32_t>(cap);
  } else if (name == "KELD_HOST" || name == "KELD_OSK") {
    if (!LinkSetting(value)) {
      error = name + " must be unix:PATH, not \"" + value + "\"";
      return false;
    }
    (name == "KELD_HOST" ? settings.host : settings.osk) = value;
  } else if (name == "KELD_FAIL_KCAID") {
    if (value.empty()) {
      settings.kcaid_fault = KcaidFault::kNone;
    } else if (value == "status") {
      settings.kcaid_fault = KcaidFault::kStatus;
    } else if (value == "zero") {
      settings.kcaid_fault = KcaidFault::kZero;
    } else if (value == "second") {
      settings.kcaid_fault = KcaidFault::kSecond;
    } else {
      error = name + " must be status, zero or second, not \"" + value + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadSettings(const std::vector<std::string>& arguments,
                  const char* (*getenv)(const char* name), Settings& settings, std::string& error) {
  // The first bad value of the environment, kept until the options have been read: an option
  // that sets the same variable replaces it, and --help, --version and --identity need none.
  std::string environment_error;
  const Option* environment_bad = nullptr;
  for (const Option& option : kOptions) {
    const char* value = getenv(option.env);
    if (value != nullptr && environment_bad == nullptr &&
        !Apply(option, value, settings, environment_error)) {
      environment_bad = &option;
    }
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      settings.show_help = true;
      continue;
    }
    if (argument == "--identity") {
      settings.show_identity = true;
      continue;
    }
    if (argument == "--version") {
      settings.show_version = true;
      continue;
    }
    const Option* matched = nullptr;
    std::string value;
    bool has_value = false;
    for (const Option& option : kOptions) {
      std::string flag = std::string("--") + option.name;
      if (argument == flag) {
        matched = &option;
      } else if (argument.rfind(flag + "=", 0) == 0) {
        matched = &option;
        value = argument.substr(flag.size() + 1);
        has_value = true;
      }
      if (matched) break;
    }
    if (matched == nullptr) {
      error = "unknown option \"" + argument + "\" (see --help)";
      return false;
    }
    if (!has_value) {
      if (!matched->takes_value) {
        value.assign(1, '1');
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        error = std::string("--") + matched->name + " needs a value";
        return false;
      }
    }
    if (!Apply(*matched, value, settings, error)) return false;
    if (matched == environment_bad) environment_bad = nullptr;
  }
  if (environment_bad != nullptr &&
      !(settings.show_help || settings.show_version || settings.show_identity)) {
    error = environment_error;
    return false;
  }
  return true;
}

std::string DefaultDebugLog(const std::string& program, const char* (*getenv)(const char* name)) {
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  std::string dir;
  // Relative values of XDG_STATE_HOME are invalid and ignored, as the base directory rules say.
  if (state != nullptr && state[0] == '/') {
    dir = state;
  } else if (home != nullptr && home[0] == '/') {
    dir = std::string(home) + "/.local/state";
  } else {
    return "";
  }
  return dir + "/dravik/" + program + ".log";
}

std::string HelpText(const std::string& program) {
  return "Usage: " + program + R"( [--identity] [--version] [--help] [KELD OPTIONS]

An agent of the Dravik blog service, run on the simulated Keld. The agent itself takes no
arguments; the Keld reads the settings below from the environment, or from the options named
beside them, which win.

  --identity                 print the agent's identity value (SHA-1 of this program file) in
                             hex and exit
  --version                  print the version and the fingerprint of the build's settings
                             (seal keys, seeds) and exit
  --help                     print this text and exit

Settings:
  KELD_DEBUG=FILE|stderr     --keld-debug FILE       append the debug output to FILE, or write
                             it to standard error (stderr; while a window owns the terminal,
                             to a log file under $TMPDIR whose name is printed afterwards).
                             Default: $XDG_STATE_HOME/dravik/)" +
         program + R"(.log (XDG_STATE_HOME defaults
                             to ~/.local/state). A line that ends the agent is also shown on
                             standard error. KELD_DEBUG_LOG=FILE (--keld-debug-log) is the
                             older name; KELD_DEBUG wins
  KELD_DEBUGGER=1            --keld-debugger         play an attached debugger: it takes the
                             agent's debug prints and shows them in the debug output
  KELD_TRACE=1               --keld-trace            write a debug line naming each service
                             the agent calls, before it runs
  KELD_PAGE_CAP=N            --keld-page-cap N       hand out at most N pages of 4096 bytes at
                             once (default: no cap)
  KELD_PAGE_GUARD=1          --keld-page-guard       make pages the agent gives back
                             inaccessible at once, so a late access faults (slower; by
                             default they are kept for reuse)
  KELD_HOST=unix:PATH        --keld-host unix:PATH   send host calls to the host executor on
                             that socket (dvhost); default: the host runs in this process
  KELD_OSK=unix:PATH         --keld-osk unix:PATH    open the OSK engine on that socket (oskd);
                             default: the engine runs in this process
  KELD_FAIL_KCAID=MODE       --keld-fail-kcaid MODE  for tests: the KCAID service fails
                             (status), answers length 0 (zero), or fails its second call
                             (second)

Settings of the host and the engine when they run in this process:
  KELD_HOST_DATA_DIR=DIR     the host's directory for the agent's files (default: the current
                             directory); the reader's offline copy dvreader.dat lands there
  KELD_HOST_MAP=A:P=B:Q,...  the host connects to B:Q when the agent asks for A:P (the agents
                             always dial 127.0.0.1:8080)
  KELD_HOST_TIMEOUT=SECONDS  how long the host waits on the server in one connect, send or
                             recv before it fails that call as timed out (default 15; 0: no
                             limit), so a server that never answers ends in "did not answer"
  KELD_HOST_MAX_HANDLES=N    files and sockets the host keeps open for the agent at once
                             (default 256); beyond them an open or socket call fails
  KELD_OSK_FRONTEND=NAME     terminal, script or web (default: terminal when standard input
                             and output are terminals, script otherwise)
  KELD_OSK_SCRIPT=FILE       the script of user actions for the script frontend
                             (platform/osk/SCRIPT.md)
  KELD_OSK_RENDER=FILE       where the script frontend writes its renderings (default:
                             standard output)

Before the agent starts, every setting is checked: a value that does not parse, a data
directory that is not there, a socket of KELD_HOST or KELD_OSK where nothing answers is told
on standard error, naming the setting, and the agent does not run (status 2). The host's
settings are read only when the host runs in this process.

Exit codes: the agent's own; 125 or 126 when start-up cannot fetch the KCAID; 255 when an
exception nobody handled ends the agent; 2 for a bad setting or option.
)";
}

}  // namespace keld
