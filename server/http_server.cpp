#include "server/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/text.h"

namespace dravik {

namespace {

using Clock = std::chrono::steady_clock;

// The time of a log line to the second, formatted once a second on each thread.
std::string Timestamp() {
  thread_local std::time_t last = -1;
  thread_local char text[32] = "";
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    last = now;
  }
  return text;
}

std::string PeerName(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6))
      inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    else
      inet_ntop(AF_INET6, &a6, text, sizeof text);
  }
  return text;
}

// The log lines of the current turn of the loop running on this thread; null off the loops.
thread_local std::string* turn_lines = nullptr;

// Bytes read and dropped after an early answer before the connection is closed anyway.
constexpr size_t kMaxLingerBytes = 1 << 20;
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Connections a loop accepts per wake-up, so a flood of them cannot keep it from the
// connections it already has, and the other loops get their share.
constexpr int kAcceptBatch = 64;

struct Connection {
  enum class Phase { kReading, kWorking, kWriting, kLingering };
  int fd = -1;
  uint64_t id = 0;
  std::string peer;
  Phase phase = Phase::kReading;
  RequestParser parser;
  bool continue_sent = false;
  uint32_t watched = 0;  // the events registered with the loop's epoll; 0: not registered
  // Bytes came behind the request, or it was refused before its end: unless the connection is
  // kept, the answer is followed by a lingering close.
  bool unread = false;
  // The answer in `out` leaves the connection open for the client's next request.
  bool keep = false;
  // Bytes that came behind a request on a kept connection: the start of the next one.
  std::string pending;
  std::string out;
  size_t out_at = 0;
  size_t lingered = 0;
  Clock::time_point started;
  Clock::time_point deadline = Clock::time_point::max();
  explicit Connection(const RequestLimits& limits) : parser(limits) {}
};

// Sends what the socket takes of c.out without waiting; false when the peer is gone. An answer
// that ends its connection is followed by a close or a shutdown of the sending side, which
// pushes out what MSG_MORE held back: the end of the answer and the FIN then leave in one
// segment. An answer on a kept connection goes at once, as nothing follows it.
bool SendSome(Connection& c) {
  const int more = c.keep ? 0 : MSG_MORE;
  while (c.out_at < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at,
                     MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.out_at += static_cast<size_t>(n);
  }
  return true;
}

// The processors this process may run on (at least one).
unsigned AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

struct HttpServer::Impl {
  struct Loop;
  // A request that waits for its service, with its connection, which the worker owns until it
  // closes it or gives it back.
  struct Job {
    Loop* owner;
    std::unique_ptr<Connection> connection;
  };

  // One epoll loop and the connections it accepted; only its thread touches them, apart from
  // `returned`, where workers give back connections whose answers it must finish.
  struct Loop {
    Impl& server;
    int epoll = -1, wake = -1;
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    using Timer = std::pair<Clock::time_point, std::pair<int, uint64_t>>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    bool accept_paused = false;
    Clock::time_point accept_resume;
    // Connections of this loop at the workers.
    std::atomic<size_t> away{0};
    std::mutex returned_mutex;
    std::vector<std::unique_ptr<Connection>> returned;

    explicit Loop(Impl& s) : server(s) {}
    ~Loop() {
      for (int fd : {epoll, wake})
        if (fd >= 0) close(fd);
    }
    void Wake() {
      uint64_t one = 1;
      if (wake >= 0) (void)!write(wake, &one, sizeof one);
    }
    bool Run();
    void BeginDrain();
    void AcceptAll(Clock::time_point now);
    void WatchListener();
    void OnEvent(int fd, uint32_t events, Clock::time_point now);
    void ReadSome(Connection& c, Clock::time_point now);
    void Take(Connection& c, const char* data, size_t size, Clock::time_point now);
    void Resume(Connection& c, Clock::time_point now);
    bool Serve(Connection& c, Clock::time_point now);
    void Refuse(Connection& c, int status, const std::string& text, const std::string& reason,
                Clock::time_point now);
    bool StartWrite(Connection& c, Clock::time_point now);
    bool WriteSome(Connection& c, Clock::time_point now);
    void Drain(Connection& c);
    void TakeReturned(Clock::time_point now);
    void Expire(Clock::time_point now);
    void SetDeadline(Connection& c, Clock::time_point when);
    void Watch(Connection& c, uint32_t events);
    void Close(Connection& c);
    void CloseAll();
    int NextTimeoutMs(Clock::time_point now);
  };

