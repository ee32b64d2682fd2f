// dvhost's listening side and the framing of host calls on a Unix stream socket.
#include "platform/host/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/host/wire.h"

namespace host {

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFrame(int fd, const std::vector<uint8_t>& bytes) {
  uint8_t count[4];
  wire::StoreLE32(count, static_cast<uint32_t>(bytes.size()));
  return WriteAll(fd, count, 4) && WriteAll(fd, bytes.data(), bytes.size());
}

bool ReadFrame(int fd, std::vector<uint8_t>& bytes) {
  uint8_t count[4];
  if (!ReadAll(fd, count, 4)) return false;
  const uint32_t length = wire::LoadLE32(count);
  if (length > kMaxFrame) return false;
  bytes.resize(length);
  return ReadAll(fd, bytes.data(), length);
}

std::string UnixPath(const std::string& setting) {
  const std::string prefix = "unix:";
  if (setting.size() <= prefix.size() || setting.compare(0, prefix.size(), prefix) != 0) return {};
  return setting.substr(prefix.size());
}

struct Server::State {
  std::string path;
  Settings settings;
  std::shared_ptr<ShareRegistry> shares = MakeShareRegistry();
  int listener = -1;
  int wake[2] = {-1, -1};
  std::mutex mutex;
  std::list<int> connections;
  std::list<std::thread> threads;
  bool stopping = false;

  void Serve(int fd) {
    std::string error;
    auto executor = Executor::Create(settings, &error, shares);
    std::vector<uint8_t> envelope;
    while (executor != nullptr && ReadFrame(fd, envelope)) {
      if (!WriteFrame(fd, executor->Answer(envelope))) break;
    }
    executor.reset();  // closes what the agent left open
    std::lock_guard lock(mutex);
    connections.remove(fd);
    ::close(fd);
  }
};

std::unique_ptr<Server> Server::Listen(const std::string& path, const Settings& settings,
                                       std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what + " '" + path + "': " + std::strerror(errno);
    return nullptr;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return fail("unusable socket path");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Verify the data directory now, so a bad --data-dir fails at start and not per call.
  std::string dirError;
  if (Executor::Create(settings, &dirError) == nullptr) {
    if (error != nullptr) *error = dirError;
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->path = path;
  state->settings = settings;
  state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return fail("cannot create a socket for");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    // Replace the socket file only when no one answers on it.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      ::close(state->listener);
      errno = EADDRINUSE;
      return fail("another host already serves");
    }
    ::unlink(path.c_str());
  }
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(state->listener);
    return fail("cannot bind");
  }
  if (::listen(state->listener, 16) != 0 || ::pipe2(state->wake, O_CLOEXEC) != 0) {
    ::close(state->listener);
    ::unlink(path.c_str());
    return fail("cannot listen on");
  }
  std::unique_ptr<Server> server(new Server());
  server->state_ = std::move(state);
  return server;
}

void Server::Run() {
  auto state = state_;
  for (;;) {
    pollfd fds[2] = {{state->listener, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The host acts with this user's rights on its files and network: serve only this user.
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        peer.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(state->mutex);
    if (state->stopping) {
      ::close(fd);
      return;
    }
    state->connections.push_back(fd);
    state->threads.emplace_back([state, fd] { state->Serve(fd); });
  }
}

void Server::Stop() {
  if (state_ == nullptr) return;
  const uint8_t byte = 1;
  ssize_t ignored = ::write(state_->wake[1], &byte, 1);
  (void)ignored;
}

Server::~Server() {
  if (state_ == nullptr) return;
  Stop();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
    threads.swap(state_->threads);
  }
  for (std::thread& t : threads) t.join();
  ::close(state_->listener);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
  ::unlink(state_->path.c_str());
}

}  // namespace host
