// The request parser on wire examples: every case fed whole, byte by byte and split at every
// offset must give the same request or the same refusal, and nothing past the limits is kept.
#include "server/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dravik::RequestLimits;
using dravik::RequestParser;

struct Result {
  int status = 0;  // 0: complete; else the refusal; -1: still waiting for bytes
  std::string method, path, body;
  size_t used = 0;
};

// Feeds `wire` in pieces cut at `cuts`, as reads from a socket would deliver it.
Result Run(const std::string& wire, const std::vector<size_t>& cuts, RequestLimits limits = {}) {
  RequestParser p(limits);
  Result r;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(wire.size());
  for (size_t end : ends) {
    if (end < at) continue;
    size_t used = p.Feed(wire.data() + at, end - at);
    r.used += used;
    if (p.done() || p.failed()) break;
    EXPECT_EQ(used, end - at);  // takes everything while the request is incomplete
    at = end;
  }
  r.status = p.failed() ? p.error_status() : p.done() ? 0 : -1;
  if (p.failed()) r.body = p.error_text();
  r.method = p.request().method;
  r.path = p.request().path;
  if (p.done()) r.body = p.request().body;
  return r;
}

void ExpectEveryWay(const std::string& wire, const Result& want, RequestLimits limits = {}) {
  Result whole = Run(wire, {}, limits);
  EXPECT_EQ(whole.status, want.status) << whole.body;
  EXPECT_EQ(whole.method, want.method);
  EXPECT_EQ(whole.path, want.path);
  EXPECT_EQ(whole.body, want.body);
  std::vector<size_t> bytes;
  for (size_t i = 1; i < wire.size(); ++i) bytes.push_back(i);
  Result one = Run(wire, bytes, limits);
  EXPECT_EQ(one.status, want.status) << "byte by byte";
  EXPECT_EQ(one.body, want.body) << "byte by byte";
  EXPECT_EQ(one.used, whole.used) << "byte by byte";
  // Every offset of the short cases; a sample of the long ones.
  const size_t step = wire.size() <= 4096 ? 1 : 997;
  for (size_t cut = 1; cut < wire.size(); cut += step) {
    Result split = Run(wire, {cut}, limits);
    ASSERT_EQ(split.status, want.status) << "split at " << cut;
    ASSERT_EQ(split.body, want.body) << "split at " << cut;
    ASSERT_EQ(split.used, whole.used) << "split at " << cut;
  }
}

const std::string kAgentGet =
    "GET /Subscriber.ashx HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
    "Content-Length: 0\r\n\r\n";

