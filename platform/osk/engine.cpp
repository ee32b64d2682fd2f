#include "platform/osk/engine.h"

#include <algorithm>
#include <cstring>
#include <pugixml.hpp>

#include "platform/osk/wire.h"

namespace osk {

// ---------------------------------------------------------------- text

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | c >> 6));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | c >> 12));
      out.push_back(char(0x80 | (c >> 6 & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | c >> 18));
      out.push_back(char(0x80 | (c >> 12 & 0x3F)));
      out.push_back(char(0x80 | (c >> 6 & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

namespace {

// Strict decoding: false on a malformed sequence.
bool DecodeUtf8(std::string_view text, std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = uint8_t(text[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, n = 4;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const uint8_t t = uint8_t(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
    i += n;
  }
  return true;
}

// Strict encoding for the XML parser: false on an unpaired surrogate.
bool EncodeUtf8(std::u16string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c < 0xE000) {
      if (c >= 0xDC00 || i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000)
        return false;
      ++i;
    }
  }
  out = ToUtf8(text);
  return true;
}

}  // namespace

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  if (DecodeUtf8(text, out)) return out;
  // Lenient path: each byte of a bad sequence becomes U+FFFD.
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    std::u16string one;
    size_t n = 1;
    for (; n <= 4 && i + n <= text.size(); ++n)
      if (DecodeUtf8(text.substr(i, n), one)) break;
    if (n <= 4 && i + n <= text.size()) {
      out += one;
      i += n - 1;
    } else {
      out.push_back(u'\uFFFD');
    }
  }
  return out;
}

// ---------------------------------------------------------------- markup

namespace {

constexpr int kMaxDepth = 64;

struct NamedColour {
  const char* name;
  uint8_t r, g, b;
};
constexpr NamedColour kColours[] = {
    {"black", 0, 0, 0},           {"white", 255, 255, 255},  {"red", 255, 0, 0},
    {"green", 0, 128, 0},         {"lime", 0, 255, 0},       {"blue", 0, 0, 255},
    {"yellow", 255, 255, 0},      {"cyan", 0, 255, 255},     {"aqua", 0, 255, 255},
    {"magenta", 255, 0, 255},     {"fuchsia", 255, 0, 255},  {"gray", 128, 128, 128},
    {"grey", 128, 128, 128},      {"silver", 192, 192, 192}, {"maroon", 128, 0, 0},
    {"navy", 0, 0, 128},          {"olive", 128, 128, 0},    {"purple", 128, 0, 128},
    {"teal", 0, 128, 128},        {"orange", 255, 165, 0},   {"darkgray", 169, 169, 169},
    {"lightgray", 211, 211, 211}, {"darkblue", 0, 0, 139},   {"lightyellow", 255, 255, 224},
};

bool ParseColour(std::string_view v, Colour& colour) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (!v.empty() && v[0] == '#') {
    if (v.size() != 7) return false;
    int d[6];
    for (int i = 0; i < 6; ++i)
      if ((d[i] = hex(v[i + 1])) < 0) return false;
    colour = {true, uint8_t(d[0] * 16 + d[1]), uint8_t(d[2] * 16 + d[3]),
              uint8_t(d[4] * 16 + d[5])};
    return true;
  }
  std::string lower(v);
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  for (const NamedColour& n : kColours) {
    if (lower == n.name) {
      colour = {true, n.r, n.g, n.b};
      return true;
    }
  }
  return false;
}

bool ParseNumber(std::string_view v, int& out) {
  if (v.empty() || v.size() > 6) return false;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

bool ParseThickness(std::string_view v, Thickness& t) {
  std::vector<int> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = v.find(',', start);
    int n;
    if (!ParseNumber(v.substr(start, comma - start), n)) return false;
    parts.push_back(n);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() == 1) {
    t = {parts[0], parts[0], parts[0], parts[0]};
  } else if (parts.size() == 2) {
    t = {parts[0], parts[1], parts[0], parts[1]};
  } else if (parts.size() == 4) {
    t = {parts[0], parts[1], parts[2], parts[3]};
  } else {
    return false;
  }
  return true;
}

bool ParseFontSize(std::string_view v) {
  if (v.ends_with("pt") || v.ends_with("px")) v.remove_suffix(2);
  int n;
  return ParseNumber(v, n) && n > 0;
}

bool KindOf(std::string_view name, Kind& kind) {
  static constexpr std::pair<const char*, Kind> kKinds[] = {
      {"FlowPanel", Kind::kFlowPanel},
      {"DockPanel", Kind::kDockPanel},
      {"Text", Kind::kText},
      {"TextBox", Kind::kTextBox},
      {"Button", Kind::kButton},
      {"Element", Kind::kElement},
      {"BoxedElement", Kind::kBoxedElement},
      {"CheckBox", Kind::kCheckBox},
      {"RadioButton", Kind::kRadioButton},
  };
  for (const auto& [n, k] : kKinds) {
    if (name == n) {
      kind = k;
      return true;
    }
  }
  return false;
}

bool IsWhitespace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Whether an event document can carry this ID in an attribute value, exactly as it is: the
// agents' reader takes attribute values as written, so '<', both quote kinds together and
// characters it refuses cannot appear.
bool CarriableId(std::u16string_view id) {
  const bool dq = id.find(u'"') != id.npos, sq = id.find(u'\'') != id.npos;
  if (dq && sq) return false;
  for (char16_t c : id) {
    if (c == u'<') return false;
    const bool ws = c == u'\t' || c == u'\n' || c == u'\r';
    if (!ws && (c < 0x20 || (c >= 0xD800 && c < 0xE000) || c >= 0xFFFE)) return false;
  }
  return true;
}

class MarkupBuilder {
 public:
  std::string error;

  std::unique_ptr<Element> Build(const pugi::xml_node& node, Element* parent, int depth) {
    auto element = std::make_unique<Element>();
    element->parent = parent;
    const std::string name = node.name();
    if (!KindOf(name, element->kind)) return Fail("unknown element <" + name + ">");
    if (depth > kMaxDepth) return Fail("elements nested deeper than " + std::to_string(kMaxDepth));
    std::vector<std::string> seen;
    for (const pugi::xml_attribute& a : node.attributes()) {
      const std::string an = a.name();
      const std::string_view v = a.value();
      if (std::find(seen.begin(), seen.end(), an) != seen.end())
        return Fail("attribute " + an + " repeated on <" + name + ">");
      seen.push_back(an);
      bool ok = true;
      if (an == "ID") {
        ok = DecodeUtf8(v, element->id) && CarriableId(element->id);
        if (ok && !element->id.empty()) {
          if (std::find(ids_.begin(), ids_.end(), element->id) != ids_.end())
            return Fail("ID \"" + std::string(v) + "\" used twice");
          ids_.push_back(element->id);
        }
      } else if (an == "Margin") {
        ok = ParseThickness(v, element->margin);
      } else if (an == "Padding") {
        ok = ParseThickness(v, element->padding);
      } else if (an == "Background") {
        ok = ParseColour(v, element->background);
      } else if (an == "Foreground") {
        ok = ParseColour(v, element->foreground);
      } else if (an == "FontFamily") {
        element->font_family = std::string(v);
        ok = !v.empty();
      } else if (an == "FontSize") {
        element->font_size = std::string(v);
        ok = ParseFontSize(v);
      } else if (an == "Width" || an == "Height") {
        int n = 0;
        ok = ParseNumber(v, n);
        (an == "Width" ? element->width : element->height) = n;
      } else if (an == "Dock") {
        static constexpr std::pair<const char*, Dock> kDocks[] = {{"Top", Dock::kTop},
                                                                  {"Bottom", Dock::kBottom},
                                                                  {"Left", Dock::kLeft},
                                                                  {"Right", Dock::kRight},
                                                                  {"Fill", Dock::kFill}};
        ok = false;
        for (const auto& [n, d] : kDocks)
          if (v == n) element->dock = d, ok = true;
      } else if (an == "Checked" &&
                 (element->kind == Kind::kCheckBox || element->kind == Kind::kRadioButton)) {
        ok = true;
        if (v == "Checked") {
          element->check = Check::kChecked;
        } else if (v == "Unchecked") {
          element->check = Check::kUnchecked;
        } else if (v == "Indeterminate") {
          element->check = Check::kIndeterminate;
        } else {
          ok = false;
        }
      } else {
        return Fail("attribute " + an + " not known on <" + name + ">");
      }
      if (!ok) return Fail("bad value \"" + std::string(v) + "\" of " + an + " on <" + name + ">");
    }
    std::string text;
    for (const pugi::xml_node& child : node.children()) {
      switch (child.type()) {
        case pugi::node_element:
          if (!element->IsContainer())
            return Fail("element <" + std::string(child.name()) + "> inside <" + name + ">");
          {
            auto built = Build(child, element.get(), depth + 1);
            if (!built) return nullptr;
            element->children.push_back(std::move(built));
          }
          break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
          if (element->IsContainer()) {
            if (!IsWhitespace(child.value())) return Fail("text inside <" + name + ">");
          } else {
            text += child.value();
          }
          break;
        default:
          break;  // comments, processing instructions
      }
    }
    if (!DecodeUtf8(text, element->text)) return Fail("text of <" + name + "> is not UTF-8");
    return element;
  }

 private:
  std::unique_ptr<Element> Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return nullptr;
  }
  std::vector<std::u16string> ids_;
};

}  // namespace

