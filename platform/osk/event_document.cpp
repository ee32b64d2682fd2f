// The event document writer: the Click documents the engine queues, in the grammar the agents'
// reader accepts, with text escaped and IDs written as they are.
#include "platform/osk/event_document.h"

namespace osk {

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

}  // namespace osk
