// Loopback TCP peers for the host's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace hosttest {

// A loopback TCP server that echoes what it receives until the peer closes.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) ::send(fd, buf, n, MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_;
  uint16_t port_;
  std::thread thread_;
};

// A loopback TCP server that accepts and then neither reads nor answers, holding each
// connection until it is destroyed. Its receive buffer is small, so a sender fills it soon.
// Backlog() is another listener whose queue is already full: a connect to it never completes.
class SilentServer {
 public:
  SilentServer() {
    listener_ = Listen(4);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    port_ = PortOf(listener_);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
      }
    });
    // Backlog 0 queues one connection, which this server makes itself and never accepts.
    full_ = Listen(0);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(PortOf(full_));
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~SilentServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
    ::close(filler_);
    ::close(full_);
  }
  uint16_t port() const { return port_; }
  uint16_t backlog_port() const { return PortOf(full_); }
  size_t accepted() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static int Listen(int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    return fd;
  }
  static uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  int listener_;
  int full_;
  int filler_;
  uint16_t port_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

}  // namespace hosttest
