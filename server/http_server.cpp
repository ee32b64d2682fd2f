#include "server/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <thread>

namespace dravik {

namespace {

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Longest body an endpoint reads; bigger ones are refused before they are read in full.
constexpr size_t kMaxBody = 64 * 1024;

// The library listens with a backlog of 5, so a burst of agents connecting at once would have
// their SYNs dropped and retried a second later. listen() again on the bound socket raises it.
void WidenBacklog(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_storage address{};
    socklen_t address_length = sizeof address;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0)
      continue;
    int bound = address.ss_family == AF_INET
                    ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                : address.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                    : -1;
    if (bound == port) ::listen(fd, SOMAXCONN);
  }
}

}  // namespace

struct HttpServer::Impl {
  httplib::Server http;
};

HttpServer::HttpServer(Service& service, LogSink log) : impl_(new Impl) {
  auto& http = impl_->http;
  auto logged = [log](const httplib::Request& req, int status, const std::string& what) {
    if (log)
      log(Timestamp() + " " + req.remote_addr + " " + req.method + " " + req.path + " " +
          std::to_string(status) + " " + what);
  };
  auto handle = [&service, logged](const httplib::Request& req, httplib::Response& res) {
    ByteView body(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
    Reply reply = service.Handle(req.method, req.path, body);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
    logged(req, reply.status, reply.log);
  };
  for (const char* path : {"/Subscriber.ashx", "/Comment.ashx"}) {
    http.Get(path, handle);
    http.Post(path, handle);
  }
  // Whatever the library refuses on its own (unknown paths and methods, oversized bodies)
  // still gets a short message of its reason.
  http.set_error_handler([logged](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string text;
    switch (res.status) {
      case 400:
        text = "bad request";
        break;
      case 404:
        text = "not found";
        break;
      case 405:
        text = "method not allowed";
        break;
      case 413:
        text = "request body is too long";
        break;
      case 414:
        text = "request line is too long";
        break;
      default:
        text = "request refused";
        break;
    }
    res.set_content(text, "text/plain");
    logged(req, res.status, text);
  });
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
  // server bind the same port and take half of the connections, with nonces it never issued.
  http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_payload_max_length(kMaxBody);
  // One request per connection, as the agents expect; the answer then says Connection: close.
  http.set_keep_alive_max_count(1);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  unsigned threads = std::max(8u, std::thread::hardware_concurrency());
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

HttpServer::~HttpServer() = default;

bool HttpServer::Bind(const std::string& host, int port, std::string& error) {
  auto& http = impl_->http;
  if (port == 0) {
    port_ = http.bind_to_any_port(host);
    if (port_ <= 0) {
      error = "cannot listen on " + host + ":0";
      return false;
    }
    WidenBacklog(port_);
    return true;
  }
  if (!http.bind_to_port(host, port)) {
    error = "cannot listen on " + host + ":" + std::to_string(port) +
            " (address in use or not available)";
    return false;
  }
  port_ = port;
  WidenBacklog(port_);
  return true;
}

bool HttpServer::Run() {
  return impl_->http.listen_after_bind();
}

void HttpServer::Stop() {
  impl_->http.stop();
}

bool ParseListen(const std::string& text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
  int value = std::stoi(digits);
  if (value > 65535) return false;
  host = text.substr(0, colon);
  port = value;
  return true;
}

}  // namespace dravik
