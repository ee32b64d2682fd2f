// A request builder and reply reader for the host executor's tests, written apart from both
// the executor and the agents' marshalling engine so that neither checks itself.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hosttest {

inline void PutBE(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline uint32_t GetBE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint32_t GetLE(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

class Request {
 public:
  explicit Request(uint32_t function) : function_(function) {}

  // The error-code field (a reply's; a request carries 0).
  Request& ErrorCode(uint32_t error) {
    error_ = error;
    return *this;
  }
  // Bytes appended as they are (for replies that break the format on purpose).
  Request& Raw(const std::vector<uint8_t>& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  Request& Record(uint32_t structSize, uint32_t count, uint32_t capacity,
                  const std::vector<uint8_t>& payload) {
    PutBE(body_, static_cast<uint32_t>(payload.size() + 18));
    PutBE(body_, structSize);
    PutBE(body_, count);
    PutBE(body_, capacity);
    body_.insert(body_.end(), payload.begin(), payload.end());
    body_.push_back(0x11);
    body_.push_back(0x11);
    return *this;
  }
  Request& Value32(uint32_t v) {
    return Record(4, 1, 1,
                  {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
  }
  Request& Value16(uint16_t v) {
    return Record(2, 1, 1, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
  Request& Null() {
    const char marker[10] = {'N', 'U', 'L', 'L', '_', 'P', 'T', 'R', '!', 0};
    body_.insert(body_.end(), marker, marker + 10);
    return *this;
  }
  Request& String(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    return Record(size, 1, 1, bytes);
  }
  Request& Struct(const std::vector<uint8_t>& bytes) {
    return Record(static_cast<uint32_t>(bytes.size()), 1, 1, bytes);
  }
  Request& Out(uint32_t size) { return Record(size, 1, 1, std::vector<uint8_t>(size, 0)); }
  Request& InBuffer(const std::vector<uint8_t>& bytes) {
    uint32_t n = static_cast<uint32_t>(bytes.size());
    return Record(n, n, n, bytes);
  }
  Request& OutBuffer(uint32_t n) { return Record(n, 1, n, {0}); }
  Request& SockAddr(std::vector<uint8_t> address) {
    uint32_t n = static_cast<uint32_t>(address.size());
    if (address.size() < 16) address.resize(16, 0);
    return Record(static_cast<uint32_t>(address.size()), n, n, address);
  }

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> out;
    PutBE(out, function_);
    PutBE(out, static_cast<uint32_t>(24 + body_.size() + 2));
    PutBE(out, 6);
    PutBE(out, 24);
    PutBE(out, error_);
    PutBE(out, 0);
    out.insert(out.end(), body_.begin(), body_.end());
    out.push_back(0x22);
    out.push_back(0x22);
    return out;
  }

 private:
  uint32_t function_;
  uint32_t error_ = 0;
  std::vector<uint8_t> body_;
};

// A reply has the same shape as a request.
using Message = Request;

struct ReplyRecord {
  bool null = false;
  uint32_t bufSize = 0, structSize = 0, count = 0, capacity = 0;
  std::vector<uint8_t> payload;
  uint32_t Value() const { return payload.size() >= 4 ? GetLE(payload.data()) : 0xDEADBEEF; }
};

struct Reply {
  uint32_t function = 0, total = 0, errorCode = 0;
  std::vector<ReplyRecord> records;
  uint32_t Result() const { return records.empty() ? 0xDEADBEEF : records.back().Value(); }
};

// Reads a reply strictly: exact total, every record closed by 0x1111, 0x2222 at the very end.
inline Reply ParseReply(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 26) throw std::runtime_error("reply shorter than 26 bytes");
  Reply reply;
  reply.function = GetBE(&bytes[0]);
  reply.total = GetBE(&bytes[4]);
  reply.errorCode = GetBE(&bytes[16]);
  if (reply.total != bytes.size()) throw std::runtime_error("reply total differs from its size");
  if (GetBE(&bytes[8]) != 6 || GetBE(&bytes[12]) != 24) throw std::runtime_error("header fields");
  size_t at = 24;
  const size_t end = bytes.size() - 2;
  while (at < end) {
    ReplyRecord r;
    if (end - at >= 10 && std::string(bytes.begin() + at, bytes.begin() + at + 10) ==
                              std::string("NULL_PTR!\0", 10)) {
      r.null = true;
      at += 10;
    } else {
      if (end - at < 18) throw std::runtime_error("record cut short");
      r.bufSize = GetBE(&bytes[at]);
      r.structSize = GetBE(&bytes[at + 4]);
      r.count = GetBE(&bytes[at + 8]);
      r.capacity = GetBE(&bytes[at + 12]);
      if (r.bufSize < 18 || r.bufSize > end - at) throw std::runtime_error("record size");
      r.payload.assign(bytes.begin() + at + 16, bytes.begin() + at + r.bufSize - 2);
      if (bytes[at + r.bufSize - 2] != 0x11 || bytes[at + r.bufSize - 1] != 0x11) {
        throw std::runtime_error("record end marker");
      }
      at += r.bufSize;
    }
    reply.records.push_back(r);
  }
  if (at != end || bytes[end] != 0x22 || bytes[end + 1] != 0x22) {
    throw std::runtime_error("message end marker");
  }
  return reply;
}

}  // namespace hosttest
