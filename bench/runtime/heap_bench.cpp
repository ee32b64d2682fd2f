// The process heap against glibc malloc/free on one mixed workload: live blocks of 16 to 2,000
// bytes, each step freeing a random live block and allocating a new one, at 1,000, 10,000 and
// 100,000 live blocks, where the heap's lookup aids grow from the record page into pages of
// their own. Both allocators replay the same pre-drawn sequence. Two more runs: 200 live blocks,
// where segments empty and go back to the Keld more often, and 1,000 live blocks of 16 to 256
// bytes, many to a segment, the shape of the big-number library's temporaries.
//
// Each run is made twice for the heap: with the Keld's page service, and with pages from a
// plain pool in its place, which leaves the heap's own cost. Each run also reports the memory
// held per live byte requested after its steps: for the heap every page it has from the Keld
// (its lookup aids included), for glibc the process's resident pages it added.
//
// The program ends with each ratio beside its goal: CPU time per step at most 1.5 times
// glibc's malloc, memory held at most 1.3 times. Since every heap block comes zeroed, the time
// is also given against calloc, which does that work too.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/keld/core.h"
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

// `held` answers the bytes the allocator holds now.
template <typename Alloc, typename Free, typename Held>
void Run(benchmark::State& state, Alloc alloc, Free release, Held held) {
  const Workload& w =
      TheWorkload(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::vector<void*> live(w.initial.size());
  std::vector<size_t> sizes(w.initial);
  double held_before = held();  // after the vectors above, which hold memory of their own
  for (size_t i = 0; i < live.size(); ++i) live[i] = alloc(w.initial[i]);
  size_t step = 0;
  for (auto _ : state) {
    size_t slot = w.victim[step];
    release(live[slot]);
    live[slot] = alloc(w.size[step]);
    benchmark::DoNotOptimize(live[slot]);
    sizes[slot] = w.size[step];
    step = (step + 1) & (kSteps - 1);
  }
  double live_bytes = 0;
  for (size_t n : sizes) live_bytes += static_cast<double>(n);
  state.counters["held_per_live_byte"] = (held() - held_before) / live_bytes;
  for (void* p : live) release(p);
  state.SetItemsProcessed(state.iterations());
}

template <typename Held>
void RunHeap(benchmark::State& state, Held held) {
  HANDLE heap = HeapCreate(0, nullptr);
  Run(
      state, [heap](size_t n) { return HeapAlloc(heap, 0, n, nullptr); },
      [heap](void* p) {
        if (HeapFree(heap, 0, p) != 0) std::abort();
      },
      held);
}

#define DV_HEAP_RUNS         \
  Args({1000, 2000})         \
      ->Args({10000, 2000})  \
      ->Args({100000, 2000}) \
      ->Args({200, 2000})    \
      ->Args({1000, 256})

void BM_HeapAllocFree(benchmark::State& state) {
  dvtest::Scope scope;
  RunHeap(state, [] { return 4096.0 * keld::PagesOut(); });
}
BENCHMARK(BM_HeapAllocFree)->DV_HEAP_RUNS;

// Pages below 4 GiB, kept readable and writable, reused by run length.
class PagePool {
 public:
  PagePool() {
    void* at = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    if (at == MAP_FAILED) std::abort();
    base_ = reinterpret_cast<uintptr_t>(at);
  }
  ~PagePool() { munmap(reinterpret_cast<void*>(base_), kBytes); }
  uintptr_t Take(uint32_t count) {
    std::vector<uintptr_t>& spare = free_[count];
    uintptr_t at;
    if (!spare.empty()) {
      at = spare.back();
      spare.pop_back();
    } else {
      if (used_ + static_cast<size_t>(count) * 4096 > kBytes) return 0;
      at = base_ + used_;
      used_ += static_cast<size_t>(count) * 4096;
    }
    runs_[at] = count;
    out_ += count;
    return at;
  }
  uintptr_t Give(uintptr_t at) {
    auto found = runs_.find(at);
    if (found == runs_.end()) return 0xC000000D;
    free_[found->second].push_back(at);
    out_ -= found->second;
    runs_.erase(found);
    return 0;
  }
  double BytesOut() const { return 4096.0 * static_cast<double>(out_); }

 private:
  static constexpr size_t kBytes = size_t{512} << 20;
  size_t out_ = 0;
  uintptr_t base_ = 0;
  size_t used_ = 0;
  std::map<uint32_t, std::vector<uintptr_t>> free_;
  std::map<uintptr_t, uint32_t> runs_;
};

void BM_HeapAllocFreePooledPages(benchmark::State& state) {
  dvtest::Scope scope;
  PagePool pool;
  scope.keld().OnService(KD_SVC_ALLOC_PAGES, [&pool](uintptr_t* args) {
    return pool.Take(static_cast<uint32_t>(args[0]));
  });
  scope.keld().OnService(KD_SVC_FREE_PAGES,
                         [&pool](uintptr_t* args) { return pool.Give(args[0]); });
  RunHeap(state, [&pool] { return pool.BytesOut(); });
}
BENCHMARK(BM_HeapAllocFreePooledPages)->DV_HEAP_RUNS;

// glibc's resident memory: the process's resident pages. malloc_trim before the run gives
// back the free pages earlier runs left inside glibc's arena, so the pages this run uses are
// counted when they are touched again.
double MallocHeld() {
  long size = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return 4096.0 * static_cast<double>(resident);
}

void BM_MallocFree(benchmark::State& state) {
  malloc_trim(0);
  Run(
      state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }, MallocHeld);
}
BENCHMARK(BM_MallocFree)->DV_HEAP_RUNS;

