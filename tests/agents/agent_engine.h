// The OSK engine as an agent's main routine meets it, scripted on the test Keld's channel: it
// answers the six engine calls with programmable values, hands out event documents from a
// queue, and keeps every request in order, so a test can read what the agent sent and in
// which order. Built on the client tests' scripted engine (channel services and frames).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/agent/osk/client/scripted_engine.h"
#include "tests/support/test_keld.h"

namespace agenttest {

using uitest::Bytes;

inline constexpr uint32_t kCreateWindow = 0x1011;
inline constexpr uint32_t kDestroyWindow = 0x1012;
inline constexpr uint32_t kGetEvent = 0x1013;
inline constexpr uint32_t kSetProperty = 0x1014;
inline constexpr uint32_t kGetProperty = 0x1015;
inline constexpr uint32_t kSetWindowFlag = 0x1019;

// One request the agent sent.
struct Call {
  uint32_t function = 0;
  std::vector<uitest::RequestRecord> records;
  Bytes message;  // the whole request, without its frame count
};

class AgentEngine {
 public:
  struct Event {
    std::optional<std::u16string> document;  // none: the null marker
    uint32_t status = 0;
    bool empty_reply = false;  // a reply frame of 0 bytes in place of the answer
  };
  struct Property {
    std::optional<std::u16string> value;  // none: the null marker
    uint32_t status = 0;
  };

  explicit AgentEngine(dvtest::TestKeld& keld);

  uitest::ScriptedEngine& channel() { return channel_; }

  // Answers. With no event queued, KdUiGetEvent gets the null marker and 0xC0000008 (the
  // window is gone), so a loop that keeps asking ends instead of hanging.
  uint32_t create_handle = 0x42;
  uint32_t create_status = 0;
  uint32_t set_property_status = 0;
  uint32_t flag_status = 0;
  uint32_t destroy_status = 0;
  std::set<uint32_t> empty_reply_for;  // operations answered with a frame of 0 bytes
  std::deque<Event> events;
  std::map<std::u16string, Property> properties;  // by element; missing: null, 0xC0000034
  std::function<void(const Call&)> on_call;       // called as each request arrives

  std::vector<Call> calls;
  // The operations in order: "create set flag event get destroy".
  std::string Log() const;

 private:
  Bytes Answer(const Bytes& request);

  uitest::ScriptedEngine channel_;
};

// An event document of one action, optionally with TextBox entries for the form's fields
// (their text is placed as given, so it may hold references).
std::u16string ActionDocument(
    const std::u16string& type, const std::u16string& id,
    const std::vector<std::pair<std::u16string, std::u16string>>& text_boxes = {},
    bool with_state = false);
std::u16string Click(const std::u16string& id);

// A request as the agent must send it: `records` under a function header of `function` (the
// reply builder writes the same record layout, with 0 in the identifier field).
Bytes Request(uint32_t function, const uitest::ReplyBuilder& records);

// The UTF-16 text of a string record's payload, without its NUL.
std::u16string RecordText(const uitest::RequestRecord& record);

}  // namespace agenttest
