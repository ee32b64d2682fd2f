// Pages of the simulated Keld: one reservation below 4 GiB (MAP_32BIT), handed out in runs of
// 4096-byte pages. A run is made accessible when handed out and inaccessible again when given
// back, so an access to freed pages faults instead of reading stale data.
#include <sys/mman.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/keld/core.h"

namespace keld {
namespace {

// 256 MiB of address space; the heap's large blocks need runs of contiguous pages.
constexpr uint32_t kArenaPages = 65536;

struct Arena {
  std::mutex mutex;
  uint8_t* base = nullptr;
  bool tried = false;
  std::vector<bool> used = std::vector<bool>(kArenaPages, false);
  std::map<uintptr_t, uint32_t> runs;  // start address -> pages
  uint32_t out = 0;
  uint32_t cap = 0;
  uint32_t lowest_free = 0;  // no free page below this index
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

}  // namespace

uintptr_t AllocPages(uint32_t count) {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> hold(arena.mutex);
  if (count == 0 || count > kArenaPages || !Reserve(arena)) return 0;
  if (arena.cap != 0 && (arena.out >= arena.cap || count > arena.cap - arena.out)) return 0;
  // First fit from the lowest free page.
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
    arena.runs[reinterpret_cast<uintptr_t>(at)] = count;
    arena.out += count;
    return reinterpret_cast<uintptr_t>(at);
  }
  return 0;
}

bool FreePages(uintptr_t address) {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> hold(arena.mutex);
  auto found = arena.runs.find(address);
  if (found == arena.runs.end()) return false;
  uint32_t count = found->second;
  arena.runs.erase(found);
  auto* at = reinterpret_cast<uint8_t*>(address);
  // Dropping the contents makes the pages zero when they are handed out again.
  madvise(at, size_t{count} * kPageSize, MADV_DONTNEED);
  mprotect(at, size_t{count} * kPageSize, PROT_NONE);
  uint32_t first = static_cast<uint32_t>((at - arena.base) / kPageSize);
  for (uint32_t p = first; p < first + count; ++p) arena.used[p] = false;
  if (first < arena.lowest_free) arena.lowest_free = first;
  arena.out -= count;
  return true;
}

void SetPageCap(uint32_t cap) {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> hold(arena.mutex);
  arena.cap = cap;
}

uint32_t PagesOut() {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> hold(arena.mutex);
  return arena.out;
}

}  // namespace keld
