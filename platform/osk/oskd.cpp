// oskd: the OSK engine served on a Unix stream socket. Each connection is one agent's session
// with a fresh engine and frontend, on its own thread, many at once. The terminal can show one
// agent's windows at a time: it is lent to one agent from its first request until it has no
// window left, while the other connections are accepted and read meanwhile.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/cli.h"
#include "platform/common/unix_socket.h"
#include "platform/osk/script.h"
#include "platform/osk/session.h"
#include "platform/osk/web_module.h"

namespace {

constexpr char kSynopsis[] =
    "Usage: oskd --listen unix:PATH [--frontend script|terminal|web] [--script FILE]\n"
    "            [--render FILE] [--http HOST:PORT] [--open] [--once] [--max-sessions N]\n"
    "            [--max-frame BYTES] [--frame-timeout SECONDS]\n";

constexpr char kHelp[] =
    "Serves the OSK engine to agents on a Unix stream socket (agents reach it with\n"
    "KELD_OSK=unix:PATH). Each connection is one agent with its own windows, and many\n"
    "connections are served at once; only processes of the user running oskd are served.\n"
    "With the script frontend every agent plays the script on its own. The terminal shows\n"
    "one agent at a time: an agent takes it with its first request and keeps it until its\n"
    "last window closes or it disconnects; meanwhile the requests of other agents wait\n"
    "their turn, in the order they came. The web frontend's page shows one agent at a time\n"
    "in the same way. A client that sends nothing, or half a request, holds no one up.\n"
    "\n"
    "  --listen unix:PATH   socket to listen on (a stale socket file there is replaced;\n"
    "                       one that a running engine serves is not)\n"
    "  --frontend NAME      script, terminal or web; default: terminal when standard input\n"
    "                       and output are terminals, script otherwise\n"
    "  --http HOST:PORT     where the web frontend serves its page (default 127.0.0.1:0, a\n"
    "                       free port on loopback); it prints \"osk: windows at URL\" on\n"
    "                       standard error, and the URL's token is needed to open it\n"
    "  --open               start the user's browser on that URL (xdg-open)\n"
    "  --script FILE        user actions for the script frontend (see platform/osk/SCRIPT.md);\n"
    "                       each connection plays it from the start\n"
    "  --render FILE        where the script frontend writes its renderings and report\n"
    "                       (default: standard output)\n"
    "  --once               exit when the first agent has ended, closing any other\n"
    "                       connection: status 0 when its script passed (or there is\n"
    "                       none), 1 when it failed\n"
    "  --max-sessions N     connections served at once (default 64); a connection beyond\n"
    "                       them is closed at once and the refusal logged on standard error\n"
    "  --max-frame BYTES    the largest request frame (default 16777216); a larger count\n"
    "                       ends its connection\n"
    "  --frame-timeout SECONDS\n"
    "                       once a request frame has begun, how long its rest may take, and\n"
    "                       how long a reply may wait for the agent to read it (default 10;\n"
    "                       0: no limit); an agent idle between requests is never cut off\n"
    "  --version            print the version and the build settings' fingerprint\n"
    "  --help               show this text\n"
    "\n"
    "Options are written --name VALUE or --name=VALUE; a usage error exits with status 2.\n"
    "Settings of the environment are not read; the options above stand in for\n"
    "KELD_OSK_FRONTEND, KELD_OSK_SCRIPT, KELD_OSK_RENDER, KELD_OSK_WEB and\n"
    "KELD_OSK_WEB_OPEN.\n";

constexpr dv::cli::Program kProgram = {"oskd", kSynopsis, kHelp};

constexpr dv::cli::Option kOptions[] = {
    {"listen", true}, {"frontend", true},     {"script", true},    {"render", true},
    {"once", false},  {"max-sessions", true}, {"max-frame", true}, {"frame-timeout", true},
    {"http", true},   {"open", false},
};

std::string g_socket_path;

void OnSignal(int signal) {
  if (!g_socket_path.empty()) unlink(g_socket_path.c_str());
  _exit(128 + signal);
}

int Usage(const std::string& why) {
  return dv::cli::UsageError(kProgram, why);
}

std::optional<unsigned long long> Number(const std::string& text, unsigned long long low,
                                         unsigned long long high) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < low || n > high) return std::nullopt;
  return n;
}