TEST(HttpRequest, WireExamples) {
  struct Case {
    const char* name;
    std::string wire;
    Result want;
  };
  const Case cases[] = {
      {"agent GET", kAgentGet, {0, "GET", "/Subscriber.ashx", ""}},
      {"agent POST",
       "POST /Comment.ashx HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
       "Content-Length: 5\r\n\r\nhello",
       {0, "POST", "/Comment.ashx", "hello"}},
      {"no length is no body",
       "POST /Comment.ashx HTTP/1.0\r\n\r\n",
       {0, "POST", "/Comment.ashx", ""}},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", {0, "GET", "/a", ""}},
      {"empty lines before the request", "\r\n\r\nGET /a HTTP/1.0\r\n\r\n", {0, "GET", "/a", ""}},
      {"query dropped, path decoded",
       "GET /Com%6dent.ashx?a=%41 HTTP/1.1\r\n\r\n",
       {0, "GET", "/Comment.ashx", ""}},
      {"chunked with extension and trailer",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n"
       "0\r\nX-T: 1\r\n\r\n",
       {0, "POST", "/c", "abc0123456789"}},
      {"header name case",
       "POST /c HTTP/1.0\r\ncontent-LENGTH:  2 \r\n\r\nok",
       {0, "POST", "/c", "ok"}},
      {"same length twice",
       "POST /c HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nz",
       {0, "POST", "/c", "z"}},
      {"length over the limit",
       "POST /c HTTP/1.0\r\nContent-Length: 65537\r\n\r\n",
       {413, "POST", "/c", "request body is too long"}},
      {"chunk over the limit",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n",
       {413, "POST", "/c", "request body is too long"}},
      {"chunks adding up over the limit",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'a') +
           "\r\n8000\r\n" + std::string(0x8000, 'b') + "\r\n1\r\n",
       {413, "POST", "/c", "request body is too long"}},
      {"huge chunk size",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
       {413, "POST", "/c", "request body is too long"}},
      {"chunk size not hex",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {400, "POST", "/c", "bad request"}},
      {"chunk without its line end",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
       {400, "POST", "/c", "bad request"}},
      {"endless chunk-size line",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'e'),
       {400, "POST", "/c", "bad request"}},
      {"length and chunked",
       "POST /c HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       {400, "POST", "/c", "bad request"}},
      {"other encoding",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       {501, "POST", "/c", "transfer encoding not supported"}},
      {"conflicting lengths",
       "POST /c HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       {400, "POST", "/c", "bad request"}},
      {"signed length",
       "POST /c HTTP/1.0\r\nContent-Length: -1\r\n\r\n",
       {400, "POST", "/c", "bad request"}},
      {"garbage", "GARBAGE\r\n\r\n", {400, "", "", "bad request"}},
      {"no version", "GET /a\r\n\r\n", {400, "", "", "bad request"}},
      {"other version",
       "GET /a HTTP/2.0\r\n\r\n",
       {505, "GET", "/a", "HTTP version not supported"}},
      {"control byte in target", "GET /a\x01 HTTP/1.0\r\n\r\n", {400, "GET", "", "bad request"}},
      {"folded header", "GET /a HTTP/1.0\r\nA: b\r\n c\r\n\r\n", {400, "GET", "/a", "bad request"}},
      {"bare carriage return",
       "GET /a HTTP/1.0\r\nA: b\rc\r\n\r\n",
       {400, "GET", "/a", "bad request"}},
      {"space before colon", "GET /a HTTP/1.0\r\nA : b\r\n\r\n", {400, "GET", "/a", "bad request"}},
      {"request line too long",
       "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n",
       {414, "", "", "request line is too long"}},
      {"head too long",
       "GET /a HTTP/1.0\r\nA: " + std::string(9000, 'a') + "\r\n\r\n",
       {431, "", "", "request header is too long"}},
      {"trailers too long",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(9000, 't') +
           "\r\n\r\n",
       {431, "POST", "/c", "request header is too long"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectEveryWay(c.wire, c.want);
  }
}

// The parser stops at the end of one request: what follows is left for the next.
TEST(HttpRequest, StopsAtTheEndOfTheRequest) {
  std::string two = "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /b HTTP/1.1\r\n\r\n";
  RequestParser p;
  size_t used = p.Feed(two.data(), two.size());
  ASSERT_TRUE(p.done());
  EXPECT_EQ(two.substr(used), "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(p.request().body, "hi");
  EXPECT_TRUE(p.request().keep_alive);
  EXPECT_EQ(p.Feed("x", 1), 0u);
}

TEST(HttpRequest, KeepAliveAndContinue) {
  struct Case {
    std::string head;
    bool keep_alive, expect_continue;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: TE, close\r\n\r\n", false, false},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", true, true},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RequestParser p;
    p.Feed(c.head.data(), c.head.size());
    ASSERT_TRUE(p.head_done());
    EXPECT_EQ(p.request().keep_alive, c.keep_alive);
    EXPECT_EQ(p.request().expect_continue, c.expect_continue);
  }
}

// However the bytes come, a refused request stops the parser within the limit: a 200 MiB
// chunked upload is cut at 64 KiB of body.
TEST(HttpRequest, AnEndlessChunkedUploadIsCutAtTheLimit) {
  RequestParser p;
  std::string head = "POST /Comment.ashx HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  p.Feed(head.data(), head.size());
  std::string chunk = "400\r\n" + std::string(0x400, 'z') + "\r\n";
  size_t fed = 0;
  while (!p.failed() && fed < (200u << 20)) {
    p.Feed(chunk.data(), chunk.size());
    fed += chunk.size();
  }
  EXPECT_EQ(p.error_status(), 413);
  EXPECT_LE(p.request().body.size(), 64u * 1024);
  EXPECT_LT(fed, 70u * 1024);
}

TEST(HttpRequest, PercentDecodingAndResponses) {
  EXPECT_EQ(dravik::PercentDecode("/a%0a%1B%zz%4"), std::string("/a\n\x1b%zz%4"));
  EXPECT_EQ(dravik::FormatResponse(413, "text/plain", "request body is too long"),
            "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 24\r\n"
            "Content-Type: text/plain\r\n\r\nrequest body is too long");
  EXPECT_EQ(dravik::FormatResponse(405, "text/plain", "method not allowed", true),
            "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nContent-Length: 18\r\n"
            "Content-Type: text/plain\r\n\r\n");
}

}  // namespace
