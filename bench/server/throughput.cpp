// Throughput of the dravik-server program on loopback, with the load generator in a process of
// its own on cores of its own, and each figure printed beside its goal:
//   - the limit: OpenSSL's RSA-1024 verify rate (e = 65537) on one core;
//   - one instance (SQLite) pinned to one core, then to two: genuine reader handshakes (GET a
//     nonce, POST a quote over it) per second and per server core, and their p99 at 64 clients;
//   - scripts/cluster (three instances on PostgreSQL behind nginx): reader handshakes per second
//     against one instance's, with each instance on a core of its own, PostgreSQL and nginx's
//     workers on cores of their own, the load on the rest, and the script on the first (on
//     fewer than 10 CPUs PostgreSQL, nginx, the load and the script share what the instances
//     leave);
//   - the cluster under comments while an instance is killed with SIGKILL every few seconds (and
//     restarted): every acknowledged comment stored, none stored twice, counted by nonce.
// The keys are made before the run; in the loop a client only signs the nonce it was given. The
// identity values are ones the servers are told to trust.
//
//   server_throughput                   every phase above
//   server_throughput load OPTIONS      the load generator alone (the phases run it)
// Settings (environment): DV_TP_SECONDS (default 5, each phase), DV_TP_CLIENTS (default 64),
// DV_TP_KILL_EVERY (default 3, seconds between kills).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/bytes.h"
#include "server/text.h"
#include "tests/server/forge.h"
#include "tests/server/http_client.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const dravik::Digest kReaderId = dvtest::FilledDigest(0xB7);
const dravik::Digest kCommentId = dvtest::FilledDigest(0xC7);

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1L, std::atol(v)) : fallback;
}

// ---- The load generator ----------------------------------------------------------------------

struct LoadOptions {
  int port = 0;
  int clients = 64;
  double seconds = 5;
  bool comments = false;
  int keys = 8;
  std::string acked_file;  // comments: one acknowledged text per line
};

using dvtest::BodyOf;
using dvtest::Percentile;
using dvtest::StatusOf;

// One exchange as the agents make it: HTTP/1.0, the reply read until the server closes.
// "" when the connection or the reply failed.
std::string Exchange(int port, const std::string& method, const std::string& path,
                     const dravik::Bytes& body) {
  int fd = dvtest::ConnectLoopback(port, AF_INET, 10);
  if (fd < 0) return "";
  std::string reply;
  std::string request = dvtest::AgentRequest(method, path, body, "Host: 127.0.0.1\r\n");
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[16384];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    if (n < 0) reply.clear();
  }
  close(fd);
  return reply;
}

