// The thread block of each thread, and the search for the runtime block from any of them.
#include <pthread.h>

#include <mutex>
#include <vector>

#include "platform/keld/core.h"

namespace keld {
namespace {

// Words 0-2 of the block, then the thread's Keld record (word 4 the runtime block, word 5 the
// last error); the block's stack-base word points at the record. Areas are never freed: the
// list of them lets the Keld find the runtime block from a thread the runtime never attached.
struct ThreadArea {
  uintptr_t block[4];
  uintptr_t record[16];
};

std::mutex g_areas_mutex;
std::vector<ThreadArea*>* g_areas = new std::vector<ThreadArea*>;  // used until _exit

thread_local ThreadArea* t_area = nullptr;

}  // namespace

uintptr_t* ThreadBlock() {
  if (t_area == nullptr) {
    auto* area = new ThreadArea{};
    area->block[1] = reinterpret_cast<uintptr_t>(area->record);
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      void* low = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
        area->block[2] = reinterpret_cast<uintptr_t>(low);
      }
      pthread_attr_destroy(&attributes);
    }
    std::lock_guard<std::mutex> hold(g_areas_mutex);
    g_areas->push_back(area);
    t_area = area;
  }
  return t_area->block;
}

uintptr_t AnyRuntimeBlock() {
  std::lock_guard<std::mutex> hold(g_areas_mutex);
  for (ThreadArea* area : *g_areas) {
    if (area->record[4] != 0) return area->record[4];
  }
  return 0;
}

}  // namespace keld
