/*
 * Turns the bytes of a connection into an HttpRequest and builds the text of a response. Feed
 * drives a state machine that accepts input in pieces of whatever size: it gathers the head, lets
 * ParseHead and AfterHeaders check it and choose how the body is framed, then reads either a
 * counted body or a run of chunks with trailers. What is half read stays in head_, line_ and
 * remaining_ between calls, so the pieces must be fed in order. Each refusal goes through Fail,
 * which stops the machine and keeps a status, a short text and a more specific reason.
 */
#include "server/http_request.h"

#include <algorithm>
#include <cstring>

namespace dravik {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds ASCII capitals onto small letters, 'A' 0x41 to 0x61, so one range test
  // serves both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the string's terminating zero, so NUL has to be ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// An empty string is no token, which is how an empty method or header name is refused.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

// Folds ASCII letters only and ignores the locale; bytes outside A to Z must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives -1 for a character that is no hex digit; callers test for a negative value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A line without its line feed and an optional carriage return before it.
std::string_view Chomp(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether "Connection" lists `option` among its comma-separated words.
bool HasConnectionOption(const HttpRequest& r, std::string_view option) {
  for (const auto& [name, value] : r.headers) {
    if (!EqualNoCase(name, "Connection")) continue;
    std::string_view rest = value;
    // Walks the list word by word: "keep-alive, Close" asked for "close" compares "keep-alive",
    // then the trimmed "Close", and matches. Without a comma, substr takes the whole rest and the
    // next round ends the loop.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (EqualNoCase(Trim(rest.substr(0, comma)), option)) return true;
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  }
  return false;
}

// Counts the whole chunk size line, extension and line end included.
constexpr size_t kMaxChunkLine = 1024;
constexpr const char* kBadRequest = "bad request";
constexpr const char* kBodyTooLong = "request body is too long";

}  // namespace

// The first header of that name wins, and null means there is none. The pointer leads into
// `headers`, so it is valid only while that vector is unchanged.
const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualNoCase(n, name)) return &v;
  return nullptr;
}

RequestParser::RequestParser(RequestLimits limits) : limits_(limits) {}

// Returns false so that a parsing step can refuse and leave in one statement. The kFailed state is
// what ends the loop in Feed.
bool RequestParser::Fail(int status, const char* text, std::string reason) {
  state_ = State::kFailed;
  error_status_ = status;
  error_text_ = text;
  error_reason_ = std::move(reason);
  return false;
}

// Returns how many bytes were taken. It can be fewer than `size`: bytes behind a finished request
// are left to the caller, and in the done and failed states nothing is taken.
size_t RequestParser::Feed(const char* data, size_t size) {
  size_t used = 0;
  if (size > 0) started_ = true;
  while (used < size && state_ != State::kDone && state_ != State::kFailed) {
    switch (state_) {
      case State::kHead: {
        // Take bytes up to the blank line that ends the head, never more than the limit.
        size_t room = limits_.max_head - head_.size();
        size_t take = std::min(size - used, room);
        head_.append(data + used, take);
        size_t end = std::string::npos;
        // The blank line is "\n\n" or "\n\r\n"; look from a little before the new bytes.
        for (size_t i = scanned_ > 2 ? scanned_ - 2 : 0; i < head_.size(); ++i) {
          if (head_[i] != '\n') continue;
          if (i + 1 < head_.size() && head_[i + 1] == '\n') {
            end = i + 2;
            break;
          }
          if (i + 2 < head_.size() && head_[i + 1] == '\r' && head_[i + 2] == '\n') {
            end = i + 3;
            break;
          }
        }
        // The limit is tested only when no blank line was found, so a head of exactly max_head
        // bytes that is complete still passes.
        if (end == std::string::npos) {
          // Remembering how far the search got spares a head that trickles in from being searched
          // anew each time. Stepping back two bytes suffices because the longest ending, "\n\r\n",
          // has three.
          scanned_ = head_.size();
          used += take;
          if (head_.size() >= limits_.max_head) {
            // Without a single line feed the request line alone filled the room, hence 414;
            // otherwise the header lines did, hence 431.
            if (head_.find('\n') == std::string::npos)
              return Fail(414, "request line is too long",
                          "request line beyond " + std::to_string(limits_.max_head) + " bytes"),
                     used;
            return Fail(431, "request header is too long",
                        "head beyond " + std::to_string(limits_.max_head) + " bytes"),
                   used;
          }
          break;
        }
        // Give back what lies behind the head: it is the body.
        used += take - (head_.size() - end);
        // With 40 bytes held, 100 appended and the head ending at 120, 20 bytes lie behind it:
        // `used` grows by 80 and those 20 are cut off here, to be read again as body.
        head_.resize(end);
        if (!ParseHead()) return used;
        break;
      }
      case State::kBody:
        if (TakeBody(data, size, used)) state_ = State::kDone;
        break;
      case State::kChunkSize:
        // TakeLine returns false both for an unfinished line and for a failure; state_ tells them
        // apart. An unfinished line stays in line_ for the next call.
        if (TakeLine(data, size, used, kMaxChunkLine, 400, kBadRequest) &&
            ChunkSizeLine(Chomp(line_)))
          line_.clear();
        break;
      case State::kChunkData:
        if (TakeBody(data, size, used)) state_ = State::kChunkEnd;
        break;
      case State::kChunkEnd:
        // Two bytes are room for just "\r\n" or "\n", so surplus chunk data is refused at once
        // instead of being collected.
        if (TakeLine(data, size, used, 2, 400, kBadRequest)) {
          if (!Chomp(line_).empty()) {
            Fail(400, kBadRequest, "chunk not followed by its line end");
            break;
          }
          // line_ is shared by the states that read lines and must be empty before the next one
          // starts.
          line_.clear();
          state_ = State::kChunkSize;
        }
        break;
      case State::kTrailer: {
        // The trailers together get the room of a head.
        if (!TakeLine(data, size, used, limits_.max_head - trailer_bytes_, 431,
                      "request header is too long"))
          break;
        // Each finished line shrinks the room of the next: with a max_head of 8192 and 8000 bytes
        // of trailers read, 192 remain.
        trailer_bytes_ += line_.size();
        // Trailer fields are read past and dropped: nothing here needs them.
        if (Chomp(line_).empty()) state_ = State::kDone;
        line_.clear();
        break;
      }
      case State::kDone:
      case State::kFailed:
        break;
    }
  }
  return used;
}

