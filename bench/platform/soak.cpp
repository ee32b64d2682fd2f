// Soak of dvhost and oskd: each serves many short sessions (connect, one to three frames,
// close) from several clients at once, more clients than its session cap, so that some
// connections are refused. Prints the server's resident memory, threads and open descriptors
// at the start, the middle and the end, which must stay flat, and the sessions served and
// refused. Loopback only (Unix sockets in a temporary directory).
//
// Settings (environment): DV_SOAK_SESSIONS (default 100000 per server), DV_SOAK_CLIENTS
// (default 24), DV_SOAK_MAX_SESSIONS (the servers' cap, default 16).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/host/wire_builder.h"
#include "tests/platform/osk/requests.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1L, std::atol(v)) : fallback;
}

struct Sample {
  long rss_kb = -1, threads = -1, fds = -1;
};

Sample Measure(pid_t pid) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  s.fds = 0;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) {
    (void)e;
    ++s.fds;
  }
  return s;
}

std::vector<uint8_t> Framed(const std::vector<uint8_t>& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> f = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One frame out, one frame back; false when the server closed the connection instead.
bool Exchange(int fd, const std::vector<uint8_t>& frame) {
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
    return false;
  uint8_t count[4];
  if (recv(fd, count, 4, MSG_WAITALL) != 4) return false;
  std::vector<uint8_t> reply(hosttest::GetLE(count));
  return reply.empty() ||
         recv(fd, reply.data(), reply.size(), MSG_WAITALL) == static_cast<ssize_t>(reply.size());
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Print(const char* when, const Sample& s) {
  std::printf("  %-6s RSS %6ld kB  threads %3ld  fds %3ld\n", when, s.rss_kb, s.threads, s.fds);
}

// Runs the sessions against one server; returns false when it died or did not start.
bool Soak(const char* name, const std::vector<std::string>& command, const std::string& socket,
          const std::vector<uint8_t>& frame, const std::string& log) {
  const long total = EnvLong("DV_SOAK_SESSIONS", 100000);
  const long clients = EnvLong("DV_SOAK_CLIENTS", 24);
  const pid_t pid = Spawn(command, log);
  if (pid < 0) return false;
  for (int i = 0; i < 500 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::atomic<long> next{0}, served{0}, refused{0}, failed{0};
  Sample start, middle;
  std::atomic<bool> sampled{false};
  auto client = [&] {
    for (long n; (n = next++) < total;) {
      if (n == total / 2 && !sampled.exchange(true)) middle = Measure(pid);
      const int fd = Connect(socket);
      if (fd < 0) {
        ++failed;
        continue;
      }
      const int frames = 1 + static_cast<int>(n % 3);
      int answered = 0;
      while (answered < frames && Exchange(fd, frame)) ++answered;
      close(fd);
      if (answered == frames) {
        ++served;
      } else if (answered == 0) {
        ++refused;  // closed at once: the server was full
      } else {
        ++failed;
      }
    }
  };
  start = Measure(pid);
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (long i = 0; i < clients; ++i) threads.emplace_back(client);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last sessions end
  const Sample end = Measure(pid);
  int status = 0;
  const bool alive = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  long lines = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) ++lines;
  std::printf(
      "%s: %ld sessions from %ld clients in %.1f s (%.0f/s): served %ld, refused %ld, "
      "failed %ld; %ld log lines; %s\n",
      name, total, clients, seconds, static_cast<double>(total) / seconds, served.load(),
      refused.load(), failed.load(), lines, alive ? "alive at the end" : "DIED");
  Print("start", start);
  Print("middle", middle);
  Print("end", end);
  return alive && failed == 0;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const dvtest::ScratchDir scratch("dv-soak");
  const std::string& dir = scratch.path();
  const std::string cap = std::to_string(EnvLong("DV_SOAK_MAX_SESSIONS", 16));
  // A CloseHandle of a handle no one has, and a DestroyWindow of a window no one has.
  const auto host = hosttest::Request(0x1004).Value32(0x1234).Build();
  std::vector<uint8_t> envelope = {0x06, 0x03, 0, 0, static_cast<uint8_t>(host.size()), 0, 0, 0};
  envelope.insert(envelope.end(), host.begin(), host.end());
  const bool host_ok = Soak("dvhost",
                            {DVHOST_PATH, "--listen", "unix:" + dir + "/host.sock", "--data-dir",
                             dir, "--max-sessions", cap},
                            dir + "/host.sock", Framed(envelope), dir + "/dvhost.log");
  const bool osk_ok =
      Soak("oskd",
           {OSKD_PATH, "--listen", "unix:" + dir + "/osk.sock", "--frontend", "script", "--render",
            "/dev/null", "--max-sessions", cap},
           dir + "/osk.sock", Framed(osktest::Request(0x1012).Value(9).Done()), dir + "/oskd.log");
  return host_ok && osk_ok ? 0 : 1;
}
