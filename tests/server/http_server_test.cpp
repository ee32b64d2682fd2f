// The HTTP front in-process on loopback, with short deadlines: slow and idle clients, a full
// house, refusals mid-body, what reaches the log, and the agents' handshakes all the while.
#include "server/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "server/store.h"
#include "tests/server/forge.h"
#include "tests/server/http_client.h"
#include "tests/support/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dvtest::Bytes;
using dvtest::Digest;

const Digest kCommentId = dvtest::FilledDigest(0xC3);

int Connect(int port) {
  return dvtest::ConnectLoopback(port);
}

// Everything until the server closes, or what came within `limit`.
std::string ReadToClose(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string reply;
  auto deadline = Clock::now() + limit;
  if (closed) *closed = false;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

class HttpFront : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = dravik::Store::Open(dir_ + "/dravik.db", error);
    ASSERT_TRUE(store_) << error;
    dravik::ServiceConfig config;
    config.comment.identities = {kCommentId};
    service_ = std::make_unique<dravik::Service>(*store_, config);
  }
  void Start(dravik::HttpLimits limits) {
    http_ = std::make_unique<dravik::HttpServer>(
        *service_,
        [this](const std::string& line) {
          std::lock_guard lock(log_mutex_);
          log_.push_back(line);
        },
        limits);
    std::string error;
    ASSERT_TRUE(http_->Bind("127.0.0.1", 0, error)) << error;
    port_ = http_->port();
    runner_ = std::thread([this] { http_->Run(); });
  }
  void TearDown() override {
    if (http_) http_->Stop();
    if (runner_.joinable()) runner_.join();
    http_.reset();
    service_.reset();
    store_.reset();
  }

  // One exchange as the agents make it; "" when nothing came within `limit`.
  std::string Exchange(const std::string& method, const std::string& path, const Bytes& body,
                       std::chrono::milliseconds limit = 3000ms) {
    int fd = Connect(port_);
    if (fd < 0) return "";
    std::string request =
        method + " " + path +
        " HTTP/1.0\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    request.append(body.begin(), body.end());
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string reply = ReadToClose(fd, limit, &closed);
    close(fd);
    return closed ? reply : "";
  }
  static std::string BodyOf(const std::string& reply) {
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
  }
  // GET a nonce and POST a comment over it; true when both answered 200 in time.
  bool Handshake(const dvtest::Forger& key, int i) {
    std::string nonce = BodyOf(Exchange("GET", "/Comment.ashx", {}));
    if (nonce.size() != 20) return false;
    Digest n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::u16string text = u"comment " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    std::string reply =
        Exchange("POST", "/Comment.ashx", key.CommentBody(n, kCommentId, u"N", text));
    return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && BodyOf(reply) == "comment posted";
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  const dvtest::ScratchDir scratch_{"dvhttp"};
  const std::string dir_ = scratch_.path();
  std::unique_ptr<dravik::Store> store_;
  std::unique_ptr<dravik::Service> service_;
  std::unique_ptr<dravik::HttpServer> http_;
  std::thread runner_;
  int port_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// 64 clients that each send a byte now and then hold no worker: the genuine handshakes made
// meanwhile are all answered.
TEST_F(HttpFront, SlowClientsDoNotStarveTheHandshakes) {
  Start({});
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const char head[] = "POST /Comment.ashx HTTP/1.0\r\nContent-Length: 400\r\n\r\n";
    for (size_t at = 0; at < sizeof head - 1 && !done; ++at) {
      for (int fd : slow) send(fd, head + at, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  dvtest::Forger key;
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += Handshake(key, i);
  done = true;
  trickle.join();
  for (int fd : slow) close(fd);
  EXPECT_EQ(answered, 20);
}

// A whole request has one deadline from the connection's start; bytes that keep trickling in
// do not extend it, and a connection that sends nothing is dropped sooner.
TEST_F(HttpFront, ATricklingClientCannotStretchTheDeadline) {
  dravik::HttpLimits limits;
  limits.idle_timeout = 300ms;
  limits.request_timeout = 600ms;
  Start(limits);

  int idle = Connect(port_);
  auto t0 = Clock::now();
  bool closed = false;
  std::string reply = ReadToClose(idle, 5000ms, &closed);
  auto idle_took = Clock::now() - t0;
  close(idle);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply, "");  // nothing was asked, nothing is answered
  EXPECT_LT(idle_took, 3000ms);

  int fd = Connect(port_);
  t0 = Clock::now();
  const std::string head = "GET /Comment.ashx HTTP/1.0\r\nX-Pad: " + std::string(200, 'p');
  size_t sent = 0;
  std::string answer;
  closed = false;
  while (sent < head.size() && Clock::now() - t0 < 5000ms) {
    if (send(fd, head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
    answer += ReadToClose(fd, 50ms, &closed);
    if (closed) break;
  }
  auto took = Clock::now() - t0;
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, head.size());
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3000ms);
  EXPECT_NE(answer.find("408 Request Timeout"), std::string::npos) << answer;
  EXPECT_EQ(BodyOf(answer), "request timed out");
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(" 127.0.0.1 - - 408 request timed out"), std::string::npos)
      << log.back();
}

// A chunked upload without end is answered 413 as soon as its body passes the limit; the
// client reads that answer while it is still sending.
TEST_F(HttpFront, AChunkedUploadIsRefusedAtTheLimit) {
  Start({});
  int fd = Connect(port_);
  std::string head = "POST /Comment.ashx HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string chunk = "4000\r\n" + std::string(0x4000, 'u') + "\r\n";
  size_t sent = 0;
  std::string reply;
  bool closed = false;
  auto t0 = Clock::now();
  while (sent < (200u << 20) && Clock::now() - t0 < 10s) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      reply = ReadToClose(fd, 2000ms, &closed);
      break;
    }
    // A short send leaves the rest of the chunk for the next turn, so the framing stays whole
    // however the socket takes the bytes.
    const size_t at = sent % chunk.size();
    ssize_t n = send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // The server stopped reading: its answer is what remains to read.
      reply = ReadToClose(fd, 2000ms, &closed);
      break;
    }
    sent += static_cast<size_t>(n);
  }
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, 8u << 20);  // the socket buffers' worth, not the 200 MiB
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(BodyOf(reply), "request body is too long");
  // The server still serves.
  EXPECT_EQ(BodyOf(Exchange("GET", "/Comment.ashx", {})).size(), 20u);
}

