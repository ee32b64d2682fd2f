// A scripted OSK engine for the client's tests: it plays the Keld's channel services 0x300c to
// 0x300f on the test Keld, collects every request frame the client writes, and answers each
// with the bytes a test chooses. Reads hand out the queued bytes in pieces of a chosen size;
// a read with nothing queued fails (so a client that reads too far fails instead of hanging).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/common/byte_order.h"
#include "runtime/kd.h"
#include "tests/support/test_keld.h"

namespace uitest {

using Bytes = std::vector<uint8_t>;

// Builds a reply message: FUNC_HEADER, records, 0x2222. Written independently of the client's
// marshalling engine so that a shared mistake cannot pass unseen.
class ReplyBuilder {
 public:
  ReplyBuilder& Value(uint32_t value);               // a 32-bit value record
  ReplyBuilder& Null();                              // the null marker
  ReplyBuilder& String(const std::u16string& text);  // a string record, NUL included
  ReplyBuilder& Record(uint32_t buf_size, uint32_t struct_size, uint32_t count, uint32_t capacity,
                       const Bytes& payload, uint16_t end = 0x1111);
  ReplyBuilder& Raw(const Bytes& bytes);
  // The message with its total-size field set to its length plus `total_delta`.
  Bytes Done(int total_delta = 0) const;

 private:
  Bytes body_;
};

void PutBig32(Bytes& out, uint32_t value);
void PutLittle32(Bytes& out, uint32_t value);
Bytes Utf16Bytes(const std::u16string& text, bool with_nul);

// One record of a parsed request.
struct RequestRecord {
  bool null_marker = false;
  uint32_t buf_size = 0, struct_size = 0, count = 0, capacity = 0;
  Bytes payload;
};

// A request cut into its function identifier, total and records; false when it is not
// well formed (the reason in `error`).
struct ParsedRequest {
  uint32_t function = 0, total = 0;
  std::vector<RequestRecord> records;
  std::string error;
};
bool ParseRequest(const Bytes& message, ParsedRequest& out);

class ScriptedEngine {
 public:
  using Responder = std::function<Bytes(const Bytes& request)>;

  // Installs the hooks on the test Keld of `scope` (which must stay alive).
  explicit ScriptedEngine(dvtest::TestKeld& keld);
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  // Bytes queued for reading and not yet read.
  size_t Unread() const { return readable_.size(); }

  // Answers each complete request frame with a reply message, which is queued in its frame
  // (or queued as it is when frame_replies is false). The default answers nothing.
  void SetResponder(Responder responder) { responder_ = std::move(responder); }
  bool frame_replies = true;
  // Raw bytes for the reads, after whatever is queued.
  void QueueRaw(const Bytes& bytes) {
    readable_.insert(readable_.end(), bytes.begin(), bytes.end());
  }
  // Reads deliver at most this many bytes each (0: as many as asked).
  void SetChunk(size_t chunk) { chunk_ = chunk; }

  // Programmable answers.
  uint32_t open_status = 0;
  uint32_t handle = 0x5A;
  std::vector<uint32_t> write_statuses;  // consumed one per write; 0 once empty; a failure
                                         // status (top bits 11) takes no bytes
  std::vector<uint32_t> read_statuses;   // consumed one per read; a negative one delivers
                                         // nothing
  uint32_t empty_read_status = 0xC000014B;
  int empty_success_reads = 0;  // this many reads succeed with no bytes delivered

  // What the client did.
  std::vector<std::u16string> opened_names;
  std::vector<uint32_t> name_lengths, name_capacities, attribute_sizes;
  std::vector<Bytes> requests;  // each request message (without its frame count)
  Bytes written;                // every byte written, frames included
  int closes = 0;
  uint32_t closed_handle = 0;

 private:
  void Written(const uint8_t* data, size_t length);

  Responder responder_;
  Bytes pending_;   // written bytes not yet a whole frame
  Bytes readable_;  // bytes the reads hand out
  size_t chunk_ = 0;
};

// The frame a client writes for `message`.
Bytes Frame(const Bytes& message);

}  // namespace uitest
