// The host's own reader and writer of the marshalling format. A message is a 24-byte function
// header (six big-endian 32-bit fields), one record per argument and the end marker 0x2222; a
// record is a 16-byte big-endian data header, the payload and 0x1111; a null pointer travels as
// the 10 bytes "NULL_PTR!\0" in place of its record.
//
// Requests come from an agent that the host need not trust either: every length is checked
// against the bytes present before anything is sliced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/common/byte_order.h"

namespace host::wire {

inline constexpr size_t kFuncHeaderSize = 24;
inline constexpr size_t kDataHeaderSize = 16;
inline constexpr size_t kRecordEndSize = 2;
inline constexpr size_t kRecordOverhead = kDataHeaderSize + kRecordEndSize;  // 18
inline constexpr size_t kNullMarkerSize = 10;
inline constexpr uint8_t kNullMarker[kNullMarkerSize] = {'N', 'U', 'L', 'L', '_',
                                                         'P', 'T', 'R', '!', 0};
inline constexpr uint32_t kEnvelopeTag = 0x306;
inline constexpr size_t kEnvelopePrefix = 8;

// Byte order (platform/common/byte_order.h).
using dv::LoadBe32;
using dv::LoadLe16;
using dv::LoadLe32;
using dv::StoreBe32;
using dv::StoreLe32;

struct FuncHeader {
  uint32_t function = 0;
  uint32_t total = 0;
  uint32_t fieldCount = 0;
  uint32_t headerSize = 0;
  uint32_t errorCode = 0;
  uint32_t reserved = 0;
};

// One argument as it arrived: the null marker, or a record with its header and payload.
struct Record {
  bool null = false;
  uint32_t bufSize = 0;
  uint32_t structSize = 0;
  uint32_t count = 0;
  uint32_t capacity = 0;
  std::span<const uint8_t> payload;  // bufSize - 18 bytes, inside the message
};

// A request taken apart: its header and exactly the records up to the end marker.
struct Request {
  FuncHeader header;
  std::vector<Record> records;
};

// Splits a message into its header and records. Fails (nullopt, with a reason) unless the
// message is at least 26 bytes, its total-size field equals its length, every record lies
// inside it and ends with 0x1111, and the end marker 0x2222 closes it exactly.
std::optional<Request> ParseRequest(std::span<const uint8_t> message, std::string* reason);

// Reads the host-call envelope (0x306, n, n message bytes). Fails unless the tag is 0x306 and
// n is exactly the length that follows.
std::optional<std::span<const uint8_t>> ParseEnvelope(std::span<const uint8_t> envelope,
                                                      std::string* reason);

// Builds a reply: the header, then records in order, then the end marker.
class ReplyWriter {
 public:
  explicit ReplyWriter(uint32_t function);
  // A 32-bit value record (bufSize 22, structSize 4, count 1, capacity 1).
  void Value32(uint32_t value);
  // An out-structure of `bytes.size()` bytes (structSize = size, count 1, capacity 1).
  void Struct(std::span<const uint8_t> bytes);
  // A filled output buffer: structSize and capacity the caller's length, count the bytes.
  void Buffer(std::span<const uint8_t> bytes, uint32_t capacity);
  void Null();
  // Finishes with the end marker and the header carrying `errorCode`; returns the message.
  std::vector<uint8_t> Finish(uint32_t errorCode);

 private:
  void Record(uint32_t structSize, uint32_t count, uint32_t capacity,
              std::span<const uint8_t> payload);
  uint32_t function_;
  std::vector<uint8_t> bytes_;
};

// The answer that travels back on the host-call service: 0x306, m, then the m reply bytes.
std::vector<uint8_t> WrapAnswer(std::span<const uint8_t> reply);

}  // namespace host::wire
