// The XML reader beside pugixml: generated well-formed documents within the subset the reader
// accepts (declaration, elements, attributes in both quote kinds, text, the five entities,
// numeric references, comments, processing instructions, CDATA, namespaces) must give the same
// sequence of elements, attribute values and decoded text from both.
//
// The reader hands out attribute values as written and text in pieces (text, reference, text),
// so its side decodes the values and joins adjacent pieces before the comparison. The seed is
// printed; XML_DIFF_SEED replays one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_keld.h"
#include "tests/xml/xml_walk.h"

namespace {

// ---- UTF-16 <-> UTF-8 (the generator never makes surrogates) ------------------------------

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Owned(WCHAR* text) {
  std::u16string out = text != nullptr ? std::u16string(text) : std::u16string();
  xmltest::FreeText(text);
  return out;
}

// Decodes the references of an attribute value as the reader returned it.
std::u16string DecodeValue(const std::u16string& raw) {
  std::u16string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != u'&') {
      out += raw[i];
      continue;
    }
    size_t end = raw.find(u';', i);
    std::u16string ref = raw.substr(i, end - i + 1);
    i = end;
    if (ref == u"&lt;") {
      out += u'<';
    } else if (ref == u"&gt;") {
      out += u'>';
    } else if (ref == u"&amp;") {
      out += u'&';
    } else if (ref == u"&apos;") {
      out += u'\'';
    } else if (ref == u"&quot;") {
      out += u'"';
    } else if (ref.size() > 3 && ref[2] == u'x') {
      out += static_cast<char16_t>(std::stoul(Utf8(ref.substr(3, ref.size() - 4)), nullptr, 16));
    } else {
      out += static_cast<char16_t>(std::stoul(Utf8(ref.substr(2, ref.size() - 3)), nullptr, 10));
    }
  }
  return out;
}

std::string LocalName(const std::string& qualified) {
  size_t colon = qualified.find(':');
  return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
}

bool IsDeclaration(const std::string& name) {
  return name == "xmlns" || name.rfind("xmlns:", 0) == 0;
}

// ---- The two sides ------------------------------------------------------------------------

std::vector<std::string> ReadWithReader(const std::u16string& document, std::string* failure) {
  std::vector<std::string> events;
  XmlReader* reader = nullptr;
  NTSTATUS status = XmlReaderCreate(document.c_str(), &reader);
  if (status != 0) {
    *failure = xmltest::Hex(status);
    return events;
  }
  std::u16string text;
  bool in_text = false;
  auto flush = [&] {
    if (in_text) events.push_back("text " + Utf8(text));
    text.clear();
    in_text = false;
  };
  for (;;) {
    XmlNodeType type;
    XmlReaderGetNodeType(reader, &type);
    WCHAR* name = nullptr;
    WCHAR* value = nullptr;
    if (type == XmlNodeType_Text || type == XmlNodeType_Whitespace ||
        type == XmlNodeType_Reference) {
      status = XmlReaderGetValue(reader, &value);
      if (status != 0) break;
      text += Owned(value);
      in_text = true;
    } else {
      flush();
    }
    switch (type) {
      case XmlNodeType_XmlDeclaration:
      case XmlNodeType_Element:
      case XmlNodeType_EmptyElement: {
        std::string event = "decl";
        if (type != XmlNodeType_XmlDeclaration) {
          XmlReaderGetName(reader, &name);
          event = "start " + Utf8(Owned(name));
        }
        uint32_t count = 0;
        XmlReaderGetAttributeCount(reader, &count);
        for (uint32_t i = 0; i < count; ++i) {
          XmlReaderGetAttribute(reader, i, &name, &value);
          event += " " + Utf8(Owned(name)) + "=" + Utf8(DecodeValue(Owned(value)));
        }
        events.push_back(event);
        if (type == XmlNodeType_EmptyElement) events.push_back("end");
        break;
      }
      case XmlNodeType_EndElement:
        events.push_back("end");
        break;
      case XmlNodeType_CData:
        XmlReaderGetValue(reader, &value);
        events.push_back("cdata " + Utf8(Owned(value)));
        break;
      case XmlNodeType_Comment:
        XmlReaderGetValue(reader, &value);
        events.push_back("comment " + Utf8(Owned(value)));
        break;
      case XmlNodeType_ProcessingInstruction: {
        XmlReaderGetName(reader, &name);
        XmlReaderGetValue(reader, &value);
        std::u16string data = Owned(value);
        size_t first = data.find_first_not_of(u" \t\r\n");
        events.push_back("pi " + Utf8(Owned(name)) + " " +
                         (first == std::u16string::npos ? "" : Utf8(data.substr(first))));
        break;
      }
      default:
        break;
    }
    if (type == XmlNodeType_EndOfDocument) break;
    status = XmlReaderRead(reader);
    if (status != 0) break;
  }
  if (status != 0) *failure = xmltest::Hex(status);
  XmlReaderDestroy(reader);
  return events;
}