// The terminal, lent to one agent at a time, first come first served.
class TerminalLock {
 public:
  bool Take() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_++;
    changed_.wait(lock, [&] { return serving_ == ticket || stopping_; });
    return !stopping_;
  }
  void Give() {
    std::lock_guard lock(mutex_);
    ++serving_;
    changed_.notify_all();
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ = 0, serving_ = 0;
  bool stopping_ = false;
};

// One connection's turn at the terminal.
class TerminalTurn final : public osk::Turn {
 public:
  explicit TerminalTurn(TerminalLock& lock) : lock_(lock) {}
  bool Take() override { return held_ = lock_.Take(); }
  void Give() override {
    if (on_give) on_give();
    held_ = false;
    lock_.Give();
  }
  bool held() const { return held_; }
  std::function<void()> on_give;

 private:
  TerminalLock& lock_;
  bool held_ = false;
};

// The terminal frontend of one agent, present only while the agent holds the turn: made when
// it needs the screen, and gone (giving the screen back) before the turn passes on. An agent
// without the turn has no window, so nothing of it is lost, and its end cannot close the
// screen of another.
class TurnFrontend final : public osk::Frontend {
 public:
  explicit TurnFrontend(TerminalTurn& turn) : turn_(turn) {
    turn_.on_give = [this] { terminal_.reset(); };
  }
  ~TurnFrontend() override { turn_.on_give = nullptr; }

  void WindowCreated(osk::EngineView& e, osk::Handle w) override {
    if (auto* t = Terminal()) t->WindowCreated(e, w);
  }
  void WindowDestroyed(osk::EngineView& e, osk::Handle w) override {
    if (auto* t = Terminal()) t->WindowDestroyed(e, w);
  }
  void ElementChanged(osk::EngineView& e, osk::Handle w, const osk::Element& x) override {
    if (auto* t = Terminal()) t->ElementChanged(e, w, x);
  }
  void FlagChanged(osk::EngineView& e, osk::Handle w) override {
    if (auto* t = Terminal()) t->FlagChanged(e, w);
  }
  void AgentEnded(osk::EngineView& e) override {
    if (auto* t = Terminal()) t->AgentEnded(e);
  }
  bool WaitForInput(osk::EngineView& e, osk::Handle w) override {
    auto* t = Terminal();
    return t != nullptr && t->WaitForInput(e, w);
  }

 private:
  osk::Frontend* Terminal() {
    if (!turn_.held()) return nullptr;
    if (!terminal_) {
      std::string error;
      terminal_ = osk::MakeTerminalFrontend(error);
    }
    return terminal_.get();
  }

  TerminalTurn& turn_;
  std::unique_ptr<osk::Frontend> terminal_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen_at;
  osk::FrontendSettings settings;
  osk::ConnectionLimits limits;
  size_t max_sessions = 64;
  bool once = false;
  const auto parsed = dv::cli::Parse(
      argc, argv, kProgram, kOptions,
      [&](std::string_view name, std::string_view text) -> std::string {
        const std::string value(text);
        if (name == "listen") {
          listen_at = value;
        } else if (name == "frontend") {
          if (value != "script" && value != "terminal" && value != "web")
            return "--frontend: unknown frontend \"" + value + "\" (script, terminal or web)";
          settings.frontend = value;
        } else if (name == "script") {
          settings.script = value;
        } else if (name == "render") {
          settings.render = value;
        } else if (name == "http") {
          settings.web.listen = value;
        } else if (name == "open") {
          settings.web.open = true;
        } else if (name == "once") {
          once = true;
        } else if (name == "max-sessions") {
          const auto n = Number(value, 1, 100000);
          if (!n) return "--max-sessions needs a whole number from 1 to 100000";
          max_sessions = *n;
        } else if (name == "max-frame") {
          const auto n = Number(value, 16, 1u << 30);
          if (!n) return "--max-frame needs a whole number from 16 to 1073741824";
          limits.max_frame = static_cast<uint32_t>(*n);
        } else if (name == "frame-timeout") {
          const auto n = Number(value, 0, 86400);
          if (!n) return "--frame-timeout needs a whole number of seconds from 0 to 86400";
          limits.frame_timeout_ms = *n == 0 ? -1 : static_cast<int>(*n * 1000);
        }
        return "";
      });
  if (parsed) return *parsed;
  const std::string path = unixsock::PathOfSetting(listen_at);
  if (path.empty()) return Usage("--listen unix:PATH is required");

