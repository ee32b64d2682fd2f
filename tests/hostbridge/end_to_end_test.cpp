// The proxies end to end: a test agent writes, reads back and sizes a file and talks TCP to a
// loopback echo server through the real host executor, in the agent's process and through
// the dvhost program on a Unix socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hostbridge/hostbridge.h"
#include "platform/keld/links.h"
#include "runtime/runtime.h"
#include "tests/platform/host/echo_server.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_keld.h"

namespace {

namespace fs = std::filesystem;

// What an agent does with the host: the offline-copy file, then one TCP exchange.
void RunAgentSession(const fs::path& dataDir) {
  const char payload[] = "sealed offline copy \x01\x02\x03";
  const DWORD length = sizeof payload;

  HOST_HANDLE out = HostCreateFile(u"dvreader.dat", HOST_GENERIC_WRITE, 0, nullptr,
                                   HOST_CREATE_ALWAYS, HOST_FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_NE(out, HOST_INVALID_HANDLE) << "last error " << KdGetLastError();
  DWORD written = 0;
  EXPECT_EQ(HostWriteFile(out, payload, length, &written, nullptr), 1);
  EXPECT_EQ(written, length);
  EXPECT_EQ(HostCloseHandle(out), 1);
  std::ifstream onDisk(dataDir / "dvreader.dat", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(onDisk), {}), std::string(payload, length));

  HOST_HANDLE in = HostCreateFile(u"dvreader.dat", HOST_GENERIC_READ, HOST_FILE_SHARE_READ, nullptr,
                                  HOST_OPEN_EXISTING, HOST_FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_NE(in, HOST_INVALID_HANDLE);
  EXPECT_EQ(HostGetFileSize(in, nullptr), length);
  char back[64] = {};
  DWORD read = 0;
  EXPECT_EQ(HostReadFile(in, back, length, &read, nullptr), 1);
  EXPECT_EQ(read, length);
  EXPECT_EQ(std::string(back, read), std::string(payload, length));
  EXPECT_EQ(HostCloseHandle(in), 1);
  EXPECT_EQ(HostCloseHandle(in), 0);  // closed already
  EXPECT_EQ(KdGetLastError(), 6u);

  // A missing file, and a name that tries to leave the data directory.
  EXPECT_EQ(
      HostCreateFile(u"absent.dat", HOST_GENERIC_READ, 1, nullptr, HOST_OPEN_EXISTING, 0x80, 0),
      HOST_INVALID_HANDLE);
  EXPECT_EQ(KdGetLastError(), 2u);
  EXPECT_EQ(HostCreateFile(u"../dvreader.dat", HOST_GENERIC_WRITE, 0, nullptr, HOST_CREATE_ALWAYS,
                           0x80, 0),
            HOST_INVALID_HANDLE);
  EXPECT_EQ(KdGetLastError(), 5u);

  uint8_t wsadata[400];
  std::memset(wsadata, 0xEE, sizeof wsadata);
  ASSERT_EQ(HostWSAStartup(0x202, wsadata), 0);
  EXPECT_EQ(wsadata[0], 2);
  EXPECT_EQ(wsadata[396], 0);
  HOST_SOCKET s = HostSocket(HOST_AF_INET, HOST_SOCK_STREAM, 0);
  ASSERT_NE(s, HOST_INVALID_SOCKET);
  // The agent's fixed endpoint, 127.0.0.1:8080, which the host maps to the echo server.
  const uint8_t address[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1};
  ASSERT_EQ(HostConnect(s, address, 16), 0) << "last error " << KdGetLastError();
  std::string request = "POST /Comment.ashx HTTP/1.0\r\n\r\n" + std::string(6000, 'c');
  size_t sent = 0;
  while (sent < request.size()) {
    int n = HostSend(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  std::string echoed;
  char buffer[1500];
  while (echoed.size() < request.size()) {
    int n = HostRecv(s, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    echoed.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed, request);
  EXPECT_EQ(HostCloseSocket(s), 0);

  // Nothing listens on the other port that the map names.
  HOST_SOCKET refused = HostSocket(HOST_AF_INET, HOST_SOCK_STREAM, 0);
  const uint8_t other[16] = {2, 0, 0x1F, 0x91, 127, 0, 0, 1};
  EXPECT_EQ(HostConnect(refused, other, 16), HOST_SOCKET_ERROR);
  EXPECT_EQ(KdGetLastError(), 10061u);
  HostCloseSocket(refused);
}

uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string MapFor(uint16_t echoPort) {
  return "127.0.0.1:8080=127.0.0.1:" + std::to_string(echoPort) +
         ",127.0.0.1:8081=127.0.0.1:" + std::to_string(ClosedPort());
}

TEST(EndToEnd, InProcessExecutor) {
  dvtest::Scope scope;
  dvtest::ScratchDir dir("dvhost-e2e");
  hosttest::EchoServer echo;
  ::setenv("KELD_HOST_DATA_DIR", dir.path().c_str(), 1);
  ::setenv("KELD_HOST_MAP", MapFor(echo.port()).c_str(), 1);
  std::string error;
  std::shared_ptr<keld::HostLink> link = keld::MakeHostLink(nullptr, error);
  ::unsetenv("KELD_HOST_DATA_DIR");
  ::unsetenv("KELD_HOST_MAP");
  ASSERT_NE(link, nullptr) << error;
  scope.keld().SetHostLink(link);
  RunAgentSession(dir.path());
}

TEST(EndToEnd, ThroughDvhost) {
  dvtest::Scope scope;
  dvtest::ScratchDir dir("dvhost-e2e");
  hosttest::EchoServer echo;
  const fs::path socketPath = dir.File("host.sock");
  const fs::path dataDir = dir.File("data");
  fs::create_directory(dataDir);
  const std::string listen = "unix:" + socketPath.string();
  const std::string map = MapFor(echo.port());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(DVHOST_PATH, "dvhost", "--listen", listen.c_str(), "--data-dir", dataDir.c_str(),
            "--map", map.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::shared_ptr<keld::HostLink> link;
  std::string error;
  for (int i = 0; i < 500 && link == nullptr; ++i) {
    link = keld::MakeHostLink(listen.c_str(), error);
    if (link == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(link, nullptr) << error;
  scope.keld().SetHostLink(link);
  RunAgentSession(dataDir);
  scope.keld().SetHostLink(nullptr);
  link.reset();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(socketPath));  // dvhost removes its socket file
}

TEST(EndToEnd, HostLinkSettingsAreChecked) {
  std::string error;
  EXPECT_EQ(keld::MakeHostLink("tcp:127.0.0.1:1", error), nullptr);
  EXPECT_NE(error.find("expected unix:PATH"), std::string::npos) << error;
  EXPECT_EQ(keld::MakeHostLink("unix:/nonexistent/dir/host.sock", error), nullptr);
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
  ::setenv("KELD_HOST_MAP", "nonsense", 1);
  EXPECT_EQ(keld::MakeHostLink("", error), nullptr);
  EXPECT_NE(error.find("KELD_HOST_MAP"), std::string::npos) << error;
  ::setenv("KELD_HOST_MAP", "", 1);
  ::setenv("KELD_HOST_DATA_DIR", "/nonexistent/data", 1);
  EXPECT_EQ(keld::MakeHostLink(nullptr, error), nullptr);
  EXPECT_NE(error.find("data directory"), std::string::npos) << error;
  ::unsetenv("KELD_HOST_MAP");
  ::unsetenv("KELD_HOST_DATA_DIR");
}

}  // namespace
