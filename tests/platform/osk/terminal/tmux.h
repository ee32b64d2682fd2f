// A tmux server of the test's own for driving the terminal frontend: keys go in with
// send-keys and the screen comes back with capture-pane.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/scratch_dir.h"

namespace tmuxtest {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `s` as one word for sh.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

inline bool HaveTmux() {
  return std::system("tmux -V >/dev/null 2>&1") == 0;
}

// One tmux server of our own with one 100x40 session that runs `command` (a line for sh),
// then records its exit code in Dir()/exit and the terminal's settings in Dir()/stty.
class Tmux {
 public:
  explicit Tmux(const std::string& command, const std::string& term = "")
      : Tmux([&](const std::string&) { return command; }, term) {}
  // The command made from Dir(), for a program that writes files there.
  Tmux(const std::function<std::string(const std::string& dir)>& make_command,
       const std::string& term) {
    const std::string command = make_command(dir_.path());
    // A server of its own per session: a new one on a name whose server is still exiting can fail.
    static int sessions = 0;
    socket_ = "osktest" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
    const std::string line = (term.empty() ? "" : "TERM=" + term + " ") + command +
                             "; echo exit=$? > " + dir_.File("exit") + "; stty -a > " +
                             dir_.File("stty") + "; sleep 60";
    Run("new-session -d -s t -x 100 -y 40 " + Quote(line));
  }
  ~Tmux() { Run("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  std::string Dir() const { return dir_.path(); }

  void Run(const std::string& args) const {
    std::system(("tmux -L " + socket_ + " -f /dev/null " + args + " >/dev/null 2>&1").c_str());
  }
  void Keys(const std::string& keys) const { Run("send-keys -t t " + keys); }
  void Type(const std::string& text) const { Run("send-keys -t t -l " + Quote(text)); }
  std::string Screen() const {
    return Capture("tmux -L " + socket_ + " capture-pane -p -t t 2>/dev/null");
  }
  // The screen with its colours and attributes as escape sequences.
  std::string ColouredScreen() const {
    return Capture("tmux -L " + socket_ + " capture-pane -e -p -t t 2>/dev/null");
  }
  // Waits up to `seconds` until the screen (or the file, when given) shows `text`.
  bool WaitFor(const std::string& text, const std::string& file = "", int seconds = 5) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const std::string seen = file.empty() ? Screen() : Slurp(file);
      if (seen.find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Waits until the screen no longer shows `text`.
  bool WaitForGone(const std::string& text, int seconds = 5) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      if (Screen().find(text) == std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // The command's exit code once it has ended ("exit=N"), or "" when it did not end in time.
  std::string ExitLine(int seconds = 5) const {
    if (!WaitFor("exit=", dir_.File("exit"), seconds)) return "";
    const std::string s = Slurp(dir_.File("exit"));
    return s.substr(0, s.find('\n'));
  }
  // The terminal's settings after the command, once recorded.
  std::string Stty() const {
    WaitFor("icanon", dir_.File("stty"));
    return Slurp(dir_.File("stty"));
  }

 private:
  dvtest::ScratchDir dir_{"oskterm"};
  std::string socket_;
};

}  // namespace tmuxtest

#define SKIP_WITHOUT_TMUX() \
  if (!tmuxtest::HaveTmux()) GTEST_SKIP() << "tmux is not installed"