// Runs the clients for the given time and prints one line of figures:
//   load handshakes N failed F seconds S p50 A p90 B p99 C max D
int RunLoad(const LoadOptions& o) {
  std::vector<std::unique_ptr<dvtest::Forger>> keys;
  for (int k = 0; k < o.keys; ++k) keys.push_back(std::make_unique<dvtest::Forger>());
  const char* path = o.comments ? "/Comment.ashx" : "/Subscriber.ashx";
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::vector<std::string> acked;
  std::atomic<long> failed{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(o.seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      const dvtest::Forger& key = *keys[static_cast<size_t>(c % o.keys)];
      std::vector<double> mine;
      std::vector<std::string> mine_acked;
      while (Clock::now() < deadline) {
        auto t0 = Clock::now();
        std::string got = Exchange(o.port, "GET", path, {});
        auto t1 = Clock::now();
        std::string nonce = BodyOf(got);
        if (StatusOf(got) != 200 || nonce.size() != 20) {
          ++failed;
          std::this_thread::sleep_for(1ms);  // an instance down: no busy loop on nginx's 502
          continue;
        }
        dravik::Digest n;
        std::copy(nonce.begin(), nonce.end(), n.begin());
        std::string text;
        dravik::Bytes body;
        if (o.comments) {
          text = "tp " + dravik::Hex(n);  // unique per nonce: stored comments count by nonce
          body = key.CommentBody(n, kCommentId, u"throughput", *dravik::Utf8ToUtf16(text));
        } else {
          body = key.ReaderBody(n, kReaderId);
        }
        auto t2 = Clock::now();
        std::string posted = Exchange(o.port, "POST", path, body);
        auto t3 = Clock::now();
        if (StatusOf(posted) != 200) {
          ++failed;
          continue;
        }
        if (o.comments) mine_acked.push_back(text);
        // The servers' share of the handshake: both round trips, not the client's signing.
        mine.push_back(std::chrono::duration<double, std::milli>((t1 - t0) + (t3 - t2)).count());
      }
      std::lock_guard lock(mutex);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      acked.insert(acked.end(), mine_acked.begin(), mine_acked.end());
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!o.acked_file.empty()) {
    std::ofstream out(o.acked_file, std::ios::trunc);
    for (const auto& t : acked) out << t << "\n";
  }
  std::printf("load handshakes %zu failed %ld seconds %.3f p50 %.3f p90 %.3f p99 %.3f max %.3f\n",
              latencies_ms.size(), failed.load(), seconds, Percentile(latencies_ms, 50),
              Percentile(latencies_ms, 90), Percentile(latencies_ms, 99),
              latencies_ms.empty() ? 0 : latencies_ms.back());
  return 0;
}

// ---- The phases -----------------------------------------------------------------------------

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// Starts `args` pinned to `cpus` (as taskset does), its standard output to `out_file` and its
// standard error to `err_file`.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<int>& cpus,
            const std::string& out_file, const std::string& err_file) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (!cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(out, 1);
  dup2(err, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops a process of ours by its pid: SIGTERM, then SIGKILL after 20 s.
void StopPid(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct LoadResult {
  bool ok = false;
  long handshakes = 0, failed = 0;
  double seconds = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(handshakes) / seconds : 0; }
};

// Runs this program's load generator in a process of its own on `cpus`.
LoadResult Load(const std::string& dir, int port, bool comments, const std::vector<int>& cpus,
                const std::string& acked_file = "") {
  const std::string out = dir + "/load.out";
  std::vector<std::string> args = {fs::canonical("/proc/self/exe").string(),
                                   "load",
                                   "--port",
                                   std::to_string(port),
                                   "--clients",
                                   std::to_string(EnvLong("DV_TP_CLIENTS", 64)),
                                   "--seconds",
                                   std::to_string(EnvLong("DV_TP_SECONDS", 5))};
  if (comments) args.insert(args.end(), {"--comments", "--acked", acked_file});
  pid_t pid = Spawn(args, cpus, out, dir + "/load.err");
  LoadResult r;
  if (WaitExit(pid) != 0) return r;
  std::istringstream line(ReadAll(out));
  std::string w;
  line >> w >> w >> r.handshakes >> w >> r.failed >> w >> r.seconds >> w >> r.p50 >> w >> r.p90 >>
      w >> r.p99 >> w >> r.max;
  r.ok = static_cast<bool>(line);
  return r;
}

// OpenSSL's verify of an RSA-1024 PKCS#1 v1.5 SHA-1 signature, e = 65537, a loaded key: the rate
// one core reaches, measured on one CPU for a second.
double OpenSslVerifyRate(int cpu) {
  cpu_set_t old, one;
  sched_getaffinity(0, sizeof old, &old);
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
  EVP_PKEY* key = EVP_RSA_gen(1024);
  const unsigned char message[20] = {1, 2, 3};
  unsigned char sig[128];
  size_t sig_len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
  EVP_DigestSign(ctx, sig, &sig_len, message, sizeof message);
  EVP_MD_CTX_free(ctx);
  long count = 0;
  const auto start = Clock::now();
  double seconds = 0;
  while ((seconds = std::chrono::duration<double>(Clock::now() - start).count()) < 1.0) {
    for (int i = 0; i < 100; ++i) {
      EVP_MD_CTX* v = EVP_MD_CTX_new();
      EVP_DigestVerifyInit(v, nullptr, EVP_sha1(), nullptr, key);
      if (EVP_DigestVerify(v, sig, sig_len, message, sizeof message) == 1) ++count;
      EVP_MD_CTX_free(v);
    }
  }
  EVP_PKEY_free(key);
  sched_setaffinity(0, sizeof old, &old);
  return static_cast<double>(count) / seconds;
}

bool PortAnswers(int port) {
  return StatusOf(Exchange(port, "GET", "/Subscriber.ashx", {})) == 200;
}

// One dravik-server on SQLite, pinned to `cpus`; its port from the line it prints when it
// listens. -1 if it does not start.
int StartServer(const std::string& dir, const std::vector<int>& cpus, pid_t& pid) {
  fs::remove(dir + "/dravik.db");
  std::vector<std::string> args = {
      DV_SERVER_BIN,          "--listen",       "127.0.0.1:0",          "--db",
      dir + "/dravik.db",     "--trust-reader", dravik::Hex(kReaderId), "--trust-comment",
      dravik::Hex(kCommentId)};
  if (ReadAll(dir + "/help.txt").find("--samples") != std::string::npos)
    args.push_back("--samples");
  pid = Spawn(args, cpus, dir + "/server.out", dir + "/server.log");
  const std::string prefix = "dravik-server: listening on 127.0.0.1:";
  for (int i = 0; i < 300; ++i) {
    std::string out = ReadAll(dir + "/server.out");
    if (out.rfind(prefix, 0) == 0 && out.find('\n') != std::string::npos) {
      int port = std::atoi(out.c_str() + prefix.size());
      if (PortAnswers(port)) return port;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(100ms);
  }
  StopPid(pid);
  return -1;
}

const char* Verdict(bool met) {
  return met ? "met" : "NOT MET";
}

struct Cluster {
  pid_t pid = -1;
  int port = 0;
  std::string db;
  std::string dir;
};

// Where the cluster's parts run: no two of them share a core, unless there are too few.
struct ClusterLayout {
  std::vector<int> script, instances, postgres, nginx, load;
};

bool StartCluster(const std::string& dir, const ClusterLayout& layout, Cluster& c,
                  std::string& why) {
  c.dir = dir + "/cluster";
  std::vector<std::string> args = {std::string(DV_SOURCE_DIR) + "/scripts/cluster",
                                   "--dir",
                                   c.dir,
                                   "--bin",
                                   fs::path(DV_SERVER_BIN).parent_path().string(),
                                   "--port",
                                   "0",
                                   "--instances",
                                   std::to_string(layout.instances.size()),
                                   "--cpus",
                                   CpuList(layout.instances),
                                   "--pg-cpus",
                                   CpuList(layout.postgres),
                                   "--nginx-cpus",
                                   CpuList(layout.nginx),
                                   "--respawn",
                                   "--trust-reader",
                                   dravik::Hex(kReaderId),
                                   "--trust-comment",
                                   dravik::Hex(kCommentId)};
  // bash runs the script and its supervisors on a core of their own; it pins each part.
  args.insert(args.begin(), "/bin/bash");
  c.pid = Spawn(args, layout.script, dir + "/cluster.out", dir + "/cluster.out");
  for (int i = 0; i < 600; ++i) {
    std::string env = ReadAll(c.dir + "/cluster.env");
    if (!env.empty()) {
      std::istringstream lines(env);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("CLUSTER_DB=", 0) == 0) c.db = line.substr(11);
        if (line.rfind("CLUSTER_URL=http://127.0.0.1:", 0) == 0) c.port = std::atoi(&line[29]);
      }
      return c.port > 0 && !c.db.empty();
    }
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) break;
    std::this_thread::sleep_for(100ms);
  }
  why = "scripts/cluster did not start: " + ReadAll(dir + "/cluster.out");
  if (waitpid(c.pid, nullptr, WNOHANG) == 0) StopPid(c.pid);
  c.pid = -1;
  return false;
}