// The heap zeroes every block it hands out; calloc is glibc doing the same work.
void BM_CallocFree(benchmark::State& state) {
  malloc_trim(0);
  Run(
      state, [](size_t n) { return std::calloc(1, n); }, [](void* p) { std::free(p); }, MallocHeld);
}
BENCHMARK(BM_CallocFree)->DV_HEAP_RUNS;

// Prints the usual table, then each ratio of the heap's figures to glibc's beside its goal.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the median stands for the benchmark; without, the single run.
      bool counts = (run.run_type == Run::RT_Iteration && run.repetitions <= 1) ||
                    (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median");
      if (!counts) continue;
      std::string name = run.run_name.str();
      times_[name] = run.GetAdjustedCPUTime();  // the machine may be shared
      auto held = run.counters.find("held_per_live_byte");
      if (held != run.counters.end()) held_[name] = held->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* pages : {"", "PooledPages"}) {
      for (const char* run : {"1000/2000", "10000/2000", "100000/2000", "200/2000", "1000/256"}) {
        std::string heap = std::string("BM_HeapAllocFree") + pages + "/" + run;
        std::string libc = std::string("BM_MallocFree/") + run;
        if (!times_.count(heap) || !times_.count(libc) || times_[libc] <= 0) continue;
        std::string live(run, std::strchr(run, '/'));
        std::printf("%s live blocks of 16 to %s bytes, %s: time %.2f (goal 1.5)", live.c_str(),
                    std::strchr(run, '/') + 1, *pages ? "pooled pages" : "Keld pages",
                    times_[heap] / times_[libc]);
        const std::string zeroing = std::string("BM_CallocFree/") + run;
        if (times_.count(zeroing) && times_[zeroing] > 0) {
          std::printf(", %.2f of calloc's", times_[heap] / times_[zeroing]);
        }
        if (held_.count(heap) && held_.count(libc) && held_[libc] > 0) {
          std::printf(", memory %.2f (goal 1.3; %.2f and %.2f bytes per live byte)",
                      held_[heap] / held_[libc], held_[heap], held_[libc]);
        }
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> held_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
