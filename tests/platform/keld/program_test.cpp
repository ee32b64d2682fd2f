// The real Keld end to end: dvtestagent started as a program, its exit codes and debug output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace {

struct Result {
  int code = -1;       // exit code, or 128 + signal
  std::string output;  // standard output and standard error
};

Result RunAgent(const std::map<std::string, std::string>& env,
                const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    for (const char* name :
         {"KELD_DEBUG_LOG", "KELD_DEBUG", "KELD_DEBUGGER", "KELD_PAGE_CAP", "KELD_HOST", "KELD_OSK",
          "KELD_FAIL_KCAID", "KELD_TRACE", "KELD_PAGE_GUARD", "KELD_HOST_DATA_DIR", "KELD_HOST_MAP",
          "KELD_HOST_TIMEOUT", "KELD_HOST_MAX_HANDLES", "KELD_OSK_FRONTEND", "DV_TESTAGENT_ACTION",
          "DV_TESTAGENT_EXIT", "DV_TESTAGENT_BYTES"}) {
      unsetenv(name);
    }
    // The debug output is read here from standard error unless a case says otherwise.
    if (env.count("KELD_DEBUG") == 0 && env.count("KELD_DEBUG_LOG") == 0)
      setenv("KELD_DEBUG", "stderr", 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(DVTESTAGENT));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(DVTESTAGENT, argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  Result result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  int code;
  std::vector<std::string> expected;  // each must appear in the output
};

class KeldProgram : public ::testing::TestWithParam<Case> {};

TEST_P(KeldProgram, ExitCodeAndOutput) {
  const Case& c = GetParam();
  Result r = RunAgent(c.env, c.args);
  EXPECT_EQ(r.code, c.code) << r.output;
  for (const std::string& text : c.expected) {
    EXPECT_NE(r.output.find(text), std::string::npos) << "missing \"" << text << "\" in\n"
                                                      << r.output;
  }
}

const std::string kStarted = "dvtestagent: started through the Keld; exit code ";

INSTANTIATE_TEST_SUITE_P(
    Cases, KeldProgram,
    ::testing::Values(
        Case{"plain", {}, {}, 0, {kStarted + "0\n"}},
        Case{"exit_code", {{"DV_TESTAGENT_EXIT", "7"}}, {}, 7, {kStarted + "7\n"}},
        Case{"debugger_takes_prints", {{"KELD_DEBUGGER", "1"}}, {}, 0, {kStarted + "0\n"}},
        Case{"trace_names_services",
             {{"KELD_TRACE", "1"}},
             {},
             0,
             {"Keld: service 0x301d (0x0, ", "Keld: service 0x3001 (", "Keld: service 0x3009 (",
              "Keld: service 0x3011 (0x0, "}},
        Case{"kcaid_fails",
             {{"KELD_FAIL_KCAID", "status"}},
             {},
             125,
             {"KdGetKCAId failed. Error: 0xc0000001\n"}},
        Case{"kcaid_second_call_fails",
             {},
             {"--keld-fail-kcaid=second"},
             125,
             {"\nKdGetKCAId failed. Error: 0xc0000001\n"}},
        Case{"kcaid_length_zero",
             {{"KELD_FAIL_KCAID", "zero"}},
             {},
             126,
             {"Failed to allocate space for KCAID\n"}},
        Case{"guarded_fault",
             {{"DV_TESTAGENT_ACTION", "fault"}},
             {},
             0,
             {"dvtestagent: guarded access caught 0xC0000005\n"}},
        Case{"unhandled_fault",
             {{"DV_TESTAGENT_ACTION", "unhandled"}},
             {},
             255,
             {"Keld: unhandled exception 0xC0000005", "writing address 0x10"}},
        Case{"assertion_trap",
             {{"DV_TESTAGENT_ACTION", "trap"}},
             {},
             128 + SIGABRT,
             {"Keld: assertion trap taken"}},
        Case{"page_cap",
             {{"DV_TESTAGENT_ACTION", "pages"}},
             {"--keld-page-cap", "100"},
             0,
             {"dvtestagent: 5 blocks, then status 0xC0000017\n"}},
        Case{"bad_option", {}, {"--frobnicate"}, 2, {"unknown option \"--frobnicate\""}},
        Case{"bad_setting", {{"KELD_HOST", "tcp:1"}}, {}, 2, {"KELD_HOST must be unix:PATH"}},
        Case{"help", {}, {"--help"}, 0, {"--identity", "KELD_DEBUG_LOG", "KELD_PAGE_CAP"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

std::string Sha1Hex(const std::string& path) {
  std::string command = "sha1sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[128] = {};
  std::string text = fgets(line, sizeof line, pipe) ? line : "";
  pclose(pipe);
  return text.substr(0, 40);
}

// The debug line arrives through the debug-print exception: with the debugger stand-in the
// raise returns and the Keld's channel (0x3009) is never called; without it the runtime's
// guarded region takes the exception back and calls 0x3009.
TEST(KeldProgramDebugPath, DebuggerTakesTheExceptionOtherwiseTheChannel) {
  Result plain = RunAgent({{"KELD_TRACE", "1"}}, {});
  Result debugger = RunAgent({{"KELD_TRACE", "1"}, {"KELD_DEBUGGER", "1"}}, {});
  for (const Result* r : {&plain, &debugger}) {
    EXPECT_EQ(r->code, 0) << r->output;
    EXPECT_NE(r->output.find("Keld: service 0x3001 ("), std::string::npos) << r->output;
    EXPECT_NE(r->output.find(kStarted + "0\n"), std::string::npos) << r->output;
  }
  EXPECT_NE(plain.output.find("Keld: service 0x3009 ("), std::string::npos) << plain.output;
  EXPECT_EQ(debugger.output.find("Keld: service 0x3009 ("), std::string::npos) << debugger.output;
}

TEST(KeldProgramIdentity, IsTheSha1OfTheProgramFile) {
  Result printed = RunAgent({}, {"--identity"});
  ASSERT_EQ(printed.code, 0);
  std::string expected = Sha1Hex(DVTESTAGENT);
  ASSERT_EQ(expected.size(), 40u);
  EXPECT_EQ(printed.output, expected + "\n");
  // The agent sees the same value through service 0x301b.
  Result asked = RunAgent({{"DV_TESTAGENT_ACTION", "identity"}}, {});
  EXPECT_NE(asked.output.find("identity " + expected + " status 0x00000000"), std::string::npos)
      << asked.output;
}

TEST(KeldProgramDebugLog, GoesToTheNamedFileOnly) {
  const dvtest::ScratchDir dir("keld-test");
  std::string log = dir.File("debug.log");
  Result r = RunAgent({{"KELD_DEBUG_LOG", log}, {"DV_TESTAGENT_EXIT", "3"}}, {});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.output, "");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), kStarted + "3\n");
  // The line that ends an agent is repeated on standard error, where the user looks.
  r = RunAgent({{"KELD_DEBUG_LOG", log}, {"DV_TESTAGENT_ACTION", "unhandled"}}, {});
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.output.find("Keld: unhandled exception 0xC0000005"), std::string::npos) << r.output;
}

// Where the debug output goes without KELD_DEBUG: a log of the agent under the user's state
// directory, nothing on standard error; KELD_DEBUG=stderr and a named file beat the older
// KELD_DEBUG_LOG.
TEST(KeldProgramDebugLog, DefaultsToTheStateDirectory) {
  const dvtest::ScratchDir scratch("keld-state");
  const std::string& dir = scratch.path();
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string log;  // where the line must land; empty: standard error
  } cases[] = {
      {"xdg", {{"XDG_STATE_HOME", dir + "/state"}}, dir + "/state/dravik/dvtestagent.log"},
      {"home",
       {{"XDG_STATE_HOME", "relative"}, {"HOME", dir}},
       dir + "/.local/state/dravik/dvtestagent.log"},
      {"named", {{"XDG_STATE_HOME", dir}, {"KELD_DEBUG", dir + "/named.log"}}, dir + "/named.log"},
      {"stderr_wins", {{"KELD_DEBUG", "stderr"}, {"KELD_DEBUG_LOG", dir + "/old.log"}}, ""},
      {"older_name",
       {{"XDG_STATE_HOME", dir}, {"KELD_DEBUG_LOG", dir + "/old.log"}},
       dir + "/old.log"},
      {"no_home", {{"XDG_STATE_HOME", ""}, {"HOME", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    if (env.count("KELD_DEBUG") == 0) env["KELD_DEBUG"] = "";  // unset: the default
    env["DV_TESTAGENT_EXIT"] = "4";
    Result r = RunAgent(env, {});
    EXPECT_EQ(r.code, 4) << r.output;
    if (c.log.empty()) {
      EXPECT_EQ(r.output, kStarted + "4\n");
    } else {
      EXPECT_EQ(r.output, "");
      EXPECT_EQ(slurp(c.log), kStarted + "4\n");
      unlink(c.log.c_str());
    }
  }
  struct stat st;
  ASSERT_EQ(stat((dir + "/state/dravik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the log's directory is the user's alone";
}

// A setting that cannot work is told before the agent starts, named, with status 2; the
// agent's own first debug line never appears.
TEST(KeldProgramSettings, BadOrUnreachableSettingsStopTheStart) {
  const dvtest::ScratchDir scratch("keld-bad");
  const std::string& dir = scratch.path();
  const std::string file = dir + "/plain";
  std::ofstream(file) << "x";
  const struct {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"KELD_HOST_MAP", "garbage"}}, "dvtestagent: KELD_HOST_MAP: bad address map entry"},
      {{{"KELD_HOST_MAP", "127.0.0.1:8080=127.0.0.1:0"}}, "KELD_HOST_MAP: "},
      {{{"KELD_HOST_TIMEOUT", "10s"}}, "dvtestagent: KELD_HOST_TIMEOUT: bad timeout '10s'"},
      {{{"KELD_HOST_MAX_HANDLES", "0"}}, "dvtestagent: KELD_HOST_MAX_HANDLES: bad handle cap"},
      {{{"KELD_HOST_DATA_DIR", dir + "/none"}},
       "dvtestagent: KELD_HOST_DATA_DIR: cannot open the data directory"},
      {{{"KELD_HOST_DATA_DIR", file}},
       "KELD_HOST_DATA_DIR: cannot open the data directory '" + file + "': Not a directory"},
      {{{"KELD_HOST", "unix:" + dir + "/no-host.sock"}},
       "dvtestagent: KELD_HOST: cannot connect to " + dir + "/no-host.sock"},
      {{{"KELD_HOST", "tcp:1"}}, "dvtestagent: KELD_HOST must be unix:PATH"},
      {{{"KELD_OSK", "unix:" + dir + "/no-engine.sock"}},
       "dvtestagent: KELD_OSK: no OSK engine answers at " + dir + "/no-engine.sock"},
      {{{"KELD_OSK", "unix:" + file}}, "dvtestagent: KELD_OSK: no OSK engine answers at"},
      {{{"KELD_OSK_FRONTEND", "gui"}}, "dvtestagent: KELD_OSK_FRONTEND: unknown frontend \"gui\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Result r = RunAgent(c.env, {});
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(kStarted), std::string::npos) << "the agent started:\n" << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    // --help, --version and --identity need no usable environment.
    for (const char* option : {"--help", "--version", "--identity"}) {
      Result info = RunAgent(c.env, {option});
      EXPECT_EQ(info.code, 0) << option << "\n" << info.output;
    }
  }
}

// A Unix stream socket that serves one connection on a thread with `serve(fd)`.
class SocketPeer {
 public:
  explicit SocketPeer(std::function<void(int fd)> serve) {
    path_ = dir_.File("peer.sock");
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    thread_ = std::thread([this, serve] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      close(fd);
    });
  }
  ~SocketPeer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string setting() const { return "unix:" + path_; }

 private:
  dvtest::ScratchDir dir_{"keld-peer"};
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

bool ReadExactly(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = read(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

TEST(KeldProgramChannel, ExternalEngineGetsTheBytesUnchanged) {
  std::string seen;
  SocketPeer engine([&](int fd) {
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      seen.append(buffer, static_cast<size_t>(n));
      (void)!write(fd, buffer, static_cast<size_t>(n));  // echo
    }
  });
  Result r = RunAgent({{"DV_TESTAGENT_ACTION", "channel"},
                       {"DV_TESTAGENT_BYTES", "frame\x01\xff"},
                       {"KELD_OSK", engine.setting()}},
                      {});
  EXPECT_EQ(r.code, 0) << r.output;
  for (const char* line : {"open of another name 0xC0000034\n", "open of the engine 0x00000000\n",
                           "write 0x00000000\n", "read 7 bytes 6672616d6501ff, status 0x00000000\n",
                           "close 0x00000000\n"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << " in\n" << r.output;
  }
  EXPECT_EQ(seen, "frame\x01\xff");
}

TEST(KeldProgramChannel, InProcessEngineOpensByDefault) {
  Result r = RunAgent({{"DV_TESTAGENT_ACTION", "channel"}}, {});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("open of the engine 0x00000000\n"), std::string::npos) << r.output;
}

TEST(KeldProgramHost, ExternalHostIsFramedWithLittleEndianCounts) {
  std::vector<uint8_t> envelope;
  SocketPeer host([&](int fd) {
    uint8_t count[4];
    if (!ReadExactly(fd, count, 4)) return;
    uint32_t n = count[0] | count[1] << 8 | count[2] << 16 | static_cast<uint32_t>(count[3]) << 24;
    envelope.resize(n);
    if (!ReadExactly(fd, envelope.data(), n)) return;
    // The whole answer: an 8-byte prefix and a 5-byte message.
    const uint8_t answer[] = {4, 0, 0, 13, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    const uint8_t out_count[4] = {sizeof answer, 0, 0, 0};
    (void)!write(fd, out_count, 4);
    (void)!write(fd, answer, sizeof answer);
  });
  Result r = RunAgent({{"DV_TESTAGENT_ACTION", "host"},
                       {"DV_TESTAGENT_BYTES", "abc"},
                       {"KELD_HOST", host.setting()}},
                      {});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(envelope, (std::vector<uint8_t>{0x06, 0x03, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_NE(
      r.output.find("host call 0x00000000, head 0400000d00000000, length 13, rest 68656c6c6f"),
      std::string::npos)
      << r.output;
}

TEST(KeldProgramHost, HostThatHangsUpIsUnreachable) {
  SocketPeer host([](int fd) {
    uint8_t count[4];
    (void)ReadExactly(fd, count, 4);  // then close without an answer
  });
  Result r = RunAgent({{"DV_TESTAGENT_ACTION", "host"}, {"KELD_HOST", host.setting()}}, {});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("Keld: the host cannot be reached"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("host call 0xC0000001, head , length 0, rest \n"), std::string::npos)
      << r.output;
}

}  // namespace
