// The loopback HTTP client of the server's tests and benchmarks: a connection, the request as
// the agents write it, and the pieces of an answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace dvtest {

// A socket connected to the loopback address of `family` at `port`, or -1. With
// `timeout_seconds` above 0 its sends and receives give up after that long.
inline int ConnectLoopback(int port, int family = AF_INET, int timeout_seconds = 0) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeout_seconds > 0) {
    timeval tv{timeout_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A request as the agents send it (HTTP/1.0, their two headers), with `extra_headers` (whole
// lines, each ending in CRLF) before theirs.
template <typename Body>
std::string AgentRequest(const std::string& method, const std::string& path, const Body& body,
                         const std::string& extra_headers = "") {
  std::string request =
      method + " " + path + " HTTP/1.0\r\n" + extra_headers +
      "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  request.append(body.begin(), body.end());
  return request;
}

// The status of an answer ("HTTP/1.x NNN ..."), 0 when there is none.
inline int StatusOf(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return 0;
  return (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + reply[11] - '0';
}

// What follows the head of an answer; "" without a head.
inline std::string BodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The p-th percentile (0..100) of sorted values, 0 of none.
inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// Resident memory of a process in KiB, from /proc; 0 when it cannot be read.
inline long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace dvtest
