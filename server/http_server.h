// The endpoints on HTTP: the agents send HTTP/1.0 requests and read each answer until the
// connection closes, so every answer carries Content-Length, and an answer closes its
// connection unless the request asked to keep it (HTTP/1.1 without "Connection: close", HTTP/1.0
// with "Connection: keep-alive", as a front such as nginx sends). A kept connection reads its
// next request under the same limits as the first, its idle and request deadlines counted from
// the end of the answer; requests sent ahead of their answers (pipelined) are answered in order.
//
// One epoll loop per processor the server may run on; all of them wait on the one listening
// socket (EPOLLEXCLUSIVE wakes one loop per new connection), and a connection stays with the
// loop that accepted it. A loop reads each request with the limits of RequestParser and a
// deadline for the whole request (so a client that trickles bytes cannot hold anything for
// long), and writes each answer without blocking under a deadline of its own. A request the
// service answers at once (Service::Quick: no disk flush, no database round trip) is served on
// the loop that read it; the others go to a small pool of workers, which serve them and write
// the answers themselves, giving a connection back to its loop only when its answer does not
// fit the socket or a lingering close follows. When the service waits on a database server for
// every request (Service::remote), hand-offs would only add to the wait: there are then as many
// loops as workers would be, each serving its own requests. A connection costs a few bytes of
// state until it is complete, never a thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/http_request.h"
#include "server/service.h"

namespace dravik {

struct HttpLimits {
  RequestLimits request;
  // From the connection's start (on a kept connection, from the end of the last answer): to
  // the first byte of the request, and to its end.
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds request_timeout{10000};
  // From the answer being ready to its last byte sent.
  std::chrono::milliseconds write_timeout{10000};
  // After an answer to a request whose rest was not read: how long to read and drop what the
  // client still sends, so that the answer is not lost to a reset.
  std::chrono::milliseconds linger_timeout{1000};
  // Connections open at once; one more is answered 503 and closed.
  size_t max_connections = 1024;
  // Threads running the requests that wait (comments in a local database); 0: one per
  // processor, at least four.
  unsigned workers = 0;
  // Epoll loops; 0: one per processor this process may run on, or as many as the workers would
  // be when every request waits on a database server (which the loops then serve themselves).
  unsigned loops = 0;
  // After Stop(): how long the requests in flight may take to be read, served and answered.
  std::chrono::milliseconds drain_timeout{10000};
};

class HttpServer {
 public:
  using LogSink = std::function<void(const std::string& line)>;
  HttpServer(Service& service, LogSink log, HttpLimits limits = {});
  ~HttpServer();

  // Lines in blocks: a loop gathers the lines of one turn and hands them to `write` at its
  // end, in one call, each line ending in a line feed (so a log costs one write a turn, not one
  // a request); a line logged off the loops goes alone. Without it, each line goes to the
  // LogSink as it is made. Before Run().
  using LogBlockSink = std::function<void(const std::string& lines)>;
  void BatchLog(LogBlockSink write);
  // Binds HOST:PORT (port 0: any free port); false with `error` set on failure. HOST may be a
  // name, an IPv4 address or an IPv6 address (with or without brackets).
  bool Bind(const std::string& host, int port, std::string& error);
  // Serves on a socket BindListener made; the server owns it from here on.
  void Adopt(int listener);
  int port() const { return port_; }
  // Serves until Stop(); false if the listener failed.
  bool Run();
  // May be called from any thread, before or during Run(). Run() then stops accepting, reads,
  // serves and answers the requests it has (within HttpLimits::drain_timeout), and returns.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A listening socket on HOST:PORT (non-blocking, close-on-exec), or -1 with `error` set.
int BindListener(const std::string& host, int port, std::string& error);

// "HOST:PORT" to its parts; false for anything else.
bool ParseListen(const std::string& text, std::string& host, int& port);

}  // namespace dravik
