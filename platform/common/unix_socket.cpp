// Unix stream sockets of the platform side: connecting, listening, frames, and the server.
#include "platform/common/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>

#include "platform/common/byte_order.h"

namespace unixsock {
namespace {

using Clock = std::chrono::steady_clock;

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether someone accepts connections on the socket file: a non-blocking connect that is
// refused means a stale file; one that succeeds, or finds the backlog full, a live server.
bool Answers(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(probe);
  return live;
}

// The accept errors that say the process or the system is out of something for a while.
bool OutOfResources(int number) {
  return number == EMFILE || number == ENFILE || number == ENOBUFS || number == ENOMEM;
}

// Accept errors of one connection only: the next accept may well succeed.
bool PassingError(int number) {
  return number == EINTR || number == ECONNABORTED || number == EPROTO || number == EPERM ||
         number == EAGAIN || number == EWOULDBLOCK;
}

}  // namespace

std::string PathOfSetting(std::string_view setting) {
  constexpr std::string_view prefix = "unix:";
  if (setting.size() <= prefix.size() || setting.substr(0, prefix.size()) != prefix) return {};
  return std::string(setting.substr(prefix.size()));
}

int Connect(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) {
    error = "unusable socket path '" + path + "'";
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot create a socket: ") + std::strerror(errno);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFrame(int fd, std::span<const uint8_t> bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  uint8_t count[4];
  dv::StoreLe32(count, n);
  return WriteAll(fd, count, 4) && WriteAll(fd, bytes.data(), bytes.size());
}

void SetSendTimeout(int fd, int timeoutMs) {
  timeval tv{};
  if (timeoutMs > 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

ReadStatus ReadFrame(int fd, std::vector<uint8_t>& frame, uint32_t maxFrame, int timeoutMs,
                     uint32_t* announced) {
  frame.clear();
  uint8_t count[4];
  size_t have = 0;     // bytes of the count, then of the body
  bool body = false;   // the count is complete
  uint32_t total = 0;  // the body's announced size
  Clock::time_point deadline{};
  for (;;) {
    if (body && have == total) return ReadStatus::kFrame;
    const bool begun = body || have > 0;
    if (begun && timeoutMs >= 0) {
      // Wait only as long as the frame has left; poll also wakes on a shutdown of the socket.
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ReadStatus::kTimedOut;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return ReadStatus::kCut;
        if (rc > 0) break;
      }
    }
    ssize_t n;
    if (!body) {
      n = ::recv(fd, count + have, 4 - have, 0);
    } else {
      // Grow by what may come next, at most as much as has come so far (and 64 KiB to start),
      // so the buffer stays within twice the bytes received whatever the count says.
      const size_t step = std::min<size_t>(total - have, std::max<size_t>(have, 64u << 10));
      frame.resize(have + step);
      n = ::recv(fd, frame.data() + have, step, 0);
      frame.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return begun ? ReadStatus::kCut : ReadStatus::kClosed;
    if (!begun) deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    have += static_cast<size_t>(n);
    if (!body && have == 4) {
      total = dv::LoadLe32(count);
      if (announced != nullptr) *announced = total;
      if (total > maxFrame) return ReadStatus::kTooLarge;
      body = true;
      have = 0;
    }
  }
}

std::string Describe(const ListenError& error, const std::string& path) {
  const std::string quoted = "'" + path + "'";
  const char* what = "";
  switch (error.failure) {
    case ListenFailure::kNone:
      return "no error";
    case ListenFailure::kPathTooLong:
      return "unusable socket path " + quoted + " (empty, or too long for a Unix socket)";
    case ListenFailure::kNotASocket:
      return quoted + " exists and is not a socket";
    case ListenFailure::kLive:
      return "a server already listens on " + quoted;
    case ListenFailure::kSocket:
      what = "cannot create a socket for ";
      break;
    case ListenFailure::kBind:
      what = "cannot bind ";
      break;
    case ListenFailure::kListen:
      what = "cannot listen on ";
      break;
  }
  return what + quoted + ": " + std::strerror(error.number);
}

struct Server::State {
  struct Session {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };

  std::string path;
  ino_t inode = 0;  // of the socket file we bound, so we remove only our own
  dev_t device = 0;
  ServerOptions options;
  int listener = -1;
  int wake[2] = {-1, -1};  // Stop and the end of a session write here
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::list<Session> sessions;
  Counts counts;

  // Episodes of refusal, each logged when it starts and when it ends. An episode ends at the
  // first session started after a second without refusals, so a server that hovers at its
  // cap logs two lines, not two for every connection refused.
  bool full = false;  // connections are being closed: maxSessions are running
  uint64_t refusedWhileFull = 0;
  Clock::time_point lastRefused{};
  // Accept fails: out of descriptors or memory. The episode ends only after a calm second, so
  // a server that flaps at its limit (a freed descriptor taken at once) logs it once.
  bool starved = false;
  Clock::time_point lastStarved{};

  void Log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "%s: %s\n", options.name.c_str(), line.c_str());
    }
  }

