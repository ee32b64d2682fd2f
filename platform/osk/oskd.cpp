// oskd: the OSK engine served on a Unix stream socket. Each connection is one agent's session
// with a fresh engine and frontend; connections are served one after the other.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/osk/script.h"
#include "platform/osk/session.h"

namespace {

constexpr const char kUsage[] =
    "Usage: oskd --listen unix:PATH [--frontend script|terminal] [--script FILE]\n"
    "            [--render FILE] [--once]\n"
    "\n"
    "Serves the OSK engine to agents on a Unix stream socket (agents reach it with\n"
    "KELD_OSK=unix:PATH). Each connection is one agent with its own windows;\n"
    "connections are served one after the other, and only processes of the user\n"
    "running oskd are served.\n"
    "\n"
    "  --listen unix:PATH   socket to listen on (a stale socket file there is replaced)\n"
    "  --frontend NAME      script or terminal; default: terminal when standard input and\n"
    "                       output are terminals, script otherwise\n"
    "  --script FILE        user actions for the script frontend (see platform/osk/SCRIPT.md);\n"
    "                       each connection plays it from the start\n"
    "  --render FILE        where the script frontend writes its renderings and report\n"
    "                       (default: standard output)\n"
    "  --once               serve one connection, then exit: status 0 when the script\n"
    "                       passed (or there is none), 1 when it failed\n"
    "  --help               show this text\n"
    "\n"
    "Settings of the environment are not read; the options above stand in for\n"
    "KELD_OSK_FRONTEND, KELD_OSK_SCRIPT and KELD_OSK_RENDER.\n";

std::string g_socket_path;

void OnSignal(int signal) {
  if (!g_socket_path.empty()) unlink(g_socket_path.c_str());
  _exit(128 + signal);
}

int Usage(const std::string& why) {
  fprintf(stderr, "oskd: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

enum class Outcome { kNoAgent, kPassed, kFailed };

// Serves one connection to its end; kFailed when the script frontend failed.
Outcome Serve(int fd, const osk::FrontendSettings& settings) {
  // A connection that closes before its first byte (another oskd probing the socket) is no
  // agent: it gets no session, so it plays no script and reports nothing.
  std::vector<uint8_t> in(65536), out;
  ssize_t first;
  do {
    first = recv(fd, in.data(), in.size(), 0);
  } while (first < 0 && errno == EINTR);
  if (first <= 0) {
    close(fd);
    return Outcome::kNoAgent;
  }
  std::string error;
  auto frontend = osk::MakeFrontend(settings, error);
  if (!frontend) {
    fprintf(stderr, "oskd: %s\n", error.c_str());
    close(fd);
    return Outcome::kFailed;
  }
  bool passed = true;
  {
    osk::Session session(std::move(frontend));
    for (ssize_t n = first;; n = recv(fd, in.data(), in.size(), 0)) {
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.clear();
      if (!session.Feed(in.data(), size_t(n), out, error)) {
        fprintf(stderr, "oskd: %s; closing the connection\n", error.c_str());
        break;
      }
      size_t at = 0;
      while (at < out.size()) {
        const ssize_t w = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        at += size_t(w);
      }
      if (at < out.size()) break;
    }
    // The agent's end completes the script's report before its outcome is read.
    session.End();
    if (auto* script = dynamic_cast<osk::ScriptFrontend*>(session.frontend()))
      passed = !script->failed();
  }
  close(fd);
  return passed ? Outcome::kPassed : Outcome::kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_at;
  osk::FrontendSettings settings;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--listen") {
      if (!value(listen_at)) return Usage("--listen needs unix:PATH");
    } else if (arg == "--frontend") {
      if (!value(settings.frontend)) return Usage("--frontend needs script or terminal");
      if (settings.frontend != "script" && settings.frontend != "terminal")
        return Usage("unknown frontend \"" + settings.frontend + "\"");
    } else if (arg == "--script") {
      if (!value(settings.script)) return Usage("--script needs a file");
    } else if (arg == "--render") {
      if (!value(settings.render)) return Usage("--render needs a file");
    } else if (arg == "--once") {
      once = true;
    } else {
      return Usage("unknown argument \"" + arg + "\"");
    }
  }
  if (listen_at.rfind("unix:", 0) != 0 || listen_at.size() == 5)
    return Usage("--listen unix:PATH is required");
  const std::string path = listen_at.substr(5);

  // Check the settings once before listening, so a bad script is reported at start.
  {
    std::string error;
    auto probe = osk::MakeFrontend(settings, error);
    if (!probe) {
      fprintf(stderr, "oskd: %s\n", error.c_str());
      return 2;
    }
  }
  settings.append = true;  // the probe started the render file; sessions add to it

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Usage("socket path too long");
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "oskd: %s exists and is not a socket\n", path.c_str());
      return 1;
    }
    // A socket that still answers belongs to a running engine; only a stale one goes.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      fprintf(stderr, "oskd: an engine already listens on %s\n", path.c_str());
      return 1;
    }
    unlink(path.c_str());
  }
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t mask = umask(077);  // the socket file for our user alone
  const bool bound =
      server >= 0 && bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(mask);
  if (!bound || listen(server, 4) != 0) {
    fprintf(stderr, "oskd: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  g_socket_path = path;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  int status = 0;
  for (;;) {
    const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "oskd: accept: %s\n", strerror(errno));
      status = 1;
      break;
    }
    // The windows are the user's: only processes of oskd's own user may open them.
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
        peer.uid != geteuid()) {
      fprintf(stderr, "oskd: refused a connection of user %u\n", unsigned(peer.uid));
      close(fd);
      continue;
    }
    const Outcome outcome = Serve(fd, settings);
    if (once && outcome != Outcome::kNoAgent) {
      status = outcome == Outcome::kPassed ? 0 : 1;
      break;
    }
  }
  close(server);
  unlink(path.c_str());
  return status;
}
