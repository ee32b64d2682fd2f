// dvhost: the host's call executor served on a Unix stream socket.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/cli.h"
#include "platform/host/executor.h"
#include "platform/host/server.h"

namespace {

constexpr char kSynopsis[] =
    "Usage: dvhost --listen unix:PATH [--data-dir DIR] [--map A.B.C.D:P=E.F.G.H:Q[,...]]\n"
    "              [--max-sessions N] [--max-frame BYTES] [--frame-timeout SECONDS]\n"
    "              [--timeout SECONDS] [--max-handles N]\n";

constexpr char kHelp[] =
    "Runs the file and socket calls that agents send (KELD_HOST=unix:PATH) with Windows\n"
    "semantics on this machine, one session per connection, many connections at once; a\n"
    "session's open files and sockets are closed when its connection ends. Only processes of\n"
    "the same user are served.\n"
    "\n"
    "  --listen unix:PATH  the Unix stream socket to serve (a stale socket file is replaced;\n"
    "                      one that a running dvhost serves is not)\n"
    "  --data-dir DIR      where files live (default: KELD_HOST_DATA_DIR, else the current\n"
    "                      directory); names that are not plain file names are refused\n"
    "  --map FROM=TO       send connections for the IPv4 endpoint FROM to TO; several entries\n"
    "                      are separated by commas (default: KELD_HOST_MAP)\n"
    "  --max-sessions N    connections served at once (default 64); a connection beyond them\n"
    "                      is closed at once and the refusal logged on standard error\n"
    "  --max-frame BYTES   the largest request frame (default 268435456); a larger count\n"
    "                      ends its connection\n"
    "  --frame-timeout SECONDS\n"
    "                      once a request frame has begun, how long its rest may take, and\n"
    "                      how long an answer may wait for the agent to read it (default 10;\n"
    "                      0: no limit); an agent idle between calls is never cut off\n"
    "  --timeout SECONDS   how long one connect, send or recv on an agent's behalf waits on its\n"
    "                      peer before it fails with WSAETIMEDOUT (default: KELD_HOST_TIMEOUT,\n"
    "                      else 15; 0: no limit)\n"
    "  --max-handles N     files and sockets one session keeps open at once (default:\n"
    "                      KELD_HOST_MAX_HANDLES, else 256); beyond them an open fails\n"
    "  --version           print the version and the build settings' fingerprint\n"
    "  --help              show this text\n"
    "\n"
    "Options are written --name VALUE or --name=VALUE. A usage error exits with status 2, a\n"
    "failure to serve (the data directory, the socket) with 1. Stops on SIGINT or SIGTERM and\n"
    "removes the socket file.\n";

constexpr dv::cli::Program kProgram = {"dvhost", kSynopsis, kHelp};

constexpr dv::cli::Option kOptions[] = {
    {"listen", true},    {"data-dir", true},      {"map", true},     {"max-sessions", true},
    {"max-frame", true}, {"frame-timeout", true}, {"timeout", true}, {"max-handles", true},
};

// A whole number in [low, high]; nullopt when the text is anything else.
std::optional<unsigned long long> Number(const std::string& text, unsigned long long low,
                                         unsigned long long high) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < low || n > high) return std::nullopt;
  return n;
}

// The options as given; those left unset take the environment's value or the default.
struct Given {
  std::string listen;
  std::optional<std::string> dataDirectory;
  std::optional<std::vector<host::AddressMapping>> addressMap;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<size_t> maxHandles;
  host::ServerOptions server;
};

std::string Take(Given& given, std::string_view name, const std::string& value) {
  std::string error;
  const std::string option = "--" + std::string(name);
  if (name == "listen") {
    given.listen = value;
  } else if (name == "data-dir") {
    given.dataDirectory = value;
  } else if (name == "map") {
    given.addressMap = host::ParseAddressMap(value, &error);
    if (!given.addressMap) return option + ": " + error;
  } else if (name == "timeout") {
    given.timeout = host::ParseTimeout(value, &error);
    if (!given.timeout) return option + ": " + error;
  } else if (name == "max-handles") {
    given.maxHandles = host::ParseMaxHandles(value, &error);
    if (!given.maxHandles) return option + ": " + error;
  } else {
    const bool sessions = name == "max-sessions", frame = name == "max-frame";
    const auto n = sessions ? Number(value, 1, host::kMaxMaxSessions)
                   : frame  ? Number(value, 16, host::kMaxFrame)
                            : Number(value, 0, 86400);
    if (!n) {
      const char* range = sessions ? "1 to 100000" : frame ? "16 to 268435456" : "0 to 86400";
      return option + ": '" + value + "' is not a whole number from " + range;
    }
    if (sessions) {
      given.server.maxSessions = *n;
    } else if (frame) {
      given.server.maxFrame = static_cast<uint32_t>(*n);
    } else {
      given.server.frameTimeout = std::chrono::seconds(*n);
    }
  }
  return "";
}

host::Server* g_server = nullptr;

void OnSignal(int) {
  if (g_server != nullptr) g_server->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  Given given;
  const auto parsed = dv::cli::Parse(argc, argv, kProgram, kOptions,
                                     [&](std::string_view name, std::string_view value) {
                                       return Take(given, name, std::string(value));
                                     });
  if (parsed) return *parsed;
  const std::string path = unixsock::PathOfSetting(given.listen);
  if (path.empty()) return dv::cli::UsageError(kProgram, "--listen unix:PATH is required");

  // The environment gives what the options left unset; a bad value there is the user's
  // mistake too, told before anything is served.
  std::string error;
  auto settings = host::SettingsFromEnvironment(&error);
  if (!settings) {
    std::fprintf(stderr, "dvhost: %s\n", error.c_str());
    return 2;
  }
  if (given.dataDirectory) settings->dataDirectory = *given.dataDirectory;
  if (given.addressMap) settings->addressMap = std::move(*given.addressMap);
  if (given.timeout) settings->timeout = *given.timeout;
  if (given.maxHandles) settings->maxHandles = *given.maxHandles;
  const host::ServerOptions& options = given.server;
  auto server = host::Server::Listen(path, *settings, options, &error);
  if (server == nullptr) {
    std::fprintf(stderr, "dvhost: %s\n", error.c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  g_server = server.get();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::fprintf(stderr, "dvhost: serving %s\n", path.c_str());
  const bool ran = server->Run();
  g_server = nullptr;
  server.reset();
  return ran ? 0 : 1;
}