  // Check the settings once before listening, so a bad script is reported at start, and fix
  // the frontend that every session gets.
  {
    std::string error;
    auto probe = osk::MakeFrontend(settings, error);
    if (!probe) {
      fprintf(stderr, "oskd: %s\n", error.c_str());
      return 2;
    }
    if (settings.frontend != "web")
      settings.frontend =
          dynamic_cast<osk::ScriptFrontend*>(probe.get()) != nullptr ? "script" : "terminal";
  }
  settings.append = true;  // the probe started the render file; sessions add to it
  const bool terminal = settings.frontend == "terminal";
  // The web page, like the terminal, shows one agent's windows at a time.
  const bool one_at_a_time = terminal || settings.frontend == "web";

  unixsock::ServerOptions options;
  options.name = "oskd";
  options.maxSessions = max_sessions;
  unixsock::ListenError why;
  auto server = unixsock::Server::Listen(path, options, &why);
  if (!server) {
    switch (why.failure) {
      case unixsock::ListenFailure::kPathTooLong:
        return Usage("socket path too long");
      case unixsock::ListenFailure::kNotASocket:
        fprintf(stderr, "oskd: %s exists and is not a socket\n", path.c_str());
        break;
      case unixsock::ListenFailure::kLive:
        fprintf(stderr, "oskd: an engine already listens on %s\n", path.c_str());
        break;
      default:
        fprintf(stderr, "oskd: %s\n", unixsock::Describe(why, path).c_str());
        break;
    }
    return 1;
  }
  g_socket_path = path;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  TerminalLock screen;
  std::mutex outcome_mutex;
  std::optional<bool> first_outcome;  // of the first agent to end: did its script pass
  unixsock::Server* const serving = server.get();

  const bool ran = server->Run([&](int fd) {
    TerminalTurn turn(screen);
    auto start = [&](std::string& error) -> std::unique_ptr<osk::Session> {
      std::unique_ptr<osk::Frontend> frontend;
      if (terminal) {
        frontend = std::make_unique<TurnFrontend>(turn);
      } else {
        frontend = osk::MakeFrontend(settings, error);
        if (!frontend) return nullptr;
      }
      return std::make_unique<osk::Session>(std::move(frontend));
    };
    const osk::ConnectionEnd end =
        osk::ServeConnection(fd, start, limits, one_at_a_time ? &turn : nullptr);
    if (!end.reason.empty())
      fprintf(stderr, "oskd: %s; closing the connection\n", end.reason.c_str());
    if (!end.session && end.reason.empty()) return;  // no agent: closed before a byte
    bool passed = end.session != nullptr;
    if (end.session) {
      if (auto* script = dynamic_cast<osk::ScriptFrontend*>(end.session->frontend()))
        passed = !script->failed();
    }
    if (once) {
      std::lock_guard lock(outcome_mutex);
      if (!first_outcome) {
        first_outcome = passed;
        screen.Stop();
        if (settings.frontend == "web") osk::StopLoadedWebServer();
        serving->Stop();
      }
    }
  });
  server.reset();  // closes the connections still open and waits for their sessions
  g_socket_path.clear();
  if (!ran) return 1;
  return first_outcome.value_or(true) ? 0 : 1;
}