// Beyond the cap of open connections a client gets a prompt 503, and once connections close
// there is room again.
TEST_F(HttpFront, AFullHouseAnswersBusy) {
  dravik::HttpLimits limits;
  limits.max_connections = 4;
  Start(limits);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(port_));
  std::this_thread::sleep_for(100ms);  // accepted
  auto t0 = Clock::now();
  std::string busy = Exchange("GET", "/Comment.ashx", {}, 2000ms);
  EXPECT_LT(Clock::now() - t0, 1000ms);
  EXPECT_EQ(busy.substr(0, busy.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(BodyOf(busy), "server busy: too many connections");
  for (int fd : held) close(fd);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(BodyOf(Exchange("GET", "/Comment.ashx", {})).size(), 20u);
}

// A path that decodes to a line feed and an escape byte cannot forge a log line or reach the
// operator's terminal; a long one is cut.
TEST_F(HttpFront, TheLogEscapesWhatCameFromOutside) {
  Start({});
  const std::string forged =
      "/x%0a2026-01-01%2000:00:00%20127.0.0.1%20POST%20/Comment.ashx%20200%20comment%201%20"
      "stored%1b[2J\\";
  EXPECT_NE(Exchange("GET", forged, {}).find("404 Not Found"), std::string::npos);
  EXPECT_NE(Exchange("GET", "/" + std::string(5000, 'L'), {}).find("404"), std::string::npos);
  EXPECT_NE(Exchange("G\xc3\xa9T", "/Comment.ashx", {}).find("400"), std::string::npos);
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& line : log) {
    SCOPED_TRACE(line);
    EXPECT_LT(line.size(), 400u);
    for (char c : line)
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<uint8_t>(c));
  }
  EXPECT_NE(log[0].find(" GET /x\\x0a2026-01-01\\x2000:00:00\\x20127.0.0.1\\x20POST"),
            std::string::npos);
  EXPECT_NE(log[0].find("stored\\x1b[2J\\\\ 404 not found"), std::string::npos);
  EXPECT_NE(log[1].find("LLL... 404 not found"), std::string::npos);
  EXPECT_NE(log[2].find(" G\\xc3\\xa9T - 400 bad request: malformed method"), std::string::npos);
}