std::unique_ptr<Element> ParseMarkup(std::u16string_view markup, std::string& error) {
  std::string utf8;
  if (!EncodeUtf8(markup, utf8)) {
    error = "markup holds an unpaired surrogate";
    return nullptr;
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(
      utf8.data(), utf8.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) {
    error = std::string("markup is not well-formed XML: ") + parsed.description() + " at offset " +
            std::to_string(parsed.offset);
    return nullptr;
  }
  pugi::xml_node root;
  for (const pugi::xml_node& child : doc.children()) {
    if (child.type() == pugi::node_element) {
      if (root) {
        error = "markup has more than one root element";
        return nullptr;
      }
      root = child;
    } else if ((child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) &&
               !IsWhitespace(child.value())) {
      error = "text outside the root element";
      return nullptr;
    }
  }
  if (!root) {
    error = "markup has no element";
    return nullptr;
  }
  MarkupBuilder builder;
  auto tree = builder.Build(root, nullptr, 0);
  if (!tree) error = builder.error;
  return tree;
}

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

// ---------------------------------------------------------------- event documents

void AppendEscaped(std::u16string& out, std::u16string_view text) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  for (char16_t c : text) {
    switch (c) {
      case u'<':
        out += u"&lt;";
        continue;
      case u'>':
        out += u"&gt;";
        continue;
      case u'&':
        out += u"&amp;";
        continue;
      case 0:
        continue;  // cannot stand in a NUL-terminated document
      default:
        break;
    }
    const bool ws = c == u'\t' || c == u'\n' || c == u'\r';
    if (!ws && (c < 0x20 || (c >= 0xD800 && c < 0xE000) || c >= 0xFFFE)) {
      out += u"&#x";
      bool digits = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const int d = (c >> shift) & 0xF;
        if (d || digits || shift == 0) out.push_back(kHex[d]), digits = true;
      }
      out.push_back(u';');
    } else {
      out.push_back(c);
    }
  }
}

