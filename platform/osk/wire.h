// The engine's own reader and writer of the marshalling format: a 24-byte function header,
// one record per argument, the end marker 0x2222. Header fields are big-endian; payloads are
// the little-endian memory image of a value, or UTF-16LE text with its NUL.
//
// Records of a 32-bit value and of a one-character string have the same header, so a request
// is read against the argument list of its operation (its schema), never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/common/byte_order.h"

namespace osk::wire {

inline constexpr uint32_t kCreateWindow = 0x1011;
inline constexpr uint32_t kDestroyWindow = 0x1012;
inline constexpr uint32_t kGetEvent = 0x1013;
inline constexpr uint32_t kSetProperty = 0x1014;
inline constexpr uint32_t kGetProperty = 0x1015;
inline constexpr uint32_t kSetWindowFlag = 0x1019;

inline constexpr size_t kFuncHeaderSize = 24;
inline constexpr size_t kDataHeaderSize = 16;
inline constexpr size_t kNullMarkerSize = 10;
inline constexpr uint8_t kNullMarker[kNullMarkerSize] = {'N', 'U', 'L', 'L', '_',
                                                         'P', 'T', 'R', '!', 0};

// What an argument of an operation may be.
enum class ArgKind {
  kValue,        // a 32-bit value, never the null marker
  kPlaceholder,  // a 32-bit out-argument placeholder, or the null marker
  kString,       // a string, or the null marker
};

struct Arg {
  bool null = false;  // the null marker stood in its place
  uint32_t value = 0;
  std::u16string text;  // up to the first NUL
};

struct Request {
  uint32_t function = 0;
  std::vector<Arg> args;  // as far as they were read
};

// The argument kinds of a known operation; false for an unknown identifier.
bool Schema(uint32_t function, std::vector<ArgKind>& kinds);

// Reads a whole request message. On failure `error` says what was wrong, `request` holds the
// function identifier (when the header was read) and the arguments read before the fault.
bool ParseRequest(std::span<const uint8_t> message, Request& request, std::string& error);

// Builds a reply: records in order, then Finish writes the header and the end marker.
class ReplyWriter {
 public:
  ReplyWriter();
  void Value(uint32_t value);
  void String(std::u16string_view text);  // written with its NUL
  void Null();
  std::vector<uint8_t> Finish(uint32_t function);

 private:
  std::vector<uint8_t> bytes_;
};

// Byte order (platform/common/byte_order.h).
using dv::LoadBe32;
using dv::LoadLe32;
using dv::StoreBe32;
using dv::StoreLe32;

}  // namespace osk::wire