// Several loops share the one listener, and comments go through the workers: handshakes from
// many clients at once are all answered, and a request followed by stray bytes still gets its
// whole answer before the lingering close, whether a loop or a worker served it.
TEST_F(HttpFront, EveryLoopAndWorkerAnswersInFull) {
  dravik::HttpLimits limits;
  limits.loops = 3;
  limits.workers = 2;
  Start(limits);
  dvtest::Forger key;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) answered += Handshake(key, t * 10 + i);
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered, 80);

  auto with_extra = [&](const std::string& method, const Bytes& body) {
    int fd = Connect(port_);
    std::string request =
        method + " /Comment.ashx HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    request.append(body.begin(), body.end());
    request += "stray bytes after the request";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string reply = ReadToClose(fd, 3000ms, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    return reply;
  };
  std::string nonce = BodyOf(with_extra("GET", {}));  // served on a loop
  ASSERT_EQ(nonce.size(), 20u);
  Digest n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  std::string posted = with_extra("POST", key.CommentBody(n, kCommentId, u"N", u"stray"));
  EXPECT_EQ(posted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << posted;  // served by a worker
  EXPECT_EQ(BodyOf(posted), "comment posted");
  std::string error;
  auto stored = store_->Comments(error);
  ASSERT_TRUE(stored) << error;
  EXPECT_EQ(stored->size(), 81u);
}

// The port stays this server's alone: the listener is shared among the loops, not through
// SO_REUSEPORT, so a second server cannot bind it.
TEST_F(HttpFront, ASecondServerCannotTakeThePort) {
  Start({});
  std::string error;
  EXPECT_LT(dravik::BindListener("127.0.0.1", port_, error), 0);
  EXPECT_NE(error.find("address in use"), std::string::npos) << error;
}

// curl and other HTTP/1.1 clients ask before sending a body; they hear "100 Continue".
TEST_F(HttpFront, AnsweredExpectContinue) {
  Start({});
  int fd = Connect(port_);
  std::string head =
      "POST /Comment.ashx HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
      "Content-Length: 3\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[64];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))),
            "HTTP/1.1 100 Continue\r\n\r\n");
  send(fd, "abc", 3, MSG_NOSIGNAL);
  std::string reply = ReadToClose(fd, 3000ms);
  close(fd);
  EXPECT_EQ(BodyOf(reply), "request body has the wrong size");
}

// The answers these tests expect, byte for byte: "not found" and "method not allowed", with the
// connection kept or closed.
std::string NotFound(bool keep) {
  return std::string("HTTP/1.1 404 Not Found\r\nConnection: ") + (keep ? "keep-alive" : "close") +
         "\r\nContent-Length: 9\r\nContent-Type: text/plain\r\n\r\nnot found";
}
std::string NotAllowed(bool keep) {
  return std::string("HTTP/1.1 405 Method Not Allowed\r\nConnection: ") +
         (keep ? "keep-alive" : "close") +
         "\r\nContent-Length: 18\r\nContent-Type: text/plain\r\n\r\nmethod not allowed";
}