void WalkPugi(const pugi::xml_node& node, std::vector<std::string>& events) {
  for (pugi::xml_node child : node.children()) {
    switch (child.type()) {
      case pugi::node_declaration:
      case pugi::node_element: {
        std::string event = child.type() == pugi::node_declaration
                                ? std::string("decl")
                                : "start " + LocalName(child.name());
        for (pugi::xml_attribute a : child.attributes()) {
          if (child.type() == pugi::node_element && IsDeclaration(a.name())) continue;
          event += " " + LocalName(a.name()) + "=" + a.value();
        }
        events.push_back(event);
        if (child.type() == pugi::node_element) {
          WalkPugi(child, events);
          events.push_back("end");
        }
        break;
      }
      case pugi::node_pcdata:
        events.push_back(std::string("text ") + child.value());
        break;
      case pugi::node_cdata:
        events.push_back(std::string("cdata ") + child.value());
        break;
      case pugi::node_comment:
        events.push_back(std::string("comment ") + child.value());
        break;
      case pugi::node_pi:
        events.push_back(std::string("pi ") + child.name() + " " + child.value());
        break;
      default:
        break;
    }
  }
}

std::vector<std::string> ReadWithPugi(const std::u16string& document, std::string* failure) {
  std::vector<std::string> events;
  std::string utf8 = Utf8(document);
  pugi::xml_document dom;
  // No end-of-line or attribute-whitespace normalisation: the reader does neither.
  unsigned flags = pugi::parse_escapes | pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                   pugi::parse_declaration | pugi::parse_ws_pcdata;
  pugi::xml_parse_result result =
      dom.load_buffer(utf8.data(), utf8.size(), flags, pugi::encoding_utf8);
  if (!result) {
    *failure = result.description();
    return events;
  }
  WalkPugi(dom, events);
  return events;
}

