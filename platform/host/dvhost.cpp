// dvhost: the host's call executor served on a Unix stream socket.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/host/executor.h"
#include "platform/host/server.h"

namespace {

constexpr const char* kUsage =
    "usage: dvhost --listen unix:PATH [--data-dir DIR] [--map A.B.C.D:P=E.F.G.H:Q[,...]]\n"
    "              [--max-sessions N] [--max-frame BYTES] [--frame-timeout SECONDS]\n"
    "              [--timeout SECONDS] [--max-handles N]\n"
    "\n"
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
    "  --help              show this text\n"
    "\n"
    "Stops on SIGINT or SIGTERM and removes the socket file.\n";

// A whole number in [low, high]; nullopt when the text is anything else.
std::optional<unsigned long long> Number(const char* text, unsigned long long low,
                                         unsigned long long high) {
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < low || n > high) return std::nullopt;
  return n;
}

host::Server* g_server = nullptr;

void OnSignal(int) {
  if (g_server != nullptr) g_server->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string error;
  host::ServerOptions options;
  auto settings = host::SettingsFromEnvironment(&error);
  if (!settings) {
    std::fprintf(stderr, "dvhost: %s\n", error.c_str());
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "dvhost: %s needs a value\n%s", name, kUsage);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--listen") {
      const char* v = value("--listen");
      if (v == nullptr) return 2;
      listen = v;
    } else if (arg == "--data-dir") {
      const char* v = value("--data-dir");
      if (v == nullptr) return 2;
      settings->dataDirectory = v;
    } else if (arg == "--map") {
      const char* v = value("--map");
      if (v == nullptr) return 2;
      auto map = host::ParseAddressMap(v, &error);
      if (!map) {
        std::fprintf(stderr, "dvhost: --map: %s\n", error.c_str());
        return 2;
      }
      settings->addressMap = std::move(*map);
    } else if (arg == "--timeout" || arg == "--max-handles") {
      const char* v = value(arg.c_str());
      if (v == nullptr) return 2;
      const bool timeout = arg == "--timeout";
      auto seconds = timeout ? host::ParseTimeout(v, &error) : std::nullopt;
      auto cap = timeout ? std::nullopt : host::ParseMaxHandles(v, &error);
      if (!seconds && !cap) {
        std::fprintf(stderr, "dvhost: %s: %s\n", arg.c_str(), error.c_str());
        return 2;
      }
      if (timeout) {
        settings->timeout = *seconds;
      } else {
        settings->maxHandles = *cap;
      }
    } else if (arg == "--max-sessions" || arg == "--max-frame" || arg == "--frame-timeout") {
      const char* v = value(arg.c_str());
      if (v == nullptr) return 2;
      const auto n = arg == "--max-sessions" ? Number(v, 1, host::kMaxMaxSessions)
                     : arg == "--max-frame"  ? Number(v, 16, host::kMaxFrame)
                                             : Number(v, 0, 86400);
      if (!n) {
        const char* range = arg == "--max-sessions" ? "1 to 100000"
                            : arg == "--max-frame"  ? "16 to 268435456"
                                                    : "0 to 86400";
        std::fprintf(stderr, "dvhost: %s: '%s' is not a whole number from %s\n", arg.c_str(), v,
                     range);
        return 2;
      }
      if (arg == "--max-sessions") {
        options.maxSessions = *n;
      } else if (arg == "--max-frame") {
        options.maxFrame = uint32_t(*n);
      } else {
        options.frameTimeout = std::chrono::seconds(*n);
      }
    } else {
      std::fprintf(stderr, "dvhost: unknown argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  const std::string path = unixsock::PathOfSetting(listen);
  if (path.empty()) {
    std::fprintf(stderr, "dvhost: --listen unix:PATH is required\n%s", kUsage);
    return 2;
  }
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
