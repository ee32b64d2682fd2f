// dvhost's command line: help, the errors that stop it before it serves, and the real
// program out of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace {

struct Outcome {
  int status;
  std::string output;
};

// Runs dvhost with `arguments`, or the shell command `arguments` when `whole_command`; the
// output is standard output and standard error together unless the command redirects them.
Outcome RunDvhost(const std::string& arguments, bool whole_command = false) {
  const std::string command = whole_command ? "{ " + arguments + "; } 2>&1"
                                            : std::string(DVHOST_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  Outcome run{-1, {}};
  if (pipe == nullptr) return run;
  std::array<char, 512> chunk;
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    run.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(DvhostCommandLine, HelpAndVersion) {
  Outcome help = RunDvhost("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("Usage: dvhost --listen unix:PATH [--data-dir DIR]", 0), 0u)
      << help.output;
  for (const char* option :
       {"--map", "--max-sessions N", "--max-frame BYTES", "--frame-timeout", "--version"})
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  // Neither needs a usable environment.
  for (const char* arguments : {"--version", "--help"}) {
    Outcome run = RunDvhost(std::string("KELD_HOST_MAP=garbage ") + DVHOST_PATH + " " + arguments,
                            /*whole_command=*/true);
    EXPECT_EQ(run.status, 0) << run.output;
  }
  Outcome version = RunDvhost("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind("dvhost 0.", 0), 0u) << version.output;
  EXPECT_NE(version.output.find(" (build settings "), std::string::npos) << version.output;
}

TEST(DvhostCommandLine, UsageErrorsAndServingErrors) {
  const struct {
    const char* arguments;
    int status;
    const char* message;
  } cases[] = {
      {"", 2, "--listen unix:PATH is required"},
      {"--listen tcp:1", 2, "--listen unix:PATH is required"},
      {"--listen", 2, "dvhost: --listen needs a value"},
      {"--listen unix:/tmp/x.sock --max-sessions", 2, "--max-sessions needs a value"},
      {"--frobnicate", 2, "dvhost: unknown option '--frobnicate'"},
      {"--frobnicate=1", 2, "dvhost: unknown option '--frobnicate'"},
      {"--max 3", 2, "ambiguous option '--max' (--max-sessions, --max-frame, --max-handles)"},
      {"--help=yes", 2, "--help takes no value"},
      {"-x", 2, "unknown option '-x'"},
      {"--listen unix:/tmp/x.sock extra", 2, "unexpected argument 'extra'"},
      {"--listen unix:/tmp/x.sock --map 1.2.3.4", 2, "--map: bad address map entry"},
      {"--listen=unix:/tmp/x.sock --map=1.2.3.4", 2, "--map: bad address map entry"},
      {"--listen unix:/tmp/x.sock --timeout=soon", 2, "--timeout: bad timeout 'soon'"},
      {"--listen unix:/tmp/x.sock --max-handles 0", 2, "--max-handles: bad handle cap '0'"},
      {"--listen unix:/tmp/x.sock --max-sessions 0", 2,
       "--max-sessions: '0' is not a whole number from 1 to 100000"},
      {"--listen unix:/tmp/x.sock --max-frame=1k", 2, "--max-frame: '1k' is not a whole number"},
      {"--listen unix:/tmp/x.sock --frame-timeout -1", 2,
       "--frame-timeout: '-1' is not a whole number from 0 to 86400"},
      {"--listen unix:/tmp/dvhost-cli-test.sock --data-dir /nonexistent/dir", 1,
       "cannot open the data directory '/nonexistent/dir'"},
      {"--listen=unix:/tmp/dvhost-cli-test.sock --data-dir=/nonexistent/dir", 1,
       "cannot open the data directory '/nonexistent/dir'"},
      {"--listen unix:/nonexistent/dir/host.sock", 1, "cannot bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    Outcome run = RunDvhost(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // A usage error shows the usage, on standard error (stdout is not captured here).
    if (c.status == 2) {
      EXPECT_NE(run.output.find("Usage: dvhost --listen"), std::string::npos) << run.output;
      Outcome quiet = RunDvhost(std::string(DVHOST_PATH) + " " + c.arguments + " 2>/dev/null",
                                /*whole_command=*/true);
      EXPECT_EQ(quiet.output, "") << "a usage error went to standard output";
    }
  }
  // A bad setting of the environment is a usage error too, named by its variable.
  Outcome env = RunDvhost(
      std::string("KELD_HOST_TIMEOUT=soon ") + DVHOST_PATH + " --listen unix:/tmp/x.sock", true);
  EXPECT_EQ(env.status, 2);
  EXPECT_NE(env.output.find("dvhost: KELD_HOST_TIMEOUT: bad timeout 'soon'"), std::string::npos)
      << env.output;
}

// CPU time (user and system, in clock ticks) of a process so far.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks;
}

int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One CloseHandle of a handle no one has; true when an answer came.
bool Call(int fd) {
  const uint8_t frame[] = {34, 0,    0,    0, 0x06, 0x03, 0,  0, 26, 0, 0,    0,   0,
                           0,  0x10, 0x04, 0, 0,    0,    26, 0, 0,  0, 6,    0,   0,
                           0,  24,   0,    0, 0,    0,    0,  0, 0,  0, 0x22, 0x22};
  if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame))
    return false;
  uint8_t count[4];
  return ::recv(fd, count, 4, MSG_WAITALL) == 4;
}

// Out of descriptors, accept fails with EMFILE while the backlog stays readable: dvhost must
// back off instead of spinning, say so once, and serve again when descriptors come back.
TEST(DvhostServing, BacksOffWhenDescriptorsRunOut) {
#if defined(DV_SANITIZE)
  // UBSan checks a virtual call's object through a pipe of its own: in a process with no
  // descriptor left it takes every such call for a bad one and stops dvhost.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  namespace fs = std::filesystem;
  const dvtest::ScratchDir scratch("dvhost-emfile");
  const fs::path dir = scratch.path();
  const std::string socket = (dir / "host.sock").string(), log = (dir / "log").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 2);
    ::close(out);
    rlimit few{12, 12};
    ::setrlimit(RLIMIT_NOFILE, &few);
    ::execl(DVHOST_PATH, DVHOST_PATH, "--listen", ("unix:" + socket).c_str(), "--data-dir",
            dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // dvhost binds before it listens: the socket file alone does not mean it takes connections.
  int first = -1;
  for (int i = 0; i < 500 && first < 0; ++i) {
    first = ConnectTo(socket);
    if (first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (first < 0) ::kill(pid, SIGKILL);
  ASSERT_GE(first, 0) << "dvhost did not listen";
  std::vector<int> clients{first};
  for (int i = 1; i < 20; ++i) {
    const int fd = ConnectTo(socket);
    EXPECT_GE(fd, 0);
    if (fd >= 0) clients.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long spent = CpuTicks(pid) - before;
  EXPECT_LT(spent, 20) << "ticks of CPU in one second while out of descriptors";
  // Each connection ends once dvhost has taken it from the backlog and served or dropped it;
  // after the last, no accept can fail again, so the episode's calm second starts here.
  for (int fd : clients) {
    ::shutdown(fd, SHUT_WR);
    uint8_t byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "dvhost ended the connection";
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const int fd = ConnectTo(socket);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Call(fd)) << "served once descriptors are back";
  ::close(fd);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string starved = "accept: Too many open files";
  EXPECT_NE(text.find(starved), std::string::npos) << text;
  EXPECT_EQ(text.find(starved), text.rfind(starved)) << "logged once per episode:\n" << text;
  EXPECT_NE(text.find("dvhost: accepting again"), std::string::npos) << text;
  // Sessions that cannot open the data directory alternate with ones that can while others'
  // descriptors come and go: one episode while the clients connect and at most one more while
  // their ends let the backlog in, each said once, not once per alternation.
  const std::string failing = "cannot start a session:";
  size_t episodes = 0;
  for (size_t at = text.find(failing); at != std::string::npos; at = text.find(failing, at + 1))
    ++episodes;
  EXPECT_LE(episodes, 2u) << text;
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 10) << "no flood of the log:\n" << text;
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