  void Wake() const {
    const uint8_t byte = 1;
    ssize_t ignored = ::write(wake[1], &byte, 1);  // a full pipe wakes the loop anyway
    (void)ignored;
  }

  // Joins the threads of finished sessions.
  void Reap() {
    std::list<Session> finished;
    {
      std::lock_guard lock(mutex);
      for (auto it = sessions.begin(); it != sessions.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), sessions, it);
        it = next;
      }
    }
    for (Session& s : finished) {
      if (s.thread.joinable()) s.thread.join();
    }
  }

  void Start(int fd, const std::shared_ptr<const Handler>& handler) {
    std::unique_lock lock(mutex);
    if (counts.active >= options.maxSessions) {
      ++counts.refused;
      ++refusedWhileFull;
      lastRefused = Clock::now();
      if (!full) {
        full = true;
        Log("refusing connections: " + std::to_string(options.maxSessions) +
            " sessions are running (the most at once)");
      }
      lock.unlock();
      ::close(fd);
      return;
    }
    if (full && Clock::now() - lastRefused > std::chrono::seconds(1)) {
      full = false;
      Log("serving again after refusing " + std::to_string(refusedWhileFull) +
          " connection(s) while full");
      refusedWhileFull = 0;
    }
    sessions.push_back(Session{{}, fd, false});
    Session* session = &sessions.back();
    ++counts.active;
    auto body = [this, session, fd, handler] {
      (*handler)(fd);
      {
        std::lock_guard guard(mutex);
        ::close(fd);
        session->fd = -1;
        session->done = true;
        --counts.active;
      }
      Wake();
    };
    try {
      session->thread = options.startThread ? options.startThread(body) : std::thread(body);
      ++counts.served;
    } catch (const std::exception& e) {
      sessions.pop_back();
      --counts.active;
      ++counts.refused;
      lock.unlock();
      Log(std::string("cannot start a session (") + e.what() + "); connection closed");
      ::close(fd);
    }
  }
};

std::unique_ptr<Server> Server::Listen(const std::string& path, ServerOptions options,
                                       ListenError* error) {
  auto fail = [&](ListenFailure failure) -> std::unique_ptr<Server> {
    if (error != nullptr) *error = {failure, errno};
    return nullptr;
  };
  sockaddr_un address;
  if (!MakeAddress(path, address)) {
    errno = ENAMETOOLONG;
    return fail(ListenFailure::kPathTooLong);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return fail(ListenFailure::kNotASocket);
    }
    if (Answers(address)) {
      errno = EADDRINUSE;
      return fail(ListenFailure::kLive);
    }
    ::unlink(path.c_str());
  }
  auto state = std::make_unique<State>();
  state->path = path;
  state->options = std::move(options);
  if (state->options.maxSessions == 0) state->options.maxSessions = 1;
  state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return fail(ListenFailure::kSocket);
  const mode_t mask = ::umask(077);  // the socket file for our user alone
  const bool bound =
      ::bind(state->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int bindErrno = errno;
  ::umask(mask);
  if (!bound) {
    ::close(state->listener);
    errno = bindErrno;
    return fail(ListenFailure::kBind);
  }
  if (::lstat(path.c_str(), &st) == 0) {
    state->inode = st.st_ino;
    state->device = st.st_dev;
  }
  if (::listen(state->listener, state->options.backlog) != 0 ||
      ::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int number = errno;
    ::close(state->listener);
    ::unlink(path.c_str());
    errno = number;
    return fail(ListenFailure::kListen);
  }
  std::unique_ptr<Server> server(new Server());
  server->state_ = std::move(state);
  return server;
}

