// Serving the executor on a Unix stream socket. Each call is a frame of a 4-byte little-endian
// count and the envelope; each answer a frame of the whole answer (prefix and reply message).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/common/unix_socket.h"
#include "platform/host/executor.h"

namespace host {

// The largest frame by default: of a request the host takes, and of an answer the Keld's link
// takes (a ReadFile answer carries up to kMaxTransfer bytes).
inline constexpr uint32_t kMaxFrame = 256u << 20;
inline constexpr size_t kDefaultMaxSessions = 64;
inline constexpr size_t kMaxMaxSessions = 100000;
// How long the rest of a request frame may take once its first byte has come.
inline constexpr std::chrono::seconds kDefaultFrameTimeout{10};

struct ServerOptions {
  size_t maxSessions = kDefaultMaxSessions;  // connections served at once; more are closed
  uint32_t maxFrame = kMaxFrame;             // a larger request frame ends its connection
  // Bounds a half-sent request frame, and the send of an answer to a peer that does not read
  // it. An agent idle between calls is never timed out. Zero: no bound.
  std::chrono::milliseconds frameTimeout = kDefaultFrameTimeout;
  // Where log lines go (default: "dvhost: ..." on standard error) and how a session's thread
  // starts (default: std::thread); tests replace them.
  std::function<void(const std::string&)> log;
  std::function<std::thread(std::function<void()>)> startThread;
};

// Serves one agent's connection with `executor` until the agent closes it: request frames as
// they arrive, each answered by one frame. Returns why the connection was ended by us (a
// frame too large, cut or stalled, an answer the peer did not take), empty at a clean end.
std::string ServeConnection(int fd, Executor& executor, const ServerOptions& options);

// A listening socket serving one executor per connection (all sharing one ShareRegistry),
// each connection on its own thread, which ends with it. A connection's files and sockets are
// closed when it ends. Only processes of the serving user are answered; others are
// disconnected at once, and so are connections beyond options.maxSessions.
class Server {
 public:
  // Binds and listens on `path`, replacing a stale socket file that no one serves.
  static std::unique_ptr<Server> Listen(const std::string& path, const Settings& settings,
                                        std::string* error);
  static std::unique_ptr<Server> Listen(const std::string& path, const Settings& settings,
                                        const ServerOptions& options, std::string* error);
  ~Server();  // stops, closes every connection and removes the socket file

  // Accepts connections until Stop() (from another thread or a signal handler); false when
  // accepting failed for good (logged).
  bool Run();
  void Stop();

  unixsock::Server::Counts counts() const;

 private:
  Server() = default;
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<unixsock::Server> server_;
};

}  // namespace host
