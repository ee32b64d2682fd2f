// Link-level stand-ins for what the agents' common code calls outside itself: the host's
// socket and file proxies, the quote, and the message box. Each test programs them through
// Fakes() and reads back what the code under test did.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fakes {

struct Exchange {
  std::string sent;  // every byte the agent sent on the connection
  bool closed = false;
};

struct MessageBox {
  uint32_t parent;
  std::u16string owner, message, caption;
  uint32_t type;
};

struct State {
  // Server: answers the bytes sent on a connection with the reply bytes. Unset: the server
  // closes without answering.
  std::function<std::string(const std::string& request)> server;
  bool fail_socket = false;
  bool fail_connect = false;
  int fail_send_at = -1;          // the n-th send (0-based) of the process returns 0
  uint32_t send_chunk = 0;        // at most this many bytes taken per send (0: all)
  uint32_t recv_chunk = 0;        // at most this many bytes delivered per recv (0: all that fit)
  bool recv_claims_more = false;  // recv answers one byte more than it was asked for
  bool send_claims_more = false;  // send answers one byte more than it was given
  std::vector<Exchange> exchanges;
  int sends = 0;
  int open_sockets = 0;
  uint32_t wsa_version = 0;

  // Files of the host, by name.
  std::map<std::u16string, std::string> files;
  bool fail_create = false;
  int open_files = 0;
  struct Create {
    uint32_t access, share, disposition, attributes, template_file;
    bool security;
    bool operator==(const Create&) const = default;
  };
  std::vector<Create> creates;

  // Quote: records the data it was asked to quote; fails on demand; its size can be wrong.
  std::vector<std::string> quoted;
  int32_t quote_status = 0;
  uint32_t quote_size = 432;

  std::vector<MessageBox> boxes;
  int32_t box_result = 1;
};

State& Fakes();
void Reset();

// The request bytes of the n-th exchange split into head and body.
std::string HeadOf(const std::string& request);
std::string BodyOf(const std::string& request);
std::string Reply(int code, const std::string& body);
// UTF-16LE bytes of a text, as the server sends entries and the agents write markup values.
std::string Utf16Bytes(const std::u16string& text);

}  // namespace fakes
