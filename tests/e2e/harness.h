// Runs the real programs on loopback for end-to-end tests: a Dravik server on a free port, and
// the agents with their settings in the environment, driven by the script frontend.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace e2e {

// The tests' scratch directory under its older name here.
using TempDir = dvtest::ScratchDir;

std::string BinDir();  // build/bin of this build tree
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

struct Result {
  int exit_code = -1;  // -1 when killed by a signal or by the time limit
  std::string output;  // standard output and standard error together
};

// Runs `program` with `args`, the current environment plus `env`, in `cwd`; kills it after
// `seconds`.
Result Run(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env, const std::string& cwd, int seconds = 60);

// A dravik-server on 127.0.0.1 and a free port, with its database in `dir`, trusting the
// built agents unless told otherwise. Stopped at destruction.
class Server {
 public:
  Server(const std::string& dir, const std::vector<std::string>& extra_args = {});
  ~Server();
  void Stop();
  int port() const { return port_; }
  std::string db() const { return db_; }
  std::string log() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string db_;
  std::string log_;
};

int FreePort();

// A program left running in the background (its output in `log`), killed with its process
// group at Stop() or destruction.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd,
             const std::string& log);
  ~Background();
  void Stop();
  bool Running();

 private:
  int pid_ = -1;
};

// A loopback TCP server on a free port that accepts every connection and then neither reads
// nor answers, holding each one until destruction.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace e2e
