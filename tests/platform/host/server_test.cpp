// dvhost's serving side: framing, sessions per connection, stale and live socket files, the
// Keld's link to it, and serving for ever: sessions freed, capped, frames read as they come.
#include "platform/host/server.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/keld/links.h"
#include "tests/platform/host/wire_builder.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using hosttest::Request;
using namespace std::chrono_literals;

// glibc gives a thread that finds every malloc arena busy a new one of 64 MiB, kept for good;
// under load, sessions overlap more often and that would show as address space kept. One
// arena, set before any thread starts, leaves thread stacks as the only thing measured. (The
// sanitizers' allocator has no such arenas and ignores the setting.)
[[maybe_unused]] const int kOneArena = mallopt(M_ARENA_MAX, 1);

// A field of /proc/self/status in kB ("VmSize", "VmRSS") or a count ("Threads").
long Status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long OpenDescriptors() {
  long n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Waits up to `limit` for `done`; true when it came.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    path_ = dir_.File("host.sock");
    settings_.dataDirectory = dir_.path();
  }
  ~ServerTest() override { Stop(); }

  void Start() {
    std::string error;
    options_.log = [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_ += line + "\n";
    };
    server_ = host::Server::Listen(path_, settings_, options_, &error);
    ASSERT_NE(server_, nullptr) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  void Stop() {
    if (server_ == nullptr) return;
    server_->Stop();
    thread_.join();
    server_.reset();
  }

  static std::vector<uint8_t> Envelope(const std::vector<uint8_t>& message) {
    std::vector<uint8_t> e = {0x06, 0x03, 0, 0};
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(message.size() >> 8 * i));
    e.insert(e.end(), message.begin(), message.end());
    return e;
  }

  int RawClient() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};  // no test waits for ever on the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // One call on a raw connection: CloseHandle of a handle no one has, answered with
  // ERROR_INVALID_HANDLE. False when the connection ended (or timed out) instead.
  static bool Call(int fd, const std::vector<uint8_t>& bytes) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return false;
    uint8_t count[4];
    if (::recv(fd, count, 4, MSG_WAITALL) != 4) return false;
    std::vector<uint8_t> answer(hosttest::GetLE(count));
    if (::recv(fd, answer.data(), answer.size(), MSG_WAITALL) !=
        static_cast<ssize_t>(answer.size()))
      return false;
    return answer.size() >= 8 + 26 && hosttest::GetBE(&answer[8 + 16]) == 6u;
  }
  static std::vector<uint8_t> CloseFrame() {
    const auto e = Envelope(Request(0x1004).Value32(0x1234).Build());
    std::vector<uint8_t> frame = {static_cast<uint8_t>(e.size()),
                                  static_cast<uint8_t>(e.size() >> 8), 0, 0};
    frame.insert(frame.end(), e.begin(), e.end());
    return frame;
  }
  // True when the server ended the connection (the end of the stream, not a timeout).
  static bool Ended(int fd) {
    uint8_t byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
  std::string Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  dvtest::ScratchDir dir_{"dvhost-server"};
  std::string path_;
  host::Settings settings_;
  host::ServerOptions options_;
  std::mutex logMutex_;
  std::string log_;
  std::unique_ptr<host::Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, AnswersFramedCallsAndKeepsSessionsApart) {
  Start();
  std::string error;
  auto first = keld::MakeHostLink(("unix:" + path_).c_str(), error);
  auto second = keld::MakeHostLink(("unix:" + path_).c_str(), error);
  ASSERT_NE(first, nullptr) << error;
  ASSERT_NE(second, nullptr) << error;
  auto create = Envelope(Request(0x1002)
                             .String(u"f")
                             .Value32(0x40000000)
                             .Value32(0)
                             .Null()
                             .Value32(2)
                             .Value32(0x80)
                             .Value32(0)
                             .Build());
  std::vector<uint8_t> answer;
  ASSERT_TRUE(first->Call(create, answer));
  ASSERT_EQ(answer.size(), 8u + 48u);
  EXPECT_EQ(hosttest::GetLE(&answer[4]), 48u);
  const uint32_t handle = hosttest::GetLE(&answer[8 + 40]);
  EXPECT_TRUE(fs::exists(dir_.File("f")));
  // The other connection is another session: the handle means nothing there.
  auto close = Envelope(Request(0x1004).Value32(handle).Build());
  ASSERT_TRUE(second->Call(close, answer));
  EXPECT_EQ(hosttest::GetBE(&answer[8 + 16]), 6u);
  ASSERT_TRUE(first->Call(close, answer));
  EXPECT_EQ(hosttest::GetBE(&answer[8 + 16]), 0u);

  // A frame larger than any envelope ends that connection, and only that one.
  int raw = RawClient();
  const uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0x7F};
  ASSERT_EQ(::send(raw, huge, 4, MSG_NOSIGNAL), 4);
  uint8_t byte;
  EXPECT_EQ(::recv(raw, &byte, 1, 0), 0);
  ::close(raw);
  ASSERT_TRUE(first->Call(close, answer));

  // Once the host has gone, calls fail rather than hang.
  Stop();
  EXPECT_FALSE(first->Call(close, answer));
  EXPECT_FALSE(first->Call(close, answer));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ServerTest, ReplacesAStaleSocketButNotALiveOne) {
  {
    // A socket file that no one serves any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  Start();
  std::string error;
  EXPECT_EQ(host::Server::Listen(path_, settings_, &error), nullptr);
  EXPECT_NE(error.find("another host already serves"), std::string::npos) << error;
  EXPECT_TRUE(fs::exists(path_));

  host::Settings missing;
  missing.dataDirectory = dir_.File("absent");
  EXPECT_EQ(host::Server::Listen(dir_.File("other.sock"), missing, &error), nullptr);
  EXPECT_NE(error.find("data directory"), std::string::npos) << error;
  // A regular file in the way is not removed.
  std::ofstream(dir_.File("file.sock")) << "x";
  EXPECT_EQ(host::Server::Listen(dir_.File("file.sock"), settings_, &error), nullptr);
  EXPECT_TRUE(fs::exists(dir_.File("file.sock")));
}

// Every agent run is one connection: a finished session gives back its thread, its stack and
// its descriptors at once, not when the server stops.
TEST_F(ServerTest, FinishedSessionsFreeWhatTheyHeld) {
  Start();
  const auto frame = CloseFrame();
  auto sessions = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = RawClient();
      ASSERT_TRUE(Call(fd, frame)) << "session " << i;
      ::close(fd);
    }
    ASSERT_TRUE(WaitFor([&] { return server_->counts().active == 0; }));
  };
  sessions(50);
  const long threads = Status("Threads"), address = Status("VmSize"), fds = OpenDescriptors();
  sessions(2000);
  // A joined thread may still be leaving the kernel's list of tasks for a moment.
  EXPECT_TRUE(WaitFor([&] { return Status("Threads") <= threads; })) << Status("Threads");
  EXPECT_EQ(OpenDescriptors(), fds);
  // A thread kept until shutdown costs its 8 MiB stack of address space.
  EXPECT_LT(Status("VmSize") - address, 64 * 1024) << "kB of address space kept";
  EXPECT_EQ(server_->counts().served, 2050u);
}