// Serves counted bodies and chunks alike. It takes no more than remaining_, so what follows stays
// unread, and returns true once nothing is outstanding.
bool RequestParser::TakeBody(const char* data, size_t size, size_t& used) {
  const size_t take = std::min(size - used, remaining_);
  request_.body.append(data + used, take);
  used += take;
  remaining_ -= take;
  return remaining_ == 0;
}

// Appends to line_ up to and including the line feed and returns true when the line is complete.
// `limit` covers the line end as well as what earlier calls left in line_.
bool RequestParser::TakeLine(const char* data, size_t size, size_t& used, size_t limit, int status,
                             const char* text) {
  const char* start = data + used;
  const char* lf = static_cast<const char*>(std::memchr(start, '\n', size - used));
  size_t take = lf ? static_cast<size_t>(lf - start) + 1 : size - used;
  if (line_.size() + take > limit) {
    used += std::min(take, limit - line_.size());
    return Fail(status, text, "line beyond " + std::to_string(limit) + " bytes");
  }
  line_.append(start, take);
  used += take;
  return lf != nullptr;
}

bool RequestParser::ParseRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a doubled space or one inside the target is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Fail(400, kBadRequest, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  request_.method = method;  // kept even when refused, for the log
  if (!IsToken(method)) return Fail(400, kBadRequest, "malformed method");
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
      }))
    return Fail(400, kBadRequest, "malformed target");
  request_.target = target;
  if (target != "*" && target.front() != '/') return Fail(400, kBadRequest, "target is not a path");
  // The query is cut off before decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" gives "/a?b".
  request_.path = PercentDecode(target.substr(0, target.find('?')));
  // The version must have the form "HTTP/d.d": digits at 5 and 7, a dot at 6. The size test comes
  // first, as it makes the indexing valid.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return Fail(400, kBadRequest, "malformed version");
  if (version[5] != '1') return Fail(505, "HTTP version not supported", "not HTTP/1.x");
  request_.minor_version = version[7] - '0';
  return true;
}

