// The markup reader: window markup parsed with pugixml into the engine's element trees, with
// the attribute values (colours, thicknesses, sizes, docking) it accepts.
#include "platform/osk/markup.h"

#include <algorithm>
#include <pugixml.hpp>

#include "platform/common/utf.h"
#include "platform/osk/event_document.h"

namespace osk {

namespace {

constexpr int kMaxDepth = 64;

// Markup is refused rather than repaired: a U+FFFD in place of a bad sequence could make an ID
// name another element than the agent meant, or show text it never sent.
bool DecodeExactly(std::string_view utf8, std::u16string& out) {
  size_t replaced = 0;
  out = dv::Utf8ToUtf16(utf8, &replaced);
  return replaced == 0;
}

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
    colour = {true, static_cast<uint8_t>(d[0] * 16 + d[1]), static_cast<uint8_t>(d[2] * 16 + d[3]),
              static_cast<uint8_t>(d[4] * 16 + d[5])};
    return true;
  }
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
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
        ok = DecodeExactly(v, element->id) && CarriableId(element->id);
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
    if (!DecodeExactly(text, element->text)) return Fail("text of <" + name + "> is not UTF-8");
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
  size_t replaced = 0;
  const std::string utf8 = dv::Utf16ToUtf8(markup, &replaced);
  if (replaced != 0) {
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

}  // namespace osk
