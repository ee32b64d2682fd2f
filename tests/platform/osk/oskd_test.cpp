// oskd and the Keld's links, end to end on loopback: frames over a Unix socket to the real
// program, and the in-process engine chosen by the settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/keld/links.h"
#include "tests/platform/osk/requests.h"
#include "tests/platform/osk/templates.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace {

using osktest::Bytes;
using osktest::Request;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Dir {
  dvtest::ScratchDir scratch{"osktest"};
  const std::string path = scratch.path();
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name) << text;
    return path + "/" + name;
  }
};

pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

std::string Oskd() {
  const char* path = getenv("OSKD");
  return path ? path : "oskd";
}

// One exchange as the client makes it: a frame out, a frame back.
std::vector<osktest::ReplyRecord> Transact(keld::OskLink& link, const Bytes& request) {
  uint8_t count[4];
  for (int i = 0; i < 4; ++i) count[i] = static_cast<uint8_t>(request.size() >> (8 * i));
  EXPECT_TRUE(link.Write(count, 4));
  EXPECT_TRUE(link.Write(request.data(), request.size()));
  auto read = [&](uint8_t* into, size_t n) {
    while (n > 0) {
      const long got = link.Read(into, n);
      if (got <= 0) return false;
      into += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  std::vector<osktest::ReplyRecord> records;
  if (!read(count, 4)) {
    ADD_FAILURE() << "no reply size";
    return records;
  }
  Bytes reply(osktest::ReadLittle32(count));
  if (!read(reply.data(), reply.size())) {
    ADD_FAILURE() << "reply cut";
    return records;
  }
  std::string error;
  EXPECT_TRUE(osktest::ReadReply(reply, records, error)) << error;
  return records;
}

// The status an exchange ended with (its last record), or ~0 when no reply came.
uint32_t Status(const std::vector<osktest::ReplyRecord>& records) {
  return records.empty() ? ~0u : records.back().value;
}

// The reader's sequence of calls; returns the ID of the event it got, or "" when none.
std::u16string ReaderSession(keld::OskLink& link, const std::u16string& entries) {
  auto r =
      Transact(link, Request(0x1011).Placeholder().String(osktest::kReaderWindow).Value(0).Done());
  EXPECT_EQ(r.size(), 2u);
  if (r.size() != 2 || r[1].value != 0) return u"?";
  const uint32_t w = r[0].value;
  r = Transact(link, Request(0x1014).Value(w).String(u"Entries").Null().String(entries).Done());
  EXPECT_EQ(Status(r), 0u);
  Transact(link, Request(0x1019).Value(w).Value(0).Done());
  r = Transact(link, Request(0x1013).Value(w).Placeholder().Done());
  std::u16string id;
  if (r.size() == 3 && !r[0].null) {
    const size_t at = r[0].text.find(u"ID=\"") + 4;
    id = r[0].text.substr(at, r[0].text.find(u'"', at) - at);
  }
  r = Transact(link, Request(0x1012).Value(w).Done());
  EXPECT_EQ(Status(r), 0u);
  return id;
}

std::unique_ptr<keld::OskLink> Connect(const std::string& socket) {
  std::string error;
  for (int i = 0; i < 200; ++i) {
    struct stat st;
    if (stat(socket.c_str(), &st) == 0) {
      auto link = keld::MakeOskLink(("unix:" + socket).c_str(), error);
      if (link) return link;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "oskd did not listen: " << error;
  return nullptr;
}

TEST(Oskd, ServesAnAgentOverItsSocketAndReportsTheScript) {
  const struct {
    const char* script;
    int exit_code;
    const char* report;
    const char16_t* click;
  } cases[] = {
      {"expect Dravik: for subscribers only\nexpect line two\npress Close\nexpect-closed\n", 0,
       "script: passed (4 lines)\n", u"Close"},
      {"expect Offline copy\npress Close\n", 1,
       "script: line 1: FAILED: expect Offline copy: the text is not shown; window 1 showed:\n"
       "Dravik: for subscribers only\nTextBox Entries:\n  | line one\n  | line two\n[Close]\n",
       u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Dir dir;
    const std::string socket = dir.path + "/osk.sock", render = dir.path + "/render.txt";
    // The first case gives each value as the next argument, the second as --name=VALUE.
    const std::string script = dir.Write("s.txt", c.script);
    const std::vector<std::string> args =
        c.exit_code == 0
            ? std::vector<std::string>{Oskd(),   "--listen", "unix:" + socket, "--frontend",
                                       "script", "--script", script,           "--render",
                                       render,   "--once"}
            : std::vector<std::string>{Oskd(),
                                       "--listen=unix:" + socket,
                                       "--frontend=script",
                                       "--script=" + script,
                                       "--render=" + render,
                                       "--once"};
    const pid_t pid = Spawn(args, dir.path + "/oskd.out");
    auto link = Connect(socket);
    ASSERT_TRUE(link);
    EXPECT_EQ(ReaderSession(*link, u"line one\nline two"), c.click);
    link.reset();
    EXPECT_EQ(Wait(pid), c.exit_code) << Slurp(dir.path + "/oskd.out");
    EXPECT_NE(Slurp(render).find(c.report), std::string::npos) << Slurp(render);
    struct stat st;
    EXPECT_NE(stat(socket.c_str(), &st), 0) << "the socket is removed at exit";
  }
}

// Another user's process is refused, even when the file modes would let it connect.
TEST(Oskd, ServesOnlyItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Dir dir;
  const std::string socket = dir.path + "/osk.sock", render = dir.path + "/render.txt";
  const pid_t pid = Spawn({Oskd(), "--listen", "unix:" + socket, "--frontend", "script", "--script",
                           dir.Write("s.txt", "press Close\n"), "--render", render, "--once"},
                          dir.path + "/oskd.out");
  for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  struct stat st;
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is for its user alone";
  chmod(dir.path.c_str(), 0777);
  chmod(socket.c_str(), 0777);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string error;
    auto link = keld::MakeOskLink(("unix:" + socket).c_str(), error);
    if (!link) _exit(4);
    const Bytes m = Request(0x1012).Value(1).Done();
    uint8_t count[4] = {static_cast<uint8_t>(m.size()), 0, 0, 0};
    link->Write(count, 4);
    link->Write(m.data(), m.size());
    uint8_t byte;
    _exit(link->Read(&byte, 1) < 0 ? 0 : 5);  // closed without an answer
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Its own user is still served afterwards.
  std::string error;
  auto link = keld::MakeOskLink(("unix:" + socket).c_str(), error);
  ASSERT_TRUE(link);
  EXPECT_EQ(ReaderSession(*link, u"text"), u"Close");
  link.reset();
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_NE(Slurp(dir.path + "/oskd.out").find("refused a connection of user 65534"),
            std::string::npos)
      << Slurp(dir.path + "/oskd.out");
}

TEST(Oskd, RefusesBadArgumentsWithStatusTwo) {
  Dir dir;
  const std::string out = dir.path + "/out";
  EXPECT_EQ(Wait(Spawn({Oskd(), "--help"}, out)), 0);
  EXPECT_NE(Slurp(out).find("Usage: oskd --listen unix:PATH"), std::string::npos);
  const std::vector<std::string> bad[] = {
      {Oskd()},
      {Oskd(), "--listen", "tcp:1"},
      {Oskd(), "--listen", "unix:" + dir.path + "/s", "--frontend", "gui"},
      {Oskd(), "--listen", "unix:" + dir.path + "/s", "--bogus"},
      {Oskd(), "--listen", "unix:" + dir.path + "/s", "--script", dir.path + "/missing"},
      {Oskd(), "--listen", "unix:" + dir.path + "/s", "--script", dir.Write("b", "jump\n")},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(Wait(Spawn(args, out)), 2);
    EXPECT_NE(Slurp(out).find("oskd: "), std::string::npos) << Slurp(out);
  }
  EXPECT_NE(Slurp(out).find("line 1: unknown command \"jump\""), std::string::npos);
  for (const char* option : {"--max-sessions", "--max-frame", "--frame-timeout"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(Wait(Spawn({Oskd(), "--listen", "unix:" + dir.path + "/s", option, "x"}, out)), 2);
    EXPECT_NE(Slurp(out).find(std::string("oskd: ") + option + " needs a whole number"),
              std::string::npos)
        << Slurp(out);
  }
  // Usage errors: the reason on one line, then the usage, and status 2.
  const std::string listen = "--listen=unix:" + dir.path + "/s";
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } usage[] = {
      {{"--listen"}, "oskd: --listen needs a value\n"},
      {{listen, "--script"}, "oskd: --script needs a value\n"},
      {{listen, "--bogus=1"}, "oskd: unknown option '--bogus'\n"},
      {{listen, "--once=yes"}, "oskd: --once takes no value\n"},
      {{listen, "--frontend=gui"}, "oskd: --frontend: unknown frontend \"gui\""},
      {{listen, "--max-frame=8"}, "oskd: --max-frame needs a whole number from 16"},
      {{listen, "stray"}, "oskd: unexpected argument 'stray'\n"},
      {{"--listen=tcp:1"}, "oskd: --listen unix:PATH is required\n"},
  };
  for (const auto& c : usage) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> args{Oskd()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Wait(Spawn(args, out)), 2);
    const std::string text = Slurp(out);
    EXPECT_EQ(text.rfind(c.reason, 0), 0u) << text;
    EXPECT_NE(text.find("\nUsage: oskd --listen unix:PATH"), std::string::npos) << text;
  }
  EXPECT_EQ(Wait(Spawn({Oskd(), "--version"}, out)), 0);
  EXPECT_EQ(Slurp(out).rfind("oskd 0.", 0), 0u) << Slurp(out);
  EXPECT_NE(Slurp(out).find(" (build settings "), std::string::npos) << Slurp(out);
  // A live engine's socket is kept, a stale one replaced, any other file left alone.
  const std::string socket = dir.path + "/live.sock";
  const pid_t live = Spawn({Oskd(), "--listen", "unix:" + socket, "--once"}, dir.path + "/live");
  auto held = Connect(socket);  // the live engine serves it while the second one starts
  ASSERT_TRUE(held);
  EXPECT_EQ(Status(Transact(*held, Request(0x1012).Value(9).Done())),
            0xC0000008u);  // a session: the probe of the second one is not taken for an agent
  EXPECT_EQ(Wait(Spawn({Oskd(), "--listen", "unix:" + socket}, out)), 1);
  EXPECT_NE(Slurp(out).find("already listens"), std::string::npos) << Slurp(out);
  held.reset();
  EXPECT_EQ(Wait(live), 0);
  const std::string file = dir.Write("plain", "x");
  EXPECT_EQ(Wait(Spawn({Oskd(), "--listen", "unix:" + file}, out)), 1);
  EXPECT_NE(Slurp(out).find("is not a socket"), std::string::npos) << Slurp(out);
}

int RawClient(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, socket.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when oskd ended the connection (the end of the stream, not the test's timeout).
bool Ended(int fd) {
  uint8_t byte;
  return recv(fd, &byte, 1, 0) == 0;
}

// A raw connection to oskd. End() closes it as an agent does and waits until oskd has closed
// its side: that session is over then and no longer counts against the cap.
class RawLink final : public keld::OskLink {
 public:
  // Waits for oskd to listen: it binds its socket file before it takes connections.
  explicit RawLink(const std::string& socket) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, socket.c_str());
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    EXPECT_GE(fd_, 0) << "oskd did not listen";
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawLink() override { close(fd_); }
  bool Write(const uint8_t* data, size_t length) override {
    return send(fd_, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }
  long Read(uint8_t* data, size_t length) override { return recv(fd_, data, length, 0); }
  bool End() {
    shutdown(fd_, SHUT_WR);
    return Ended(fd_);
  }

 private:
  int fd_ = -1;
};

long Entries(const std::string& dir) {
  long n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

// Several agents at once: a client that sent one byte and went quiet holds no one up, its
// half-sent frame is bounded, connections beyond the cap are closed at once, and finished
// sessions leave no thread or descriptor behind.
TEST(Oskd, ServesAgentsAtOnce) {
  Dir dir;
  const std::string socket = dir.path + "/osk.sock", out = dir.path + "/oskd.out";
  const pid_t pid = Spawn({Oskd(), "--listen", "unix:" + socket, "--frontend", "script", "--script",
                           dir.Write("s.txt", "press Close\n"), "--render",
                           dir.path + "/render.txt", "--frame-timeout", "1", "--max-sessions", "3"},
                          out);
  RawLink first(socket);
  const int quiet = RawClient(socket);
  const uint8_t byte = 4;
  ASSERT_EQ(send(quiet, &byte, 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Each session here ends before the next step, so that only the three held below count
  // against the cap.
  EXPECT_TRUE(first.End());
  {
    auto agent = std::async(std::launch::async, [&] {
      RawLink link(socket);
      const std::u16string id = ReaderSession(link, u"text");
      EXPECT_TRUE(link.End());
      return id;
    });
    if (agent.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "an agent waited behind a quiet client";
      kill(pid, SIGKILL);  // ends the agent's wait
    }
    EXPECT_EQ(agent.get(), u"Close");
  }
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ended(quiet)) << "a half-sent frame is bounded";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
  close(quiet);
  EXPECT_NE(Slurp(out).find("oskd: a request frame did not arrive within 1000 ms; closing "
                            "the connection"),
            std::string::npos)
      << Slurp(out);

  int held[3];
  for (int& fd : held) fd = RawClient(socket);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int over = RawClient(socket);
  EXPECT_TRUE(Ended(over)) << "closed at once beyond the cap";
  close(over);
  EXPECT_NE(Slurp(out).find("oskd: refusing connections: 3 sessions are running"),
            std::string::npos)
      << Slurp(out);
  for (int fd : held) {
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(Ended(fd));
    close(fd);
  }

  const std::string proc = "/proc/" + std::to_string(pid);
  auto sessions = [&](int n) {
    for (int i = 0; i < n; ++i) {
      RawLink link(socket);
      EXPECT_EQ(Status(Transact(link, Request(0x1012).Value(9).Done())), 0xC0000008u);
      EXPECT_TRUE(link.End());
    }
  };
  sessions(20);
  const long threads = Entries(proc + "/task"), fds = Entries(proc + "/fd");
  sessions(300);
  // A session's thread may still be leaving for a moment after its connection has ended.
  for (int i = 0; i < 500 && Entries(proc + "/task") > threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(Entries(proc + "/task"), threads);
  EXPECT_EQ(Entries(proc + "/fd"), fds);
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 128 + SIGTERM);
  struct stat st;
  EXPECT_NE(stat(socket.c_str(), &st), 0) << "the socket is removed at exit";
}

TEST(OskLink, SettingsChooseTheEngine) {
  Dir dir;
  std::string error;
  EXPECT_EQ(keld::MakeOskLink("tcp:127.0.0.1:1", error), nullptr);
  EXPECT_NE(error.find("unix:PATH"), std::string::npos);
  EXPECT_EQ(keld::MakeOskLink(("unix:" + dir.path + "/none").c_str(), error), nullptr);
  EXPECT_NE(error.find("cannot reach the OSK engine"), std::string::npos);

  // The in-process engine with the script frontend of the settings.
  const std::string render = dir.path + "/render.txt";
  setenv("KELD_OSK_FRONTEND", "script", 1);
  setenv("KELD_OSK_RENDER", render.c_str(), 1);
  setenv("KELD_OSK_SCRIPT", dir.Write("s", "type Entries replaced\npress Close\n").c_str(), 1);
  {
    auto link = keld::MakeOskLink(nullptr, error);
    ASSERT_TRUE(link) << error;
    EXPECT_EQ(ReaderSession(*link, u"text"), u"Close");
    uint8_t byte;
    EXPECT_EQ(link->Read(&byte, 1), -1) << "nothing to read without a request";
  }
  EXPECT_NE(Slurp(render).find("script: passed (2 lines)"), std::string::npos) << Slurp(render);
  setenv("KELD_OSK_SCRIPT", dir.Write("bad", "press\n").c_str(), 1);
  EXPECT_EQ(keld::MakeOskLink("", error), nullptr);
  EXPECT_NE(error.find("line 1: press needs the ID of a button"), std::string::npos) << error;
  setenv("KELD_OSK_FRONTEND", "gui", 1);
  EXPECT_EQ(keld::MakeOskLink("", error), nullptr);
  EXPECT_NE(error.find("unknown frontend"), std::string::npos) << error;
  unsetenv("KELD_OSK_FRONTEND");
  unsetenv("KELD_OSK_SCRIPT");
  unsetenv("KELD_OSK_RENDER");
}

}  // namespace
