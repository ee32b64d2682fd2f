#include "tests/server/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dvtest {

namespace {

std::string skip_reason;

// The newest installed server's bin directory, or "".
std::string FindBin() {
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path();
  globfree(&g);
  return found;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Runs `argv` as `user` (when given), output into `log`; its pid. With `wait`, waits and
// returns the exit status instead (-1 on failure).
int Spawn(const std::vector<std::string>& argv, const passwd* user, const std::string& log,
          bool wait) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (user && (setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)) _exit(126);
    // A cluster must not outlive a test program that dies.
    prctl(PR_SET_PDEATHSIG, SIGQUIT);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0 || !wait) return pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

const std::string& PgCluster::SkipReason() {
  return skip_reason;
}

PgCluster* PgCluster::Get() {
  static std::once_flag once;
  static std::unique_ptr<PgCluster> cluster;
  std::call_once(once, [] {
    std::unique_ptr<PgCluster> c(new PgCluster);
    if (c->Start(skip_reason)) cluster = std::move(c);
  });
  return cluster.get();
}

bool PgCluster::Start(std::string& why) {
  std::string bin = FindBin();
  if (bin.empty()) {
    why =
        "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/postgres; "
        "scripts/install-deps --dev installs it)";
    return false;
  }
  const passwd* user = nullptr;
  if (geteuid() == 0) {
    // initdb and postgres refuse to run as root.
    user = getpwnam("postgres");
    if (!user) user = getpwnam("nobody");
    if (!user) {
      why = "running as root and there is no postgres or nobody user to run PostgreSQL as";
      return false;
    }
  }
  // Under /tmp whatever $TMPDIR says: the PostgreSQL user must reach it, and the socket in it
  // must keep to the short length a socket path may have.
  try {
    dir_.emplace("dvpg", "/tmp");
  } catch (const std::exception&) {
    why = "no temporary directory";
    return false;
  }
  const std::string dir = dir_->path();
  if (user && chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
    why = "cannot hand " + dir + " to the PostgreSQL user";
    return false;
  }
  std::string log = dir + "/log";
  if (Spawn({bin + "/initdb", "-D", dir + "/data", "-A", "trust", "-U", "dravik", "-E", "UTF8",
             "--locale=C", "--no-sync"},
            user, log, true) != 0) {
    why = "initdb failed; see " + log;
    return false;
  }
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    int pid = Spawn({bin + "/postgres", "-D", dir + "/data", "-k", dir, "-h", "127.0.0.1", "-p",
                     std::to_string(port_), "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                     "full_page_writes=off", "-c", "max_connections=200"},
                    user, log, false);
    std::string uri = "postgresql://dravik@127.0.0.1:" + std::to_string(port_) + "/postgres";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (PQping(uri.c_str()) == PQPING_OK) {
        pid_ = pid;
        break;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // died: the port may have been taken
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ < 0 && kill(pid, 0) == 0) {
      kill(pid, SIGQUIT);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    why = "postgres did not start: " + text.substr(text.size() > 600 ? text.size() - 600 : 0);
    return false;
  }
  return true;
}

PgCluster::~PgCluster() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);  // fast shutdown
    int status;
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

std::string PgCluster::Run(const std::string& uri, const std::string& sql) {
  PGconn* conn = PQconnectdb(uri.c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* r = PQexec(conn, sql.c_str());
    auto s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) error = PQerrorMessage(conn);
    PQclear(r);
  }
  PQfinish(conn);
  return error;
}

std::string PgCluster::NewDatabase(const std::string& name) {
  std::string base = "postgresql://dravik@127.0.0.1:" + std::to_string(port_) + "/";
  // Names come from the tests themselves: letters, digits and underscores.
  if (!Run(base + "postgres", "CREATE DATABASE " + name).empty()) return "";
  return base + name;
}

}  // namespace dvtest