  Impl(Service& s, LogSink l, HttpLimits h) : service(s), log(std::move(l)), limits(h) {}
  ~Impl() {
    if (listener >= 0) close(listener);
  }

  void Log(const std::string& peer, const std::string& method, const std::string& path, int status,
           const std::string& what) {
    if (!log && !log_block) return;
    std::string line = Timestamp() + " " + ForLog(peer, 64) + " " + ForLog(method, 24) + " " +
                       ForLog(path) + " " + std::to_string(status) + " " + what;
    if (!log_block) return log(line);
    line.push_back('\n');
    if (turn_lines)
      turn_lines->append(line);
    else
      log_block(line);
  }
  // The lines of a turn, at its end.
  void FlushTurn(std::string& lines) {
    if (lines.empty()) return;
    log_block(lines);
    lines.clear();
  }
  // Runs the service for the request just read and puts the answer in c.out. The connection
  // stays open when the client asked for that, unless the server is stopping.
  void Answer(Connection& c) {
    const HttpRequest& r = c.parser.request();
    ByteView body(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
    Reply reply = service.Handle(r.method, r.path, body);
    c.keep = r.keep_alive && !stopping;
    c.out =
        FormatResponse(reply.status, reply.content_type, reply.body, r.method == "HEAD", c.keep);
    c.out_at = 0;
    Log(c.peer, r.method, r.path, reply.status, reply.log);
  }
  void CloseFd(int fd) {
    close(fd);
    open.fetch_sub(1, std::memory_order_relaxed);
  }

  bool RunAll();
  void Worker();
  void WakeAll() {
    std::lock_guard lock(loops_mutex);
    for (auto& l : loops) l->Wake();
  }

  Service& service;
  LogSink log;
  LogBlockSink log_block;
  HttpLimits limits;
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listener_shut{false};
  bool serve_in_loops = false;  // every request is served on the loop that read it
  // Connections open in all loops and at the workers, against limits.max_connections.
  std::atomic<size_t> open{0};
  std::atomic<uint64_t> next_id{1};

  std::mutex loops_mutex;  // guards the vector (Stop may come from any thread), not the loops
  std::vector<std::unique_ptr<Loop>> loops;

  std::mutex jobs_mutex;
  std::condition_variable jobs_ready;
  std::deque<Job> jobs;
  bool workers_stop = false;
  std::vector<std::thread> workers;
};

HttpServer::HttpServer(Service& service, LogSink log, HttpLimits limits)
    : impl_(new Impl(service, std::move(log), limits)) {}

HttpServer::~HttpServer() = default;

int BindListener(const std::string& host, int port, std::string& error) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string where = "cannot listen on " + host + ":" + std::to_string(port);
  if (getaddrinfo(name.empty() ? nullptr : name.c_str(), std::to_string(port).c_str(), &hints,
                  &found) != 0) {
    error = where + " (address not available)";
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Only SO_REUSEADDR: SO_REUSEPORT would let a second server bind the same port and take
    // half of the connections, with nonces it never issued.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) error = port == 0 ? where : where + " (address in use or not available)";
  return fd;
}

bool HttpServer::Bind(const std::string& host, int port, std::string& error) {
  int fd = BindListener(host, port, error);
  if (fd < 0) return false;
  Adopt(fd);
  return true;
}

void HttpServer::BatchLog(LogBlockSink write) {
  impl_->log_block = std::move(write);
}

void HttpServer::Adopt(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  if (impl_->listener >= 0) close(impl_->listener);
  impl_->listener = fd;
}

bool HttpServer::Run() {
  return impl_->RunAll();
}

void HttpServer::Stop() {
  impl_->stopping = true;
  impl_->WakeAll();
}

bool HttpServer::Impl::RunAll() {
  if (listener < 0) return false;
  // With a database server behind it every request waits on round trips; hand-offs between
  // threads would add to that wait, so each loop serves its requests itself, and there are as
  // many loops as workers would be, so that while some wait the others go on.
  const unsigned worker_count =
      limits.workers ? limits.workers : std::max(4u, std::thread::hardware_concurrency());
  serve_in_loops = service.remote();
  unsigned loop_count = limits.loops ? limits.loops : AllowedCpus();
  if (serve_in_loops && !limits.loops) loop_count = std::max(loop_count, worker_count);
  {
    std::lock_guard lock(loops_mutex);
    loops.clear();
    for (unsigned i = 0; i < loop_count; ++i) {
      auto l = std::make_unique<Loop>(*this);
      l->epoll = epoll_create1(EPOLL_CLOEXEC);
      l->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (l->epoll < 0 || l->wake < 0) {
        loops.clear();
        return false;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = l->wake;
      epoll_ctl(l->epoll, EPOLL_CTL_ADD, l->wake, &ev);
      l->WatchListener();
      loops.push_back(std::move(l));
    }
  }
  workers_stop = false;
  for (unsigned i = 0; i < (serve_in_loops ? 0 : worker_count); ++i)
    workers.emplace_back([this] { Worker(); });

  // The first loop runs on this thread, the others on threads of their own.
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  for (size_t i = 1; i < loops.size(); ++i)
    threads.emplace_back([this, &ok, i] {
      if (!loops[i]->Run()) ok = false;
    });
  if (!loops[0]->Run()) ok = false;
  for (auto& t : threads) t.join();

  // Past the drain's end, requests still queued are dropped unanswered; the ones being served
  // finish first, so no comment is stored without its worker having run to the end.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(jobs_mutex);
    workers_stop = true;
    dropped.swap(jobs);
  }
  jobs_ready.notify_all();
  for (auto& t : workers) t.join();
  workers.clear();
  for (Job& job : dropped) CloseFd(job.connection->fd);
  for (auto& l : loops) l->CloseAll();
  close(listener);
  listener = -1;
  return ok;
}

void HttpServer::Impl::Loop::WatchListener() {
  // EPOLLEXCLUSIVE: a new connection wakes one of the loops waiting, not all of them.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.fd = server.listener;
  epoll_ctl(epoll, EPOLL_CTL_ADD, server.listener, &ev);
}

bool HttpServer::Impl::Loop::Run() {
  bool ok = true;
  std::string lines;
  if (server.log_block) turn_lines = &lines;
  epoll_event events[256];
  bool draining = false;
  Clock::time_point drain_end;
  for (;;) {
    if (server.stopping && !draining) {
      draining = true;
      drain_end = Clock::now() + server.limits.drain_timeout;
      BeginDrain();
    }
    if (draining && ((connections.empty() && away == 0) || Clock::now() >= drain_end)) break;
    int timeout = NextTimeoutMs(Clock::now());
    if (draining) timeout = std::min(timeout, 50);
    int n = epoll_wait(epoll, events, 256, timeout);
    if (n < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == server.listener && !draining) {
        AcceptAll(now);
      } else if (fd == wake) {
        uint64_t count_ignored;
        (void)!read(wake, &count_ignored, sizeof count_ignored);
        TakeReturned(now);
      } else if (fd != server.listener) {
        OnEvent(fd, events[i].events, now);
      }
    }
    Expire(now);
    if (accept_paused && !draining && now >= accept_resume) {
      WatchListener();
      accept_paused = false;
    }
    if (turn_lines) server.FlushTurn(lines);
  }
  if (turn_lines) server.FlushTurn(lines);
  turn_lines = nullptr;
  return ok;
}