// What the client sends decides whether the connection stays open after each answer; requests
// sent ahead of their answers are answered in order, and the one that asks for close (or a
// refusal) ends the connection there. The agents' HTTP/1.0 requests always get close.
TEST_F(HttpFront, KeptConnectionsAnswerEachRequestInOrder) {
  Start({});
  struct Case {
    const char* what;
    std::string sent;
    std::string answered;  // everything before the server closes
  };
  const Case cases[] = {
      {"HTTP/1.0 as the agents send it", "GET /x HTTP/1.0\r\n\r\n", NotFound(false)},
      {"HTTP/1.1 asking for close", "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n",
       NotFound(false)},
      {"pipelined, the last asking for close",
       "GET /x HTTP/1.1\r\n\r\nDELETE /Comment.ashx HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /z HTTP/1.0\r\n\r\n"
       "GET /never HTTP/1.1\r\n\r\n",
       NotFound(true) + NotAllowed(true) + NotFound(true) + NotFound(false)},
      {"a body, then a request the parser refuses",
       "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /x HTTP/2.0\r\n\r\n",
       NotFound(true) +
           "HTTP/1.1 505 HTTP Version Not Supported\r\nConnection: close\r\nContent-Length: 26"
           "\r\nContent-Type: text/plain\r\n\r\nHTTP version not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ(ReadToClose(fd, 3000ms, &closed), c.answered);
    EXPECT_TRUE(closed);
    close(fd);
  }
}

// A genuine comment handshake on one connection, the POST served by a worker, which gives the
// connection back to its loop for the next request; then the connection's idle deadline, from
// the end of the last answer, closes it without a word.
TEST_F(HttpFront, AHandshakeOnOneKeptConnectionThenItsIdleDeadline) {
  dravik::HttpLimits limits;
  limits.idle_timeout = 300ms;
  Start(limits);
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  auto exchange = [&](const std::string& method, const Bytes& body) {
    std::string request = dvtest::AgentRequest(method, "/Comment.ashx", body, "Host: h\r\n");
    request.replace(request.find("HTTP/1.0"), 8, "HTTP/1.1");
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // One answer: its head, then as many bytes as its Content-Length says.
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos ||
           got.size() < got.find("\r\n\r\n") + 4 +
                            std::stoul(got.substr(got.find("Content-Length: ") + 16))) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) return std::string("(no answer) ") + got;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::string("(closed) ") + got;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  const std::string nonce_head =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 20\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  std::string nonce = exchange("GET", {});
  ASSERT_EQ(nonce.substr(0, nonce_head.size()), nonce_head);
  Digest n;
  std::string bytes = BodyOf(nonce);
  ASSERT_EQ(bytes.size(), 20u);
  std::copy(bytes.begin(), bytes.end(), n.begin());
  dvtest::Forger key;
  EXPECT_EQ(exchange("POST", key.CommentBody(n, kCommentId, u"N", u"kept")),
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 14\r\n"
            "Content-Type: text/plain\r\n\r\ncomment posted");
  EXPECT_EQ(exchange("GET", {}).substr(0, nonce_head.size()), nonce_head);
  const auto idle_from = Clock::now();
  bool closed = false;
  EXPECT_EQ(ReadToClose(fd, 3000ms, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - idle_from, 250ms);
  close(fd);
}

// The request deadline holds for every request of a kept connection, counted from the end of
// the answer before it: a second request that trickles in past it is answered 408 and closed.
TEST_F(HttpFront, TheSecondRequestHasADeadlineOfItsOwn) {
  dravik::HttpLimits limits;
  limits.idle_timeout = 400ms;
  limits.request_timeout = 400ms;
  Start(limits);
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string first = "GET /x HTTP/1.1\r\n\r\n";
  send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadToClose(fd, 200ms), NotFound(true));
  for (const char* piece : {"GET /x HTTP/1.1\r\n", "Host: h\r\n", "X-A: 1\r\n", "X-B: 2\r\n"}) {
    send(fd, piece, std::strlen(piece), MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
  }
  bool closed = false;
  EXPECT_EQ(ReadToClose(fd, 3000ms, &closed),
            "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 17\r\n"
            "Content-Type: text/plain\r\n\r\nrequest timed out");
  EXPECT_TRUE(closed);
  close(fd);
}

}  // namespace