namespace {

void AppendAttribute(std::u16string& out, std::u16string_view name, std::u16string_view value) {
  // Values go in as they are (the agents' reader does not decode attribute references);
  // CarriableId made sure one kind of quote is free.
  const char16_t quote = value.find(u'"') == value.npos ? u'"' : u'\'';
  out.push_back(u' ');
  out += name;
  out.push_back(u'=');
  out.push_back(quote);
  out += value;
  out.push_back(quote);
}

void AppendState(std::u16string& out, const Element& e) {
  const char16_t* tag = e.kind == Kind::kTextBox       ? u"TextBox"
                        : e.kind == Kind::kCheckBox    ? u"CheckBox"
                        : e.kind == Kind::kRadioButton ? u"RadioButton"
                                                       : nullptr;
  if (tag) {
    out.push_back(u'<');
    out += tag;
    if (!e.id.empty()) AppendAttribute(out, u"ID", e.id);
    if (e.kind == Kind::kTextBox) {
      if (e.text.empty()) {
        out += u"/>";
      } else {
        out.push_back(u'>');
        AppendEscaped(out, e.text);
        out += u"</TextBox>";
      }
    } else {
      AppendAttribute(out, u"Checked",
                      e.check == Check::kChecked     ? u"Checked"
                      : e.check == Check::kUnchecked ? u"Unchecked"
                                                     : u"Indeterminate");
      out += u"/>";
    }
  }
  for (const auto& child : e.children) AppendState(out, *child);
}

}  // namespace

std::u16string EventDocument(const Element& root, std::u16string_view id) {
  std::u16string doc = u"<Event><Action Type=\"Click\"";
  AppendAttribute(doc, u"ID", id);
  doc += u"/><State>";
  AppendState(doc, root);
  doc += u"</State></Event>";
  return doc;
}

// ---------------------------------------------------------------- engine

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
        reply.Value(uint32_t(document.size()));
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
