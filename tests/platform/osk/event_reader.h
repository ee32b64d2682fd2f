// A strict reader of the engine's event documents for tests. It accepts only what the agents'
// XML reader and event grammar accept (raw units of the valid classes, the five entities and
// numeric references of 1 to 0xFFFF written &#xH; or &#D;, attribute values taken as written)
// and gives back the values the agents would see.
#pragma once

#include <string>
#include <vector>

namespace osktest {

struct StateEntry {
  std::u16string kind, id, value;  // value: TextBox text, or the Checked attribute
};

struct Event {
  std::u16string type, id;
  std::vector<StateEntry> state;  // document order
};

inline bool ValidUnit(char16_t c) {
  if (c == u'\t' || c == u'\n' || c == u'\r') return true;
  return c >= 0x20 && !(c >= 0xD800 && c < 0xE000) && c < 0xFFFE;
}

class EventReader {
 public:
  explicit EventReader(const std::u16string& doc) : d_(doc) {}

  bool Read(Event& ev, std::string& error) {
    for (char16_t c : d_)
      if (!ValidUnit(c)) return Fail(error, "invalid unit in document");
    Tag t;
    if (!ReadTag(t, error) || t.name != u"Event" || t.close || t.empty)
      return Fail(error, "no <Event>");
    if (!ReadTag(t, error) || t.name != u"Action" || !t.empty || t.attrs.size() != 2 ||
        t.attrs[0].first != u"Type" || t.attrs[1].first != u"ID")
      return Fail(error, "no <Action Type ID/>");
    ev.type = t.attrs[0].second;
    ev.id = t.attrs[1].second;
    if (!ReadTag(t, error) || t.name != u"State" || t.close || t.empty)
      return Fail(error, "no <State>");
    for (;;) {
      if (!ReadTag(t, error)) return false;
      if (t.close && t.name == u"State") break;
      StateEntry e;
      e.kind = t.name;
      for (auto& [n, v] : t.attrs) {
        if (n == u"ID") {
          e.id = v;
        } else if (n == u"Checked" && t.name != u"TextBox") {
          e.value = v;
        } else {
          return Fail(error, "unexpected attribute");
        }
      }
      if (t.name == u"TextBox" && !t.empty) {
        if (!ReadText(e.value, error)) return false;
        if (!ReadTag(t, error) || !t.close || t.name != u"TextBox")
          return Fail(error, "TextBox not closed");
      } else if (!t.empty) {
        return Fail(error, "state element not empty");
      }
      ev.state.push_back(e);
    }
    if (!ReadTag(t, error) || !t.close || t.name != u"Event") return Fail(error, "no </Event>");
    if (pos_ != d_.size()) return Fail(error, "bytes after </Event>");
    return true;
  }

 private:
  struct Tag {
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> attrs;
    bool close = false, empty = false;
  };

  static bool Fail(std::string& error, const char* why) {
    if (error.empty()) error = why;
    return false;
  }

  bool ReadTag(Tag& t, std::string& error) {
    t = Tag{};
    if (pos_ >= d_.size() || d_[pos_] != u'<') return Fail(error, "expected a tag");
    ++pos_;
    if (pos_ < d_.size() && d_[pos_] == u'/') t.close = true, ++pos_;
    while (pos_ < d_.size() && d_[pos_] != u' ' && d_[pos_] != u'>' && d_[pos_] != u'/')
      t.name.push_back(d_[pos_++]);
    for (;;) {
      if (pos_ >= d_.size()) return Fail(error, "tag not ended");
      if (d_[pos_] == u'>') return ++pos_, true;
      if (d_.compare(pos_, 2, u"/>") == 0) return pos_ += 2, t.empty = true, true;
      if (d_[pos_] != u' ' || t.close) return Fail(error, "bad tag");
      ++pos_;
      std::u16string name, value;
      while (pos_ < d_.size() && d_[pos_] != u'=') name.push_back(d_[pos_++]);
      if (pos_ + 1 >= d_.size()) return Fail(error, "attribute cut");
      const char16_t q = d_[++pos_];
      if (q != u'"' && q != u'\'') return Fail(error, "attribute not quoted");
      ++pos_;
      while (pos_ < d_.size() && d_[pos_] != q) {
        if (d_[pos_] == u'<') return Fail(error, "< in attribute value");
        value.push_back(d_[pos_++]);
      }
      if (pos_ >= d_.size()) return Fail(error, "attribute value not closed");
      ++pos_;
      t.attrs.emplace_back(name, value);
    }
  }

  bool ReadText(std::u16string& out, std::string& error) {
    while (pos_ < d_.size() && d_[pos_] != u'<') {
      if (d_[pos_] != u'&') {
        out.push_back(d_[pos_++]);
        continue;
      }
      const size_t semi = d_.find(u';', pos_);
      if (semi == std::u16string::npos) return Fail(error, "reference not ended");
      const std::u16string ref = d_.substr(pos_, semi + 1 - pos_);
      pos_ = semi + 1;
      static const std::pair<const char16_t*, char16_t> kNamed[] = {{u"&lt;", u'<'},
                                                                    {u"&gt;", u'>'},
                                                                    {u"&amp;", u'&'},
                                                                    {u"&apos;", u'\''},
                                                                    {u"&quot;", u'"'}};
      bool named = false;
      for (auto& [n, c] : kNamed)
        if (ref == n) out.push_back(c), named = true;
      if (named) continue;
      if (ref.size() < 4 || ref[1] != u'#') return Fail(error, "unknown reference");
      const bool hex = ref[2] == u'x';
      uint32_t v = 0;
      size_t digits = 0;
      for (size_t i = hex ? 3 : 2; i + 1 < ref.size(); ++i, ++digits) {
        const char16_t c = ref[i];
        int d = -1;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
        if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
        if (d < 0 || v > 0xFFFF) return Fail(error, "bad numeric reference");
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (digits == 0 || v < 1 || v > 0xFFFF) return Fail(error, "numeric reference out of range");
      out.push_back(static_cast<char16_t>(v));
    }
    return true;
  }

  const std::u16string& d_;
  size_t pos_ = 0;
};

inline bool ReadEvent(const std::u16string& doc, Event& ev, std::string& error) {
  return EventReader(doc).Read(ev, error);
}

}  // namespace osktest
