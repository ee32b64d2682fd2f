// Builds and reads messages of the marshalling format for the engine's tests, written apart
// from the engine's own reader and writer so that one mistake cannot hide in both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osktest {

using Bytes = std::vector<uint8_t>;

inline void Big32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline uint32_t ReadBig32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint32_t ReadLittle32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// A request as the client lays it out: records in order, then Done() adds header and marker.
class Request {
 public:
  explicit Request(uint32_t function) : function_(function) {}
  Request& Value(uint32_t v) {
    Header(22, 4, 1, 1);
    for (int i = 0; i < 4; ++i) body_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return End();
  }
  Request& Placeholder() { return Value(0); }
  Request& String(const std::u16string& text) {
    const uint32_t payload = static_cast<uint32_t>(2 * (text.size() + 1));
    Header(payload + 18, payload, 1, 1);
    for (char16_t c : text)
      body_.push_back(static_cast<uint8_t>(c)), body_.push_back(static_cast<uint8_t>(c >> 8));
    body_.push_back(0), body_.push_back(0);
    return End();
  }
  Request& Null() {
    const char marker[] = "NULL_PTR!";
    body_.insert(body_.end(), marker, marker + 10);
    return *this;
  }
  Request& Raw(const Bytes& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes Done() const {
    Bytes out;
    Big32(out, function_);
    Big32(out, static_cast<uint32_t>(24 + body_.size() + 2));
    Big32(out, 6);
    Big32(out, 24);
    Big32(out, 0);
    Big32(out, 0);
    out.insert(out.end(), body_.begin(), body_.end());
    out.push_back(0x22), out.push_back(0x22);
    return out;
  }

 private:
  void Header(uint32_t buf, uint32_t st, uint32_t count, uint32_t cap) {
    Big32(body_, buf), Big32(body_, st), Big32(body_, count), Big32(body_, cap);
  }
  Request& End() {
    body_.push_back(0x11), body_.push_back(0x11);
    return *this;
  }
  uint32_t function_;
  Bytes body_;
};

// One record of a reply: a value, a string or the null marker.
struct ReplyRecord {
  bool null = false;
  uint32_t value = 0;   // for 4-byte payloads
  std::u16string text;  // payload as UTF-16 without the final NUL
  uint32_t buf_size = 0, struct_size = 0, count = 0, capacity = 0;
};

// Reads a reply strictly: exact total, every record closed by 0x1111, 0x2222 at the end.
// False with the reason in `error`.
inline bool ReadReply(const Bytes& m, std::vector<ReplyRecord>& records, std::string& error) {
  records.clear();
  if (m.size() < 26) return error = "short reply", false;
  if (ReadBig32(&m[4]) != m.size()) return error = "total size differs from length", false;
  if (ReadBig32(&m[8]) != 6 || ReadBig32(&m[12]) != 24) return error = "header fields", false;
  size_t pos = 24;
  const size_t end = m.size() - 2;
  while (pos < end) {
    ReplyRecord r;
    if (end - pos >= 10 &&
        std::string(m.begin() + static_cast<long>(pos), m.begin() + static_cast<long>(pos) + 9) ==
            "NULL_PTR!" &&
        m[pos + 9] == 0) {
      r.null = true;
      records.push_back(r);
      pos += 10;
      continue;
    }
    if (end - pos < 18) return error = "record header cut", false;
    r.buf_size = ReadBig32(&m[pos]);
    r.struct_size = ReadBig32(&m[pos + 4]);
    r.count = ReadBig32(&m[pos + 8]);
    r.capacity = ReadBig32(&m[pos + 12]);
    if (r.buf_size < 18 || r.buf_size > end - pos) return error = "record size", false;
    const size_t len = r.buf_size - 18;
    const uint8_t* p = &m[pos + 16];
    if (p[len] != 0x11 || p[len + 1] != 0x11) return error = "record end marker", false;
    if (len == 4) r.value = ReadLittle32(p);
    for (size_t i = 0; i + 1 < len; i += 2)
      r.text.push_back(static_cast<char16_t>(p[i] | p[i + 1] << 8));
    if (!r.text.empty() && r.text.back() == 0) r.text.pop_back();
    records.push_back(r);
    pos += r.buf_size;
  }
  if (m[end] != 0x22 || m[end + 1] != 0x22) return error = "end marker", false;
  return true;
}

}  // namespace osktest
