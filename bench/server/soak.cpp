// Soak run of the dravik-server program on loopback, under attack: genuine handshakes (GET a
// nonce, POST a comment over it) beside floods of nonce GETs, 64 slow clients trickling bytes at
// once, and oversized bodies (a long Content-Length, and chunked uploads that never end). It
// prints the server's resident memory at the start, the middle and the end, the requests served
// and refused, and the genuine handshakes' latency while all this goes on.
//
// Settings (environment): DV_SOAK_REQUESTS (default 1000000, the requests of all kinds),
// DV_SOAK_SECONDS (default 600, a bound: the run stops early when it is reached).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/bytes.h"
#include "tests/server/forge.h"
#include "tests/server/http_client.h"
#include "tests/support/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1L, std::atol(v)) : fallback;
}

using dvtest::BodyOf;
using dvtest::Percentile;
using dvtest::RssKib;
using dvtest::StatusOf;

int Connect(int port) {
  return dvtest::ConnectLoopback(port, AF_INET, 5);
}

std::string ReadReply(int fd) {
  std::string reply;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

// One exchange as the agents make it; the reply until the server closes, "" on failure.
std::string Exchange(int port, const std::string& method, const std::string& path,
                     const dravik::Bytes& body) {
  int fd = Connect(port);
  if (fd < 0) return "";
  std::string request = dvtest::AgentRequest(method, path, body);
  std::string reply;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size()))
    reply = ReadReply(fd);
  close(fd);
  return reply;
}

struct Tally {
  std::atomic<long> requests{0}, served{0}, refused{0}, unanswered{0};
  void Count(int status) {
    ++requests;
    if (status == 200)
      ++served;
    else if (status == 0)
      ++unanswered;
    else
      ++refused;
  }
};

