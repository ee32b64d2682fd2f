// The scripted OSK engine of the client tests, on the test Keld's channel hooks.
#include "tests/agent/osk/client/scripted_engine.h"

#include <cstring>

namespace uitest {

// Most significant byte first: 0x00000018 becomes 00 00 00 18. Message and record headers use this
// order, while payload values and the frame count go out through PutLittle32.
void PutBig32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutLittle32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

Bytes Utf16Bytes(const std::u16string& text, bool with_nul) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (with_nul) out.insert(out.end(), {0, 0});
  return out;
}

// The marker is ten bytes with its trailing zero, and it stands in the stream with no record
// header or end marker around it.
static const uint8_t kNull[10] = {'N', 'U', 'L', 'L', '_', 'P', 'T', 'R', '!', 0};

// The size 22 is 16 bytes of record header, 4 of payload and 2 of end marker. The header fields
// are big-endian, but the value itself is little-endian.
ReplyBuilder& ReplyBuilder::Value(uint32_t value) {
  Bytes payload;
  PutLittle32(payload, value);
  return Record(22, 4, 1, 1, payload);
}

ReplyBuilder& ReplyBuilder::Null() {
  body_.insert(body_.end(), kNull, kNull + 10);
  return *this;
}

// Sizes count bytes with the NUL: "ab" gives a struct size of 6 and a record size of 24.
ReplyBuilder& ReplyBuilder::String(const std::u16string& text) {
  uint32_t bytes = static_cast<uint32_t>(2 * (text.size() + 1));
  return Record(bytes + 18, bytes, 1, 1, Utf16Bytes(text, true));
}

// The four numbers are written as given and not compared with the payload, so a test can build a
// record whose sizes are wrong.
ReplyBuilder& ReplyBuilder::Record(uint32_t buf_size, uint32_t struct_size, uint32_t count,
                                   uint32_t capacity, const Bytes& payload, uint16_t end) {
  PutBig32(body_, buf_size);
  PutBig32(body_, struct_size);
  PutBig32(body_, count);
  PutBig32(body_, capacity);
  body_.insert(body_.end(), payload.begin(), payload.end());
  body_.push_back(static_cast<uint8_t>(end));
  body_.push_back(static_cast<uint8_t>(end >> 8));
  return *this;
}

