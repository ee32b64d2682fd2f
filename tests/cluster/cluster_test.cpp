// scripts/cluster end to end: two dravik-server instances on one throwaway PostgreSQL, nginx in
// front of them round robin, the real agents through nginx (the host maps their 127.0.0.1:8080
// to nginx's port), and raw handshakes that start on one instance and end on the other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/bytes.h"
#include "tests/e2e/harness.h"
#include "tests/server/forge.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::BinDir;
using e2e::ReadFile;
using namespace std::chrono_literals;

// What the cluster needs on this machine; empty when it is all there.
std::string Missing() {
  bool postgres = false;
  std::error_code ec;
  for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ec))
    postgres = postgres || fs::exists(version.path() / "bin/postgres");
  if (!postgres) return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/postgres)";
  if (!fs::exists("/usr/sbin/nginx") && std::system("command -v nginx >/dev/null 2>&1") != 0)
    return "nginx is not installed";
  return "";
}

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 exchange as the agents make it, the answer read until the server closes.
Reply Exchange(uint16_t port, const std::string& method, const std::string& path,
               const dravik::Bytes& body) {
  Reply reply;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = method + " " + path +
                          " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n";
    request.append(body.begin(), body.end());
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[8192];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        raw.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() >= 12 && end != std::string::npos) {
    reply.status = std::atoi(raw.c_str() + 9);
    reply.body = raw.substr(end + 4);
  }
  return reply;
}

uint16_t PortOf(const std::string& host_port) {
  return static_cast<uint16_t>(std::atoi(host_port.substr(host_port.rfind(':') + 1).c_str()));
}

class Cluster : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Missing(); !why.empty()) {
      if (UnderCi()) FAIL() << "CI=true and " << why;
      std::printf("SKIP: %s\n", why.c_str());
      GTEST_SKIP() << why;
    }
    // PostgreSQL runs as an unprivileged user when the test runs as root: it must reach here.
    chmod(dir_.path().c_str(), 0755);
    fs::create_directories(dir_.File("host"));
    const std::string out = dir_.File("cluster.out");
    pid_ = fork();
    if (pid_ == 0) {
      freopen(out.c_str(), "w", stdout);
      dup2(1, 2);
      const std::string script = std::string(DV_SOURCE_DIR) + "/scripts/cluster";
      const std::string bin = BinDir(), cluster_dir = dir_.File("cluster");
      execl("/bin/bash", "bash", script.c_str(), "--dir", cluster_dir.c_str(), "--bin", bin.c_str(),
            "--port", "0", "--instances", "2", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    const std::string env_file = dir_.File("cluster/cluster.env");
    for (int i = 0; i < 900 && !fs::exists(env_file); ++i) {  // up to 90 s on a loaded machine
      ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "scripts/cluster ended:\n" << ReadFile(out);
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(env_file)) << "scripts/cluster did not get ready:\n" << ReadFile(out);
    std::istringstream lines(ReadFile(env_file));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("CLUSTER_DB=", 0) == 0) db_ = line.substr(11);
      if (line.rfind("CLUSTER_URL=", 0) == 0) nginx_ = PortOf(line);
      if (line.rfind("CLUSTER_INSTANCES=", 0) == 0) {
        std::istringstream words(line.substr(19, line.size() - 20));
        for (std::string w; words >> w;) instances_.push_back(PortOf(w));
      }
    }
    ASSERT_EQ(instances_.size(), 2u) << ReadFile(env_file);
    ASSERT_NE(nginx_, 0);
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    // The script stops nginx, the instances and PostgreSQL by their pids, then ends.
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 600 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(100ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "scripts/cluster did not stop within 60 s";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

  e2e::Result Agent(const std::string& program, const std::string& script) {
    const std::string script_file = dir_.File("script"), render = dir_.File("render");
    e2e::WriteFile(script_file, script);
    fs::remove(render);
    e2e::Result r =
        e2e::Run(BinDir() + "/" + program, {},
                 {{"KELD_HOST_DATA_DIR", dir_.File("host")},
                  {"KELD_HOST_MAP", "127.0.0.1:8080=127.0.0.1:" + std::to_string(nginx_)},
                  {"KELD_OSK_FRONTEND", "script"},
                  {"KELD_OSK_SCRIPT", script_file},
                  {"KELD_OSK_RENDER", render},
                  {"KELD_DEBUG_LOG", dir_.File("debug.log")}},
                 dir_.path(), 120);
    r.output += ReadFile(render);
    return r;
  }

  std::string Comments() {
    return e2e::Run(BinDir() + "/dravik-server", {"list-comments", "--db", db_}, {}, dir_.path())
        .output;
  }

  dravik::Digest Identity(const std::string& program) {
    e2e::Result r = e2e::Run(BinDir() + "/" + program, {"--identity"}, {}, dir_.path());
    auto bytes = dravik::ParseHex(r.output.substr(0, 40));
    dravik::Digest d{};
    if (!bytes || bytes->size() != 20) {
      ADD_FAILURE() << program << " --identity: " << r.output;
      return d;
    }
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
  }

  dvtest::ScratchDir dir_{"dravik-e2e"};
  pid_t pid_ = -1;
  std::string db_;
  uint16_t nginx_ = 0;
  std::vector<uint16_t> instances_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Cluster, AgentsThroughNginxSeeTheEntriesAndPostOnce) {
  // The reader's GET and POST go round robin, so they usually meet different instances.
  for (int run = 0; run < 2; ++run) {
    e2e::Result reader = Agent("dvreader",
                               "expect-window Dravik: for subscribers only\n"
                               "expect Welcome to Dravik\n"
                               "expect-absent Offline copy\n"
                               "press Close\n");
    EXPECT_EQ(reader.exit_code, 0) << reader.output;
    EXPECT_NE(reader.output.find("script: passed"), std::string::npos) << reader.output;
  }
  e2e::Result comment = Agent("dvcomment",
                              "expect-window Your name:\n"
                              "type Author \"Cluster reader\"\n"
                              "type Comment \"Through nginx, once\"\n"
                              "press Post\n"
                              "expect-window Your comment was posted.\n"
                              "press Ok\n");
  EXPECT_EQ(comment.exit_code, 0) << comment.output;
  EXPECT_NE(comment.output.find("script: passed"), std::string::npos) << comment.output;
  const std::string stored = Comments();
  EXPECT_EQ(Count(stored, "Through nginx, once"), 1u) << stored;
  EXPECT_NE(stored.find("Cluster reader"), std::string::npos) << stored;
}

