/*
 * Turns one request message into a function number and its arguments, and builds replies in the
 * same framing. A message is a 24-byte header, a run of records and the bytes 0x2222; a record is
 * a 16-byte header, its payload and 0x1111, or else a bare null marker. ParseRequest asks Schema
 * which arguments to expect and refuses a message that does not fit them. For a reply, records are
 * appended to a ReplyWriter in order, and Finish closes the message and fills in its header. Sizes
 * and counts are big-endian, values and UTF-16 text little-endian.
 */
#include "platform/osk/wire.h"

#include <cstring>

namespace osk::wire {
namespace {

std::string Hex(uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

// Lists just the arguments that are present in the message, in their order there. A placeholder is
// read like a value, as 4 bytes, but may also be null. An unknown function leaves `kinds`
// untouched.
bool Schema(uint32_t function, std::vector<ArgKind>& kinds) {
  using K = ArgKind;
  switch (function) {
    case kCreateWindow:  // out window, markup, parent
      kinds = {K::kPlaceholder, K::kString, K::kValue};
      return true;
    case kDestroyWindow:
      kinds = {K::kValue};
      return true;
    case kGetEvent:  // window, out length (the document pointer is not sent)
      kinds = {K::kValue, K::kPlaceholder};
      return true;
    case kSetProperty:  // window, element id, property name, value
      kinds = {K::kValue, K::kString, K::kString, K::kString};
      return true;
    case kGetProperty:  // window, element id, property name (the value pointer is not sent)
      kinds = {K::kValue, K::kString, K::kString};
      return true;
    case kSetWindowFlag:
      kinds = {K::kValue, K::kValue};
      return true;
    default:
      return false;
  }
}

bool ParseRequest(std::span<const uint8_t> message, Request& request, std::string& error) {
  // Clears what an earlier call left. After a failure the request may hold the function and the
  // arguments read so far, so use it only when the result is true.
  request = Request{};
  const size_t size = message.size();
  const uint8_t* m = message.data();
  if (size < kFuncHeaderSize + 2) {
    error = "request of " + std::to_string(size) + " bytes is shorter than a header and marker";
    return false;
  }
  request.function = LoadBe32(m);
  const uint32_t total = LoadBe32(m + 4);
  if (total != size) {
    error = "total size " + Hex(total) + ", received " + Hex(size);
    return false;
  }
  if (LoadBe32(m + 8) != 6 || LoadBe32(m + 12) != kFuncHeaderSize) {
    error = "field count " + Hex(LoadBe32(m + 8)) + " and header size " + Hex(LoadBe32(m + 12)) +
            ", expected 0x6 and 0x18";
    return false;
  }
  std::vector<ArgKind> kinds;
  if (!Schema(request.function, kinds)) {
    error = "unknown function " + Hex(request.function);
    return false;
  }
  // Records must end where the end marker starts.
  const size_t end = size - 2;
  // pos never passes end: the first size check leaves room for header and marker, and each record
  // must fit in end - pos. The unsigned subtractions below rely on it.
  size_t pos = kFuncHeaderSize;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string which = "argument " + std::to_string(i + 1);
    Arg arg;
    if (end - pos >= kNullMarkerSize && memcmp(m + pos, kNullMarker, kNullMarkerSize) == 0) {
      if (kinds[i] == ArgKind::kValue) {
        error = which + ": null marker in place of a value";
        return false;
      }
      arg.null = true;
      pos += kNullMarkerSize;
      request.args.push_back(std::move(arg));
      continue;
    }
    if (end - pos < kDataHeaderSize + 2) {
      error = which + ": " + std::to_string(end - pos) + " bytes left, no room for a record";
      return false;
    }
    const uint32_t buf_size = LoadBe32(m + pos);
    const uint32_t struct_size = LoadBe32(m + pos + 4);
    const uint32_t count = LoadBe32(m + pos + 8);
    const uint32_t capacity = LoadBe32(m + pos + 12);
    // The record size counts its header, payload and 0x1111, so a value has 16 + 4 + 2 = 22 bytes.
    // The lower bound keeps `length` below from wrapping round.
    if (buf_size < kDataHeaderSize + 2 || buf_size > end - pos) {
      error = which + ": record size " + Hex(buf_size) + ", " + Hex(end - pos) + " bytes left";
      return false;
    }
    const uint8_t* payload = m + pos + kDataHeaderSize;
    const size_t length = buf_size - kDataHeaderSize - 2;
    if (payload[length] != 0x11 || payload[length + 1] != 0x11) {
      error = which + ": record not followed by 0x1111";
      return false;
    }
    if (count != 1 || capacity != 1 || struct_size != length) {
      error = which + ": record header " + Hex(struct_size) + "/" + Hex(count) + "/" +
              Hex(capacity) + " does not describe " + std::to_string(length) + " payload bytes";
      return false;
    }
    if (kinds[i] == ArgKind::kString) {
      if (length < 2 || length % 2 != 0 || payload[length - 1] != 0 || payload[length - 2] != 0) {
        error = which + ": string of " + std::to_string(length) + " bytes without its NUL";
        return false;
      }
      // "OK" arrives as 4F 00 4B 00 00 00, length 6. Text ends at the first NUL, and units after
      // it are dropped without an error.
      for (size_t at = 0; at < length; at += 2) {
        const char16_t unit = static_cast<char16_t>(payload[at] | payload[at + 1] << 8);
        if (unit == 0) break;
        arg.text.push_back(unit);
      }
    } else {
      if (length != 4) {
        error = which + ": value of " + std::to_string(length) + " bytes, expected 4";
        return false;
      }
      arg.value = LoadLe32(payload);
    }
    pos += buf_size;
    request.args.push_back(std::move(arg));
  }
  if (pos != end) {
    error = std::to_string(end - pos) + " bytes after the last record";
    return false;
  }
  if (m[end] != 0x22 || m[end + 1] != 0x22) {
    error = "request not ended by 0x2222";
    return false;
  }
  return true;
}

// Room for the header is kept from the start; Finish fills it once the size is known.
ReplyWriter::ReplyWriter() : bytes_(kFuncHeaderSize, 0) {}

void ReplyWriter::Value(uint32_t value) {
  uint8_t record[kDataHeaderSize + 4 + 2];
  StoreBe32(record, sizeof record);
  StoreBe32(record + 4, 4);
  StoreBe32(record + 8, 1);
  StoreBe32(record + 12, 1);
  StoreLe32(record + 16, value);
  record[20] = record[21] = 0x11;
  bytes_.insert(bytes_.end(), record, record + sizeof record);
}

// "OK" gives a payload of 2 * (2 + 1) = 6 bytes, closing NUL included, and a record of 24.
void ReplyWriter::String(std::u16string_view text) {
  const uint32_t payload = static_cast<uint32_t>(2 * (text.size() + 1));
  uint8_t header[kDataHeaderSize];
  StoreBe32(header, payload + kDataHeaderSize + 2);
  StoreBe32(header + 4, payload);
  StoreBe32(header + 8, 1);
  StoreBe32(header + 12, 1);
  bytes_.insert(bytes_.end(), header, header + sizeof header);
  for (char16_t unit : text) {
    bytes_.push_back(static_cast<uint8_t>(unit));
    bytes_.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes_.insert(bytes_.end(), {0, 0, 0x11, 0x11});
}

void ReplyWriter::Null() {
  bytes_.insert(bytes_.end(), kNullMarker, kNullMarker + kNullMarkerSize);
}

// The end marker goes in before the size is stored, as the size counts it: one value makes 24 + 22
// + 2 = 48 bytes. Afterwards the writer is back at a blank header, ready for the next reply.
std::vector<uint8_t> ReplyWriter::Finish(uint32_t function) {
  bytes_.push_back(0x22);
  bytes_.push_back(0x22);
  StoreBe32(bytes_.data(), function);
  StoreBe32(bytes_.data() + 4, static_cast<uint32_t>(bytes_.size()));
  StoreBe32(bytes_.data() + 8, 6);
  StoreBe32(bytes_.data() + 12, kFuncHeaderSize);
  StoreBe32(bytes_.data() + 16, 0);
  StoreBe32(bytes_.data() + 20, 0);
  std::vector<uint8_t> out;
  out.swap(bytes_);
  bytes_.assign(kFuncHeaderSize, 0);
  return out;
}

}  // namespace osk::wire
