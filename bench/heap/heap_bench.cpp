// The process heap against glibc malloc/free on one mixed workload: about 1,000 live blocks of
// 16 to 2,000 bytes, each step freeing a random live block and allocating a new one. Both
// allocators replay the same pre-drawn sequence; the program ends with the ratio of their
// times per step.
//
// Two more runs: 200 live blocks of the same sizes, where segments empty and go back to the
// Keld more often (the Keld's page service then weighs more), and 1,000 live blocks of 16 to
// 256 bytes, many to a segment, the shape of the big-number library's temporaries.
//
// Each run is made twice for the heap: with the Keld's page service, and with pages from a
// plain pool in its place, which leaves the heap's own cost.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tests/support/test_keld.h"

namespace {

constexpr size_t kSteps = 1 << 16;

struct Workload {
  std::vector<size_t> initial;  // sizes of the first kLive blocks
  std::vector<size_t> victim;   // slot freed at each step
  std::vector<size_t> size;     // size allocated into it
};

const Workload& TheWorkload(size_t live, size_t largest) {
  static std::map<std::pair<size_t, size_t>, Workload> made;
  auto found = made.find({live, largest});
  if (found != made.end()) return found->second;
  Workload& w = made[{live, largest}];
  std::mt19937 random(12345);
  std::uniform_int_distribution<size_t> sizes(16, largest);
  std::uniform_int_distribution<size_t> slots(0, live - 1);
  for (size_t i = 0; i < live; ++i) w.initial.push_back(sizes(random));
  for (size_t i = 0; i < kSteps; ++i) {
    w.victim.push_back(slots(random));
    w.size.push_back(sizes(random));
  }
  return w;
}

template <typename Alloc, typename Free>
void Run(benchmark::State& state, Alloc alloc, Free release) {
  const Workload& w = TheWorkload((size_t)state.range(0), (size_t)state.range(1));
  std::vector<void*> live(w.initial.size());
  for (size_t i = 0; i < live.size(); ++i) live[i] = alloc(w.initial[i]);
  size_t step = 0;
  for (auto _ : state) {
    size_t slot = w.victim[step];
    release(live[slot]);
    live[slot] = alloc(w.size[step]);
    benchmark::DoNotOptimize(live[slot]);
    step = (step + 1) & (kSteps - 1);
  }
  for (void* p : live) release(p);
  state.SetItemsProcessed(state.iterations());
}

void RunHeap(benchmark::State& state) {
  HANDLE heap = HeapCreate(0, nullptr);
  Run(
      state, [heap](size_t n) { return HeapAlloc(heap, 0, n, nullptr); },
      [heap](void* p) {
        if (HeapFree(heap, 0, p) != 0) std::abort();
      });
}

void BM_HeapAllocFree(benchmark::State& state) {
  dvtest::Scope scope;
  RunHeap(state);
}
BENCHMARK(BM_HeapAllocFree)->Args({1000, 2000})->Args({200, 2000})->Args({1000, 256});

// Pages below 4 GiB, kept readable and writable, reused by run length.
class PagePool {
 public:
  PagePool() {
    void* at = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    if (at == MAP_FAILED) std::abort();
    base_ = (uintptr_t)at;
  }
  ~PagePool() { munmap((void*)base_, kBytes); }
  uintptr_t Take(uint32_t count) {
    std::vector<uintptr_t>& spare = free_[count];
    uintptr_t at;
    if (!spare.empty()) {
      at = spare.back();
      spare.pop_back();
    } else {
      if (used_ + (size_t)count * 4096 > kBytes) return 0;
      at = base_ + used_;
      used_ += (size_t)count * 4096;
    }
    runs_[at] = count;
    return at;
  }
  uintptr_t Give(uintptr_t at) {
    auto found = runs_.find(at);
    if (found == runs_.end()) return 0xC000000D;
    free_[found->second].push_back(at);
    runs_.erase(found);
    return 0;
  }

 private:
  static constexpr size_t kBytes = size_t{256} << 20;
  uintptr_t base_ = 0;
  size_t used_ = 0;
  std::map<uint32_t, std::vector<uintptr_t>> free_;
  std::map<uintptr_t, uint32_t> runs_;
};

void BM_HeapAllocFreePooledPages(benchmark::State& state) {
  dvtest::Scope scope;
  PagePool pool;
  scope.keld().OnService(KD_SVC_ALLOC_PAGES,
                         [&pool](uintptr_t* args) { return pool.Take((uint32_t)args[0]); });
  scope.keld().OnService(KD_SVC_FREE_PAGES,
                         [&pool](uintptr_t* args) { return pool.Give(args[0]); });
  RunHeap(state);
}
BENCHMARK(BM_HeapAllocFreePooledPages)->Args({1000, 2000})->Args({200, 2000})->Args({1000, 256});

void BM_MallocFree(benchmark::State& state) {
  Run(
      state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}
BENCHMARK(BM_MallocFree)->Args({1000, 2000})->Args({200, 2000})->Args({1000, 256});

// Prints the usual table, then the ratio of the two times per step.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the median stands for the benchmark; without, the single run.
      if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* pages : {"", "PooledPages"}) {
      for (const char* run : {"1000/2000", "200/2000", "1000/256"}) {
        auto heap = times_.find(std::string("BM_HeapAllocFree") + pages + "/" + run);
        auto libc = times_.find(std::string("BM_MallocFree/") + run);
        if (heap != times_.end() && libc != times_.end() && libc->second > 0) {
          std::string live(run, std::strchr(run, '/'));
          std::printf(
              "ratio HeapAlloc+HeapFree / malloc+free, %s live blocks of 16 to %s bytes, %s: "
              "%.2f\n",
              live.c_str(), std::strchr(run, '/') + 1, *pages ? "pooled pages" : "Keld pages",
              heap->second / libc->second);
        }
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