// Runs once Feed has found a blank line, so head_ ends in a line feed and each search for one
// below succeeds.
bool RequestParser::ParseHead() {
  std::string_view head = head_;
  // A client may send empty lines before the request line; they are skipped.
  while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) {
    if (head.front() == '\r' && (head.size() < 2 || head[1] != '\n'))
      return Fail(400, kBadRequest, "bare carriage return");
    head.remove_prefix(head.front() == '\r' ? 2 : 1);
  }
  if (head.empty()) {
    // Only empty lines so far: wait for the request line.
    head_.clear();
    scanned_ = 0;
    // The state is still kHead, so the loop in Feed goes on gathering a head from the bytes that
    // follow.
    return true;
  }
  bool first = true;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf + 1);
    head.remove_prefix(line.size());
    line = Chomp(line);
    if (line.find('\r') != std::string_view::npos)
      return Fail(400, kBadRequest, "bare carriage return");
    if (first) {
      if (!ParseRequestLine(line)) return false;
      first = false;
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t')
      return Fail(400, kBadRequest, "folded header line");
    size_t colon = line.find(':');
    // The name must be a token right up to the colon, so "Host : x" is refused for its space.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
      return Fail(400, kBadRequest, "malformed header line");
    std::string_view value = Trim(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\0'; }))
      return Fail(400, kBadRequest, "NUL in a header value");
    if (request_.headers.size() >= limits_.max_headers)
      return Fail(431, "request header is too long", "too many header lines");
    request_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // `head` and `line` are views into head_ and end with it; the request holds its own copies by
  // now.
  head_.clear();
  head_.shrink_to_fit();
  return AfterHeaders();
}

// Decides from the complete header list how the body is framed, and sets the state Feed continues
// in. With neither length nor encoding the body is empty.
bool RequestParser::AfterHeaders() {
  HttpRequest& r = request_;
  bool have_length = false;
  size_t length = 0;
  bool have_encoding = false;
  for (const auto& [name, value] : r.headers) {
    if (EqualNoCase(name, "Content-Length")) {
      // Eighteen digits fit in 64 bits, so stoull cannot overflow. Signs, spaces and lists such as
      // "5, 5" fail the digit test.
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Fail(400, kBadRequest, "malformed Content-Length");
      size_t v = std::stoull(value);
      // A repeated Content-Length is accepted as long as the values agree.
      if (have_length && v != length) return Fail(400, kBadRequest, "conflicting Content-Length");
      have_length = true;
      length = v;
    } else if (EqualNoCase(name, "Transfer-Encoding")) {
      if (have_encoding || !EqualNoCase(value, "chunked"))
        return Fail(501, "transfer encoding not supported", "Transfer-Encoding other than chunked");
      have_encoding = true;
    }
  }
  // Both at once is how one request is smuggled inside another past a proxy.
  if (have_length && have_encoding)
    return Fail(400, kBadRequest, "both Content-Length and Transfer-Encoding");
  // HTTP/1.1 connections persist unless "close" is listed; HTTP/1.0 ones close unless "keep-alive"
  // is.
  r.keep_alive = r.minor_version >= 1 ? !HasConnectionOption(r, "close")
                                      : HasConnectionOption(r, "keep-alive");
  const std::string* expect = r.Header("Expect");
  r.expect_continue = r.minor_version >= 1 && expect && EqualNoCase(*expect, "100-continue");
  if (have_encoding) {
    r.chunked = true;
    state_ = State::kChunkSize;
    return true;
  }
  // Tested before the reserve, so a client's claimed length cannot allocate more than max_body.
  if (length > limits_.max_body)
    return Fail(413, kBodyTooLong, "Content-Length " + std::to_string(length));
  remaining_ = length;
  r.body.reserve(length);
  // An empty body has to finish here: the loop in Feed stops when the input runs out, so kBody
  // would wait for a byte that need not come.
  state_ = length == 0 ? State::kDone : State::kBody;
  return true;
}

bool RequestParser::ChunkSizeLine(std::string_view line) {
  std::string_view digits = line.substr(0, line.find(';'));
  // Some clients pad the size with spaces before an extension.
  digits = Trim(digits);
  if (digits.empty() || digits.size() > 16) return Fail(400, kBadRequest, "malformed chunk size");
  size_t size = 0;
  for (char c : digits) {
    int v = HexValue(c);
    if (v < 0) return Fail(400, kBadRequest, "malformed chunk size");
    size = size * 16 + static_cast<size_t>(v);
    // Cut off as soon as the body would pass the limit, before any of the chunk is read.
    if (size > limits_.max_body - request_.body.size())
      return Fail(413, kBodyTooLong, "chunked body beyond the limit");
  }
  // A chunk of size zero marks the end of the data; trailers or the closing blank line follow.
  if (size == 0) {
    state_ = State::kTrailer;
    return true;
  }
  remaining_ = size;
  state_ = State::kChunkData;
  return true;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. A percent sign without two hex
// digits behind it is kept as it stands, and "+" is not turned into a space.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    if (text[i] == '%' && i + 2 < text.size() && (hi = HexValue(text[i + 1])) >= 0 &&
        (lo = HexValue(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

const char* StatusReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Unlisted statuses are split at 500: 418 reads "Bad Request", 502 "Internal Server Error".
      // A new status outside the error ranges needs its own case above.
      return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

std::string FormatResponse(int status, std::string_view content_type, std::string_view body,
                           bool head_only, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusReason(status) +
                    (keep_alive ? "\r\nConnection: keep-alive" : "\r\nConnection: close") +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
  // A head-only response still announces the length of the full body, as the answer to a HEAD
  // request should.
  if (!head_only) out.append(body);
  return out;
}

}  // namespace dravik