// Stopping: no new connection is accepted, and a connection that has sent nothing yet is
// closed. The rest (requests being read, served or answered, and answers lingering before the
// close) go on to their ends under their own deadlines.
void HttpServer::Impl::Loop::BeginDrain() {
  if (!accept_paused) epoll_ctl(epoll, EPOLL_CTL_DEL, server.listener, nullptr);
  accept_paused = false;
  // The socket stays open (other loops may still be in accept) but stops listening, so a new
  // client is refused at once rather than left in the queue; the port stays this server's
  // until the socket is closed.
  if (!server.listener_shut.exchange(true)) shutdown(server.listener, SHUT_RD);
  std::vector<Connection*> idle;
  for (auto& [fd, c] : connections)
    if (c->phase == Connection::Phase::kReading && !c->parser.started()) idle.push_back(c.get());
  for (Connection* c : idle) Close(*c);
}

void HttpServer::Impl::Loop::CloseAll() {
  for (auto& [fd, c] : connections) server.CloseFd(fd);
  connections.clear();
  std::lock_guard lock(returned_mutex);
  for (auto& c : returned) server.CloseFd(c->fd);
  returned.clear();
}

void HttpServer::Impl::Worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobs_mutex);
      jobs_ready.wait(lock, [this] { return workers_stop || !jobs.empty(); });
      if (workers_stop) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    Connection& c = *job.connection;
    Answer(c);
    // The answer goes out from here when the socket takes it whole and nothing is left to
    // read; otherwise the loop finishes it under the write deadline, and a kept connection
    // goes back to its loop for the next request.
    Loop& owner = *job.owner;
    bool alive = SendSome(c);
    if (!alive || (c.out_at == c.out.size() && !c.unread && !c.keep)) {
      CloseFd(c.fd);
      job.connection.reset();
      owner.away.fetch_sub(1);  // a draining loop waits for this
      if (stopping) owner.Wake();
    } else {
      // Still away until the loop takes it back.
      {
        std::lock_guard lock(owner.returned_mutex);
        owner.returned.push_back(std::move(job.connection));
      }
      owner.Wake();
    }
  }
}

