// dvhost: the host's call executor served on a Unix stream socket.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host/executor.h"
#include "platform/host/server.h"

namespace {

constexpr const char* kUsage =
    "usage: dvhost --listen unix:PATH [--data-dir DIR] [--map A.B.C.D:P=E.F.G.H:Q[,...]]\n"
    "\n"
    "Runs the file and socket calls that agents send (KELD_HOST=unix:PATH) with Windows\n"
    "semantics on this machine, one session per connection; a session's open files and sockets\n"
    "are closed when its connection ends. Only processes of the same user are served.\n"
    "\n"
    "  --listen unix:PATH  the Unix stream socket to serve (a stale socket file is replaced)\n"
    "  --data-dir DIR      where files live (default: KELD_HOST_DATA_DIR, else the current\n"
    "                      directory); names that are not plain file names are refused\n"
    "  --map FROM=TO       send connections for the IPv4 endpoint FROM to TO; several entries\n"
    "                      are separated by commas (default: KELD_HOST_MAP)\n"
    "  --help              show this text\n"
    "\n"
    "Stops on SIGINT or SIGTERM and removes the socket file.\n";

host::Server* g_server = nullptr;

void OnSignal(int) {
  if (g_server != nullptr) g_server->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string error;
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
    } else {
      std::fprintf(stderr, "dvhost: unknown argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  const std::string path = host::UnixPath(listen);
  if (path.empty()) {
    std::fprintf(stderr, "dvhost: --listen unix:PATH is required\n%s", kUsage);
    return 2;
  }
  auto server = host::Server::Listen(path, *settings, &error);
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
  server->Run();
  g_server = nullptr;
  server.reset();
  return 0;
}
