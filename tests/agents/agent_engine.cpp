/*
 * Plays the engine's side of the conversation at the level of whole operations. The channel hands
 * over each complete request, which is parsed, logged in `calls`, shown to the test's hook and
 * then answered from the programmable fields, with the reply going back to the channel to be
 * framed and queued. Events are used up from the front of their queue, while properties stay and
 * can be asked for again. The free functions build event documents and expected requests, and turn
 * string records back into text for comparison.
 */
#include "tests/agents/agent_engine.h"

#include <gtest/gtest.h>

namespace agenttest {

using uitest::ParsedRequest;
using uitest::ReplyBuilder;

AgentEngine::AgentEngine(dvtest::TestKeld& keld) : channel_(keld) {
  channel_.SetResponder([this](const Bytes& request) { return Answer(request); });
}

std::string AgentEngine::Log() const {
  std::string log;
  for (const Call& c : calls) {
    if (!log.empty()) log += ' ';
    switch (c.function) {
      case kCreateWindow:
        log += "create";
        break;
      case kDestroyWindow:
        log += "destroy";
        break;
      case kGetEvent:
        log += "event";
        break;
      case kSetProperty:
        log += "set";
        break;
      case kGetProperty:
        log += "get";
        break;
      case kSetWindowFlag:
        log += "flag";
        break;
      default:
        // Other identifiers appear in decimal, so 0x1020 reads "op4128".
        log += "op" + std::to_string(c.function);
    }
  }
  return log;
}

Bytes AgentEngine::Answer(const Bytes& request) {
  ParsedRequest parsed;
  // A malformed request fails the test and gets an empty reply, and it does not appear in `calls`.
  if (!uitest::ParseRequest(request, parsed)) {
    ADD_FAILURE() << "malformed request: " << parsed.error;
    return Bytes();
  }
  Call call{parsed.function, parsed.records, request};
  calls.push_back(call);
  // Runs after the call is logged but before the answer is chosen, so the hook can still change a
  // status, queue an event or ask for an empty reply for this very request.
  if (on_call) on_call(call);
  if (empty_reply_for.count(parsed.function)) return Bytes();
  switch (parsed.function) {
    case kCreateWindow:
      return ReplyBuilder().Value(create_handle).Value(create_status).Done();
    case kDestroyWindow:
      return ReplyBuilder().Value(destroy_status).Done();
    case kSetProperty:
      return ReplyBuilder().Value(set_property_status).Done();
    case kSetWindowFlag:
      return ReplyBuilder().Value(flag_status).Done();
    case kGetEvent: {
      Event e{std::nullopt, 0xC0000008u, false};
      if (!events.empty()) {
        e = events.front();
        events.pop_front();
      }
      if (e.empty_reply) return Bytes();
      ReplyBuilder reply;
      if (e.document) {
        // The count that follows the document is in characters without the NUL: "<a/>" is sent
        // with 4, the null marker with 0.
        reply.String(*e.document).Value(static_cast<uint32_t>(e.document->size()));
      } else {
        reply.Null().Value(0);
      }
      return reply.Value(e.status).Done();
    }
    case kGetProperty: {
      Property p{std::nullopt, 0xC0000034u};
      // The element's name is the second record. A request with fewer records is answered like an
      // unknown element.
      if (parsed.records.size() >= 2) {
        auto it = properties.find(RecordText(parsed.records[1]));
        if (it != properties.end()) p = it->second;
      }
      ReplyBuilder reply;
      if (p.value) {
        reply.String(*p.value);
      } else {
        reply.Null();
      }
      return reply.Value(p.status).Done();
    }
    default:
      ADD_FAILURE() << "unexpected operation " << parsed.function;
      return Bytes();
  }
}

std::u16string ActionDocument(
    const std::u16string& type, const std::u16string& id,
    const std::vector<std::pair<std::u16string, std::u16string>>& text_boxes, bool with_state) {
  std::u16string document = u"<Event><Action Type=\"" + type + u"\" ID=\"" + id + u"\"/>";
  if (with_state || !text_boxes.empty()) {
    document += u"<State>";
    for (const auto& [box, text] : text_boxes) {
      document += u"<TextBox ID=\"" + box + u"\">" + text + u"</TextBox>";
    }
    document += u"</State>";
  }
  return document + u"</Event>";
}

std::u16string Click(const std::u16string& id) {
  return ActionDocument(u"Click", id);
}

Bytes Request(uint32_t function, const ReplyBuilder& records) {
  Bytes message = records.Done();
  // Overwrites the identifier field, which Done leaves at 0, most significant byte first. The
  // length does not change, so the total stays right.
  for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(function >> (24 - 8 * i));
  return message;
}

std::u16string RecordText(const uitest::RequestRecord& record) {
  std::u16string text;
  // Joins low and high byte of each character. Writing the bound as i + 1 skips an odd last byte
  // and copes with an empty payload.
  for (size_t i = 0; i + 1 < record.payload.size(); i += 2) {
    text.push_back(static_cast<char16_t>(record.payload[i] | record.payload[i + 1] << 8));
  }
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

}  // namespace agenttest
