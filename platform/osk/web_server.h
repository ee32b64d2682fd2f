// The web frontend's HTTP side: serves the page built into the program, pushes the windows'
// state to it and takes the user's actions from it.
//
// Protocol (every request carries ?token=TOKEN, the random token of this start; without it,
// or with an Origin that is not the page's own, the answer is 403):
//   GET  /                 the page (GET /page.js, /page.css: its script and style)
//   POST /events           the push channel: a text/event-stream of "hello" (the page's driver
//                          id) and "state" events (the windows as JSON, see web_frontend.cpp);
//                          409 while another page drives the windows
//   POST /action           one user action (web_action.h); 204, or 409 from a page that does
//                          not drive the windows
//   POST /release          driver=ID: the page gives the windows up (it is being closed)
// GETs may come without an Origin; POSTs must carry the page's own (http:// and the Host the
// request was sent to). One page at a time drives the windows.
//
// Threads: the HTTP server runs its own; the engine's thread publishes states and takes
// actions through the calls below, which lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/osk/web_action.h"

namespace httplib {
class Server;
}

namespace osk {

struct WebSettings {
  std::string listen;  // HOST:PORT or [V6]:PORT; empty: 127.0.0.1:0 (any free port)
  bool open = false;   // start the user's browser on the page (xdg-open)
};

// Splits HOST:PORT ("[::1]:8080" for IPv6); false when malformed.
bool ParseListen(const std::string& text, std::string& host, int& port);

class WebServer {
 public:
  // Listens and serves; null with the reason in `error` when the address cannot be used.
  // Prints "osk: windows at URL" on standard error.
  static std::shared_ptr<WebServer> Start(const WebSettings& settings, std::string& error);
  // The server of this process, started on first use with `settings` (later settings are
  // ignored): every agent session of the process shows its windows on the same page.
  static std::shared_ptr<WebServer> Shared(const WebSettings& settings, std::string& error);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }

  // A new agent's generation: actions sent for an earlier one are dropped.
  uint64_t Attach();
  // The windows' state (JSON) for every page, replacing the one before.
  void Publish(std::string state);
  // The next action for generation `gen`, waiting for one; nullopt when the server stops.
  std::optional<WebAction> NextAction(uint64_t gen);
  // Waits at most `limit` until every open push channel has sent the latest state.
  void Drain(std::chrono::milliseconds limit);
  // Stops serving: waiting calls return, push channels end after their last state.
  void Stop();

 private:
  WebServer() = default;
  bool Listen(const WebSettings& settings, std::string& error);
  void Routes();

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::string token_, url_;
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::string state_ = "{}";
  uint64_t version_ = 0;
  uint64_t gen_ = 0;
  std::string driver_;  // id of the page that holds the windows; empty: none
  uint64_t last_seq_ = 0;
  std::deque<WebAction> actions_;
  std::map<std::string, uint64_t> delivered_;  // push channel id -> version it sent
};

// A random token of `bytes` bytes from the system's secure source, in hex.
std::string RandomToken(size_t bytes);

}  // namespace osk
