// Pages of the simulated Keld: one reservation below 4 GiB (MAP_32BIT), handed out in runs of
// 4096-byte pages, zeroed.
//
// Runs given back are kept, still mapped, in a small cache and handed out again for the same
// count: the heap creates and releases segments often, and three system calls per run would
// dominate its cost. A cached run is poisoned in sanitizer builds, so a late access is still
// reported. With the page guard on, a run given back is made inaccessible at once instead, so
// a late access faults in any build.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/keld/core.h"

#if defined(DV_SANITIZE)
#include <sanitizer/asan_interface.h>
#define KELD_POISON(p, n) __asan_poison_memory_region((p), (n))
#define KELD_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define KELD_POISON(p, n) ((void)0)
#define KELD_UNPOISON(p, n) ((void)0)
#endif

namespace keld {
namespace {

// 256 MiB of address space; the heap's large blocks need runs of contiguous pages.
constexpr uint32_t kArenaPages = 65536;
// Most pages kept in the cache of runs given back.
constexpr uint32_t kCachedPagesMost = 512;

struct Arena {
  std::mutex mutex;
  uint8_t* base = nullptr;
  bool tried = false;
  std::vector<bool> used = std::vector<bool>(kArenaPages, false);  // out or cached
  std::map<uintptr_t, uint32_t> runs;                              // out: start -> pages
  std::multimap<uint32_t, uintptr_t> cached;                       // pages -> start
  uint32_t cached_pages = 0;
  uint32_t out = 0;
  uint32_t cap = 0;
  uint32_t lowest_free = 0;  // no free page below this index
  bool guard = false;
};

Arena& TheArena() {
  static Arena* arena = new Arena;  // lives until _exit; never destroyed under a caller
  return *arena;
}

bool Reserve(Arena& arena) {
  if (arena.tried) return arena.base != nullptr;
  arena.tried = true;
  void* at = mmap(nullptr, size_t{kArenaPages} * kPageSize, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
  if (at == MAP_FAILED) return false;
  arena.base = static_cast<uint8_t*>(at);
  return true;
}

uint32_t IndexOf(const Arena& arena, uintptr_t address) {
  return static_cast<uint32_t>((reinterpret_cast<uint8_t*>(address) - arena.base) / kPageSize);
}

// Unmaps a run's contents and makes it inaccessible; its pages become free.
void Release(Arena& arena, uintptr_t address, uint32_t count) {
  auto* at = reinterpret_cast<uint8_t*>(address);
  KELD_UNPOISON(at, size_t{count} * kPageSize);
  // Dropping the contents makes the pages zero when they are handed out again.
  madvise(at, size_t{count} * kPageSize, MADV_DONTNEED);
  mprotect(at, size_t{count} * kPageSize, PROT_NONE);
  uint32_t first = IndexOf(arena, address);
  for (uint32_t p = first; p < first + count; ++p) arena.used[p] = false;
  if (first < arena.lowest_free) arena.lowest_free = first;
}

void ReleaseCache(Arena& arena) {
  for (const auto& [count, address] : arena.cached) Release(arena, address, count);
  arena.cached.clear();
  arena.cached_pages = 0;
}

// First fit from the lowest free page; 0 when no run of `count` free pages is left.
uintptr_t Carve(Arena& arena, uint32_t count) {
  uint32_t run = 0;
  for (uint32_t i = arena.lowest_free; i < kArenaPages; ++i) {
    run = arena.used[i] ? 0 : run + 1;
    if (run < count) continue;
    uint32_t first = i + 1 - count;
    uint8_t* at = arena.base + size_t{first} * kPageSize;
    if (mprotect(at, size_t{count} * kPageSize, PROT_READ | PROT_WRITE) != 0) return 0;
    for (uint32_t p = first; p <= i; ++p) arena.used[p] = true;
    if (first == arena.lowest_free) {
      while (arena.lowest_free < kArenaPages && arena.used[arena.lowest_free]) ++arena.lowest_free;
    }
    return reinterpret_cast<uintptr_t>(at);
  }
  return 0;
}

}  // namespace

uintptr_t AllocPages(uint32_t count) {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> hold(arena.mutex);
  if (count == 0 || count > kArenaPages || !Reserve(arena)) return 0;
  if (arena.cap != 0 && (arena.out >= arena.cap || count > arena.cap - arena.out)) return 0;
  uintptr_t address = 0;
  auto cached = arena.cached.find(count);
  if (cached != arena.cached.end()) {
    address = cached->second;
    arena.cached.erase(cached);
    arena.cached_pages -= count;
    KELD_UNPOISON(reinterpret_cast<void*>(address), size_t{count} * kPageSize);
    std::memset(reinterpret_cast<void*>(address), 0, size_t{count} * kPageSize);
  } else {
    address = Carve(arena, count);
    if (address == 0 && arena.cached_pages != 0) {
      ReleaseCache(arena);  // the cache may be what fragments the arena
      address = Carve(arena, count);
    }
    if (address == 0) return 0;
  }
  arena.runs[address] = count;
  arena.out += count;
  return address;
}

bool FreePages(uintptr_t address) {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> hold(arena.mutex);
  auto found = arena.runs.find(address);
  if (found == arena.runs.end()) return false;
  uint32_t count = found->second;
  arena.runs.erase(found);
  arena.out -= count;
  if (arena.guard || count > kCachedPagesMost) {
    Release(arena, address, count);
    return true;
  }
  while (arena.cached_pages + count > kCachedPagesMost) {
    auto oldest = arena.cached.begin();  // the smallest runs go first
    Release(arena, oldest->second, oldest->first);
    arena.cached_pages -= oldest->first;
    arena.cached.erase(oldest);
  }
  KELD_POISON(reinterpret_cast<void*>(address), size_t{count} * kPageSize);
  arena.cached.emplace(count, address);
  arena.cached_pages += count;
  return true;
}

void SetPageCap(uint32_t cap) {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> hold(arena.mutex);
  arena.cap = cap;
}

void SetPageGuard(bool guard) {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> hold(arena.mutex);
  arena.guard = guard;
  if (guard && arena.base != nullptr) ReleaseCache(arena);
}

uint32_t PagesOut() {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> hold(arena.mutex);
  return arena.out;
}

}  // namespace keld
