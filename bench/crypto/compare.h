// A small harness that runs each workload for our code and for reference implementations in one
// program run, and ends with a table of ratios of medians (reference time / our time: above 1
// means ours is faster).
//
// Some references are OpenSSL with processor features masked off through OPENSSL_ia32cap. The
// library reads that variable once, when it starts, so those variants run in child processes
// of this program (the same binary, re-executed with the variable set); their times are passed
// back through a file and merged into the table.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace benchcmp {

// A reference variant that runs in a child process with extra environment.
struct ChildVariant {
  std::string name;  // e.g. "openssl-ssse3"
  std::string env;   // e.g. "OPENSSL_ia32cap=~0x1200000200000000:0"
};

struct Workload {
  std::string name;
  int64_t bytes;  // bytes per iteration, 0 for whole operations
  // implementation name -> one iteration
  std::vector<std::pair<std::string, std::function<void()>>> impls;
};

// The variant this process runs as: empty in the parent, a ChildVariant's name in a child.
inline std::string CurrentVariant() {
  const char* v = std::getenv("DV_BENCH_VARIANT");
  return v != nullptr ? v : "";
}

// Records the median real time per iteration (nanoseconds) of every benchmark. Each one runs
// in repetitions, so that a burst of load on the machine moves one sample and not the result.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/repeats:"));
      if (!median && ns.count(name) != 0) continue;
      const double factor = benchmark::GetTimeUnitMultiplier(r.time_unit);
      ns[name] = r.GetAdjustedRealTime() / factor * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

inline constexpr int kRepetitions = 5;

inline void Register(const std::vector<Workload>& workloads, const std::string& only_impl_prefix,
                     const std::string& rename_to) {
  for (const Workload& w : workloads) {
    for (const auto& [impl, fn] : w.impls) {
      if (!only_impl_prefix.empty() && impl != only_impl_prefix) continue;
      const std::string label = rename_to.empty() ? impl : rename_to;
      auto f = fn;
      const int64_t bytes = w.bytes;
      auto* b = benchmark::RegisterBenchmark(
          (w.name + "/" + label).c_str(), [f, bytes](benchmark::State& state) {
            for (auto _ : state) f();
            if (bytes != 0) state.SetBytesProcessed(state.iterations() * bytes);
          });
      b->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
      if (bytes == 0) b->Unit(benchmark::kMillisecond);
    }
  }
}

// Runs everything and prints the ratio table. `child_impl` is the implementation name that
// child variants run (for example "openssl"); in a child only that one is registered, under
// the variant's name. In the parent, `times` (if given) receives every median, by
// "workload/implementation", in nanoseconds; in a child it is left empty. Returns 0 and sets
// *is_child in a child, whose caller should then just exit.
inline int Main(int argc, char** argv, const std::vector<Workload>& workloads,
                const std::string& child_impl, const std::vector<ChildVariant>& children,
                std::map<std::string, double>* times = nullptr, bool* is_child = nullptr) {
  const std::string variant = CurrentVariant();
  // Children get the same options, except an output file, which the parent writes.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--benchmark_out", 0) != 0) args.push_back(argv[i]);
  }
  Register(workloads, variant.empty() ? "" : child_impl, variant);
  int bargc = argc;
  benchmark::Initialize(&bargc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  if (!variant.empty()) {
    // A child: hand the times back to the parent.
    const char* out = std::getenv("DV_BENCH_RESULTS");
    if (out != nullptr) {
      std::ofstream f(out);
      for (const auto& [name, t] : recorder.ns) f << name << '\t' << t << '\n';
    }
    if (is_child != nullptr) *is_child = true;
    return 0;
  }

  std::map<std::string, double> all = recorder.ns;
  for (const ChildVariant& c : children) {
    char path[] = "/tmp/dv-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) continue;
    close(fd);
    std::vector<std::string> env_strings;
    // The parent's environment without the variables this harness sets itself (getenv would
    // find an inherited copy first and the child would run as a parent).
    auto set_here = [&](const std::string& e) {
      const std::string key = e.substr(0, e.find('=') + 1);
      return key == "DV_BENCH_VARIANT=" || key == "DV_BENCH_RESULTS=" ||
             key == c.env.substr(0, c.env.find('=') + 1);
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!set_here(*e)) env_strings.emplace_back(*e);
    }
    env_strings.push_back(c.env);
    env_strings.push_back("DV_BENCH_VARIANT=" + c.name);
    env_strings.push_back(std::string("DV_BENCH_RESULTS=") + path);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), envp.data()) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      std::ifstream f(path);
      std::string line;
      while (std::getline(f, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) all[line.substr(0, tab)] = std::stod(line.substr(tab + 1));
      }
    }
    args.pop_back();
    unlink(path);
  }

  // The table: for each workload, our time and each reference's ratio.
  std::printf("\n%-28s %14s  %s\n", "workload", "ours", "reference: time, ratio (theirs / ours)");
  for (const Workload& w : workloads) {
    const auto ours = all.find(w.name + "/ours");
    if (ours == all.end()) continue;
    auto show = [&](double ns) {
      char buf[64];
      if (w.bytes != 0) {
        std::snprintf(buf, sizeof(buf), "%.0f MB/s", w.bytes / ns * 1e3);
      } else if (ns < 1e6) {
        std::snprintf(buf, sizeof(buf), "%.1f us", ns / 1e3);
      } else {
        std::snprintf(buf, sizeof(buf), "%.2f ms", ns / 1e6);
      }
      return std::string(buf);
    };
    std::printf("%-28s %14s ", w.name.c_str(), show(ours->second).c_str());
    std::vector<std::string> names;
    for (const auto& [impl, fn] : w.impls) {
      if (impl != "ours") names.push_back(impl);
      if (impl == child_impl) {
        for (const ChildVariant& c : children) names.push_back(c.name);
      }
    }
    for (const std::string& n : names) {
      const auto it = all.find(w.name + "/" + n);
      if (it == all.end()) continue;
      std::printf(" | %s %s %.2fx", n.c_str(), show(it->second).c_str(), it->second / ours->second);
    }
    std::printf("\n");
  }
  if (times != nullptr) *times = all;
  return 0;
}

}  // namespace benchcmp