ReplyBuilder& ReplyBuilder::Raw(const Bytes& bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The total covers the 24-byte header, the records and the 2-byte end marker, so one Value record
// gives 24 + 22 + 2 = 48. A nonzero total_delta falsifies the field alone, not the bytes that
// follow. The sum is made in 64 bits so that a negative delta is applied as such.
Bytes ReplyBuilder::Done(int total_delta) const {
  Bytes out;
  uint32_t total = static_cast<uint32_t>(24 + body_.size() + 2);
  PutBig32(out, 0);
  PutBig32(out, static_cast<uint32_t>(static_cast<int64_t>(total) + total_delta));
  PutBig32(out, 6);
  PutBig32(out, 24);
  PutBig32(out, 0);
  PutBig32(out, 0);
  out.insert(out.end(), body_.begin(), body_.end());
  out.insert(out.end(), {0x22, 0x22});
  return out;
}

// Clears `out` first. On failure the records cut before the bad one stay in it beside the error
// text.
bool ParseRequest(const Bytes& message, ParsedRequest& out) {
  out = ParsedRequest();
  // 26 is the smallest message, a 24-byte header and a 2-byte end marker. The fixed-offset loads
  // below rely on this check.
  if (message.size() < 26) {
    out.error = "shorter than a header and an end marker";
    return false;
  }
  out.function = dv::LoadBe32(&message[0]);
  out.total = dv::LoadBe32(&message[4]);
  if (out.total != message.size()) {
    out.error = "total " + std::to_string(out.total) + " for " + std::to_string(message.size());
    return false;
  }
  if (dv::LoadBe32(&message[8]) != 6 || dv::LoadBe32(&message[12]) != 24 ||
      dv::LoadBe32(&message[16]) != 0 || dv::LoadBe32(&message[20]) != 0) {
    out.error = "header fields";
    return false;
  }
  size_t at = 24;
  // Stops short of the message's end marker, so no record can claim those two bytes.
  size_t end = message.size() - 2;
  while (at < end) {
    RequestRecord record;
    // Tested before the record header because the marker is shorter than the 18 bytes a record
    // needs, and its letters would otherwise be read as a record size.
    if (end - at >= 10 && std::memcmp(&message[at], kNull, 10) == 0) {
      record.null_marker = true;
      at += 10;
      out.records.push_back(record);
      continue;
    }
    if (end - at < 18) {
      out.error = "record header cut at " + std::to_string(at);
      return false;
    }
    record.buf_size = dv::LoadBe32(&message[at]);
    record.struct_size = dv::LoadBe32(&message[at + 4]);
    record.count = dv::LoadBe32(&message[at + 8]);
    record.capacity = dv::LoadBe32(&message[at + 12]);
    // The lower bound keeps the payload range below from running backwards, and the upper one
    // keeps it inside the message. A size of 22 leaves 22 - 18 = 4 payload bytes.
    if (record.buf_size < 18 || record.buf_size > end - at) {
      out.error = "record size " + std::to_string(record.buf_size) + " at " + std::to_string(at);
      return false;
    }
    record.payload.assign(message.begin() + at + 16, message.begin() + at + record.buf_size - 2);
    if (message[at + record.buf_size - 2] != 0x11 || message[at + record.buf_size - 1] != 0x11) {
      out.error = "record end marker at " + std::to_string(at);
      return false;
    }
    at += record.buf_size;
    out.records.push_back(record);
  }
  if (message[end] != 0x22 || message[end + 1] != 0x22) {
    out.error = "message end marker";
    return false;
  }
  return true;
}

Bytes Frame(const Bytes& message) {
  Bytes out;
  PutLittle32(out, static_cast<uint32_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// The hooks capture `this`, so the engine has to stay at its address for as long as the Keld may
// call them.
ScriptedEngine::ScriptedEngine(dvtest::TestKeld& keld) {
  keld.OnService(KD_SVC_CHANNEL_OPEN, [this](uintptr_t* args) -> uintptr_t {
    const KD_OBJECT_ATTRIBUTES* attributes = reinterpret_cast<const KD_OBJECT_ATTRIBUTES*>(args[1]);
    attribute_sizes.push_back(static_cast<uint32_t>(attributes->size));
    const KD_COUNTED_NAME* name = attributes->name;
    name_lengths.push_back(name->length);
    name_capacities.push_back(name->capacity);
    // The name's length is in bytes, hence the halving to get characters.
    opened_names.emplace_back(name->text, name->length / 2);
    if (open_status == 0) *reinterpret_cast<uintptr_t*>(args[0]) = handle;
    return open_status;
  });
  keld.OnService(KD_SVC_CHANNEL_WRITE, [this](uintptr_t* args) -> uintptr_t {
    uint32_t status = 0;
    if (!write_statuses.empty()) {
      status = write_statuses.front();
      write_statuses.erase(write_statuses.begin());
    }
    // A status takes the bytes unless both top bits are set, so 0x80000000 still counts as written
    // and 0xC0000001 does not.
    if ((status & 0xC0000000u) != 0xC0000000u) {
      // The responder runs inside the write, so the reply is already queued when the client's
      // write returns.
      Written(reinterpret_cast<const uint8_t*>(args[2]), static_cast<size_t>(args[3]));
    }
    return status;
  });
  keld.OnService(KD_SVC_CHANNEL_READ, [this](uintptr_t* args) -> uintptr_t {
    KD_STATUS_BLOCK* block = reinterpret_cast<KD_STATUS_BLOCK*>(args[1]);
    block->information = 0;
    if (!read_statuses.empty()) {
      uint32_t status = read_statuses.front();
      read_statuses.erase(read_statuses.begin());
      // A status that is not negative is used up and the read goes on as usual. {0, 0xC0000001}
      // therefore lets one read through and fails the second.
      if (static_cast<int32_t>(status) < 0) return status;
    }
    if (empty_success_reads > 0) {
      --empty_success_reads;
      return 0;
    }
    if (readable_.empty()) return empty_read_status;
    size_t length = static_cast<size_t>(args[3]);
    // The rest stays queued: with 10 bytes waiting and a chunk of 4, large reads get 4, 4 and 2.
    size_t n = std::min(length, readable_.size());
    if (chunk_ != 0) n = std::min(n, chunk_);
    std::memcpy(reinterpret_cast<void*>(args[2]), readable_.data(), n);
    readable_.erase(readable_.begin(), readable_.begin() + n);
    block->status = 0;
    block->information = static_cast<uint32_t>(n);
    return 0;
  });
  keld.OnService(KD_SVC_CHANNEL_CLOSE, [this](uintptr_t* args) -> uintptr_t {
    ++closes;
    closed_handle = static_cast<uint32_t>(args[0]);
    return 0;
  });
}

// The client may cut a frame across writes or put several into one. Bytes gather in pending_ until
// a count and its whole message are there, and the loop then takes out as many frames as are
// complete.
void ScriptedEngine::Written(const uint8_t* data, size_t length) {
  written.insert(written.end(), data, data + length);
  pending_.insert(pending_.end(), data, data + length);
  while (pending_.size() >= 4 &&
         pending_.size() >= 4 + static_cast<size_t>(dv::LoadLe32(pending_.data()))) {
    size_t size = dv::LoadLe32(pending_.data());
    Bytes request(pending_.begin() + 4, pending_.begin() + 4 + size);
    pending_.erase(pending_.begin(), pending_.begin() + 4 + size);
    requests.push_back(request);
    if (responder_) {
      Bytes reply = responder_(request);
      // An empty reply still becomes a frame of four zero bytes here. With frame_replies off, it
      // queues nothing.
      if (frame_replies) reply = Frame(reply);
      QueueRaw(reply);
    }
  }
}

}  // namespace uitest