void BM_SoakUnderAttack(benchmark::State& state) {
  const long target = EnvLong("DV_SOAK_REQUESTS", 1000000);
  const auto bound = std::chrono::seconds(EnvLong("DV_SOAK_SECONDS", 600));

  std::optional<dvtest::ScratchDir> scratch;
  try {
    scratch.emplace("dvsoak");
  } catch (const std::exception&) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string dir = scratch->path();
  const dravik::Digest comment_id = dvtest::FilledDigest(0xC5);

  // The server, its ready line on a pipe and its log in the directory.
  int out[2];
  if (pipe(out) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int err = open((dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execl(DV_SERVER_BIN, DV_SERVER_BIN, "--listen", "127.0.0.1:0", "--db",
          (dir + "/dravik.db").c_str(), "--trust-comment", dravik::Hex(comment_id).c_str(),
          "--nonce-ttl", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string ready;
  for (char c; ready.find('\n') == std::string::npos && read(out[0], &c, 1) == 1;) ready += c;
  const std::string prefix = "dravik-server: listening on 127.0.0.1:";
  if (ready.rfind(prefix, 0) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    state.SkipWithError("the server did not start");
    return;
  }
  const int port = std::stoi(ready.substr(prefix.size()));

  Tally genuine, flood, slow, oversized;
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<bool> stop{false};
  long rss_start = RssKib(pid), rss_middle = 0, rss_end = 0, rss_peak = rss_start;
  Clock::time_point start, end;
  auto total = [&] {
    return genuine.requests + flood.requests + slow.requests + oversized.requests;
  };

  for (auto _ : state) {
    start = Clock::now();
    const auto deadline = start + bound;
    auto running = [&] { return !stop && total() < target && Clock::now() < deadline; };
    std::vector<std::thread> threads;

    // Genuine agents: the whole handshake; the time of the server's two answers is kept.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        dvtest::Forger key;
        std::vector<double> mine;
        for (int i = 0; running(); ++i) {
          auto t0 = Clock::now();
          std::string got = Exchange(port, "GET", "/Comment.ashx", {});
          auto t1 = Clock::now();
          genuine.Count(StatusOf(got));
          std::string nonce = BodyOf(got);
          if (StatusOf(got) != 200 || nonce.size() != 20) continue;
          dravik::Digest n;
          std::copy(nonce.begin(), nonce.end(), n.begin());
          std::u16string text =
              u"soak " + std::u16string(1, static_cast<char16_t>(u'a' + (t + i) % 26));
          dravik::Bytes body = key.CommentBody(n, comment_id, u"soak", text);
          auto t2 = Clock::now();
          std::string posted = Exchange(port, "POST", "/Comment.ashx", body);
          auto t3 = Clock::now();
          genuine.Count(StatusOf(posted));
          if (StatusOf(posted) == 200)
            mine.push_back(
                std::chrono::duration<double, std::milli>((t1 - t0) + (t3 - t2)).count());
        }
        std::lock_guard lock(mutex);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      });
    }
    // Nonce floods: GETs that are never followed by a POST.
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        const char* path = t % 2 ? "/Comment.ashx" : "/Subscriber.ashx";
        while (running()) flood.Count(StatusOf(Exchange(port, "GET", path, {})));
      });
    }
    // Oversized bodies: a Content-Length beyond the limit, and chunked uploads without end.
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        std::string chunk = "8000\r\n" + std::string(0x8000, 'o') + "\r\n";
        while (running()) {
          int fd = Connect(port);
          if (fd < 0) {
            oversized.Count(0);
            continue;
          }
          std::string head = t == 0 ? "POST /Comment.ashx HTTP/1.0\r\nContent-Length: "
                                      "209715200\r\n\r\n"
                                    : "POST /Comment.ashx HTTP/1.1\r\nTransfer-Encoding: "
                                      "chunked\r\n\r\n";
          send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          // Send until the answer comes, at most 8 MiB.
          std::string reply;
          for (size_t sent = 0; sent < (8u << 20);) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
              reply = ReadReply(fd);
              break;
            }
            ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
          }
          close(fd);
          oversized.Count(StatusOf(reply));
        }
      });
    }
    // 64 slow clients at once, each trickling its head a byte every 200 ms; one that the server
    // drops is counted and replaced.
    threads.emplace_back([&] {
      const std::string head =
          "POST /Comment.ashx HTTP/1.0\r\nContent-Length: 10\r\nX-Slow: " + std::string(4000, 's');
      struct Slow {
        int fd = -1;
        size_t at = 0;
        std::string reply;
      };
      std::vector<Slow> slows(64);
      while (running()) {
        for (Slow& s : slows) {
          if (s.fd < 0) {
            s.fd = Connect(port);
            s.at = 0;
            s.reply.clear();
            if (s.fd < 0) continue;
          }
          char buf[512];
          ssize_t n;
          bool closed = false;
          while ((n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            s.reply.append(buf, static_cast<size_t>(n));
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
          if (!closed && s.at < head.size() &&
              send(s.fd, head.data() + s.at, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
            ++s.at;
          if (closed) {
            slow.Count(StatusOf(s.reply));
            close(s.fd);
            s.fd = -1;
          }
        }
        std::this_thread::sleep_for(200ms);
      }
      for (Slow& s : slows)
        if (s.fd >= 0) close(s.fd);
    });
    // Memory: sampled each 100 ms; the middle is taken when half the requests are done.
    threads.emplace_back([&] {
      while (running()) {
        long rss = RssKib(pid);
        rss_peak = std::max(rss_peak, rss);
        if (rss_middle == 0 && total() >= target / 2) rss_middle = rss;
        std::this_thread::sleep_for(100ms);
      }
    });
    for (auto& t : threads) t.join();
    end = Clock::now();
  }
  rss_end = RssKib(pid);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double seconds = std::chrono::duration<double>(end - start).count();
  const long served = genuine.served + flood.served + slow.served + oversized.served;
  const long refused = genuine.refused + flood.refused + slow.refused + oversized.refused;
  const long unanswered =
      genuine.unanswered + flood.unanswered + slow.unanswered + oversized.unanswered;
  state.counters["requests"] = static_cast<double>(total());
  state.counters["served"] = static_cast<double>(served);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["unanswered"] = static_cast<double>(unanswered);
  state.counters["handshake_p99_ms"] = Percentile(latencies_ms, 99);
  state.counters["rss_start_kib"] = static_cast<double>(rss_start);
  state.counters["rss_end_kib"] = static_cast<double>(rss_end);
  std::printf(
      "soak: %ld requests in %.1f s (%.0f/s): served %ld, refused %ld, unanswered %ld\n"
      "  genuine handshakes: %zu done; requests %ld, refused %ld, unanswered %ld; latency ms "
      "p50 %.2f p99 %.2f max %.2f\n"
      "  nonce flood: %ld GETs, %ld answered 200, %ld refused\n"
      "  slow clients: %ld dropped by the server\n"
      "  oversized bodies: %ld sent, %ld refused, %ld unanswered\n"
      "  server RSS KiB: start %ld, middle %ld, end %ld, peak %ld\n",
      total(), seconds, static_cast<double>(total()) / seconds, served, refused, unanswered,
      latencies_ms.size(), genuine.requests.load(), genuine.refused.load(),
      genuine.unanswered.load(), Percentile(latencies_ms, 50), Percentile(latencies_ms, 99),
      latencies_ms.empty() ? 0 : latencies_ms.back(), flood.requests.load(), flood.served.load(),
      flood.refused.load(), slow.requests.load(), oversized.requests.load(),
      oversized.refused.load(), oversized.unanswered.load(), rss_start, rss_middle, rss_end,
      rss_peak);
}
BENCHMARK(BM_SoakUnderAttack)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
