// The host's reader and writer of the marshalling format.
#include "platform/host/wire.h"

#include <cstring>

namespace host::wire {

namespace {

bool Fail(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
  return false;
}

}  // namespace

std::optional<Request> ParseRequest(std::span<const uint8_t> message, std::string* reason) {
  const size_t size = message.size();
  if (size < kFuncHeaderSize + 2) {
    Fail(reason, "message of " + std::to_string(size) + " bytes is shorter than 26");
    return std::nullopt;
  }
  Request request;
  const uint8_t* m = message.data();
  request.header = {LoadBe32(m),      LoadBe32(m + 4),  LoadBe32(m + 8),
                    LoadBe32(m + 12), LoadBe32(m + 16), LoadBe32(m + 20)};
  if (request.header.total != size) {
    Fail(reason,
         "total " + std::to_string(request.header.total) + ", received " + std::to_string(size));
    return std::nullopt;
  }
  // Records run up to the last two bytes, which must be the end marker.
  const size_t end = size - 2;
  if (m[end] != 0x22 || m[end + 1] != 0x22) {
    Fail(reason, "no end marker 0x2222");
    return std::nullopt;
  }
  size_t at = kFuncHeaderSize;
  while (at < end) {
    const size_t left = end - at;
    Record record;
    if (left >= kNullMarkerSize && std::memcmp(m + at, kNullMarker, kNullMarkerSize) == 0) {
      record.null = true;
      at += kNullMarkerSize;
      request.records.push_back(record);
      continue;
    }
    if (left < kRecordOverhead) {
      Fail(reason, "record at " + std::to_string(at) + " is cut short");
      return std::nullopt;
    }
    record.bufSize = LoadBe32(m + at);
    record.structSize = LoadBe32(m + at + 4);
    record.count = LoadBe32(m + at + 8);
    record.capacity = LoadBe32(m + at + 12);
    if (record.bufSize < kRecordOverhead || record.bufSize > left) {
      Fail(reason, "record at " + std::to_string(at) + " has bufSize " +
                       std::to_string(record.bufSize) + " with " + std::to_string(left) +
                       " bytes left");
      return std::nullopt;
    }
    if (m[at + record.bufSize - 2] != 0x11 || m[at + record.bufSize - 1] != 0x11) {
      Fail(reason, "record at " + std::to_string(at) + " does not end with 0x1111");
      return std::nullopt;
    }
    record.payload = message.subspan(at + kDataHeaderSize, record.bufSize - kRecordOverhead);
    at += record.bufSize;
    request.records.push_back(record);
  }
  if (at != end) {
    Fail(reason, "records overrun the end marker");
    return std::nullopt;
  }
  return request;
}

std::optional<std::span<const uint8_t>> ParseEnvelope(std::span<const uint8_t> envelope,
                                                      std::string* reason) {
  if (envelope.size() < kEnvelopePrefix) {
    Fail(reason, "envelope of " + std::to_string(envelope.size()) + " bytes");
    return std::nullopt;
  }
  const uint32_t tag = LoadLe32(envelope.data());
  const uint32_t length = LoadLe32(envelope.data() + 4);
  if (tag != kEnvelopeTag) {
    Fail(reason, "envelope tag " + std::to_string(tag));
    return std::nullopt;
  }
  if (length != envelope.size() - kEnvelopePrefix) {
    Fail(reason, "envelope says " + std::to_string(length) + " bytes, carries " +
                     std::to_string(envelope.size() - kEnvelopePrefix));
    return std::nullopt;
  }
  return envelope.subspan(kEnvelopePrefix);
}

ReplyWriter::ReplyWriter(uint32_t function) : function_(function), bytes_(kFuncHeaderSize, 0) {}

void ReplyWriter::Record(uint32_t structSize, uint32_t count, uint32_t capacity,
                         std::span<const uint8_t> payload) {
  const size_t at = bytes_.size();
  bytes_.resize(at + kDataHeaderSize);
  StoreBe32(&bytes_[at], static_cast<uint32_t>(payload.size() + kRecordOverhead));
  StoreBe32(&bytes_[at + 4], structSize);
  StoreBe32(&bytes_[at + 8], count);
  StoreBe32(&bytes_[at + 12], capacity);
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  bytes_.push_back(0x11);
  bytes_.push_back(0x11);
}

void ReplyWriter::Value32(uint32_t value) {
  uint8_t image[4];
  StoreLe32(image, value);
  Record(4, 1, 1, image);
}

void ReplyWriter::Struct(std::span<const uint8_t> bytes) {
  Record(static_cast<uint32_t>(bytes.size()), 1, 1, bytes);
}

void ReplyWriter::Buffer(std::span<const uint8_t> bytes, uint32_t capacity) {
  Record(capacity, static_cast<uint32_t>(bytes.size()), capacity, bytes);
}

void ReplyWriter::Null() {
  bytes_.insert(bytes_.end(), kNullMarker, kNullMarker + kNullMarkerSize);
}

std::vector<uint8_t> ReplyWriter::Finish(uint32_t errorCode) {
  bytes_.push_back(0x22);
  bytes_.push_back(0x22);
  StoreBe32(&bytes_[0], function_);
  StoreBe32(&bytes_[4], static_cast<uint32_t>(bytes_.size()));
  StoreBe32(&bytes_[8], 6);
  StoreBe32(&bytes_[12], static_cast<uint32_t>(kFuncHeaderSize));
  StoreBe32(&bytes_[16], errorCode);
  StoreBe32(&bytes_[20], 0);
  return std::move(bytes_);
}

std::vector<uint8_t> WrapAnswer(std::span<const uint8_t> reply) {
  std::vector<uint8_t> answer(kEnvelopePrefix + reply.size());
  StoreLe32(answer.data(), kEnvelopeTag);
  StoreLe32(answer.data() + 4, static_cast<uint32_t>(reply.size()));
  if (!reply.empty()) std::memcpy(answer.data() + kEnvelopePrefix, reply.data(), reply.size());
  return answer;
}

}  // namespace host::wire