// The comments stored, by text: the times each was stored.
std::map<std::string, int> StoredComments(const std::string& dir, const std::string& db) {
  pid_t pid = Spawn({DV_SERVER_BIN, "list-comments", "--db", db}, {}, dir + "/comments.txt",
                    dir + "/comments.err");
  std::map<std::string, int> stored;
  if (WaitExit(pid) != 0) return stored;
  std::istringstream lines(ReadAll(dir + "/comments.txt"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("tp ", 0) == 0) ++stored[line];
  return stored;
}

int RunPhases() {
  std::vector<int> cpus = AllowedCpus();
  // Under /tmp whatever $TMPDIR says, open to others: the cluster's PostgreSQL user must reach
  // it, and the socket in it must keep to the short length a socket path may have.
  std::optional<dvtest::ScratchDir> scratch;
  try {
    scratch.emplace("dvthroughput", "/tmp");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const std::string dir = scratch->path();
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  pid_t help = Spawn({DV_SERVER_BIN, "--help"}, {}, dir + "/help.txt", dir + "/help.err");
  WaitExit(help);

  std::printf("server throughput on loopback, %zu CPUs; %ld clients, %ld s a phase\n", cpus.size(),
              EnvLong("DV_TP_CLIENTS", 64), EnvLong("DV_TP_SECONDS", 5));
  if (cpus.size() < 4) {
    std::printf("SKIP: fewer than 4 CPUs; the server and the load need cores of their own\n");
    return 0;
  }
  const double limit = OpenSslVerifyRate(cpus[0]);
  std::printf("limit: OpenSSL RSA-1024 verify (e=65537), one core: %.0f/s\n", limit);

  // Server cores from the start of the set, the load on the rest (at most 7 of them, from the
  // end): the load costs more CPU per handshake than the server, and must not be the limit.
  double one_core = 0;
  for (size_t cores : {static_cast<size_t>(1), static_cast<size_t>(2)}) {
    std::vector<int> server_cpus(cpus.begin(), cpus.begin() + static_cast<long>(cores));
    const std::vector<int> load_cpus(
        cpus.end() - static_cast<long>(std::min<size_t>(cpus.size() - cores, 7)), cpus.end());
    pid_t server = -1;
    int port = StartServer(dir, server_cpus, server);
    if (port < 0) {
      std::printf("FAIL: dravik-server did not start: %s\n", ReadAll(dir + "/server.log").c_str());
      return 1;
    }
    LoadResult r = Load(dir, port, false, load_cpus);
    StopPid(server);
    if (!r.ok) {
      std::printf("FAIL: the load generator failed: %s\n", ReadAll(dir + "/load.err").c_str());
      return 1;
    }
    const double per_core = r.rate() / static_cast<double>(cores);
    if (cores == 1) one_core = r.rate();
    std::printf(
        "one instance, SQLite, %zu core%s (cpu %s): %.0f reader handshakes/s, %.0f per core "
        "(goal >= 5000: %s; %.1f%% of the verify limit); p50 %.2f ms p99 %.2f ms (goal < 10: %s); "
        "failed %ld\n",
        cores, cores == 1 ? "" : "s", CpuList(server_cpus).c_str(), r.rate(), per_core,
        Verdict(per_core >= 5000), 100.0 * per_core / limit, r.p50, r.p99, Verdict(r.p99 < 10),
        r.failed);
  }

  if (cpus.size() < 6) {
    std::printf(
        "SKIP cluster: fewer than 6 CPUs for three instances, nginx, PostgreSQL and the load\n");
    return 0;
  }
  ClusterLayout layout;
  if (cpus.size() >= 10) {
    // The first core for the script, one core per instance, then of the rest about a quarter
    // for PostgreSQL (two statements a reader handshake), a third of what remains for nginx's
    // workers (each proxied request costs it a connection from the client), the others for the
    // load: on 15 CPUs 3, 3 and 5, which keeps each part about equally busy.
    layout.script = {cpus[0]};
    layout.instances.assign(cpus.begin() + 1, cpus.begin() + 4);
    const size_t rest = cpus.size() - 4;
    const size_t pg_count = std::max<size_t>(1, (rest + 2) / 4);
    const size_t nginx_count = std::max<size_t>(1, (rest - pg_count + 1) / 3);
    auto at = cpus.begin() + 4;
    layout.postgres.assign(at, at + static_cast<long>(pg_count));
    at += static_cast<long>(pg_count);
    layout.nginx.assign(at, at + static_cast<long>(nginx_count));
    at += static_cast<long>(nginx_count);
    layout.load.assign(at, cpus.end());
  } else {
    // Too few CPUs to give every part cores of its own: one core per instance still, and
    // PostgreSQL, nginx, the load and the script share the rest.
    layout.instances.assign(cpus.begin(), cpus.begin() + 3);
    const std::vector<int> rest(cpus.begin() + 3, cpus.end());
    layout.script = {rest[0]};
    layout.postgres = layout.nginx = layout.load = rest;
  }
  std::printf(
      "cluster layout: script on cpu %s, instances on %s (one each), PostgreSQL on %s, nginx %zu "
      "workers on %s (one each), load on %s\n",
      CpuList(layout.script).c_str(), CpuList(layout.instances).c_str(),
      CpuList(layout.postgres).c_str(), layout.nginx.size(), CpuList(layout.nginx).c_str(),
      CpuList(layout.load).c_str());
  Cluster cluster;
  std::string why;
  if (!StartCluster(dir, layout, cluster, why)) {
    std::printf("SKIP cluster: %s\n", why.c_str());
    return 0;
  }
  LoadResult r = Load(dir, cluster.port, false, layout.load);
  if (r.ok && r.handshakes > 0) {
    const double ratio = one_core > 0 ? r.rate() / one_core : 0;
    std::printf(
        "cluster, 3 instances: %.0f reader handshakes/s, %.2f times one instance on one core "
        "(goal >= 2.5: %s); p50 %.2f ms p99 %.2f ms; failed %ld\n",
        r.rate(), ratio, Verdict(ratio >= 2.5), r.p50, r.p99, r.failed);
  } else {
    std::printf("FAIL: no reader handshake through the cluster (%ld failed); logs in %s\n",
                r.failed, cluster.dir.c_str());
  }

  // Comments while instances are killed: a killer takes the instances in turn.
  std::atomic<bool> loading{true};
  std::atomic<int> kills{0};
  std::thread killer([&] {
    const auto every = std::chrono::seconds(EnvLong("DV_TP_KILL_EVERY", 3));
    for (int i = 0; loading; ++i) {
      for (auto until = Clock::now() + every; loading && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
      if (!loading) break;
      std::string pid_file = cluster.dir + "/instance-" + std::to_string(i % 3 + 1) + ".pid";
      pid_t pid = static_cast<pid_t>(std::atol(ReadAll(pid_file).c_str()));
      if (pid > 0 && kill(pid, SIGKILL) == 0) ++kills;
    }
  });
  const std::string acked_file = dir + "/acked.txt";
  LoadResult c = Load(dir, cluster.port, true, layout.load, acked_file);
  loading = false;
  killer.join();
  std::map<std::string, int> stored = StoredComments(dir, cluster.db);
  StopPid(cluster.pid);
  long acked = 0, lost = 0, doubled = 0, unacked_stored = 0;
  std::map<std::string, int> acked_set;
  std::istringstream lines(ReadAll(acked_file));
  for (std::string line; std::getline(lines, line);) {
    ++acked;
    ++acked_set[line];
    if (!stored.count(line)) ++lost;
  }
  for (const auto& [text, count] : stored) {
    if (count > 1) ++doubled;
    if (!acked_set.count(text)) ++unacked_stored;
  }
  // No acknowledged comment at all proves nothing: that is a failure, not a pass.
  const bool ran = c.ok && acked > 0;
  if (!ran) std::printf("FAIL: no comment was acknowledged under kills\n");
  std::printf(
      "cluster under comments, SIGKILL of an instance every %ld s (%d kills): %.0f comment "
      "handshakes/s, %ld acknowledged, %zu stored, lost %ld (goal 0: %s), stored twice %ld "
      "(goal 0: %s); stored but not acknowledged %ld; failed %ld; p99 %.2f ms\n",
      EnvLong("DV_TP_KILL_EVERY", 3), kills.load(), c.rate(), acked, stored.size(), lost,
      Verdict(lost == 0 && ran), doubled, Verdict(doubled == 0 && ran), unacked_stored, c.failed,
      c.p99);
  const bool passed = lost == 0 && doubled == 0 && ran;
  if (!passed) {
    scratch->Keep();
    std::printf("the run's files and logs are kept in %s\n", dir.c_str());
  }
  return passed ? 0 : 1;
}

int LoadMain(int argc, char** argv) {
  LoadOptions o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port")
      o.port = std::atoi(value().c_str());
    else if (a == "--clients")
      o.clients = std::max(1, std::atoi(value().c_str()));
    else if (a == "--seconds")
      o.seconds = std::max(0.1, std::atof(value().c_str()));
    else if (a == "--comments")
      o.comments = true;
    else if (a == "--acked")
      o.acked_file = value();
    else {
      std::fprintf(stderr, "server_throughput load: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (o.port <= 0) {
    std::fprintf(stderr, "server_throughput load: --port P is needed\n");
    return 2;
  }
  return RunLoad(o);
}

const char kHelp[] =
    "usage: server_throughput [load --port P [--clients N] [--seconds S] [--comments "
    "[--acked FILE]]]\n"
    "Without arguments: OpenSSL's RSA-1024 verify rate on one core, then dravik-server on\n"
    "SQLite pinned to one core and to two, then scripts/cluster (three instances on PostgreSQL\n"
    "behind nginx) under readers, and under comments while an instance is killed every few\n"
    "seconds; each figure beside its goal. The load runs in a process of its own on other\n"
    "cores. DV_TP_SECONDS (5), DV_TP_CLIENTS (64) and DV_TP_KILL_EVERY (3) change the run.\n"
    "load: the load generator alone against 127.0.0.1:P: reader handshakes, or comments with\n"
    "the acknowledged texts written to FILE.\n";

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "load") == 0) return LoadMain(argc, argv);
  if (argc > 1) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  return RunPhases();
}
