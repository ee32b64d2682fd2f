// Serving the executor on a Unix stream socket, and the framing both ends use: each call is a
// 4-byte little-endian count and the envelope; each answer a 4-byte little-endian count and the
// whole answer (prefix and reply message).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/executor.h"

namespace host {

// The largest frame either end accepts; a larger count ends the connection.
inline constexpr uint32_t kMaxFrame = 256u << 20;

// Whole-buffer I/O on a stream descriptor, retried on EINTR and short transfers.
bool WriteAll(int fd, const uint8_t* data, size_t length);
bool ReadAll(int fd, uint8_t* data, size_t length);
bool WriteFrame(int fd, const std::vector<uint8_t>& bytes);
// False at end of stream, on an error, or when the count exceeds kMaxFrame.
bool ReadFrame(int fd, std::vector<uint8_t>& bytes);

// Parses "unix:PATH"; empty when the setting has another form.
std::string UnixPath(const std::string& setting);

// A listening socket serving one executor per connection (all sharing one ShareRegistry),
// each connection on its own thread. A connection's files and sockets are closed when it ends.
// Only processes of the serving user are answered; others are disconnected at once.
class Server {
 public:
  // Binds and listens on `path`, replacing a stale socket file that no one serves.
  static std::unique_ptr<Server> Listen(const std::string& path, const Settings& settings,
                                        std::string* error);
  ~Server();  // stops, closes every connection and removes the socket file

  // Accepts connections until Stop() (from another thread or a signal-safe flag).
  void Run();
  void Stop();

 private:
  Server() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace host