// A nonce from one instance is good once on the other; the same body is then refused by both,
// for the reader (entries) and for comments (stored exactly once).
TEST_F(Cluster, NonceFromOneInstanceIsAcceptedOnceByTheOther) {
  dvtest::Forger key;
  struct Case {
    const char* path;
    bool comment;
  };
  const dravik::Digest reader_id = Identity("dvreader"), comment_id = Identity("dvcomment");
  for (const Case& c : {Case{"/Subscriber.ashx", false}, Case{"/Comment.ashx", true}}) {
    SCOPED_TRACE(c.path);
    const uint16_t a = instances_[c.comment ? 1 : 0], b = instances_[c.comment ? 0 : 1];
    Reply got = Exchange(a, "GET", c.path, {});
    ASSERT_EQ(got.status, 200) << got.body;
    ASSERT_EQ(got.body.size(), 20u);
    dravik::Digest nonce;
    std::copy(got.body.begin(), got.body.end(), nonce.begin());
    const std::string text = "crossed " + dravik::Hex(nonce);
    std::u16string text16(text.begin(), text.end());
    dravik::Bytes body = c.comment ? key.CommentBody(nonce, comment_id, u"Ann", text16)
                                   : key.ReaderBody(nonce, reader_id);
    Reply posted = Exchange(b, "POST", c.path, body);
    EXPECT_EQ(posted.status, 200) << posted.body;
    if (!c.comment) {
      EXPECT_NE(posted.body.find(std::string("W\0e\0l\0c\0o\0m\0e\0", 14)), std::string::npos)
          << "no sample entry in the reader's answer";
    }
    for (uint16_t port : {b, a, nginx_}) {
      Reply replay = Exchange(port, "POST", c.path, body);
      EXPECT_EQ(replay.status, 403) << "replay on port " << port << ": " << replay.body;
      EXPECT_EQ(replay.body, "nonce unknown or used") << "port " << port;
    }
    if (c.comment) {
      const std::string stored = Comments();
      EXPECT_EQ(Count(stored, text), 1u) << stored;
    }
  }
}

}  // namespace
