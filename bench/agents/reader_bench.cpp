// What the reader's run costs beyond its quote. dvreader runs against dravik-server on loopback
// with a script that closes its window as soon as it is shown, so one run is the start (the
// program loaded, the Keld's identity, the links), the attested fetch, the sealed save and the
// window. Beside it, in process, the quote that run makes: the digit source starts from the
// build's state in every process, so the reader's first key is always the same one, and the
// benchmark generates exactly that key and one signature. The difference is everything else;
// its goal is at most 3 ms.
//
// The reader runs twice over: with its debug log in a file, as a user's run has it, and with
// the log on /dev/null, which shows what the log's file costs (each line is one write(2) as it
// comes; nothing is synced at exit). The start alone (--version: loading and static
// initialisation; --identity: that and the identity) is measured too, so a change in either
// shows where it belongs.
//
// Before the table it checks that the key is indeed the reader's: a server that trusts no
// reader keeps the refused body, which must carry the benchmark's modulus.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/crypto/compare.h"
#include "bignum/mprandom.h"
#include "crypto/crypto.h"
#include "tests/e2e/harness.h"
#include "tests/support/test_keld.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kGoalMs = 3.0;
constexpr uint32_t kModulusOffset = 12;  // in the quote record
constexpr uint32_t kModulusBytes = 128;

// The digit source's state before anything in this process drew from it: the build's.
uint64_t g_build_state = 0;

std::string BinDirOfBench() {
  // build/bench/bin -> build/bin
  return (fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "bin")
      .string();
}

// Runs `program` in `cwd` with the environment plus `env`, its output to `output`; the exit
// status, or -1. Waits for the child itself, so the time taken is the child's to the
// microsecond (the tests' harness polls every 10 ms).
int RunOnce(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& cwd,
            const std::string& output) {
  std::vector<std::string> strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) strings.push_back(entry);
  }
  for (const auto& [name, value] : env) strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One server for the whole run, and a reader's settings against it.
struct Setup {
  e2e::TempDir dir;
  std::unique_ptr<e2e::Server> server;
  std::string error;

