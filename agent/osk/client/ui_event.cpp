// Event documents and their dispatch. The engine describes each user action in a small XML
// document:
//
//   <Event><Action Type="Click" ID="Post"/>
//     <State><TextBox ID="Author">text</TextBox><CheckBox ID="c" Checked="Checked"/></State>
//   </Event>
//
// The parser reads it with the XML reader into a UiEvent; the dispatcher keeps the last event of
// its window and calls every handler registered for the event's ID.
#include "agent/osk/client/osk_c.h"
#include "runtime/runtime.h"
#include "xml/xml_reader.h"

namespace {

void* Allocate(size_t bytes) {
  NTSTATUS status = STATUS_SUCCESS;
  void* block = HeapAlloc(GetProcessHeap(), 0, bytes, &status);
  if (block != nullptr) MemSet(block, 0, bytes);
  return block;
}

void Release(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

bool Equal(const WCHAR* a, const WCHAR* b) {
  return WideCompare(a, b) == 0;
}

WCHAR* CopyText(const WCHAR* text) {
  size_t length = WideLength(text);
  WCHAR* copy = static_cast<WCHAR*>(Allocate(2 * (length + 1)));
  if (copy != nullptr) MemCopy(copy, text, 2 * (length + 1));
  return copy;
}

// Replaces *text by *text followed by `more` (an absent *text counts as empty).
KD_STATUS AppendText(WCHAR** text, const WCHAR* more) {
  size_t old_length = *text != nullptr ? WideLength(*text) : 0;
  size_t more_length = WideLength(more);
  WCHAR* joined = static_cast<WCHAR*>(Allocate(2 * (old_length + more_length + 1)));
  if (joined == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (old_length != 0) MemCopy(joined, *text, 2 * old_length);
  MemCopy(joined + old_length, more, 2 * more_length);
  Release(*text);
  *text = joined;
  return STATUS_SUCCESS;
}

void FreeElements(UiEventElement* element) {
  while (element != nullptr) {
    UiEventElement* next = element->next;
    Release(element->id);
    Release(element->text);
    Release(element);
    element = next;
  }
}

// The walk over one document.
struct Parse {
  XmlReader* reader;
  UiEvent* event;
  bool in_state;
  bool state_seen;
  bool in_textbox;
};

// Reads the attributes of an Action into the event.
KD_STATUS ReadAction(Parse* parse) {
  uint32_t count = 0;
  KD_STATUS status = XmlReaderGetAttributeCount(parse->reader, &count);
  for (uint32_t i = 0; status == STATUS_SUCCESS && i < count; ++i) {
    WCHAR* name = nullptr;
    WCHAR* value = nullptr;
    status = XmlReaderGetAttribute(parse->reader, i, &name, &value);
    if (status != STATUS_SUCCESS) break;
    if (Equal(name, u"Type")) {
      if (Equal(value, u"Click")) {
        parse->event->type = UI_EVENT_CLICK;
      } else if (Equal(value, u"Elapsed")) {
        parse->event->type = UI_EVENT_ELAPSED;
      } else {
        status = STATUS_UI_BAD_EVENT;
      }
    } else if (Equal(name, u"ID")) {
      Release(parse->event->id);
      parse->event->id = value;
      value = nullptr;
    } else {
      status = STATUS_UI_BAD_EVENT;
    }
    Release(name);
    Release(value);
  }
  if (status == STATUS_SUCCESS &&
      (parse->event->type == UI_EVENT_NONE || parse->event->id == nullptr)) {
    status = STATUS_UI_BAD_EVENT;
  }
  return status;
}

// Reads a TextBox, CheckBox or RadioButton into a new entry at the head of the state list.
KD_STATUS ReadStateElement(Parse* parse, uint32_t kind) {
  UiEventElement* element = static_cast<UiEventElement*>(Allocate(sizeof(UiEventElement)));
  if (element == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  element->kind = kind;
  uint32_t count = 0;
  KD_STATUS status = XmlReaderGetAttributeCount(parse->reader, &count);
  for (uint32_t i = 0; status == STATUS_SUCCESS && i < count; ++i) {
    WCHAR* name = nullptr;
    WCHAR* value = nullptr;
    status = XmlReaderGetAttribute(parse->reader, i, &name, &value);
    if (status != STATUS_SUCCESS) break;
    if (Equal(name, u"ID")) {
      Release(element->id);
      element->id = value;
      value = nullptr;
    } else if (Equal(name, u"Checked") && kind != UI_ELEMENT_TEXTBOX) {
      if (Equal(value, u"Checked")) {
        element->state = UI_CHECK_CHECKED;
      } else if (Equal(value, u"Unchecked")) {
        element->state = UI_CHECK_UNCHECKED;
      } else if (Equal(value, u"Indeterminate")) {
        element->state = UI_CHECK_INDETERMINATE;
      } else {
        status = STATUS_UI_BAD_EVENT;
      }
    } else {
      status = STATUS_UI_BAD_EVENT;
    }
    Release(name);
    Release(value);
  }
  if (status != STATUS_SUCCESS) {
    FreeElements(element);
    return status;
  }
  element->next = parse->event->elements;
  parse->event->elements = element;
  return STATUS_SUCCESS;
}

KD_STATUS StartElement(Parse* parse, bool empty) {
  WCHAR* name = nullptr;
  KD_STATUS status = XmlReaderGetName(parse->reader, &name);
  if (status != STATUS_SUCCESS) return status;
  UiEvent* event = parse->event;
  if (Equal(name, u"Event")) {
    if (event != nullptr) {
      status = STATUS_UI_BAD_EVENT;
    } else {
      parse->event = static_cast<UiEvent*>(Allocate(sizeof(UiEvent)));
      if (parse->event == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
  } else if (Equal(name, u"Action")) {
    if (event == nullptr || event->type != UI_EVENT_NONE || event->id != nullptr) {
      status = STATUS_UI_BAD_EVENT;
    } else {
      status = ReadAction(parse);
    }
  } else if (Equal(name, u"State")) {
    if (event == nullptr || event->type == UI_EVENT_NONE || parse->state_seen) {
      status = STATUS_UI_BAD_EVENT;
    } else {
      parse->in_state = true;
      parse->state_seen = true;
    }
  } else if (Equal(name, u"TextBox") || Equal(name, u"CheckBox") || Equal(name, u"RadioButton")) {
    uint32_t kind = Equal(name, u"TextBox")    ? UI_ELEMENT_TEXTBOX
                    : Equal(name, u"CheckBox") ? UI_ELEMENT_CHECKBOX
                                               : UI_ELEMENT_RADIOBUTTON;
    if (!parse->in_state) {
      status = STATUS_UI_BAD_EVENT;
    } else {
      status = ReadStateElement(parse, kind);
      // An empty TextBox has no content: the whitespace after it belongs to no entry, as
      // after an end tag.
      if (status == STATUS_SUCCESS && kind == UI_ELEMENT_TEXTBOX) parse->in_textbox = !empty;
    }
  } else {
    DebugPrint(u"Unknown Element <%s> in Event document\n", name);
    status = STATUS_UI_BAD_EVENT;
  }
  Release(name);
  return status;
}

bool NewestIsTextBox(const Parse* parse) {
  return parse->event != nullptr && parse->event->elements != nullptr &&
         parse->event->elements->kind == UI_ELEMENT_TEXTBOX;
}

KD_STATUS Content(Parse* parse, bool whitespace) {
  bool wanted;
  if (whitespace) {
    wanted = parse->in_state && parse->in_textbox && NewestIsTextBox(parse);
    if (!wanted) return STATUS_SUCCESS;
  } else {
    wanted = parse->event != nullptr && parse->event->type != UI_EVENT_NONE && parse->in_state &&
             NewestIsTextBox(parse);
    if (!wanted) return STATUS_UI_BAD_EVENT;
  }
  WCHAR* value = nullptr;
  KD_STATUS status = XmlReaderGetValue(parse->reader, &value);
  if (status != STATUS_SUCCESS) return status;
  status = AppendText(&parse->event->elements->text, value);
  Release(value);
  return status;
}

KD_STATUS Walk(Parse* parse) {
  for (;;) {
    XmlNodeType type;
    KD_STATUS status = XmlReaderGetNodeType(parse->reader, &type);
    if (status != STATUS_SUCCESS) return status;
    switch (type) {
      case XmlNodeType_Element:
        status = StartElement(parse, false);
        break;
      case XmlNodeType_EmptyElement:
        status = StartElement(parse, true);
        break;
      case XmlNodeType_EndElement:
        parse->in_textbox = false;
        break;
      case XmlNodeType_Text:
      case XmlNodeType_Reference:
        status = Content(parse, false);
        break;
      case XmlNodeType_Whitespace:
        status = Content(parse, true);
        break;
      case XmlNodeType_EndOfDocument:
        return STATUS_SUCCESS;
      default:
        break;
    }
    if (status != STATUS_SUCCESS) return status;
    status = XmlReaderRead(parse->reader);
    if (status != STATUS_SUCCESS) return status;
  }
}

}  // namespace

void UiEventFree(UiEvent** event) {
  if (event == nullptr || *event == nullptr) return;
  Release((*event)->id);
  FreeElements((*event)->elements);
  Release(*event);
  *event = nullptr;
}

KD_STATUS UiParseEventDocument(const WCHAR* document, UiEvent** event) {
  if (document == nullptr || event == nullptr) return STATUS_INVALID_PARAMETER;
  *event = nullptr;
  Parse parse = {nullptr, nullptr, false, false, false};
  KD_STATUS status = XmlReaderCreate(document, &parse.reader);
  if (status != STATUS_SUCCESS) return status;
  status = Walk(&parse);
  XmlReaderDestroy(parse.reader);
  if (status != STATUS_SUCCESS) {
    UiEventFree(&parse.event);
    return status;
  }
  *event = parse.event;
  return STATUS_SUCCESS;
}

KD_STATUS UiDispatcherCreate(KD_UI_HANDLE window, UiDispatcher** dispatcher) {
  if (window == 0) return STATUS_INVALID_HANDLE;
  if (dispatcher == nullptr) return STATUS_INVALID_PARAMETER;
  *dispatcher = nullptr;
  UiDispatcher* made = static_cast<UiDispatcher*>(Allocate(sizeof(UiDispatcher)));
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  made->window = window;
  *dispatcher = made;
  return STATUS_SUCCESS;
}

KD_STATUS UiDispatcherRegister(UiDispatcher* dispatcher, const WCHAR* element_id,
                               UiEventHandler handler) {
  if (dispatcher == nullptr) return STATUS_INVALID_HANDLE;
  if (element_id == nullptr || handler == nullptr) return STATUS_INVALID_PARAMETER;
  UiHandlerEntry* entry = static_cast<UiHandlerEntry*>(Allocate(sizeof(UiHandlerEntry)));
  WCHAR* id = CopyText(element_id);
  if (entry == nullptr || id == nullptr) {
    Release(entry);
    Release(id);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  entry->id = id;
  entry->handler = handler;
  entry->next = dispatcher->handlers;
  dispatcher->handlers = entry;
  return STATUS_SUCCESS;
}

KD_STATUS UiDispatcherDispatch(UiDispatcher* dispatcher, const WCHAR* document, void* user) {
  if (dispatcher == nullptr) return STATUS_INVALID_HANDLE;
  if (dispatcher->busy) return STATUS_UI_BAD_EVENT;
  dispatcher->busy = 1;
  UiEvent* event = nullptr;
  KD_STATUS status = UiParseEventDocument(document, &event);
  if (status != STATUS_SUCCESS) {
    dispatcher->busy = 0;
    return status;
  }
  UiEventFree(&dispatcher->current);
  dispatcher->current = event;
  if (event != nullptr && event->type != UI_EVENT_NONE) {
    for (UiHandlerEntry* entry = dispatcher->handlers; entry != nullptr; entry = entry->next) {
      if (!Equal(entry->id, event->id)) continue;
      status = entry->handler(dispatcher->window, dispatcher, entry->id, user);
      if (status < 0) break;
    }
  }
  dispatcher->busy = 0;
  return status;
}

void UiDispatcherDestroy(UiDispatcher* dispatcher) {
  if (dispatcher == nullptr) return;
  UiEventFree(&dispatcher->current);
  UiHandlerEntry* entry = dispatcher->handlers;
  while (entry != nullptr) {
    UiHandlerEntry* next = entry->next;
    Release(entry->id);
    Release(entry);
    entry = next;
  }
  Release(dispatcher);
}
