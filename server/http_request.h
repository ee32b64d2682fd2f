// Reading one HTTP/1.x request from the bytes of a connection, with hard limits: the request
// line and headers together (the head), the body whether it comes with Content-Length or in
// chunks, the chunk-size lines and the trailers. The parser is fed whatever arrived and keeps
// only what it needs, so a peer can never make it hold more than the limits; everything it
// refuses gets a status and a short ASCII text to answer with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik {

struct RequestLimits {
  size_t max_head = 8 * 1024;   // request line, headers and their line ends; also the trailers
  size_t max_body = 64 * 1024;  // the body as the endpoint sees it (after chunked decoding)
  size_t max_headers = 100;
};

struct HttpRequest {
  std::string method;
  std::string target;     // as sent
  std::string path;       // the target without its query, percent-decoded
  int minor_version = 0;  // HTTP/1.minor
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  std::string body;
  bool chunked = false;
  // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "Connection: keep-alive": the client
  // may send another request on the connection once this one is answered.
  bool keep_alive = false;
  // "Expect: 100-continue" on HTTP/1.1: the client waits for an interim answer before the body.
  bool expect_continue = false;

  // The value of the first header of that name (compared without case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

class RequestParser {
 public:
  explicit RequestParser(RequestLimits limits = {});

  // Takes bytes that followed the ones fed before. Returns how many it used: all of them until
  // the request is complete or refused; then it stops, and the rest belongs to what comes next.
  size_t Feed(const char* data, size_t size);

  bool head_done() const { return state_ > State::kHead; }
  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  bool started() const { return started_; }

  // The refusal, once failed(): a status (400, 413, 414, 431, 501 or 505), the text to answer
  // with, and a longer reason for the log.
  int error_status() const { return error_status_; }
  const std::string& error_text() const { return error_text_; }
  const std::string& error_reason() const { return error_reason_; }

  // What was read so far: method and path are known once head_done().
  const HttpRequest& request() const { return request_; }
  HttpRequest& request() { return request_; }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone, kFailed };
  bool Fail(int status, const char* text, std::string reason);
  bool ParseHead();
  bool ParseRequestLine(std::string_view line);
  bool AfterHeaders();
  bool ChunkSizeLine(std::string_view line);
  // Collects bytes into line_ up to a line feed; false while the line is incomplete. `limit`
  // bounds the line, line feed included; beyond it the parser fails with `status`.
  bool TakeLine(const char* data, size_t size, size_t& used, size_t limit, int status,
                const char* text);
  // Moves up to remaining_ body bytes into the request; true once the run is complete.
  bool TakeBody(const char* data, size_t size, size_t& used);

  RequestLimits limits_;
  State state_ = State::kHead;
  bool started_ = false;
  HttpRequest request_;
  std::string head_;  // the head until its blank line
  size_t scanned_ = 0;
  std::string line_;      // a chunk-size or trailer line being collected
  size_t remaining_ = 0;  // body bytes still to come: the rest of Content-Length or of a chunk
  size_t trailer_bytes_ = 0;
  int error_status_ = 0;
  std::string error_text_, error_reason_;
};

// "%41" to "A" and so on; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text);

// The reason phrase of a status the server answers with ("OK", "Not Found", ...).
const char* StatusReason(int status);

// The answer as the server sends it: status line, Connection (close, or keep-alive when the
// connection stays open for the next request), Content-Length and Content-Type, then the body
// (left out for HEAD, whose length is still given).
std::string FormatResponse(int status, std::string_view content_type, std::string_view body,
                           bool head_only = false, bool keep_alive = false);

}  // namespace dravik