int HttpServer::Impl::Loop::NextTimeoutMs(Clock::time_point now) {
  auto next = now + std::chrono::seconds(1);
  if (!timers.empty()) next = std::min(next, timers.top().first);
  if (accept_paused) next = std::min(next, accept_resume);
  if (next <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void HttpServer::Impl::Loop::AcceptAll(Clock::time_point now) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = accept4(server.listener, reinterpret_cast<sockaddr*>(&address), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment instead of spinning on the listener.
        epoll_ctl(epoll, EPOLL_CTL_DEL, server.listener, nullptr);
        accept_paused = true;
        accept_resume = now + std::chrono::milliseconds(100);
      }
      return;
    }
    if (server.open.fetch_add(1, std::memory_order_relaxed) >= server.limits.max_connections) {
      // One attempt at a short answer, whatever the socket takes without waiting.
      static const std::string busy =
          FormatResponse(503, "text/plain", "server busy: too many connections");
      (void)!send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      server.CloseFd(fd);
      server.Log(PeerName(address), "", "", 503, "too many connections");
      continue;
    }
    auto c = std::make_unique<Connection>(server.limits.request);
    c->fd = fd;
    c->id = server.next_id.fetch_add(1, std::memory_order_relaxed);
    c->peer = PeerName(address);
    c->started = now;
    Connection& ref = *c;
    const uint64_t id = ref.id;
    connections[fd] = std::move(c);
    SetDeadline(ref, now + server.limits.idle_timeout);
    // The request often arrives with the connection: read it now, and watch the socket only
    // when something is left to wait for.
    ReadSome(ref, now);
    auto it = connections.find(fd);
    if (it != connections.end() && it->second->id == id && it->second->watched == 0)
      Watch(*it->second, EPOLLIN);
  }
}

