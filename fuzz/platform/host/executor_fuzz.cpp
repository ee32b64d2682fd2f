// The host executor's request reader on arbitrary requests, run on one fresh executor over a
// scratch data directory. Input: [mode][rest]. Mode bit 0 clear: up to eight raw messages,
// each [2-byte little-endian length][bytes], the first also sent as an envelope. Mode bit 0
// set: up to eight well-formed requests of the file and start-up calls whose values come from
// the input, so the calls themselves run (opening, writing, reading, sizing, closing).
// Connect and recv are left out: they would reach or wait on the network.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/executor.h"
#include "tests/support/scratch_dir.h"

namespace {

// Made once and removed at exit.
const std::string& DataDirectory() {
  static const dvtest::ScratchDir dir("dvhost-fuzz");
  return dir.path();
}

// Reads input bytes as the values of a request.
struct Source {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  uint32_t Word() {
    return Byte() | Byte() << 8 | Byte() << 16 | static_cast<uint32_t>(Byte()) << 24;
  }
};

class Builder {
 public:
  explicit Builder(uint32_t function) : function_(function) {}
  void Record(uint32_t structSize, uint32_t count, uint32_t capacity,
              const std::vector<uint8_t>& payload) {
    Put(static_cast<uint32_t>(payload.size() + 18));
    Put(structSize);
    Put(count);
    Put(capacity);
    body_.insert(body_.end(), payload.begin(), payload.end());
    body_.push_back(0x11);
    body_.push_back(0x11);
  }
  void Value(uint32_t v) {
    Record(4, 1, 1,
           {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)});
  }
  void Null() {
    const char marker[10] = {'N', 'U', 'L', 'L', '_', 'P', 'T', 'R', '!', 0};
    body_.insert(body_.end(), marker, marker + 10);
  }
  std::vector<uint8_t> Build() {
    std::vector<uint8_t> out;
    const uint32_t total = static_cast<uint32_t>(24 + body_.size() + 2);
    for (uint32_t v : {function_, total, 6u, 24u, 0u, 0u}) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
    }
    out.insert(out.end(), body_.begin(), body_.end());
    out.push_back(0x22);
    out.push_back(0x22);
    return out;
  }

 private:
  void Put(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) body_.push_back(static_cast<uint8_t>(v >> s));
  }
  uint32_t function_;
  std::vector<uint8_t> body_;
};

// A well-formed request whose values come from the input. Handles are taken from the
// executor's first values so that later calls name what earlier ones opened.
std::vector<uint8_t> Structured(Source& in) {
  const uint8_t pick = in.Byte();
  const uint32_t handle = 0x100 + 4 * (in.Byte() & 7);
  const uint8_t length = in.Byte() & 63;
  std::vector<uint8_t> bytes;
  for (uint8_t i = 0; i < length; ++i) bytes.push_back(in.Byte());
  switch (pick % 7) {
    case 0: {
      Builder b(host::kCreateFileW);
      std::vector<uint8_t> name;
      for (uint8_t c : bytes) {
        name.push_back(c % 2 ? static_cast<uint8_t>('a' + c % 26) : c);
        name.push_back(0);
      }
      name.push_back(0);
      name.push_back(0);
      b.Record(static_cast<uint32_t>(name.size()), 1, 1, name);
      b.Value(in.Word());
      b.Value(in.Byte() & 7);
      b.Null();
      b.Value(in.Byte() % 7);
      b.Value(0x80);
      b.Value(0);
      return b.Build();
    }
    case 1: {
      Builder b(host::kWriteFile);
      b.Value(handle);
      b.Record(length, length, length, bytes);
      b.Value(in.Byte() & 1 ? length : in.Word());
      b.Value(0);
      if (in.Byte() & 1) {
        b.Null();
      } else {
        std::vector<uint8_t> overlapped(20, 0);
        overlapped[8] = in.Byte();
        b.Record(20, 1, 1, overlapped);
      }
      return b.Build();
    }
    case 2: {
      Builder b(host::kReadFile);
      b.Value(handle);
      const uint32_t n = in.Word();
      b.Record(n, 1, n, {0});
      b.Value(in.Byte() & 1 ? n : in.Word());
      b.Record(4, 1, 1, {0, 0, 0, 0});
      b.Null();
      return b.Build();
    }
    case 3: {
      Builder b(host::kGetFileSize);
      b.Value(handle);
      b.Record(4, 1, 1, {0, 0, 0, 0});
      return b.Build();
    }
    case 4: {
      Builder b(host::kCloseHandle);
      b.Value(handle);
      return b.Build();
    }
    case 5: {
      Builder b(host::kWSAStartup);
      const uint16_t v = static_cast<uint16_t>(in.Word());
      b.Record(2, 1, 1, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
      b.Record(400, 1, 1, std::vector<uint8_t>(400, 0));
      return b.Build();
    }
    default: {
      Builder b(in.Byte() & 1 ? host::kSocket : host::kCloseSocket);
      b.Value(in.Byte() % 4);
      b.Value(in.Byte() % 3);
      b.Value(0);
      return b.Build();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  host::Settings settings;
  settings.dataDirectory = DataDirectory();
  std::string error;
  auto executor = host::Executor::Create(settings, &error);
  if (executor == nullptr) abort();
  const uint8_t mode = input[0];
  ++input;
  --size;
  if ((mode & 1) != 0) {
    Source in{input, size};
    for (int i = 0; i < 8 && in.size > 0; ++i) {
      std::vector<uint8_t> reply = executor->Execute(Structured(in));
      if (reply.size() < 26) abort();
    }
    return 0;
  }
  for (int i = 0; i < 8 && size >= 2; ++i) {
    size_t length = input[0] | static_cast<size_t>(input[1]) << 8;
    input += 2;
    size -= 2;
    if (length > size) length = size;
    // An exact-size copy, so a read past the message is caught.
    std::vector<uint8_t> message(input, input + length);
    input += length;
    size -= length;
    if (message.size() >= 4 && message[0] == 0 && message[1] == 0 && message[2] == 0x10 &&
        (message[3] == 0x15 || message[3] == 0x18)) {
      continue;
    }
    if (i == 0) {
      std::vector<uint8_t> envelope = {
          0x06, 0x03, 0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0};
      envelope.insert(envelope.end(), message.begin(), message.end());
      std::vector<uint8_t> answer = executor->Answer(envelope);
      if (answer.size() < 8) abort();
    }
    std::vector<uint8_t> reply = executor->Execute(message);
    if (reply.size() < 26) abort();  // every request gets a whole reply
  }
  return 0;
}
