// Unix stream sockets of the platform side: the servers dvhost and oskd and the Keld's links
// to them. One copy of what both need: the "unix:PATH" setting, connecting, listening with a
// stale socket file replaced, the 4-byte little-endian frames both protocols use, and a server
// that runs each connection on its own thread.
//
// The server serves for ever: a finished session's thread is joined and its socket closed at
// once; at most `maxSessions` run at a time and a connection beyond that is closed at once
// (the peer sees the end of the stream, never a hang); only processes of the serving user are
// served; when descriptors run out (EMFILE, ENFILE) accepting backs off instead of spinning,
// and each such episode is logged once; a thread that cannot be started costs its connection,
// not the server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace unixsock {

// PATH of "unix:PATH"; empty when the setting has another form or no path.
std::string PathOfSetting(std::string_view setting);

// A connected stream socket (close-on-exec), or -1 with the reason in `error`.
int Connect(const std::string& path, std::string& error);

// Whole-buffer writes, retried on EINTR and short transfers; false on an error or when a send
// timeout of the socket (SetSendTimeout) ran out.
bool WriteAll(int fd, const uint8_t* data, size_t length);
// A frame: the 4-byte little-endian count, then the bytes.
bool WriteFrame(int fd, std::span<const uint8_t> bytes);

enum class ReadStatus {
  kFrame,     // a whole frame is in `frame`
  kClosed,    // the stream ended (or failed) before the first byte of a frame
  kCut,       // the stream ended or failed inside a frame
  kTooLarge,  // the count announced more than the largest frame; `announced` holds it
  kTimedOut,  // a frame had begun and its rest did not come in time
};

// Reads one frame. Waits without limit for its first byte (a peer may sit idle between
// frames); from then on the whole frame must arrive within `timeoutMs` (negative: no limit).
// The buffer grows with the bytes actually received, never to the announced count up front.
ReadStatus ReadFrame(int fd, std::vector<uint8_t>& frame, uint32_t maxFrame, int timeoutMs,
                     uint32_t* announced = nullptr);

// Bounds each blocking send on `fd` (milliseconds; 0 or negative: no bound).
void SetSendTimeout(int fd, int timeoutMs);

// Why Listen failed.
enum class ListenFailure { kNone, kPathTooLong, kNotASocket, kLive, kSocket, kBind, kListen };
struct ListenError {
  ListenFailure failure = ListenFailure::kNone;
  int number = 0;  // errno of the failing call
};

struct ServerOptions {
  std::string name = "server";  // the program's name, which starts every log line
  size_t maxSessions = 64;      // sessions served at once; at least 1
  int backlog = 64;
  // Log lines (without the name or the newline); default: "NAME: line" on standard error.
  std::function<void(const std::string&)> log;
  // Starts the thread of one session; throws (std::system_error) when it cannot. Default:
  // a std::thread. Tests replace it to fail on demand.
  std::function<std::thread(std::function<void()>)> startThread;
};

class Server {
 public:
  // Serves one connection until it ends; the server closes `fd` afterwards.
  using Handler = std::function<void(int fd)>;

  // Binds and listens on `path` (the socket file for this user alone). An existing socket
  // file that no one answers on is replaced; a live one, or any other file, is left alone.
  static std::unique_ptr<Server> Listen(const std::string& path, ServerOptions options,
                                        ListenError* error);
  // Stops, ends every session (their sockets are shut down) and waits for them, and removes
  // the socket file if it is still ours.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Stop(); false (logged) when accepting failed for good.
  bool Run(const Handler& handler);
  // Safe from a signal handler and from any thread, also before Run.
  void Stop();

  struct Counts {
    uint64_t served = 0;   // sessions started
    uint64_t refused = 0;  // connections closed at once: too many sessions, or no thread
    size_t active = 0;     // sessions running now
  };
  Counts counts() const;

 private:
  Server() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// A message for a failed Listen on `path` ("cannot bind '/run/x.sock': Permission denied").
std::string Describe(const ListenError& error, const std::string& path);

}  // namespace unixsock
