// The thread block and the services that the real and the test Keld answer alike.
#include <pthread.h>

#include <cstring>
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

void Store32(uintptr_t address, uint32_t value) {
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

uint32_t Load32(uintptr_t address) {
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

bool CommonService(uint32_t number, uintptr_t* args, uintptr_t& result) {
  switch (number) {
    case KD_SVC_CONTINUE:
      result = Continue(args);
      return true;
    case KD_SVC_RAISE:
      result = Raise(args);
      return true;
    case KD_SVC_ALLOC_PAGES:
      result = AllocPages(static_cast<uint32_t>(args[0]));
      return true;
    case KD_SVC_FREE_PAGES:
      result =
          FreePages(args[0]) ? STATUS_SUCCESS : static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
      return true;
    case KD_SVC_HOST_CALL:
      result = HostCall(args);
      return true;
    case KD_SVC_HOST_REPLY:
      result = HostReply(args);
      return true;
    case KD_SVC_DEBUG_PRINT: {
      const char* text = reinterpret_cast<const char*>(args[0]);
      if (text != nullptr) WriteDebug(text, std::strlen(text));
      result = STATUS_SUCCESS;
      return true;
    }
    case KD_SVC_CHANNEL_OPEN:
      result = ChannelOpen(args);
      return true;
    case KD_SVC_CHANNEL_READ:
      result = ChannelRead(args);
      return true;
    case KD_SVC_CHANNEL_WRITE:
      result = ChannelWrite(args);
      return true;
    case KD_SVC_CHANNEL_CLOSE:
      result = ChannelClose(args);
      return true;
    case KD_SVC_EVENT_CREATE:
      result = static_cast<uint32_t>(EventCreate(reinterpret_cast<uintptr_t*>(args[3])));
      return true;
    case KD_SVC_EVENT_SIGNAL:
      result = static_cast<uint32_t>(EventSignal(args[0]));
      return true;
    case KD_SVC_EVENT_RESET:
      result = static_cast<uint32_t>(EventReset(args[0]));
      return true;
    case KD_SVC_EVENT_WAIT:
      result = static_cast<uint32_t>(EventWait(args[0], static_cast<uint32_t>(args[1])));
      return true;
    default:
      return false;
  }
}

}  // namespace keld
