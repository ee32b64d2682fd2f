// The web frontend's HTTP server on cpp-httplib: the token and Origin checks, the page, the
// push channel of one driving page, and the queue of the user's actions.
#include "platform/osk/web_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/osk/web_assets.h"

namespace osk {
namespace {

constexpr auto kHeartbeat = std::chrono::seconds(1);

// Allows nothing from elsewhere: script, style, fetches and images from the page's own
// origin only, no inline script, no framing, no forms.
constexpr const char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Runs over every byte instead of stopping at the first difference, so the time taken does not
// tell how much of a guessed token was right.
bool SameBytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// Starts the user's browser on the URL without a shell; a grandchild, so no zombie is left.
void OpenBrowser(const std::string& url) {
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    // A failed second fork returns -1 and also ends the child here. _exit keeps it from flushing
    // copied stdio buffers and running the parent's exit handlers.
    if (fork() != 0) _exit(0);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) dup2(null, 0), dup2(null, 1), dup2(null, 2);
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    execvp("xdg-open", argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Gives two hex digits per byte: 16 bytes make 32 characters, which need no escaping in a URL.
std::string RandomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abort();  // no secure random source: a guessable token would be worse
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) out.push_back(kHex[c >> 4]), out.push_back(kHex[c & 15]);
  return out;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
// gives host "::1" and port 8080, while a bare "::1:8080" is refused. On false, host and port may
// already be overwritten.
bool ParseListen(const std::string& text, std::string& host, int& port) {
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Five digits at most keep the sum below within 99999, so it cannot overflow before the range
  // check. Port 0 passes and means any free port in Listen.
  if (host.empty() || port_text.empty() || port_text.size() > 5) return false;
  port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

std::shared_ptr<WebServer> WebServer::Start(const WebSettings& settings, std::string& error) {
  std::shared_ptr<WebServer> server(new WebServer());
  if (!server->Listen(settings, error)) return nullptr;
  fprintf(stderr, "osk: windows at %s\n", server->url_.c_str());
  fflush(stderr);
  if (settings.open) OpenBrowser(server->url_);
  return server;
}

// A failed start leaves `shared` empty, so the next call tries again with its own settings.
std::shared_ptr<WebServer> WebServer::Shared(const WebSettings& settings, std::string& error) {
  static std::mutex mutex;
  static std::shared_ptr<WebServer> shared;
  std::lock_guard lock(mutex);
  if (!shared) shared = Start(settings, error);
  return shared;
}

// The token and routes are set before the thread starts, because handlers read token_ without
// taking mutex_. Binding happens here, not on the thread, so that a failure can be returned and
// the real port goes into the URL.
bool WebServer::Listen(const WebSettings& settings, std::string& error) {
  std::string host = "127.0.0.1";
  int port = 0;
  if (!settings.listen.empty() && !ParseListen(settings.listen, host, port)) {
    error = "the web frontend's address must be HOST:PORT, not \"" + settings.listen + "\"";
    return false;
  }
  token_ = RandomToken(16);
  http_ = std::make_unique<httplib::Server>();
  // A page holds one push channel and sends one action at a time; a few threads suffice.
  http_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  http_->set_payload_max_length(kMaxActionBody);
  Routes();
  if (port == 0) {
    port_ = http_->bind_to_any_port(host);
    if (port_ < 0) port_ = 0;
  } else if (http_->bind_to_port(host, port)) {
    port_ = port;
  }
  if (port_ <= 0) {
    error = "the web frontend cannot listen on " + host + ":" + std::to_string(port) + ": " +
            strerror(errno);
    return false;
  }
  const bool v6 = host.find(':') != std::string::npos;
  url_ = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_) +
         "/?token=" + token_;
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  return true;
}

// Stop comes first so that waiting channels wake and finish; the join then waits for the listener,
// whose handlers use this object. After a failed Listen there is no thread to join.
WebServer::~WebServer() {
  Stop();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void WebServer::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

uint64_t WebServer::Attach() {
  std::lock_guard lock(mutex_);
  actions_.clear();
  return ++gen_;
}

// Only the newest state is kept: if versions 3, 4 and 5 come while a channel is still writing 2,
// it sends 5 next. The text must be one line, as the channel puts it after a single "data: ".
void WebServer::Publish(std::string state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
  ++version_;
  changed_.notify_all();
}

std::optional<WebAction> WebServer::NextAction(uint64_t gen) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!actions_.empty() && actions_.front().gen != gen) actions_.pop_front();
    if (!actions_.empty()) {
      WebAction action = std::move(actions_.front());
      actions_.pop_front();
      return action;
    }
    // Checked after the queue, so actions already accepted are still handed out once the server is
    // stopping.
    if (stopping_) return std::nullopt;
    changed_.wait(lock);
  }
}

// Sent means written to the connection, not shown by the page. With no channel open it returns at
// once; when the limit passes it gives up without telling the caller.
void WebServer::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] {
    // Once stopping, the channels end after their last state: wait for them to be gone.
    if (stopping_) return delivered_.empty();
    for (const auto& [id, sent] : delivered_)
      if (sent != version_) return false;
    return true;
  });
}

