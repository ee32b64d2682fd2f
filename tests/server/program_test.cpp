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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/bytes.h"
#include "tests/server/forge.h"
#include "tests/server/http_client.h"
#include "tests/server/pg_cluster.h"
#include "tests/support/scratch_dir.h"

namespace {

using dvtest::Bytes;
using dvtest::Digest;

// Runs the built server binary as a child process and talks to it over loopback sockets, checking
// replies, exit codes, log text and what the database lists afterwards. A test starts a server
// through the fixture, which reads the ready line to learn the port, then fetches a nonce with GET
// and spends it in a forged but correctly signed POST. Replies travel from raw bytes through a
// small parser into a status and a body. Standard error goes to a log that tests read back, while
// standard output goes through a pipe. The last fixture starts two servers on one PostgreSQL
// database and checks that nonces, limits and comments are shared between them.
const dvtest::Forger& Key() {
  // Built on the first call and then shared, so the bodies in this program are signed by one
  // forger.
  static dvtest::Forger forger;
  return forger;
}

// A path that cannot be opened gives "", so a missing log shows up as a failed text search in the
// caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the server binary with `args`; stdout comes back through a pipe, stderr into a file.
class Process {
 public:
  // The child's output is redirected between fork and exec, so the server needs no option for it.
  // `err_path` is truncated, which means a log holds the text of the latest process started on it.
  Process(const std::vector<std::string>& args, const std::string& err_path) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      close(out[0]);
      // execv wants mutable, null-terminated char pointers, so they point into `bin` and `copy`,
      // which stay alive until the call.
      std::vector<char*> argv;
      std::string bin = DV_SERVER_BIN;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test program, and Wait() then reports 127.
      _exit(127);
    }
    // The parent must drop its own write end, or reads from the pipe would never see end of file
    // after the child exits.
    close(out[1]);
    out_ = out[0];
  }
  // Kills and reaps a child that Wait() has not collected, so a failed test leaves no server
  // behind. Once a pid is reaped the system may reuse it, hence the check of `waited_` before the
  // signal.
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
      // Short polls of 50 ms let the loop look at the deadline again even when the child prints
      // nothing.
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      // Reading one byte at a time takes nothing past the newline, so later output is still in the
      // pipe for Rest().
      char c;
      // At end of output the loop stops, and what was read so far is returned without a newline.
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  // Blocks until the child closes its standard output, so it is for programs that end by
  // themselves. Callers run Wait() first, which means the output has to fit in the pipe's buffer:
  // a child stuck in a write would not exit, and Wait() would give up with -1.
  std::string Rest() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  // Exit status, or -1 when it does not end within `ms`; -2 for a death by signal.
  int Wait(int ms = 5000) {
    // Polls with WNOHANG every 10 ms, so the default 5000 ms allows 500 attempts and a hung child
    // cannot hang the test.
    for (int waited = 0; waited < ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Tells the destructor that the pid is already reaped and must not be signalled.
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
int Connect(int port, int family = AF_INET) {
  // Returns a socket the caller must close, or a negative value when nothing accepts. Several
  // tests count on the negative value to show that a port is not served.
  return dvtest::ConnectLoopback(port, family);
}

// An empty string means the connection failed or no byte came back, and Parse() turns that into
// status 0. `closed_by_server` is left untouched when the connection fails, so callers set it
// beforehand.
std::string Exchange(int port, const std::string& method, const std::string& path,
                     const Bytes& body, bool* closed_by_server = nullptr, int family = AF_INET) {
  int fd = Connect(port, family);
  if (fd < 0) return "";
  const std::string request = dvtest::AgentRequest(method, path, body);
  // The server may refuse and close before the whole body is sent. MSG_NOSIGNAL makes that an
  // error return instead of a SIGPIPE that would end the test program.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  timeval tv{5, 0};
  // Each recv waits at most 5 seconds, so a server that keeps the connection open fails the test
  // instead of blocking it.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  // 0: the server closed the connection; -1: the read timed out with the connection open.
  if (closed_by_server) *closed_by_server = n == 0;
  close(fd);
  return reply;
}

// Status 0 stands for a reply too short to hold a status line.
struct Answer {
  int status = 0;
  std::string body;
};

// Reads a reply the way the agents do: code at bytes 9..11, body behind the first blank line.
Answer Parse(const std::string& reply) {
  Answer a;
  // "HTTP/1.0 200" is exactly 12 bytes, the least that holds all three digits read below.
  if (reply.size() < 12) return a;
  // For "HTTP/1.0 403" bytes 9 to 11 are '4', '0', '3', giving 400 + 0 + 3.
  a.status = (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0');
  auto blank = reply.find("\r\n\r\n");
  if (blank != std::string::npos) a.body = reply.substr(blank + 4);
  return a;
}

// A body that is not 20 bytes gives an all-zero digest instead of overrunning the array. Tests
// that care about the nonce's size assert it separately.
Digest AsDigest(const std::string& s) {
  Digest d{};
  if (s.size() == 20) std::copy(s.begin(), s.end(), d.begin());
  return d;
}

// Gives each test its own directory, database and log, so tests neither see each other's entries
// nor depend on their order.
class ServerProgram : public testing::Test {
 protected:
  void SetUp() override {
    // An "agent program" whose identity the server computes from its bytes.
    program_ = dir_ + "/dvcomment";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back below.
    std::ofstream(program_, std::ios::binary) << "a comment agent, byte for byte";
    auto bytes = dravik::ReadFileBytes(program_);
    ASSERT_TRUE(bytes);
    // The same SHA-1 the server must arrive at when it is given the program's path in
    // --trust-comment.
    comment_id_ = dravik::Sha1(*bytes);
  }
  // Ends the server while the scratch directory holding its database and log still exists.
  void TearDown() override { server_.reset(); }

  // Starts the server on a free port and waits for its ready line.
  void Start(std::vector<std::string> extra = {}, const std::string& host = "127.0.0.1") {
    // The new process is started before the old one in `server_` is replaced. A test that restarts
    // on the same database therefore stops the first server itself beforehand.
    server_ = StartOn(extra, host, dir_ + "/dravik.db", dir_ + "/server.log", port_);
  }
  // Another server process; its port into `port`.
  std::unique_ptr<Process> StartOn(const std::vector<std::string>& extra, const std::string& host,
                                   const std::string& db, const std::string& log, int& port) {
    // Port 0 lets the kernel choose a free port, so parallel test programs do not collide. The
    // ready line is the only place the choice can be learned from.
    std::vector<std::string> args = {"--listen", host + ":0", "--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(args, log);
    std::string line = p->Line();
    const std::string ready = "dravik-server: listening on " + host + ":";
    // ASSERT macros need a void function, so a wrong ready line is recorded here and the port
    // falls back to 0.
    EXPECT_EQ(line.rfind(ready, 0), 0u) << line << "\n" << ReadAll(log);
    port = line.rfind(ready, 0) == 0 ? std::stoi(line.substr(ready.size())) : 0;
    return p;
  }
  // Holds the text since the latest Start() alone, because each start truncates the log.
  std::string Log() { return ReadAll(dir_ + "/server.log"); }
  // Speaks IPv4 to the fixture's own server. The IPv6 and two-server tests call Exchange() with
  // their own port or family.
  Answer Call(const std::string& method, const std::string& path, const Bytes& body = {}) {
    return Parse(Exchange(port_, method, path, body));
  }

  // Members are built in this order and destroyed in reverse: `dir_` is initialised from
  // `scratch_`, and the directory outlives `server_`.
  const dvtest::ScratchDir scratch_{"dvserver"};
  const std::string dir_ = scratch_.path();
  std::string program_;
  Digest comment_id_{};
  // No program stands behind this identity; it is passed to --trust-reader as 40 hex digits.
  // Together with `comment_id_`, which comes from a file, both ways of naming an agent get used.
  Digest reader_id_ = dvtest::FilledDigest(0x7A);
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

// Walks both endpoints through nonce, signed body and answer on one server, then checks the result
// in the log and through the command line.
TEST_F(ServerProgram, AnswersTheAgentsHandshakesAndClosesEachConnection) {
  Start({"--samples", "--trust-reader", dravik::Hex(reader_id_), "--trust-comment", program_});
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
  // The entries are sent as UTF-16, two bytes to a code unit, so an odd length would mean a cut
  // character.
  EXPECT_EQ(entries.body.size() % 2, 0u);
  // The explicit length of 14 (7 letters of 2 bytes) is needed because a plain C string would end
  // at the first zero byte.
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
  // Listing runs as a second process on the same database while the server still has it in use.
  EXPECT_EQ(list.Wait(), 0) << ReadAll(dir_ + "/list.log");
  std::string out = list.Rest();
  EXPECT_NE(out.find("identity " + dravik::Hex(comment_id_)), std::string::npos) << out;
  EXPECT_NE(out.find("name: Ann\nhello\n"), std::string::npos) << out;
}

TEST_F(ServerProgram, AFullEntriesAnswerFitsTheReadersReplyBuffer) {
  // Many long entries: the answer, headers included, must fit the reader's 16 KiB buffer.
  for (int i = 0; i < 30; ++i) {
    Process add({"add-entry", "--db", dir_ + "/dravik.db", "--title", "Long " + std::to_string(i),
                 "--body", std::string(700, static_cast<char>('a' + i % 26))},
                dir_ + "/add.log");
    // Waiting for each child keeps the additions in order. The first one creates the database, so
    // the server started afterwards finds it filled.
    ASSERT_EQ(add.Wait(), 0) << ReadAll(dir_ + "/add.log");
  }
  Start({"--trust-reader", dravik::Hex(reader_id_)});
  Digest n = AsDigest(Call("GET", "/Subscriber.ashx").body);
  std::string raw = Exchange(port_, "POST", "/Subscriber.ashx", Key().ReaderBody(n, reader_id_));
  Answer a = Parse(raw);
  ASSERT_EQ(a.status, 200) << raw.substr(0, 200);
  // `raw` is the whole reply with its headers, since the reader's buffer has to take those too.
  EXPECT_LE(raw.size(), 16384u);
  // The bound is 14480 bytes. Thirty bodies of 700 characters make 42000 bytes in UTF-16 before
  // any title, so the server has to leave entries out, yet must not leave out more than needed.
  EXPECT_GT(a.body.size(), 2u * (8000 - 760));  // filled but for less than one entry
}

TEST_F(ServerProgram, AnEntryAddedWhileTheServerRunsReachesTheNextReader) {
  Start({"--samples", "--trust-reader", dravik::Hex(reader_id_)});
  // Fetches a fresh nonce on each call, because a nonce is good for one request.
  auto entries = [this] {
    Digest n = AsDigest(Call("GET", "/Subscriber.ashx").body);
    Answer a = Call("POST", "/Subscriber.ashx", Key().ReaderBody(n, reader_id_));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  };
  const std::string before = entries();
  // Two equal answers first show that reading changes nothing, so the later difference can only
  // come from the added entry.
  EXPECT_EQ(entries(), before);
  Process add({"add-entry", "--db", dir_ + "/dravik.db", "--title", "Added", "--body", "late"},
              dir_ + "/add.log");
  ASSERT_EQ(add.Wait(), 0) << ReadAll(dir_ + "/add.log");
  const std::string after = entries();
  // Position 0 means the newest entry comes first. "Added" and its newline are 6 characters, 12
  // bytes in UTF-16.
  EXPECT_EQ(after.find(std::string("A\0d\0d\0e\0d\0\n\0", 12)), 0u);
  EXPECT_EQ(after.substr(after.size() - before.size()), before);  // the older ones follow
}

TEST_F(ServerProgram, RefusalsCarryTheirMessageAndALogLine) {
  Start({"--trust-reader", dravik::Hex(reader_id_)});
  Digest n = AsDigest(Call("GET", "/Subscriber.ashx").body);
  Bytes forged = Key().ReaderBody(n, reader_id_);
  // Behind the 4-byte size field, offset 304 of the record is the first byte of the signature.
  // Changing one bit there leaves the digest, identity and nonce intact, so the signature check
  // must be the one that refuses.
  forged[4 + 304] ^= 0x40;
  Answer a = Call("POST", "/Subscriber.ashx", forged);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "quote signature does not verify");
  // This body is genuine but carries the nonce of the refused one, which shows that a refusal uses
  // the nonce up as well.
  Answer replay = Call("POST", "/Subscriber.ashx", Key().ReaderBody(n, reader_id_));
  EXPECT_EQ(replay.body, "nonce unknown or used");

  // No --trust-comment: no comment agent is trusted.
  Digest cn = AsDigest(Call("GET", "/Comment.ashx").body);
  // Correctly signed over a fresh nonce, so the missing trust is the sole reason to refuse it.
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

using dvtest::RssKib;

// An unauthenticated chunked upload of 200 MiB is cut off at the body limit while it is read:
// the answer comes while the client is still sending, and the server's memory stays small.
TEST_F(ServerProgram, AHugeChunkedUploadIsRefusedWithoutBeingRead) {
  Start();
  // Baseline taken once the server is ready, so its start-up memory does not count against the
  // upload.
  long before = RssKib(server_->pid());
  ASSERT_GT(before, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Chunked coding needs HTTP/1.1 and announces no total length, so the server cannot refuse by
  // header and has to count while it reads.
  std::string head = "POST /Comment.ashx HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The chunk size is hexadecimal: 10000 is 65536 bytes. With its size line and closing line
  // break, one framed chunk is 7 + 65536 + 2 = 65545 bytes.
  std::string chunk = "10000\r\n" + std::string(0x10000, 'u') + "\r\n";
  const size_t total = 200u << 20;
  size_t sent = 0;
  long peak = before;
  std::string reply;
  auto t0 = std::chrono::steady_clock::now();
  // The time limit ends the loop if the server neither reads nor answers.
  while (sent < total && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    // Watches both directions at once, because the refusal may arrive while there is still data to
    // send.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    peak = std::max(peak, RssKib(server_->pid()));
    // Collects the reply until the server closes the connection or the read fails.
    auto read_reply = [&] {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    };
    // An answer or a closed connection ends the sending, even if the socket would still take more
    // data.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      read_reply();
      break;
    }
    // A short send leaves the rest of the chunk for the next turn, keeping the framing whole.
    const size_t at = sent % chunk.size();
    // MSG_DONTWAIT returns EAGAIN when the socket buffer is full, so the loop goes back to poll
    // instead of blocking while a reply waits.
    ssize_t n = send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      read_reply();  // the server stopped reading: its answer is what remains
      break;
    }
    sent += static_cast<size_t>(n);
  }
  close(fd);
  peak = std::max(peak, RssKib(server_->pid()));
  // A tenth of the total, 20 MiB, leaves room for data that was already in the socket buffers when
  // the server stopped reading.
  EXPECT_LT(sent, total / 10);
  // RssKib counts in KiB, so the allowed growth is 16 MiB, far below the 200 MiB offered.
  EXPECT_LT(peak - before, 16 * 1024) << "RSS went from " << before << " to " << peak << " KiB";
  Answer a = Parse(reply);
  EXPECT_EQ(a.status, 413) << reply;
  EXPECT_EQ(a.body, "request body is too long");
  EXPECT_NE(Log().find("POST /Comment.ashx 413 request body is too long"), std::string::npos)
      << Log();
}

TEST_F(ServerProgram, StopsCleanlyOnSigtermAndSigint) {
  // The second turn starts a new server on the same database with a fresh log, so the text found
  // belongs to that turn's signal.
  for (int sig : {SIGTERM, SIGINT}) {
    Start();
    EXPECT_EQ(Call("GET", "/Comment.ashx").status, 200);
    server_->Signal(sig);
    // Exit status 0 proves that the signal was handled; a process killed by it would give -2.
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
  // Each row checks one piece of text, which is why --help appears twice. The nonce options are
  // tried below their range, above it and with trailing letters.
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
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"add-entry", "--title", "t"}, 2, "give one of --body and --body-file"},
      {{"verify"}, 2, "give either a body file, --quote and --nonce, or --db and --comment"},
      {{"--version"}, 0, "dravik-server 0.2.0 (build settings "},
      {{"--samples=yes"}, 2, "--samples takes no value"},
      {{"--listen"}, 2, "--listen needs a value"},
      {{"--db=x.db", "stray"}, 2, "unknown argument stray"},
      {{"list-entries", "--db"}, 2, "--db needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Process p(c.args, dir_ + "/err.txt");
    // If wrong arguments were accepted and a server started, Wait() would return -1 after 5
    // seconds and the destructor would kill it.
    EXPECT_EQ(p.Wait(), c.status);
    std::string text = c.status == 0 ? p.Rest() : ReadAll(dir_ + "/err.txt");
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // A usage error shows the synopsis, not the whole help.
    if (c.status == 2) {
      EXPECT_EQ(text.find("  --listen HOST:PORT"), std::string::npos) << text;
    }
  }
}

TEST_F(ServerProgram, APortInUseIsReported) {
  Start();
  Process second({"--listen", "127.0.0.1:" + std::to_string(port_), "--db", dir_ + "/b.db"},
                 dir_ + "/second.log");
  // Failures at run time exit with 1, whereas usage errors exit with 2.
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(ReadAll(dir_ + "/second.log").find("cannot listen on 127.0.0.1:"), std::string::npos);
  // The port is taken before the database is touched: no database is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/b.db"));
}

TEST_F(ServerProgram, ANewDatabaseIsEmptyUnlessSamplesAreAsked) {
  // Lists through a separate process, so it shows what is really stored rather than what the
  // server remembers.
  auto entries = [&](const std::string& db) {
    Process list({"list-entries", "--db", db}, dir_ + "/list.log");
    EXPECT_EQ(list.Wait(), 0) << ReadAll(dir_ + "/list.log");
    return list.Rest();
  };
  Start();
  EXPECT_NE(Log().find("created " + dir_ + "/dravik.db, empty (no entries yet)"), std::string::npos)
      << Log();
  server_.reset();
  EXPECT_NE(entries(dir_ + "/dravik.db").find("0 entries"), std::string::npos);
  // --samples on a database that exists adds nothing.
  Start({"--samples"});
  // The log was truncated by the second start, so a "created" found here could only come from that
  // start.
  EXPECT_EQ(Log().find("created"), std::string::npos) << Log();
  server_.reset();
  EXPECT_NE(entries(dir_ + "/dravik.db").find("0 entries"), std::string::npos);

  int port = 0;
  // Uses its own database and log, as samples go in only when the database is created.
  auto other = StartOn({"--samples"}, "127.0.0.1", dir_ + "/s.db", dir_ + "/s.log", port);
  EXPECT_NE(ReadAll(dir_ + "/s.log").find("created " + dir_ + "/s.db with the sample entries"),
            std::string::npos);
  std::string listed = entries(dir_ + "/s.db");
  EXPECT_NE(listed.find("Welcome to Dravik"), std::string::npos) << listed;
  EXPECT_NE(listed.find("3 entries"), std::string::npos) << listed;
}

// The operator learns from the log which check refused whom, and can replay the kept body.
TEST_F(ServerProgram, ARefusedBodyIsLoggedAndKeptForVerify) {
  Start({"--trust-reader", dravik::Hex(reader_id_), "--save-refused", dir_ + "/refused"});
  Digest n = AsDigest(Call("GET", "/Subscriber.ashx").body);
  Bytes forged = Key().ReaderBody(n, reader_id_);
  // Same signature bit as in the refusal test, so the failing check is known in advance.
  forged[4 + 304] ^= 0x40;
  EXPECT_EQ(Call("POST", "/Subscriber.ashx", forged).status, 403);
  std::string log = Log();
  // Stops right before the varying part of the file name, which is cut out of the log afterwards.
  const std::string line =
      "POST /Subscriber.ashx 403 quote signature does not verify (check: "
      "quote signature; identity " +
      dravik::Hex(reader_id_) + "; body saved as refused-subscriber-";
  auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching from `at` skips any earlier mention, and the name then ends at the closing
  // parenthesis of the log line.
  std::string name = log.substr(log.find("refused-subscriber-", at));
  name = name.substr(0, name.find(')'));
  auto saved = dravik::ReadFileBytes(dir_ + "/refused/" + name);
  ASSERT_TRUE(saved) << name;
  // The kept file must equal the sent body byte for byte, or replaying it could fail at another
  // check than the server did.
  EXPECT_EQ(*saved, forged);

  Process verify({"verify", "--trust-reader", dravik::Hex(reader_id_), dir_ + "/refused/" + name},
                 dir_ + "/verify.log");
  // A body that fails verification ends the command with 1.
  EXPECT_EQ(verify.Wait(), 1);
  std::string out = verify.Rest();
  // 456 bytes are the 4-byte size field, the 432-byte record and the 20-byte nonce.
  EXPECT_NE(out.find("body: 456 bytes for /Subscriber.ashx"), std::string::npos) << out;
  EXPECT_NE(out.find("FAIL     quote signature: quote signature does not verify"),
            std::string::npos)
      << out;
  // The identity is still reported although the signature failed, so one bad check does not hide
  // the results of the others.
  EXPECT_NE(out.find("pass     agent identity"), std::string::npos) << out;
}

// Creating an IPv6 socket can succeed on a machine without ::1, so the bind decides. The port
// stays 0 and any free one will do.
bool HaveIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(ServerProgram, ListensOnIpv6Loopback) {
  if (!HaveIpv6Loopback()) {
    const char* ci = getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "no IPv6 loopback under CI";
    GTEST_SKIP() << "SKIP: this machine has no IPv6 loopback (::1)";
  }
  // The brackets separate the address from the port, giving "[::1]:0" on the command line. The
  // ready line is expected to carry them too.
  Start({"--trust-comment", program_}, "[::1]");
  ASSERT_GT(port_, 0);
  Answer nonce = Parse(Exchange(port_, "GET", "/Comment.ashx", {}, nullptr, AF_INET6));
  ASSERT_EQ(nonce.status, 200);
  Answer posted = Parse(Exchange(port_, "POST", "/Comment.ashx",
                                 Key().CommentBody(AsDigest(nonce.body), comment_id_, u"V6", u"ok"),
                                 nullptr, AF_INET6));
  EXPECT_EQ(posted.status, 200) << posted.body;
  // In the request log the peer's address stands without brackets.
  EXPECT_NE(Log().find(" ::1 POST /Comment.ashx 200"), std::string::npos) << Log();
  EXPECT_LT(Connect(port_, AF_INET), 0);  // IPv6 only
}

// SIGTERM while a request is half sent: no new connection is taken, the request is read to
// its end and answered, and the server exits 0.
TEST_F(ServerProgram, SigtermDrainsTheRequestsInFlight) {
  Start({"--trust-comment", program_});
  Digest n = AsDigest(Call("GET", "/Comment.ashx").body);
  Bytes body = Key().CommentBody(n, comment_id_, u"Late", u"still stored");
  // Built as one string so that it can be cut in the middle, here into two halves sent on either
  // side of the signal.
  std::string request =
      "POST /Comment.ashx HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request.append(body.begin(), body.end());
  int busy = Connect(port_);
  // This connection never sends a byte. It shows that draining waits for started requests and not
  // for silent connections.
  int idle = Connect(port_);
  ASSERT_GE(busy, 0);
  ASSERT_GE(idle, 0);
  const size_t half = request.size() / 2;
  ASSERT_EQ(send(busy, request.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
  // Gives the server time to read the first half, so the request counts as begun when the signal
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server_->Signal(SIGTERM);
  // Leaves time for the signal to take effect before the port is tried again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(Connect(port_), 0);  // no longer accepting
  char byte;
  timeval tv{2, 0};
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // 0 is an orderly close by the server; a connection left open would time out after 2 seconds
  // with -1.
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);  // the idle connection is closed
  close(idle);
  ASSERT_EQ(send(busy, request.data() + half, request.size() - half, MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size() - half));
  std::string reply;
  char buf[4096];
  setsockopt(busy, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t got;
  while ((got = recv(busy, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(got));
  close(busy);
  Answer a = Parse(reply);
  EXPECT_EQ(a.status, 200) << reply;
  EXPECT_EQ(a.body, "comment posted");
  // Checked after the reply, since the server may exit only once the busy request is answered.
  EXPECT_EQ(server_->Wait(), 0) << Log();
  EXPECT_NE(Log().find("stopped by SIGTERM"), std::string::npos) << Log();
  // Reads the database after the server is gone, so the comment must have been stored and not
  // merely acknowledged.
  Process list({"list-comments", "--db", dir_ + "/dravik.db"}, dir_ + "/list.log");
  EXPECT_EQ(list.Wait(), 0);
  EXPECT_NE(list.Rest().find("still stored"), std::string::npos);
}

// Two servers on one PostgreSQL database, as behind a balancer.
class PostgresServers : public ServerProgram {
 protected:
  void SetUp() override {
    ServerProgram::SetUp();
    // When PostgreSQL is missing, the macro returns from SetUp with a skip or a failure, and the
    // test body does not run.
    DV_NEED_POSTGRES(cluster);
    // The counter separates the tests of one program and the pid separates programs, as in
    // servers_4711_0 and servers_4711_1.
    static int serial = 0;
    uri_ = cluster->NewDatabase("servers_" + std::to_string(getpid()) + "_" +
                                std::to_string(serial++));
    ASSERT_FALSE(uri_.empty());
  }
  // Both servers get the same options and trust the same agents. The first is waited for until its
  // ready line before the second starts.
  void StartBoth(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(),
                 {"--trust-reader", dravik::Hex(reader_id_), "--trust-comment", program_});
    a_ = StartOn(extra, "127.0.0.1", uri_, dir_ + "/a.log", port_a_);
    b_ = StartOn(extra, "127.0.0.1", uri_, dir_ + "/b.log", port_b_);
    ASSERT_GT(port_a_, 0);
    ASSERT_GT(port_b_, 0);
  }
  Answer At(int port, const std::string& method, const std::string& path, const Bytes& body = {}) {
    return Parse(Exchange(port, method, path, body));
  }
  // Stops both servers before the base class cleans up; after a skipped SetUp the pointers are
  // null and reset does nothing.
  void TearDown() override {
    a_.reset();
    b_.reset();
    ServerProgram::TearDown();
  }
  // Passed as --db to servers and commands alike, in place of a file path.
  std::string uri_;
  std::unique_ptr<Process> a_, b_;
  int port_a_ = 0, port_b_ = 0;
};

TEST_F(PostgresServers, ANonceFromOneServerIsAcceptedByTheOtherOnce) {
  StartBoth();
  EXPECT_NE(ReadAll(dir_ + "/a.log").find("nonces are kept in " + uri_), std::string::npos)
      << ReadAll(dir_ + "/a.log");
  Digest n = AsDigest(At(port_a_, "GET", "/Comment.ashx").body);
  Bytes body = Key().CommentBody(n, comment_id_, u"Ann", u"via b");
  Answer posted = At(port_b_, "POST", "/Comment.ashx", body);
  EXPECT_EQ(posted.status, 200) << posted.body << ReadAll(dir_ + "/b.log");
  // The server that issued the nonce must refuse it too, although the other one accepted it.
  for (int port : {port_a_, port_b_}) {
    Answer replay = At(port, "POST", "/Comment.ashx", body);
    EXPECT_EQ(replay.status, 403);
    EXPECT_EQ(replay.body, "nonce unknown or used");
  }
  // A reader's nonce presented for a comment: refused, and gone on both.
  Digest r = AsDigest(At(port_b_, "GET", "/Subscriber.ashx").body);
  Answer wrong =
      At(port_a_, "POST", "/Comment.ashx", Key().CommentBody(r, comment_id_, u"A", u"B"));
  EXPECT_EQ(wrong.body, "nonce was issued for the other endpoint");
  // Correct endpoint and genuine body this time, but the refused attempt has already used the
  // nonce up, even for the server that issued it.
  Answer after = At(port_b_, "POST", "/Subscriber.ashx", Key().ReaderBody(r, reader_id_));
  EXPECT_EQ(after.body, "nonce unknown or used");
  // A fresh nonce crossing in the other direction is accepted, so the refusals above came from the
  // nonces and not from the setup.
  Digest fresh = AsDigest(At(port_b_, "GET", "/Subscriber.ashx").body);
  Answer entries = At(port_a_, "POST", "/Subscriber.ashx", Key().ReaderBody(fresh, reader_id_));
  EXPECT_EQ(entries.status, 200) << entries.body;

  Process list({"list-comments", "--db", uri_}, dir_ + "/list.log");
  EXPECT_EQ(list.Wait(), 0) << ReadAll(dir_ + "/list.log");
  std::string out = list.Rest();
  EXPECT_NE(out.find("via b"), std::string::npos) << out;
  // One comment in the table means that neither the replays nor the wrong-endpoint attempt stored
  // anything.
  EXPECT_NE(out.find("1 comment\n"), std::string::npos) << out;
}

TEST_F(PostgresServers, OneNoncePostedToBothAtOnceStoresOneComment) {
  StartBoth();
  // Repeated because the outcome depends on timing; the text of the rounds runs from "round 0" to
  // "round 2".
  for (int round = 0; round < 3; ++round) {
    Digest n = AsDigest(At(port_a_, "GET", "/Comment.ashx").body);
    Bytes body =
        Key().CommentBody(n, comment_id_, u"Race",
                          u"round " + std::u16string(1, u'0' + static_cast<char16_t>(round)));
    // Atomic because six threads count at once.
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        // Odd threads go to the first server and even ones to the second, three each, all with the
        // same body.
        Answer a = At(t % 2 ? port_a_ : port_b_, "POST", "/Comment.ashx", body);
        if (a.status == 200) ++ok;
        if (a.status == 403 && a.body == "nonce unknown or used") ++refused;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 1);
    // Counting the refusals as well catches a request that failed in some other way: 1 + 5
    // accounts for all six.
    EXPECT_EQ(refused, 5);
  }
  Process list({"list-comments", "--db", uri_}, dir_ + "/list.log");
  EXPECT_EQ(list.Wait(), 0);
  EXPECT_NE(list.Rest().find("3 comments\n"), std::string::npos);
}

TEST_F(PostgresServers, TheNonceCapHoldsOnTheDatabase) {
  StartBoth({"--max-nonces", "3", "--samples"});
  // These nonces are never spent, so they stay outstanding and fill the limit of 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(At(port_a_, "GET", "/Comment.ashx").status, 200);
  Answer full = At(port_a_, "GET", "/Comment.ashx");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "too many nonces outstanding; try again later");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // b counts the table again
  // The second server has issued no nonce itself, so its refusal shows that the count comes from
  // the shared table and covers both endpoints.
  EXPECT_EQ(At(port_b_, "GET", "/Subscriber.ashx").status, 503);
  // The samples went in once, by whichever server created the tables.
  Process list({"list-entries", "--db", uri_}, dir_ + "/list.log");
  EXPECT_EQ(list.Wait(), 0);
  EXPECT_NE(list.Rest().find("3 entries\n"), std::string::npos);
}

}  // namespace