void HttpServer::Impl::Loop::SetDeadline(Connection& c, Clock::time_point when) {
  c.deadline = when;
  if (when != Clock::time_point::max()) timers.push({when, {c.fd, c.id}});
}

void HttpServer::Impl::Loop::Watch(Connection& c, uint32_t events) {
  if (c.watched == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  epoll_ctl(epoll, c.watched != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
  c.watched = events;
}

void HttpServer::Impl::Loop::Close(Connection& c) {
  int fd = c.fd;
  server.CloseFd(fd);
  connections.erase(fd);  // c is gone from here on
}

void HttpServer::Impl::Loop::OnEvent(int fd, uint32_t events, Clock::time_point now) {
  auto it = connections.find(fd);
  if (it == connections.end()) return;
  Connection& c = *it->second;
  if (events & EPOLLERR) return Close(c);
  switch (c.phase) {
    case Connection::Phase::kReading:
      return ReadSome(c, now);
    case Connection::Phase::kWriting:
      if (events & EPOLLHUP) return Close(c);
      if (WriteSome(c, now)) Resume(c, now);
      return;
    case Connection::Phase::kLingering:
      return Drain(c);
    case Connection::Phase::kWorking:
      return;  // not watched while at a worker
  }
}

void HttpServer::Impl::Loop::ReadSome(Connection& c, Clock::time_point now) {
  char buf[16 * 1024];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(c);
    return;
  }
  // Closed between requests, or before the request was complete.
  if (n == 0) return Close(c);
  Take(c, buf, static_cast<size_t>(n), now);
}

// Feeds bytes to the parser and serves each request they complete, in order, as long as the
// connection is kept and its answers go out at once; what is left waits for the next answer.
void HttpServer::Impl::Loop::Take(Connection& c, const char* data, size_t size,
                                  Clock::time_point now) {
  std::string held;
  for (;;) {
    if (!c.parser.started()) SetDeadline(c, c.started + server.limits.request_timeout);
    size_t used = c.parser.Feed(data, size);
    if (c.parser.failed()) {
      return Refuse(c, c.parser.error_status(), c.parser.error_text(), c.parser.error_reason(),
                    now);
    }
    if (!c.parser.done()) {
      if (c.parser.head_done() && c.parser.request().expect_continue && !c.continue_sent) {
        c.continue_sent = true;
        size_t length = std::char_traits<char>::length(kContinue);
        if (send(c.fd, kContinue, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) Close(c);
      }
      return;
    }
    data += used;
    size -= used;
    c.unread = size > 0;
    if (c.unread && c.parser.request().keep_alive) c.pending.assign(data, size);
    if (!Serve(c, now)) return;
    held = std::move(c.pending);
    c.pending.clear();
    if (held.empty()) return;
    data = held.data();
    size = held.size();
  }
}

// A kept connection whose answer went out: the requests that came behind it, if any.
void HttpServer::Impl::Loop::Resume(Connection& c, Clock::time_point now) {
  if (c.pending.empty()) return;
  std::string held = std::move(c.pending);
  c.pending.clear();
  Take(c, held.data(), held.size(), now);
}

// True when the answer went out whole and the connection waits on this loop for its next
// request; false when it is closed, being written, lingering or at a worker.
bool HttpServer::Impl::Loop::Serve(Connection& c, Clock::time_point now) {
  const HttpRequest& r = c.parser.request();
  if (server.serve_in_loops || server.service.Quick(r.method, r.path)) {
    server.Answer(c);
    return StartWrite(c, now);
  }
  // The connection leaves this loop for a worker until its answer is out.
  c.phase = Connection::Phase::kWorking;
  c.deadline = Clock::time_point::max();
  if (c.watched != 0) epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
  c.watched = 0;
  auto it = connections.find(c.fd);
  Job job{this, std::move(it->second)};
  connections.erase(it);
  ++away;
  {
    std::lock_guard lock(server.jobs_mutex);
    server.jobs.push_back(std::move(job));
  }
  server.jobs_ready.notify_one();
  return false;
}

void HttpServer::Impl::Loop::Refuse(Connection& c, int status, const std::string& text,
                                    const std::string& reason, Clock::time_point now) {
  const HttpRequest& r = c.parser.request();
  server.Log(c.peer, r.method, r.path.empty() ? r.target : r.path, status, text + ": " + reason);
  c.out = FormatResponse(status, "text/plain", text);
  c.out_at = 0;
  c.unread = true;
  c.keep = false;
  StartWrite(c, now);
}

bool HttpServer::Impl::Loop::StartWrite(Connection& c, Clock::time_point now) {
  c.phase = Connection::Phase::kWriting;
  SetDeadline(c, now + server.limits.write_timeout);
  return WriteSome(c, now);
}

// True when the answer is out and the connection is kept: it then reads its next request
// under the same limits as the first, its deadlines counted from here.
bool HttpServer::Impl::Loop::WriteSome(Connection& c, Clock::time_point now) {
  if (!SendSome(c)) {
    Close(c);
    return false;
  }
  if (c.out_at < c.out.size()) {
    Watch(c, EPOLLOUT);
    return false;
  }
  if (c.keep && !server.stopping) {
    c.phase = Connection::Phase::kReading;
    c.parser = RequestParser(server.limits.request);
    c.continue_sent = false;
    c.unread = false;
    c.out.clear();
    c.out_at = 0;
    c.started = now;
    SetDeadline(c, now + server.limits.idle_timeout);
    Watch(c, EPOLLIN);
    return true;
  }
  if (!c.unread) {
    Close(c);
    return false;
  }
  // Closing with unread bytes would reset the connection and could destroy the answer in
  // flight; say the end, then read and drop what still comes for a little while.
  shutdown(c.fd, SHUT_WR);
  c.phase = Connection::Phase::kLingering;
  c.out.clear();
  c.out.shrink_to_fit();
  Watch(c, EPOLLIN);
  SetDeadline(c, now + server.limits.linger_timeout);
  return false;
}

void HttpServer::Impl::Loop::Drain(Connection& c) {
  char buf[16 * 1024];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return Close(c);
  c.lingered += static_cast<size_t>(n);
  if (c.lingered > kMaxLingerBytes) Close(c);
}

// Connections a worker gave back: their answers are partly sent, or a lingering close follows.
void HttpServer::Impl::Loop::TakeReturned(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> back;
  {
    std::lock_guard lock(returned_mutex);
    back.swap(returned);
  }
  for (auto& owned : back) {
    away.fetch_sub(1);
    Connection& c = *owned;
    connections[c.fd] = std::move(owned);
    if (StartWrite(c, now)) Resume(c, now);
  }
}

void HttpServer::Impl::Loop::Expire(Clock::time_point now) {
  while (!timers.empty() && timers.top().first <= now) {
    auto [when, key] = timers.top();
    timers.pop();
    auto it = connections.find(key.first);
    if (it == connections.end() || it->second->id != key.second || it->second->deadline != when)
      continue;  // closed, at a worker, or given a later deadline since
    Connection& c = *it->second;
    if (c.phase == Connection::Phase::kReading && c.parser.started()) {
      // The whole request did not arrive in time, however steadily its bytes came.
      const HttpRequest& r = c.parser.request();
      server.Log(c.peer, r.method, r.path.empty() ? r.target : r.path, 408, "request timed out");
      static const std::string late = FormatResponse(408, "text/plain", "request timed out");
      (void)!send(c.fd, late.data(), late.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    Close(c);
  }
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