// Connections beyond the cap are closed at once (never left waiting), once per episode in the
// log; a thread that cannot be started costs only its own connection.
TEST_F(ServerTest, RefusesBeyondTheCapAndSurvivesAThreadThatCannotStart) {
  options_.maxSessions = 2;
  std::atomic<int> starts{0};
  options_.startThread = [&](std::function<void()> body) {
    if (++starts == 3) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    return std::thread(std::move(body));
  };
  Start();
  const auto frame = CloseFrame();
  const int a = RawClient(), b = RawClient();
  ASSERT_TRUE(Call(a, frame));
  ASSERT_TRUE(Call(b, frame));
  for (int i = 0; i < 3; ++i) {
    const int c = RawClient();
    EXPECT_TRUE(Ended(c)) << "refused connection " << i;
    ::close(c);
  }
  EXPECT_NE(Log().find("refusing connections: 2 sessions are running"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("refusing connections"), Log().rfind("refusing connections")) << Log();
  ::close(b);
  ASSERT_TRUE(WaitFor([&] { return server_->counts().active == 1; }));
  EXPECT_TRUE(Call(a, frame)) << "a session still runs beside the refusals";
  const int d = RawClient();  // the third thread fails to start
  EXPECT_TRUE(Ended(d));
  ::close(d);
  EXPECT_NE(Log().find("cannot start a session ("), std::string::npos) << Log();
  std::this_thread::sleep_for(1100ms);  // a calm second ends the episode of refusals
  const int e = RawClient();
  EXPECT_TRUE(Call(e, frame)) << "served again after the failure";
  EXPECT_NE(Log().find("serving again after refusing 3 connection(s)"), std::string::npos) << Log();
  ::close(a);
  ::close(e);
  EXPECT_EQ(server_->counts().refused, 4u);
}

// A frame is read as its bytes come: a count of 192 MiB allocates nothing up front, its rest
// must come within the frame timeout, a frame in pieces is answered, and an agent idle
// between calls for longer than the timeout is not cut off.
TEST_F(ServerTest, FramesAreReadAsTheyArriveAndAHalfSentFrameIsBounded) {
  options_.frameTimeout = 300ms;
  Start();
  const auto frame = CloseFrame();
  const int idle = RawClient();
  ASSERT_TRUE(Call(idle, frame));

  const long rss = Status("VmRSS");
  const int stalled = RawClient();
  const uint8_t big[] = {0, 0, 0, 0x0C, 'x', 'y'};  // 192 MiB announced, two bytes sent
  ASSERT_EQ(::send(stalled, big, sizeof big, MSG_NOSIGNAL), ssize_t(sizeof big));
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(Status("VmRSS") - rss, 16 * 1024) << "kB resident for a frame of two bytes";
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ended(stalled));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  ::close(stalled);
  EXPECT_NE(Log().find("a request frame did not arrive within 300 ms"), std::string::npos) << Log();

  // Split at every offset within the count and a few in the body, each piece a moment apart.
  for (size_t cut : {static_cast<size_t>(1), static_cast<size_t>(2), static_cast<size_t>(3),
                     static_cast<size_t>(4), static_cast<size_t>(5), frame.size() - 1}) {
    SCOPED_TRACE(cut);
    const int fd = RawClient();
    ASSERT_EQ(::send(fd, frame.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(
        Call(fd, std::vector<uint8_t>(frame.begin() + static_cast<long>(cut), frame.end())));
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Call(idle, frame)) << "idle between calls for longer than the frame timeout";
  ::close(idle);

  const int large = RawClient();
  const uint8_t over[] = {0xFF, 0xFF, 0xFF, 0x7F};
  ASSERT_EQ(::send(large, over, 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(Ended(large));
  ::close(large);
  EXPECT_NE(Log().find("a request frame of 2147483647 bytes is larger than 268435456"),
            std::string::npos)
      << Log();
}

}  // namespace
