// The comment form's values: taken from the last event the dispatcher handled when the engine
// put the element into its State part, otherwise asked from the engine.
#include "agents/comment/form_value.h"

namespace {

// Answers a query for an element's value from the dispatcher's current event where it can, and
// passes it on to the engine where it cannot. The lookup walks the event's linked element list,
// then the element kind and the wanted property decide whether the entry holds the answer. An
// answer from the event is copied to the heap, so the caller's string does not depend on the
// event's lifetime.
WCHAR* CopyText(const WCHAR* text) {
  // Null text yields an empty string, which leaves a null result to mean that the allocation
  // failed.
  size_t length = text != nullptr ? WideLength(text) : 0;
  WCHAR* copy =
      static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(WCHAR), nullptr));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < length; ++i) copy[i] = text[i];
  copy[length] = 0;
  return copy;
}

const WCHAR* CheckStateName(uint32_t state) {
  switch (state) {
    case UI_CHECK_CHECKED:
      return u"Checked";
    case UI_CHECK_UNCHECKED:
      return u"Unchecked";
    case UI_CHECK_INDETERMINATE:
      return u"Indeterminate";
    default:
      return nullptr;
  }
}

}  // namespace

KD_STATUS UiDispatcherGetValue(UiDispatcher* dispatcher, const WCHAR* element_id,
                               const WCHAR* property_name, WCHAR** value) {
  if (dispatcher == nullptr) return STATUS_INVALID_HANDLE;
  if (element_id == nullptr || element_id[0] == 0 || value == nullptr ||
      reinterpret_cast<uintptr_t>(dispatcher) == ~static_cast<uintptr_t>(0)) {
    return STATUS_INVALID_PARAMETER;
  }
  *value = nullptr;

  const bool text_wanted = property_name == nullptr || property_name[0] == 0;
  const UiEvent* event = dispatcher->current;
  const UiEventElement* entry = event != nullptr ? event->elements : nullptr;
  // Entries without an identifier are skipped before the compare, and the first match wins.
  while (entry != nullptr && (entry->id == nullptr || WideCompare(entry->id, element_id) != 0)) {
    entry = entry->next;
  }

  if (entry != nullptr) {
    const WCHAR* answer = nullptr;
    bool answered = false;
    if (entry->kind == UI_ELEMENT_TEXTBOX && text_wanted) {
      answer = entry->text;
      answered = true;
    } else if ((entry->kind == UI_ELEMENT_CHECKBOX || entry->kind == UI_ELEMENT_RADIOBUTTON) &&
               !text_wanted && WideCompare(property_name, u"Checked") == 0) {
      answer = CheckStateName(entry->state);
      // An unknown state leaves the query unanswered, so it goes to the engine instead of failing.
      answered = answer != nullptr;
    }
    if (answered) {
      *value = CopyText(answer);
      return *value != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return KdUiGetProperty(dispatcher->window, element_id, property_name, value);
}