// ---- Generator ----------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  std::u16string Document() {
    out_.clear();
    prefixes_.clear();
    if (Chance(3)) {
      out_ += Pick({u"<?xml version=\"1.0\"?>", u"<?xml version='1.0' encoding='UTF-16'?>",
                    u"<?xml version=\"1.0\" standalone=\"yes\"?>",
                    u"<?xml version=\"1.0\" encoding=\"utf-8\" standalone='no' ?>"});
    }
    Element(0);
    if (Chance(4)) Comment();
    return out_;
  }

 private:
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  bool Chance(uint32_t one_in) { return Below(one_in) == 0; }
  const char16_t* Pick(std::initializer_list<const char16_t*> list) {
    return list.begin()[Below(static_cast<uint32_t>(list.size()))];
  }

  std::u16string Name() {
    static const char16_t kFirst[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const char16_t kRest[] = u"abcdefghijklmnopqrstuvwxyz0123456789_.-\u00e9";
    std::u16string name(1, kFirst[Below(sizeof kFirst / 2 - 1)]);
    for (uint32_t n = Below(6); n > 0; --n) name += kRest[Below(sizeof kRest / 2 - 1)];
    return name;
  }

  // A numeric or named reference to a character the generator may use anywhere.
  std::u16string Reference() {
    switch (Below(7)) {
      case 0:
        return u"&lt;";
      case 1:
        return u"&gt;";
      case 2:
        return u"&amp;";
      case 3:
        return u"&apos;";
      case 4:
        return u"&quot;";
      default: {
        uint32_t value;
        do {
          value = Chance(2) ? 0x20 + Below(0x60) : 1 + Below(0xFFFD);
        } while ((value >= 0xD800 && value < 0xE000) || value < 0x20);
        char buffer[16];
        if (Chance(2)) {
          snprintf(buffer, sizeof buffer, "&#%u;", value);
        } else {
          snprintf(buffer, sizeof buffer, Chance(2) ? "&#x%x;" : "&#x%04X;", value);
        }
        return dvtest::U16(buffer);
      }
    }
  }

  // Characters of text and attribute values: `forbidden` are left out.
  std::u16string Characters(uint32_t maximum, const std::u16string& forbidden) {
    static const std::u16string kPool =
        u"abcxyz XYZ 0123 \t\n\r.,;:!?=/'\"->[]#%*()\u00e9\u00fc\u4e2d\u20ac\uE000\uFFFD";
    std::u16string text;
    for (uint32_t n = Below(maximum + 1); n > 0; --n) {
      char16_t c = kPool[Below(static_cast<uint32_t>(kPool.size()))];
      if (forbidden.find(c) == std::u16string::npos) text += c;
    }
    return text;
  }

  void Text() {
    for (uint32_t n = 1 + Below(3); n > 0; --n) {
      if (Chance(3)) {
        out_ += Reference();
      } else {
        out_ += Characters(8, u"");
      }
    }
  }

  void Comment() {
    std::u16string body = Characters(10, u"-");
    if (Chance(2)) body += u" - x";
    out_ += u"<!--" + body + u"-->";
  }

  void Attributes() {
    std::vector<std::u16string> used;
    for (uint32_t n = Below(4); n > 0; --n) {
      std::u16string name = Name();
      if (!prefixes_.empty() && Chance(3)) name = prefixes_[Below(prefixes_.size())] + u":" + name;
      bool taken = false;
      for (const auto& u : used) taken = taken || u == name;
      if (taken) continue;
      used.push_back(name);
      char16_t quote = Chance(2) ? u'"' : u'\'';
      std::u16string value;
      for (uint32_t k = Below(3); k > 0; --k) {
        value += Chance(3) ? Reference() : Characters(6, std::u16string(u"<&\t\n\r") + quote);
      }
      out_ += u" " + name + u"=" + quote + value + quote;
    }
  }

  void Element(int depth) {
    size_t scope = prefixes_.size();
    std::u16string declarations;
    if (Chance(4)) declarations += u" xmlns=\"urn:d" + Name() + u"\"";
    if (Chance(3)) {
      std::u16string prefix = u"p" + dvtest::U16(std::to_string(prefixes_.size()));
      declarations += u" xmlns:" + prefix + u"='urn:" + Name() + u"'";
      prefixes_.push_back(prefix);
    }
    std::u16string name = Name();
    if (!prefixes_.empty() && Chance(3)) name = prefixes_[Below(prefixes_.size())] + u":" + name;
    out_ += u"<" + name + declarations;
    Attributes();
    if (Chance(4)) out_ += Pick({u" ", u"\n", u"\t "});
    if (depth > 4 || Chance(4)) {
      out_ += u"/>";
    } else {
      out_ += u">";
      for (uint32_t n = Below(5); n > 0; --n) {
        switch (Below(6)) {
          case 0:
          case 1:
            Element(depth + 1);
            break;
          case 2:
            Comment();
            break;
          case 3:
            out_ += u"<![CDATA[" + Characters(8, u"]") + Pick({u"", u"<x>&amp;", u"]"}) + u"]]>";
            break;
          case 4: {
            // Targets that begin with "xml" are reserved by XML; the generator keeps to others.
            std::u16string target = Name();
            if ((target[0] | 0x20) == u'x' && target.compare(1, 2, u"ml") == 0)
              target.insert(0, u"p");
            out_ += u"<?" + target + Pick({u"", u" data", u" a=\"1\" ?b"}) + u"?>";
            break;
          }
          default:
            Text();
            break;
        }
      }
      out_ += u"</" + name + Pick({u"", u"", u" "}) + u">";
    }
    prefixes_.resize(scope);
  }

  std::mt19937 random_;
  std::u16string out_;
  std::vector<std::u16string> prefixes_;
};

TEST(XmlReaderDifferential, AgreesWithPugixml) {
  dvtest::Scope scope;
  uint32_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("XML_DIFF_SEED"))
    seed = static_cast<uint32_t>(std::strtoul(fixed, nullptr, 0));
  std::printf("XML_DIFF_SEED=%u\n", seed);
  Generator generator(seed);
  uint32_t pages = HeapPagesInUse(GetProcessHeap());
  for (int i = 0; i < 4000; ++i) {
    std::u16string document = generator.Document();
    std::string ours_failure, pugi_failure;
    std::vector<std::string> ours = ReadWithReader(document, &ours_failure);
    std::vector<std::string> theirs = ReadWithPugi(document, &pugi_failure);
    ASSERT_EQ(ours_failure, "") << "document " << i << ": " << Utf8(document);
    ASSERT_EQ(pugi_failure, "") << "document " << i << ": " << Utf8(document);
    ASSERT_EQ(ours, theirs) << "document " << i << ": " << Utf8(document);
  }
  EXPECT_EQ(HeapPagesInUse(GetProcessHeap()), pages);
}

}  // namespace