void WebServer::Routes() {
  // Every request: the token, then the Origin (absent only on a GET).
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy", kPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    if (!req.has_param("token") || !SameBytes(req.get_param_value("token"), token_)) {
      Refuse(res, 403, "forbidden: this address needs the token that the engine printed");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string own = "http://" + req.get_header_value("Host");
    if (req.has_header("Origin") ? req.get_header_value("Origin") != own : req.method != "GET") {
      Refuse(res, 403, "forbidden: the request does not come from the page");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
    std::string page(web::kPageHtml);
    // The search starts from the front each time and still ends, as a hex token cannot contain the
    // placeholder; 9 is the length of {{TOKEN}}.
    for (size_t at; (at = page.find("{{TOKEN}}")) != std::string::npos;)
      page.replace(at, 9, token_);
    res.set_content(page, "text/html; charset=utf-8");
  });
  http_->Get("/page.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(web::kPageJs), "text/javascript; charset=utf-8");
  });
  http_->Get("/page.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(web::kPageCss), "text/css; charset=utf-8");
  });

  http_->Get("/icon.svg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
        "<rect x=\"1\" y=\"2\" width=\"14\" height=\"12\" fill=\"#ECE9D8\" stroke=\"#1d2733\"/>"
        "<rect x=\"1\" y=\"2\" width=\"14\" height=\"3\" fill=\"#1d2733\"/></svg>",
        "image/svg+xml");
  });

  http_->Post("/events", [this](const httplib::Request&, httplib::Response& res) {
    std::string id;
    {
      // Check and claim share one lock, so of two pages that open together just one gets the
      // windows. Version 0 means nothing sent yet: once a state has been published, a new channel
      // gets the current one right after its hello.
      std::lock_guard lock(mutex_);
      if (!driver_.empty()) {
        Refuse(res, 409, "in use: another page shows these windows");
        return;
      }
      id = driver_ = RandomToken(12);
      last_seq_ = 0;
      delivered_[id] = 0;
    }
    auto hello = std::make_shared<bool>(false);
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, id, hello](size_t, httplib::DataSink& sink) {
          if (!*hello) {
            *hello = true;
            const std::string first = "event: hello\ndata: {\"driver\":\"" + id + "\"}\n\n";
            return sink.write(first.data(), first.size());
          }
          std::unique_lock lock(mutex_);
          uint64_t& sent = delivered_[id];
          changed_.wait_for(lock, kHeartbeat,
                            [&] { return sent != version_ || stopping_ || driver_ != id; });
          if (sent != version_) {
            const std::string event = "event: state\ndata: " + state_ + "\n\n";
            // The write runs without the lock so that a slow page does not hold up Publish or
            // other handlers. Publish may raise version_ meanwhile, so the version going out is
            // remembered first and recorded only after the write succeeds.
            const uint64_t version = version_;
            lock.unlock();
            if (!sink.write(event.data(), event.size())) return false;
            lock.lock();
            delivered_[id] = version;
            changed_.notify_all();
            return true;
          }
          // Reached only when the latest state has gone out, so a stopping server or a released
          // page still sends it before the stream ends.
          if (stopping_ || driver_ != id) {
            lock.unlock();
            sink.done();
            return true;
          }
          lock.unlock();
          return sink.write(":\n\n", 3);  // a heartbeat finds out that a page has gone
        },
        [this, id](bool) {
          // Runs when the channel is over. After a /release another page may already hold the
          // windows, and its id in driver_ must stay, hence the comparison. The wake-up lets Drain
          // see one channel fewer.
          std::lock_guard lock(mutex_);
          delivered_.erase(id);
          if (driver_ == id) driver_.clear();
          changed_.notify_all();
        });
  });

  http_->Post("/action", [this](const httplib::Request& req, httplib::Response& res) {
    WebAction action;
    std::string error;
    if (!ParseWebAction(req.body, action, error)) return Refuse(res, 400, "bad action: " + error);
    std::lock_guard lock(mutex_);
    if (action.driver != driver_) return Refuse(res, 409, "this page does not hold the windows");
    if (action.gen != gen_) return Refuse(res, 409, "the windows have changed agents");
    // Numbers must grow but may skip: after 5, another 5 or a 3 is refused and 7 is taken. A
    // refused action leaves last_seq_ as it was.
    if (action.seq <= last_seq_) return Refuse(res, 409, "action out of order");
    last_seq_ = action.seq;
    actions_.push_back(std::move(action));
    changed_.notify_all();
    res.status = 204;
  });

  http_->Post("/release", [this](const httplib::Request& req, httplib::Response& res) {
    std::string driver;
    if (req.body.rfind("driver=", 0) != 0 || !DecodeFormValue(req.body.substr(7), driver))
      return Refuse(res, 400, "bad release");
    std::lock_guard lock(mutex_);
    // An id that does not hold the windows changes nothing and still gets 204. Clearing driver_
    // makes the old channel end and lets another page claim the windows.
    if (!driver.empty() && driver == driver_) driver_.clear();
    changed_.notify_all();
    res.status = 204;
  });
}

}  // namespace osk
