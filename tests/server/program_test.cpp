// The dravik-server program on loopback, spoken to byte for byte as the agents speak: one
// HTTP/1.0 request per connection, the answer read until the server closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/bytes.h"
#include "tests/server/forge.h"

namespace {

using dvtest::Bytes;
using dvtest::Digest;

const dvtest::Forger& Key() {
  static dvtest::Forger forger;
  return forger;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the server binary with `args`; stdout comes back through a pipe, stderr into a file.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::string& err_path) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      close(out[0]);
      std::vector<char*> argv;
      std::string bin = DV_SERVER_BIN;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Process() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // One line of standard output, or "" after `ms` milliseconds or at its end.
  std::string Line(int ms = 5000) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  std::string Rest() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    return all;
  }
  // Exit status, or -1 when it does not end within `ms`; -2 for a death by signal.
  int Wait(int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
};

// One exchange as the agents make it: their exact header, the body, then everything the server
// sends until it closes the connection.
std::string Exchange(int port, const std::string& method, const std::string& path,
                     const Bytes& body, bool* closed_by_server = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  std::string request = method + " " + path +
                        " HTTP/1.0\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n";
  request.append(body.begin(), body.end());
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
  // 0: the server closed the connection; -1: the read timed out with the connection open.
  if (closed_by_server) *closed_by_server = n == 0;
  close(fd);
  return reply;
}

struct Answer {
  int status = 0;
  std::string body;
};

// Reads a reply the way the agents do: code at bytes 9..11, body behind the first blank line.
Answer Parse(const std::string& reply) {
  Answer a;
  if (reply.size() < 12) return a;
  a.status = (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0');
  auto blank = reply.find("\r\n\r\n");
  if (blank != std::string::npos) a.body = reply.substr(blank + 4);
  return a;
}

Digest AsDigest(const std::string& s) {
  Digest d{};
  if (s.size() == 20) std::copy(s.begin(), s.end(), d.begin());
  return d;
}

class ServerProgram : public testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/dvserver-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    // An "agent program" whose identity the server computes from its bytes.
    program_ = dir_ + "/dvcomment";
    std::ofstream(program_, std::ios::binary) << "a comment agent, byte for byte";
    auto bytes = dravik::ReadFileBytes(program_);
    ASSERT_TRUE(bytes);
    comment_id_ = dravik::Sha1(*bytes);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the server on a free port and waits for its ready line.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", dir_ + "/dravik.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<Process>(args, dir_ + "/server.log");
    std::string line = server_->Line();
    const std::string ready = "dravik-server: listening on 127.0.0.1:";
    ASSERT_EQ(line.rfind(ready, 0), 0u) << line << "\n" << Log();
    port_ = std::stoi(line.substr(ready.size()));
  }
  std::string Log() { return ReadAll(dir_ + "/server.log"); }
  Answer Call(const std::string& method, const std::string& path, const Bytes& body = {}) {
    return Parse(Exchange(port_, method, path, body));
  }

  std::string dir_, program_;
  Digest comment_id_{};
  Digest reader_id_ = dvtest::FilledDigest(0x7A);
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

TEST_F(ServerProgram, AnswersTheAgentsHandshakesAndClosesEachConnection) {
  Start({"--trust-reader", dravik::Hex(reader_id_), "--trust-comment", program_});
  bool closed = false;
  std::string raw = Exchange(port_, "GET", "/Subscriber.ashx", {}, &closed);
  EXPECT_TRUE(closed);
  Answer nonce = Parse(raw);
  ASSERT_EQ(nonce.status, 200) << raw;
  ASSERT_EQ(nonce.body.size(), 20u);
  EXPECT_NE(raw.find("Content-Length: 20\r\n"), std::string::npos) << raw;

  Answer entries =
      Call("POST", "/Subscriber.ashx", Key().ReaderBody(AsDigest(nonce.body), reader_id_));
  ASSERT_EQ(entries.status, 200) << entries.body;
  EXPECT_EQ(entries.body.size() % 2, 0u);
  EXPECT_NE(entries.body.find(std::string("W\0e\0l\0c\0o\0m\0e\0", 14)), std::string::npos);

  Answer cn = Call("GET", "/Comment.ashx");
  ASSERT_EQ(cn.body.size(), 20u);
  Answer posted = Call("POST", "/Comment.ashx",
                       Key().CommentBody(AsDigest(cn.body), comment_id_, u"Ann", u"hello"));
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "comment posted");

  // The log tells who is trusted and what happened.
  std::string log = Log();
  EXPECT_NE(log.find("/Comment.ashx trusts " + dravik::Hex(comment_id_) + " (" + program_ + ")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST /Comment.ashx 200 comment 1 stored"), std::string::npos) << log;

  // The operator sees it.
  Process list({"list-comments", "--db", dir_ + "/dravik.db"}, dir_ + "/list.log");
  EXPECT_EQ(list.Wait(), 0) << ReadAll(dir_ + "/list.log");
  std::string out = list.Rest();
  EXPECT_NE(out.find("identity " + dravik::Hex(comment_id_)), std::string::npos) << out;
  EXPECT_NE(out.find("name: Ann\nhello\n"), std::string::npos) << out;
}

