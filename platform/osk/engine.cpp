// The engine's model: open windows with their element trees, properties and event queues, the
// user's actions on them, and the six operations served from request messages.
#include "platform/osk/engine.h"

#include <algorithm>

#include "platform/osk/wire.h"

namespace osk {

const Element* Window::Find(std::u16string_view id) const {
  if (!root || id.empty()) return nullptr;
  std::vector<const Element*> stack{root.get()};
  while (!stack.empty()) {
    const Element* e = stack.back();
    stack.pop_back();
    if (e->id == id) return e;
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

Engine::Engine(Frontend* frontend) : frontend_(frontend) {}

Engine::~Engine() {
  while (!order_.empty()) {
    Handle top = order_.front();
    while (windows_.at(top).window.parent) top = windows_.at(top).window.parent;
    DestroyTree(top);
  }
  if (frontend_) frontend_->AgentEnded(*this);
}

Engine::Slot* Engine::FindSlot(Handle window) {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : &it->second;
}

std::vector<Handle> Engine::Windows() const {
  return order_;
}

const Window* Engine::Find(Handle window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : &it->second.window;
}

Handle Engine::InputWindow() const {
  for (auto it = order_.rbegin(); it != order_.rend(); ++it)
    if (windows_.at(*it).window.children.empty()) return *it;
  return 0;
}

uint32_t Engine::CreateWindow(std::u16string_view markup, Handle parent, Handle& window) {
  window = 0;
  if (parent && !FindSlot(parent)) return kStatusNoSuchWindow;
  std::string error;
  auto root = ParseMarkup(markup, error);
  if (!root) {
    last_error_ = error;
    return kStatusBadMarkup;
  }
  while (next_handle_ == 0 || windows_.count(next_handle_)) ++next_handle_;
  const Handle handle = next_handle_++;
  Slot& slot = windows_[handle];
  slot.window.handle = handle;
  slot.window.parent = parent;
  slot.window.root = std::move(root);
  order_.push_back(handle);
  if (parent) FindSlot(parent)->window.children.push_back(handle);
  window = handle;
  if (frontend_) frontend_->WindowCreated(*this, handle);
  return kOk;
}

void Engine::DestroyTree(Handle window) {
  Slot* slot = FindSlot(window);
  if (!slot) return;
  while (!slot->window.children.empty()) {
    DestroyTree(slot->window.children.back());
    slot = FindSlot(window);
  }
  if (frontend_) frontend_->WindowDestroyed(*this, window);
  slot = FindSlot(window);
  if (Slot* parent = FindSlot(slot->window.parent)) {
    auto& c = parent->window.children;
    c.erase(std::remove(c.begin(), c.end(), window), c.end());
  }
  order_.erase(std::remove(order_.begin(), order_.end(), window), order_.end());
  windows_.erase(window);
}

uint32_t Engine::DestroyWindow(Handle window) {
  if (!FindSlot(window)) return kStatusNoSuchWindow;
  DestroyTree(window);
  return kOk;
}

uint32_t Engine::GetEvent(Handle window, std::u16string& document) {
  document.clear();
  for (;;) {
    Slot* slot = FindSlot(window);
    if (!slot) return kStatusNoSuchWindow;
    if (!slot->events.empty()) {
      document = std::move(slot->events.front());
      slot->events.pop_front();
      slot->window.queued_events = slot->events.size();
      return kOk;
    }
    if (!frontend_ || !frontend_->WaitForInput(*this, window)) return kStatusInputEnded;
  }
}

namespace {

bool IsTextName(const std::u16string* name) {
  return !name || name->empty();
}

}  // namespace

uint32_t Engine::SetProperty(Handle window, std::u16string_view id, const std::u16string* name,
                             std::u16string_view value) {
  Slot* slot = FindSlot(window);
  if (!slot) return kStatusNoSuchWindow;
  if (id.empty()) return kStatusInvalidParameter;
  Element* e = const_cast<Element*>(slot->window.Find(id));
  if (!e) return kStatusNoSuchElement;
  if (IsTextName(name)) {
    if (!e->HasText()) return kStatusNoSuchProperty;
    e->text = std::u16string(value.substr(0, value.find(u'\0')));
  } else if (*name == u"Checked") {
    if (e->kind != Kind::kCheckBox && e->kind != Kind::kRadioButton) return kStatusNoSuchProperty;
    Check check;
    if (value == u"Checked") {
      check = Check::kChecked;
    } else if (value == u"Unchecked") {
      check = Check::kUnchecked;
    } else if (value == u"Indeterminate") {
      check = Check::kIndeterminate;
    } else {
      return kStatusBadValue;
    }
    e->check = check;
  } else {
    return kStatusNoSuchProperty;
  }
  if (frontend_) frontend_->ElementChanged(*this, window, *e);
  return kOk;
}

uint32_t Engine::GetProperty(Handle window, std::u16string_view id, const std::u16string* name,
                             std::u16string& value) {
  value.clear();
  Slot* slot = FindSlot(window);
  if (!slot) return kStatusNoSuchWindow;
  if (id.empty()) return kStatusInvalidParameter;
  const Element* e = slot->window.Find(id);
  if (!e) return kStatusNoSuchElement;
  if (IsTextName(name)) {
    if (!e->HasText()) return kStatusNoSuchProperty;
    value = e->text;
    return kOk;
  }
  if (*name == u"Checked" && (e->kind == Kind::kCheckBox || e->kind == Kind::kRadioButton)) {
    value = e->check == Check::kChecked     ? u"Checked"
            : e->check == Check::kUnchecked ? u"Unchecked"
                                            : u"Indeterminate";
    return kOk;
  }
  return kStatusNoSuchProperty;
}

uint32_t Engine::SetWindowFlag(Handle window, uint32_t flag) {
  Slot* slot = FindSlot(window);
  if (!slot) return kStatusNoSuchWindow;
  slot->window.flag = flag != 0;
  if (frontend_) frontend_->FlagChanged(*this, window);
  return kOk;
}

uint32_t Engine::Actionable(Handle window, std::u16string_view id, Slot*& slot, Element*& element) {
  slot = FindSlot(window);
  if (!slot) return kStatusNoSuchWindow;
  if (!slot->window.children.empty()) return kStatusWindowBlocked;
  element = const_cast<Element*>(slot->window.Find(id));
  return element ? kOk : kStatusNoSuchElement;
}

void Engine::QueueClick(Slot& slot, std::u16string_view id) {
  slot.events.push_back(EventDocument(*slot.window.root, id));
  slot.window.queued_events = slot.events.size();
}

uint32_t Engine::TypeText(Handle window, std::u16string_view id, std::u16string_view text) {
  Slot* slot;
  Element* e;
  if (uint32_t s = Actionable(window, id, slot, e)) return s;
  if (e->kind != Kind::kTextBox) return kStatusNoSuchProperty;
  e->text = std::u16string(text.substr(0, text.find(u'\0')));
  if (frontend_) frontend_->ElementChanged(*this, window, *e);
  return kOk;
}

uint32_t Engine::SetCheck(Handle window, std::u16string_view id, Check check) {
  Slot* slot;
  Element* e;
  if (uint32_t s = Actionable(window, id, slot, e)) return s;
  if (e->kind != Kind::kCheckBox && e->kind != Kind::kRadioButton) return kStatusNoSuchProperty;
  if (e->kind == Kind::kRadioButton && check == Check::kChecked && e->parent) {
    for (auto& sibling : e->parent->children) {
      if (sibling.get() != e && sibling->kind == Kind::kRadioButton &&
          sibling->check != Check::kUnchecked) {
        sibling->check = Check::kUnchecked;
        if (frontend_) frontend_->ElementChanged(*this, window, *sibling);
      }
    }
  }
  e->check = check;
  if (frontend_) frontend_->ElementChanged(*this, window, *e);
  return kOk;
}

uint32_t Engine::Press(Handle window, std::u16string_view id) {
  Slot* slot;
  Element* e;
  if (uint32_t s = Actionable(window, id, slot, e)) return s;
  if (e->kind != Kind::kButton) return kStatusNoSuchProperty;
  QueueClick(*slot, id);
  return kOk;
}

uint32_t Engine::Close(Handle window) {
  Slot* slot = FindSlot(window);
  if (!slot) return kStatusNoSuchWindow;
  if (!slot->window.children.empty()) return kStatusWindowBlocked;
  QueueClick(*slot, u"Close");
  return kOk;
}

// ---------------------------------------------------------------- requests

std::vector<uint8_t> Engine::Serve(std::span<const uint8_t> message) {
  wire::Request req;
  std::string error;
  const bool ok = wire::ParseRequest(message, req, error);
  wire::ReplyWriter reply;
  auto arg = [&](size_t i) -> const wire::Arg* {
    return i < req.args.size() ? &req.args[i] : nullptr;
  };
  // An out-value goes back as a record when the caller sent a placeholder for it.
  auto placeholder = [&](size_t i) { return arg(i) && !arg(i)->null; };
  if (!ok) {
    last_error_ = error;
    std::vector<wire::ArgKind> kinds;
    if (message.size() < wire::kFuncHeaderSize || !wire::Schema(req.function, kinds)) {
      reply.Value(kStatusBadRequest);
      return reply.Finish(req.function);
    }
    switch (req.function) {
      case wire::kCreateWindow:
        placeholder(0) ? reply.Value(0) : reply.Null();
        break;
      case wire::kGetEvent:
        reply.Null();
        placeholder(1) ? reply.Value(0) : reply.Null();
        break;
      case wire::kGetProperty:
        reply.Null();
        break;
      default:
        break;
    }
    reply.Value(kStatusBadRequest);
    return reply.Finish(req.function);
  }
  const auto& a = req.args;
  uint32_t status = kOk;
  switch (req.function) {
    case wire::kCreateWindow: {
      Handle window = 0;
      if (a[0].null || a[1].null) {
        status = kStatusInvalidParameter;  // a window nobody could address, or no markup
      } else {
        status = CreateWindow(a[1].text, a[2].value, window);
      }
      placeholder(0) ? reply.Value(window) : reply.Null();
      break;
    }
    case wire::kDestroyWindow:
      status = DestroyWindow(a[0].value);
      break;
    case wire::kGetEvent: {
      std::u16string document;
      status = GetEvent(a[0].value, document);
      if (Failed(status) || document.empty()) {
        reply.Null();
      } else {
        reply.String(document);
      }
      if (placeholder(1)) {
        reply.Value(static_cast<uint32_t>(document.size()));
      } else {
        reply.Null();
      }
      break;
    }
    case wire::kSetProperty:
      if (a[1].null || a[3].null) {
        status = kStatusInvalidParameter;
      } else {
        status = SetProperty(a[0].value, a[1].text, a[2].null ? nullptr : &a[2].text, a[3].text);
      }
      break;
    case wire::kGetProperty: {
      std::u16string value;
      if (a[1].null) {
        status = kStatusInvalidParameter;
      } else {
        status = GetProperty(a[0].value, a[1].text, a[2].null ? nullptr : &a[2].text, value);
      }
      Failed(status) ? reply.Null() : reply.String(value);
      break;
    }
    case wire::kSetWindowFlag:
      status = SetWindowFlag(a[0].value, a[1].value);
      break;
  }
  reply.Value(status);
  return reply.Finish(req.function);
}

}  // namespace osk
