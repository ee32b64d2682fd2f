// dvhost's serving side: framing, sessions per connection, stale and live socket files, and
// the Keld's link to it.
#include "platform/host/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/keld/links.h"
#include "tests/host/wire_builder.h"

namespace {

namespace fs = std::filesystem;
using hosttest::Request;

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    std::string pattern = (fs::temp_directory_path() / "dvhost-server-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    path_ = (dir_ / "host.sock").string();
    settings_.dataDirectory = dir_.string();
  }
  ~ServerTest() override {
    Stop();
    fs::remove_all(dir_);
  }

  void Start() {
    std::string error;
    server_ = host::Server::Listen(path_, settings_, &error);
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
    return fd;
  }

  fs::path dir_;
  std::string path_;
  host::Settings settings_;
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
  EXPECT_TRUE(fs::exists(dir_ / "f"));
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
  missing.dataDirectory = (dir_ / "absent").string();
  EXPECT_EQ(host::Server::Listen((dir_ / "other.sock").string(), missing, &error), nullptr);
  EXPECT_NE(error.find("data directory"), std::string::npos) << error;
  // A regular file in the way is not removed.
  std::ofstream(dir_ / "file.sock") << "x";
  EXPECT_EQ(host::Server::Listen((dir_ / "file.sock").string(), settings_, &error), nullptr);
  EXPECT_TRUE(fs::exists(dir_ / "file.sock"));
}

}  // namespace