TEST_F(ServerProgram, AFullEntriesAnswerFitsTheReadersReplyBuffer) {
  // Many long entries: the answer, headers included, must fit the reader's 16 KiB buffer.
  for (int i = 0; i < 30; ++i) {
    Process add({"add-entry", "--db", dir_ + "/dravik.db", "--title", "Long " + std::to_string(i),
                 "--body", std::string(700, char('a' + i % 26))},
                dir_ + "/add.log");
    ASSERT_EQ(add.Wait(), 0) << ReadAll(dir_ + "/add.log");
  }
  Start({"--trust-reader", dravik::Hex(reader_id_)});
  Digest n = AsDigest(Call("GET", "/Subscriber.ashx").body);
  std::string raw = Exchange(port_, "POST", "/Subscriber.ashx", Key().ReaderBody(n, reader_id_));
  Answer a = Parse(raw);
  ASSERT_EQ(a.status, 200) << raw.substr(0, 200);
  EXPECT_LE(raw.size(), 16384u);
  EXPECT_GT(a.body.size(), 2u * (8000 - 760));  // filled but for less than one entry
}

TEST_F(ServerProgram, RefusalsCarryTheirMessageAndALogLine) {
  Start({"--trust-reader", dravik::Hex(reader_id_)});
  Digest n = AsDigest(Call("GET", "/Subscriber.ashx").body);
  Bytes forged = Key().ReaderBody(n, reader_id_);
  forged[4 + 304] ^= 0x40;
  Answer a = Call("POST", "/Subscriber.ashx", forged);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "quote signature does not verify");
  Answer replay = Call("POST", "/Subscriber.ashx", Key().ReaderBody(n, reader_id_));
  EXPECT_EQ(replay.body, "nonce unknown or used");

  // No --trust-comment: no comment agent is trusted.
  Digest cn = AsDigest(Call("GET", "/Comment.ashx").body);
  Answer c = Call("POST", "/Comment.ashx", Key().CommentBody(cn, comment_id_, u"A", u"B"));
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(c.body, "agent identity is not trusted");

  Answer missing = Call("GET", "/Other.ashx");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found");
  Answer big = Call("POST", "/Comment.ashx", Bytes(70000, 1));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body is too long");

  std::string log = Log();
  EXPECT_NE(log.find("no agent is trusted for /Comment.ashx"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /Subscriber.ashx 403 quote signature does not verify"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST /Comment.ashx 413"), std::string::npos) << log;
}

// Resident memory of a process in KiB, from /proc; 0 when it cannot be read.
long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// An unauthenticated chunked upload of 200 MiB is cut off at the body limit while it is read:
// the answer comes while the client is still sending, and the server's memory stays small.
TEST_F(ServerProgram, AHugeChunkedUploadIsRefusedWithoutBeingRead) {
  Start();
  long before = RssKib(server_->pid());
  ASSERT_GT(before, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head = "POST /Comment.ashx HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk = "10000\r\n" + std::string(0x10000, 'u') + "\r\n";
  const size_t total = 200u << 20;
  size_t sent = 0;
  long peak = before;
  std::string reply;
  auto t0 = std::chrono::steady_clock::now();
  while (sent < total && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    peak = std::max(peak, RssKib(server_->pid()));
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
      break;
    }
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += size_t(n);
  }
  close(fd);
  peak = std::max(peak, RssKib(server_->pid()));
  EXPECT_LT(sent, total / 10);
  EXPECT_LT(peak - before, 16 * 1024) << "RSS went from " << before << " to " << peak << " KiB";
  Answer a = Parse(reply);
  EXPECT_EQ(a.status, 413) << reply;
  EXPECT_EQ(a.body, "request body is too long");
  EXPECT_NE(Log().find("POST /Comment.ashx 413 request body is too long"), std::string::npos)
      << Log();
}

TEST_F(ServerProgram, StopsCleanlyOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    Start();
    EXPECT_EQ(Call("GET", "/Comment.ashx").status, 200);
    server_->Signal(sig);
    EXPECT_EQ(server_->Wait(), 0) << Log();
    EXPECT_NE(Log().find(sig == SIGTERM ? "stopped by SIGTERM" : "stopped by SIGINT"),
              std::string::npos);
  }
}

TEST_F(ServerProgram, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // on stdout for help, in the error file otherwise
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: dravik-server [--listen HOST:PORT]"},
      {{"add-entry", "--help"}, 0, "Usage: dravik-server add-entry"},
      {{"list-entries", "--help"}, 0, "Usage: dravik-server list-entries"},
      {{"list-comments", "--help"}, 0, "Usage: dravik-server list-comments"},
      {{"verify", "--help"}, 0, "Usage: dravik-server verify"},
      {{"--trust-reader", "abc"}, 2, "neither 40 hex digits nor an agent program"},
      {{"--trust-comment", "/no/such/agent"}, 2, "neither 40 hex digits nor an agent program"},
      {{"--listen", "127.0.0.1"}, 2, "--listen wants HOST:PORT"},
      {{"--nonce-ttl", "0"}, 2, "--nonce-ttl wants whole seconds"},
      {{"--nonce-ttl", "86400"}, 2, "--nonce-ttl wants whole seconds from 1 to 3600, not 86400"},
      {{"--max-nonces", "0"}, 2, "--max-nonces wants a whole number from 1 to 10000000"},
      {{"--max-nonces", "12x"}, 2, "--max-nonces wants a whole number"},
      {{"--help"}, 0, "--max-nonces N"},
      {{"--bogus"}, 2, "unknown argument --bogus"},
      {{"add-entry", "--title", "t"}, 2, "give one of --body and --body-file"},
      {{"verify"}, 2, "give either a body file or --quote and --nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Process p(c.args, dir_ + "/err.txt");
    EXPECT_EQ(p.Wait(), c.status);
    std::string text = c.status == 0 ? p.Rest() : ReadAll(dir_ + "/err.txt");
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

TEST_F(ServerProgram, APortInUseIsReported) {
  Start();
  Process second({"--listen", "127.0.0.1:" + std::to_string(port_), "--db", dir_ + "/b.db"},
                 dir_ + "/second.log");
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(ReadAll(dir_ + "/second.log").find("cannot listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
