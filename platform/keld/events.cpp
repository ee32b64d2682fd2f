// Events of the simulated Keld: manual-reset, created not signalled. The runtime lock sleeps on
// one while another caller holds the lock.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/keld/core.h"

namespace keld {
namespace {

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uintptr_t, bool> signalled;
  uintptr_t next = 0x1000;
};

Events& TheEvents() {
  static Events* events = new Events;  // used until _exit
  return *events;
}

}  // namespace

NTSTATUS EventCreate(uintptr_t* handle_word) {
  if (handle_word == nullptr) return STATUS_INVALID_PARAMETER;
  Events& events = TheEvents();
  uintptr_t handle;
  {
    std::lock_guard<std::mutex> hold(events.mutex);
    handle = events.next;
    events.next += 4;
    events.signalled[handle] = false;
  }
  *handle_word = handle;
  return STATUS_SUCCESS;
}

NTSTATUS EventSignal(uintptr_t handle) {
  Events& events = TheEvents();
  std::lock_guard<std::mutex> hold(events.mutex);
  auto found = events.signalled.find(handle);
  if (found == events.signalled.end()) return STATUS_INVALID_HANDLE;
  found->second = true;
  events.changed.notify_all();
  return STATUS_SUCCESS;
}

NTSTATUS EventReset(uintptr_t handle) {
  Events& events = TheEvents();
  std::lock_guard<std::mutex> hold(events.mutex);
  auto found = events.signalled.find(handle);
  if (found == events.signalled.end()) return STATUS_INVALID_HANDLE;
  found->second = false;
  return STATUS_SUCCESS;
}

NTSTATUS EventWait(uintptr_t handle, uint32_t timeout) {
  Events& events = TheEvents();
  std::unique_lock<std::mutex> hold(events.mutex);
  if (events.signalled.find(handle) == events.signalled.end()) return STATUS_INVALID_HANDLE;
  auto ready = [&] { return events.signalled[handle]; };
  if (timeout == 0xFFFFFFFFu) {
    events.changed.wait(hold, ready);
    return STATUS_SUCCESS;
  }
  if (events.changed.wait_for(hold, std::chrono::milliseconds(timeout), ready)) {
    return STATUS_SUCCESS;
  }
  return kStatusTimeout;
}

}  // namespace keld
