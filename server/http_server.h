// The endpoints on HTTP: the agents send HTTP/1.0 requests and read each answer until the
// connection closes, so every answer carries Content-Length and closes the connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/service.h"

namespace dravik {

class HttpServer {
 public:
  using LogSink = std::function<void(const std::string& line)>;
  HttpServer(Service& service, LogSink log);
  ~HttpServer();

  // Binds HOST:PORT (port 0: any free port); false with `error` set on failure.
  bool Bind(const std::string& host, int port, std::string& error);
  int port() const { return port_; }
  // Serves until Stop(); false if the listener failed.
  bool Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// "HOST:PORT" to its parts; false for anything else.
bool ParseListen(const std::string& text, std::string& host, int& port);

}  // namespace dravik
