// A scripted host for the proxies' tests: it records every envelope the agent sends and
// answers with whatever bytes the test chose, including answers no honest host would give.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/platform/host/wire_builder.h"
#include "tests/support/test_keld.h"

namespace hosttest {

using Bytes = std::vector<uint8_t>;

// The answer an honest host gives for a reply message: 0x306, its length, the message.
inline Bytes Wrap(const Bytes& message) {
  Bytes answer = {0x06, 0x03, 0, 0};
  const uint32_t m = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) answer.push_back(static_cast<uint8_t>(m >> 8 * i));
  answer.insert(answer.end(), message.begin(), message.end());
  return answer;
}

class ScriptedHost {
 public:
  explicit ScriptedHost(dvtest::TestKeld& keld) {
    keld.SetHost([this](const Bytes& envelope, Bytes& answer) {
      envelopes_.push_back(envelope);
      if (!reachable_) return false;
      answer = answer_;
      return true;
    });
  }
  void Answer(const Bytes& answer) { answer_ = answer; }
  void Reply(const Bytes& message) { answer_ = Wrap(message); }
  void Unreachable() { reachable_ = false; }

  const std::vector<Bytes>& envelopes() const { return envelopes_; }
  // The message of the last envelope (after its 8-byte prefix).
  Bytes LastMessage() const {
    if (envelopes_.empty() || envelopes_.back().size() < 8) return {};
    return Bytes(envelopes_.back().begin() + 8, envelopes_.back().end());
  }

 private:
  std::vector<Bytes> envelopes_;
  Bytes answer_;
  bool reachable_ = true;
};

}  // namespace hosttest
