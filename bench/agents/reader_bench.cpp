// The reader's time from start to its window filled, against dravik-server on loopback, and the
// share of it that the quote takes. The reader runs with a script that closes its window as soon
// as it is shown, so one run is start-up, the attested fetch, the sealed save and the window.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "crypto/crypto.h"
#include "tests/e2e/harness.h"
#include "tests/support/test_keld.h"

namespace {

namespace fs = std::filesystem;

std::string BinDirOfBench() {
  // build/bench/bin -> build/bin
  return (fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "bin")
      .string();
}

void BM_ReaderStartToWindow(benchmark::State& state) {
  e2e::TempDir dir;
  fs::create_directories(dir.File("host"));
  const std::string bin = BinDirOfBench();
  std::unique_ptr<e2e::Server> server;
  try {
    server = std::make_unique<e2e::Server>(dir.path());
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  e2e::WriteFile(dir.File("script"), "expect-window\npress Close\n");
  const std::map<std::string, std::string> env = {
      {"KELD_HOST_DATA_DIR", dir.File("host")},
      {"KELD_HOST_MAP", "127.0.0.1:8080=127.0.0.1:" + std::to_string(server->port())},
      {"KELD_OSK_FRONTEND", "script"},
      {"KELD_OSK_SCRIPT", dir.File("script")},
      {"KELD_OSK_RENDER", dir.File("render")},
      {"KELD_DEBUG_LOG", dir.File("debug.log")},
  };
  for (auto _ : state) {
    e2e::Result run = e2e::Run(bin + "/dvreader", {}, env, dir.path());
    if (run.exit_code != 0 || !fs::exists(dir.File("host") + "/dvreader.dat")) {
      state.SkipWithError(("dvreader failed: " + run.output).c_str());
      return;
    }
  }
}
BENCHMARK(BM_ReaderStartToWindow)->Unit(benchmark::kMillisecond)->Iterations(30);

// The quote alone, in process: key generation and signature over a 20-byte digest.
void BM_Quote(benchmark::State& state) {
  dvtest::Scope scope;
  BYTE digest[20] = {1, 2, 3};
  BYTE quote[432];
  for (auto _ : state) {
    uint32_t size = 0;
    if (Quote(20, digest, &size, quote) != 0) {
      state.SkipWithError("Quote failed");
      return;
    }
    digest[0]++;
  }
}
BENCHMARK(BM_Quote)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
