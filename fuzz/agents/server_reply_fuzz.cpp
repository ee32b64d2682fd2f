// Arbitrary server replies into the agents' HTTP exchange, the reader's fetch and the comment
// post. Input: one byte of receive chunk size, then the GET reply and the POST reply separated
// by the first "\n--\n" (everything is the GET reply without one).
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/common/agents.h"
#include "tests/agents/fakes.h"
#include "tests/support/test_keld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  dvtest::Scope scope;
  fakes::Reset();
  fakes::Fakes().recv_chunk = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = input.find("\n--\n");
  std::string get_reply = input.substr(0, split);
  std::string post_reply = split == std::string::npos ? std::string() : input.substr(split + 4);
  fakes::Fakes().server = [&](const std::string& request) {
    return request.rfind("GET ", 0) == 0 ? get_reply : post_reply;
  };

  WCHAR entries[8192];
  FetchEntries(entries, 8192);
  WCHAR small[60];
  FetchEntries(small, 60);
  PostComment(1, u"Ann", u"A comment");

  // The raw exchange with a small buffer.
  BYTE reply[64];
  uint32_t code = 0;
  BYTE* body = nullptr;
  uint32_t length = 0;
  HttpExchange("GET", "/Subscriber.ashx", nullptr, 0, reply, sizeof(reply), &code, &body, &length);
  if (body < reply || body + length > reply + sizeof(reply)) __builtin_trap();
  return 0;
}