bool Server::Run(const Handler& handler) {
  State& s = *state_;
  // Shared with the sessions, which may outlive this call until the server is destroyed.
  const auto shared = std::make_shared<const Handler>(handler);
  int backoffMs = 0;  // while accepting is starved
  for (;;) {
    s.Reap();
    if (s.stopping) return true;
    pollfd fds[2] = {{s.listener, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    // While starved, the listener is left out: it stays readable, and polling it would spin.
    const int rc = ::poll(backoffMs > 0 ? fds + 1 : fds, backoffMs > 0 ? 1 : 2,
                          backoffMs > 0 ? backoffMs : -1);
    if (rc < 0 && errno != EINTR) {
      s.Log(std::string("poll: ") + std::strerror(errno));
      return false;
    }
    if (rc > 0 && (fds[1].revents & POLLIN) != 0) {
      uint8_t drain[64];
      while (::read(s.wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (s.stopping) return true;
    if (backoffMs == 0 && (rc <= 0 || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0))
      continue;
    const int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int number = errno;
      if (OutOfResources(number)) {
        s.lastStarved = Clock::now();
        if (!s.starved) {
          s.starved = true;
          s.Log(std::string("accept: ") + std::strerror(number) +
                "; waiting for sessions to end (new connections wait in the backlog)");
        }
        backoffMs = std::clamp(backoffMs * 2, 10, 1000);
        continue;
      }
      if (PassingError(number)) continue;
      s.Log(std::string("accept: ") + std::strerror(number));
      return false;
    }
    if (s.starved && Clock::now() - s.lastStarved > std::chrono::seconds(1)) {
      s.starved = false;
      s.Log("accepting again");
    }
    backoffMs = 0;
    // The servers act with this user's rights (files, network, the screen): serve only this
    // user's processes.
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        peer.uid != ::geteuid()) {
      s.Log("refused a connection of user " + std::to_string(static_cast<unsigned>(peer.uid)));
      ::close(fd);
      continue;
    }
    s.Start(fd, shared);
  }
}

void Server::Stop() {
  if (state_ == nullptr) return;
  state_->stopping = true;
  state_->Wake();
}

Server::Counts Server::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

Server::~Server() {
  if (state_ == nullptr) return;
  State& s = *state_;
  s.stopping = true;
  std::list<State::Session> sessions;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& session : s.sessions) {
      if (!session.done) ::shutdown(session.fd, SHUT_RDWR);
    }
  }
  // Sessions still touch their records until they end, so they are joined in place.
  for (;;) {
    std::thread thread;
    {
      std::lock_guard lock(s.mutex);
      auto it = std::find_if(s.sessions.begin(), s.sessions.end(),
                             [](const State::Session& x) { return x.thread.joinable(); });
      if (it == s.sessions.end()) break;
      thread = std::move(it->thread);
    }
    thread.join();
  }
  ::close(s.listener);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  struct stat st {};
  if (::lstat(s.path.c_str(), &st) == 0 && st.st_ino == s.inode && st.st_dev == s.device)
    ::unlink(s.path.c_str());
}

}  // namespace unixsock