  Setup() {
    fs::create_directories(dir.File("host"));
    e2e::WriteFile(dir.File("script"), "expect-window\npress Close\n");
    try {
      server = std::make_unique<e2e::Server>(dir.path());
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  std::map<std::string, std::string> ReaderEnv(int port, const std::string& debug_log) const {
    return {
        {"KELD_HOST_DATA_DIR", dir.File("host")},
        {"KELD_HOST_MAP", "127.0.0.1:8080=127.0.0.1:" + std::to_string(port)},
        {"KELD_OSK_FRONTEND", "script"},
        {"KELD_OSK_SCRIPT", dir.File("script")},
        {"KELD_OSK_RENDER", dir.File("render")},
        {"KELD_DEBUG_LOG", debug_log},
    };
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void ReaderRuns(benchmark::State& state, const std::vector<std::string>& args, bool log_in_file) {
  Setup& setup = TheSetup();
  if (setup.server == nullptr) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const std::string program = BinDirOfBench() + "/dvreader";
  const auto env = setup.ReaderEnv(setup.server->port(),
                                   log_in_file ? setup.dir.File("debug.log") : "/dev/null");
  const std::string output = setup.dir.File("output");
  const std::string saved = setup.dir.File("host") + "/dvreader.dat";
  for (auto _ : state) {
    const int code = RunOnce(program, args, env, setup.dir.path(), output);
    if (code != 0 || (args.empty() && !fs::exists(saved))) {
      state.SkipWithError(("dvreader failed: " + e2e::ReadFile(output)).c_str());
      return;
    }
  }
}

void BM_ReaderStartToWindow(benchmark::State& state) {
  ReaderRuns(state, {}, true);
}
void BM_ReaderStartToWindowLogOnDevNull(benchmark::State& state) {
  ReaderRuns(state, {}, false);
}
// Loading, static initialisation and the settings, to main's return.
void BM_ReaderVersion(benchmark::State& state) {
  ReaderRuns(state, {"--version"}, false);
}
// That and the identity: the program file hashed.
void BM_ReaderIdentity(benchmark::State& state) {
  ReaderRuns(state, {"--identity"}, false);
}

// The reader's first quote: the build's first key and one signature.
bool FirstQuote(uint8_t record[kQuoteRecordBytes]) {
  BYTE digest[20] = {1, 2, 3};
  uint32_t size = 0;
  mp_default_source_set_state(g_build_state);
  return Quote(20, digest, &size, record) == 0 && size == kQuoteRecordBytes;
}

void BM_FirstQuote(benchmark::State& state) {
  dvtest::Scope scope;
  uint8_t record[kQuoteRecordBytes];
  for (auto _ : state) {
    if (!FirstQuote(record)) {
      state.SkipWithError("Quote failed");
      return;
    }
    benchmark::DoNotOptimize(record);
  }
}

constexpr int kIterations = 20;
BENCHMARK(BM_ReaderStartToWindow)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->Repetitions(benchcmp::kRepetitions);
BENCHMARK(BM_ReaderStartToWindowLogOnDevNull)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->Repetitions(benchcmp::kRepetitions);
BENCHMARK(BM_ReaderVersion)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->Repetitions(benchcmp::kRepetitions);
BENCHMARK(BM_ReaderIdentity)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->Repetitions(benchcmp::kRepetitions);
BENCHMARK(BM_FirstQuote)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->Repetitions(benchcmp::kRepetitions);

// Runs the reader once against a server that trusts another reader and keeps what it
// refuses, and looks for the benchmark's modulus in the kept body.
std::string CheckSameKey() {
  uint8_t record[kQuoteRecordBytes];
  {
    dvtest::Scope scope;
    if (!FirstQuote(record)) return "could not be checked: Quote failed";
  }
  Setup& setup = TheSetup();
  const std::string kept = setup.dir.File("refused");
  fs::create_directories(kept);
  std::unique_ptr<e2e::Server> refusing;
  try {
    refusing = std::make_unique<e2e::Server>(
        setup.dir.path(),
        std::vector<std::string>{"--trust-reader", std::string(40, '0'), "--save-refused", kept});
  } catch (const std::exception& e) {
    return std::string("could not be checked: ") + e.what();
  }
  RunOnce(BinDirOfBench() + "/dvreader", {}, setup.ReaderEnv(refusing->port(), "/dev/null"),
          setup.dir.path(), setup.dir.File("output"));
  refusing->Stop();
  const uint8_t* modulus = record + kModulusOffset;
  for (const auto& entry : fs::directory_iterator(kept)) {
    const std::string body = e2e::ReadFile(entry.path().string());
    if (body.find(std::string_view(reinterpret_cast<const char*>(modulus), kModulusBytes)) !=
        std::string::npos) {
      return "the same as the reader's (its refused body carries this modulus)";
    }
  }
  char start[24];
  std::snprintf(start, sizeof start, "%02x%02x%02x%02x%02x%02x%02x%02x", modulus[0], modulus[1],
                modulus[2], modulus[3], modulus[4], modulus[5], modulus[6], modulus[7]);
  return std::string("NOT the reader's: no refused body carries the modulus ") + start +
         "...; the quote row is not the reader's quote";
}

}  // namespace

int main(int argc, char** argv) {
  g_build_state = mp_default_source_state();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string same_key = CheckSameKey();
  benchcmp::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  auto ms = [&](const char* name) {
    auto it = recorder.ns.find(name);
    return it == recorder.ns.end() ? -1.0 : it->second / 1e6;
  };
  const double window = ms("BM_ReaderStartToWindow/iterations:20");
  const double window_null = ms("BM_ReaderStartToWindowLogOnDevNull/iterations:20");
  const double version = ms("BM_ReaderVersion/iterations:20");
  const double identity = ms("BM_ReaderIdentity/iterations:20");
  const double quote = ms("BM_FirstQuote/iterations:20");
  std::printf("\nThe reader's run beside its quote (medians of %d repetitions)\n",
              benchcmp::kRepetitions);
  std::printf("  first key: %s\n", same_key.c_str());
  auto row = [](const char* what, double value) {
    if (value < 0) {
      std::printf("  %-52s   (not run)\n", what);
    } else {
      std::printf("  %-52s %7.2f ms\n", what, value);
    }
  };
  row("start to filled window (debug log in a file)", window);
  row("start to filled window (debug log on /dev/null)", window_null);
  row("the same first key and one signature, in process", quote);
  row("  start alone: --version (load, initialise, exit)", version);
  row("  start alone: --identity (and the identity)", identity);
  auto difference = [&](const char* what, double total) {
    if (total < 0 || quote < 0) return;
    const double d = total - quote;
    std::printf("  %-52s %7.2f ms  goal <= %.0f ms: %s\n", what, d, kGoalMs,
                d <= kGoalMs ? "met" : "not met");
  };
  difference("difference (debug log in a file)", window);
  difference("difference (debug log on /dev/null)", window_null);
  return 0;
}
