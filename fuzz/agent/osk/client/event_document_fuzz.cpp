// Arbitrary event documents into UiParseEventDocument and through a dispatcher with handlers
// for a few identifiers. The document lies in a block of exactly its size; the event, its
// entries and the dispatcher's records must all go back to the heap.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "agent/osk/client/osk_c.h"
#include "fuzz/support/fuzz_document.h"
#include "runtime/runtime.h"
#include "tests/support/test_keld.h"

namespace {

KD_STATUS Count(KD_UI_HANDLE, UiDispatcher* dispatcher, const WCHAR*, void* user) {
  ++*static_cast<int*>(user);
  // What a handler may read: the current event's entries.
  for (UiEventElement* e = dispatcher->current->elements; e != nullptr; e = e->next) {
    if (e->text != nullptr && WideLength(e->text) > static_cast<size_t>(1) << 30) std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint32_t baseline = [] {
    dvtest::TestKeld::Get();
    return HeapPagesInUse(GetProcessHeap());
  }();
  const std::unique_ptr<WCHAR[]> document = dvfuzz::ExactDocument(dvfuzz::CompactUnits(data, size));

  UiEvent* event = nullptr;
  KD_STATUS status = UiParseEventDocument(document.get(), &event);
  if (status != 0 && event != nullptr) std::abort();
  if (event != nullptr && event->type > UI_EVENT_ELAPSED) std::abort();
  UiEventFree(&event);

  UiDispatcher* dispatcher = nullptr;
  if (UiDispatcherCreate(1, &dispatcher) != 0) std::abort();
  for (const WCHAR* id : {u"Ok", u"Post", u"Close", u"P"}) {
    if (UiDispatcherRegister(dispatcher, id, Count) != 0) std::abort();
  }
  int calls = 0;
  UiDispatcherDispatch(dispatcher, document.get(), &calls);
  if (dispatcher->busy != 0) std::abort();
  UiDispatcherDestroy(dispatcher);

  dvtest::TestKeld::Get().ClearDebug();
  if (HeapPagesInUse(GetProcessHeap()) != baseline) std::abort();
  return 0;
}
