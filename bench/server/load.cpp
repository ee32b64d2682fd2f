// Load run of the Dravik server on loopback: many clients make the agents' handshakes at once
// (GET a nonce, POST a quote over it), and afterwards every comment must be in the database
// exactly once. Beside it, the cost of verifying one body against OpenSSL's own RSA-1024
// signature check, the reference.
//
// Settings (environment): DV_LOAD_CLIENTS (default 16), DV_LOAD_HANDSHAKES (default 2000),
// DV_LOAD_SECONDS (default 60, a bound: the run stops early when it is reached).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "server/http_server.h"
#include "server/service.h"
#include "server/store.h"
#include "server/text.h"
#include "tests/server/forge.h"
#include "tests/server/http_client.h"
#include "tests/support/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

using dvtest::BodyOf;
using dvtest::Percentile;
using dvtest::StatusOf;

// One exchange as the agents make it; the reply until the server closes.
std::string Exchange(int port, const std::string& method, const std::string& path,
                     const dravik::Bytes& body) {
  int fd = dvtest::ConnectLoopback(port);
  if (fd < 0) return "";
  std::string reply;
  std::string request = dvtest::AgentRequest(method, path, body);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

void BM_LoadRun(benchmark::State& state) {
  const int clients = EnvInt("DV_LOAD_CLIENTS", 16);
  const int handshakes = EnvInt("DV_LOAD_HANDSHAKES", 2000);
  const auto bound = std::chrono::seconds(EnvInt("DV_LOAD_SECONDS", 60));

  std::optional<dvtest::ScratchDir> dir;
  try {
    dir.emplace("dvload");
  } catch (const std::exception&) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string error;
  auto store = dravik::Store::Open(dir->File("dravik.db"), error);
  if (!store) {
    state.SkipWithError(error.c_str());
    return;
  }
  const dravik::Digest comment_id = dvtest::FilledDigest(0xC0);
  const dravik::Digest reader_id = dvtest::FilledDigest(0xB0);
  dravik::ServiceConfig config;
  config.comment.identities = {comment_id};
  config.reader.identities = {reader_id};
  dravik::Service service(*store, config);
  dravik::HttpServer http(service, nullptr);
  if (!http.Bind("127.0.0.1", 0, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::thread server([&] { http.Run(); });
  const int port = http.port();
  // Wait until it answers.
  for (int i = 0; i < 200 && StatusOf(Exchange(port, "GET", "/Comment.ashx", {})) != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<dvtest::Forger> keys(static_cast<size_t>(clients));  // one agent key per client
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<int> next{0}, failed{0}, entries_ok{0};
  std::map<std::string, int> sent;  // comment text -> times acknowledged
  Clock::time_point start, end;

  for (auto _ : state) {
    start = Clock::now();
    const auto deadline = start + bound;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::vector<double> mine;
        std::vector<std::string> acked;
        for (int i; (i = next++) < handshakes && Clock::now() < deadline;) {
          // Every eighth handshake is a reader's, the rest post comments.
          const bool reader = i % 8 == 7;
          const char* path = reader ? "/Subscriber.ashx" : "/Comment.ashx";
          auto t0 = Clock::now();
          std::string nonce = BodyOf(Exchange(port, "GET", path, {}));
          auto t1 = Clock::now();
          if (nonce.size() != 20) {
            ++failed;
            continue;
          }
          dravik::Digest n;
          std::copy(nonce.begin(), nonce.end(), n.begin());
          std::string text = "load comment " + std::to_string(i);
          dravik::Bytes body = reader ? keys[static_cast<size_t>(c)].ReaderBody(n, reader_id)
                                      : keys[static_cast<size_t>(c)].CommentBody(
                                            n, comment_id, u"load", *dravik::Utf8ToUtf16(text));
          auto t2 = Clock::now();
          std::string reply = Exchange(port, "POST", path, body);
          auto t3 = Clock::now();
          if (StatusOf(reply) != 200) {
            ++failed;
            continue;
          }
          if (reader) {
            ++entries_ok;
          } else {
            acked.push_back(text);
          }
          // The server's share of the handshake: both round trips, not the client's signing.
          mine.push_back(std::chrono::duration<double, std::milli>((t1 - t0) + (t3 - t2)).count());
        }
        std::lock_guard lock(mutex);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
        for (auto& t : acked) ++sent[t];
      });
    }
    for (auto& t : threads) t.join();
    end = Clock::now();
  }
  http.Stop();
  server.join();

  // Every acknowledged comment must be stored exactly once, and nothing else.
  auto comments = store->Comments(error);
  std::map<std::string, int> stored;
  if (comments)
    for (const auto& c : *comments) ++stored[c.comment];
  int lost = 0, doubled = 0, unexpected = 0;
  for (const auto& [text, count] : sent) {
    auto it = stored.find(text);
    if (it == stored.end())
      ++lost;
    else if (it->second > 1)
      ++doubled;
  }
  for (const auto& [text, count] : stored) {
    if (!sent.count(text)) ++unexpected;
    if (count > 1 && !sent.count(text)) ++doubled;
  }

  double seconds = std::chrono::duration<double>(end - start).count();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["handshakes"] = static_cast<double>(latencies_ms.size());
  state.counters["handshakes_per_s"] = static_cast<double>(latencies_ms.size()) / seconds;
  state.counters["p50_ms"] = Percentile(latencies_ms, 50);
  state.counters["p90_ms"] = Percentile(latencies_ms, 90);
  state.counters["p99_ms"] = Percentile(latencies_ms, 99);
  state.counters["max_ms"] = latencies_ms.empty() ? 0 : latencies_ms.back();
  state.counters["failed"] = failed.load();
  state.counters["lost"] = lost;
  state.counters["doubled"] = doubled;
  std::printf(
      "load run: %d clients, %zu handshakes (%d readers) in %.2f s, %.0f/s; server latency ms "
      "p50 %.2f p90 %.2f p99 %.2f max %.2f; %zu comments acknowledged, %zu stored, lost %d, "
      "doubled %d, unexpected %d, failed %d\n",
      clients, latencies_ms.size(), entries_ok.load(), seconds,
      static_cast<double>(latencies_ms.size()) / seconds, Percentile(latencies_ms, 50),
      Percentile(latencies_ms, 90), Percentile(latencies_ms, 99),
      latencies_ms.empty() ? 0 : latencies_ms.back(), sent.size(), comments ? comments->size() : 0,
      lost, doubled, unexpected, failed.load());
  if (lost || doubled || unexpected || failed || !comments)
    state.SkipWithError("comments lost, doubled or refused");
  store.reset();
}
BENCHMARK(BM_LoadRun)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole check of one reader body (layout, digest, RSA with the padded block, identity).
void BM_VerifyReaderBody(benchmark::State& state) {
  static dvtest::Forger key;
  const dravik::Digest nonce = dvtest::FilledDigest(1), agent = dvtest::FilledDigest(2);
  dravik::Bytes body = key.ReaderBody(nonce, agent);
  dravik::TrustSet trust{{agent}};
  dravik::NonceLookup lookup = [](const dravik::Digest&) {
    return dravik::NonceState::kOutstanding;
  };
  for (auto _ : state) {
    auto out = dravik::VerifyRequest(dravik::Endpoint::kSubscriber, body, trust, &lookup);
    if (!out.accepted) state.SkipWithError(out.reason.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_VerifyReaderBody);

// Reference: OpenSSL's own PKCS#1 v1.5 check of a SHA-1 signature with an RSA-1024 key that is
// already loaded; the floor of any quote check.
void BM_ReferenceOpenSslRsaVerify(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  const unsigned char message[20] = {1, 2, 3};
  unsigned char sig[128];
  size_t sig_len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
  EVP_DigestSign(ctx, sig, &sig_len, message, sizeof message);
  EVP_MD_CTX_free(ctx);
  for (auto _ : state) {
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(v, nullptr, EVP_sha1(), nullptr, key);
    int ok = EVP_DigestVerify(v, sig, sig_len, message, sizeof message);
    EVP_MD_CTX_free(v);
    if (ok != 1) state.SkipWithError("reference signature does not verify");
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_ReferenceOpenSslRsaVerify);

}  // namespace

BENCHMARK_MAIN();
