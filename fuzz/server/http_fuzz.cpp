// Request bytes as the server's HTTP front sees them: through the request parser, fed whole and
// in pieces (the first input byte sets the piece size), which must agree; a complete request
// then goes through the endpoints, and every log field through the log escaping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "server/http_request.h"
#include "server/service.h"
#include "server/store.h"
#include "server/text.h"

namespace {

struct World {
  std::unique_ptr<dravik::Store> store;
  std::unique_ptr<dravik::Service> service;
  World() {
    std::string error;
    store = dravik::Store::Open(":memory:", error);
    if (!store) abort();
    dravik::ServiceConfig config;
    config.comment.identities = {dravik::Digest{}};
    config.max_nonces = 64;  // GETs fill the book quickly, so its refusal is reached too
    service = std::make_unique<dravik::Service>(*store, config);
  }
};

World& TheWorld() {
  static World world;
  return world;
}

void CheckLogField(const std::string& value, size_t max) {
  std::string out = dravik::ForLog(value, max);
  if (out.size() > max + 3) abort();
  for (char c : out)
    if (c <= 0x20 || c >= 0x7F) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
  const char* wire = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  dravik::RequestLimits limits;
  limits.max_head = 1024;  // small limits, so the fuzzer reaches them
  limits.max_body = 4096;

  dravik::RequestParser whole(limits);
  size_t used_whole = whole.Feed(wire, length);
  dravik::RequestParser split(limits);
  size_t used_split = 0;
  for (size_t at = 0; at < length && !split.done() && !split.failed(); at += piece) {
    size_t n = std::min(piece, length - at);
    size_t used = split.Feed(wire + at, n);
    used_split += used;
    if (used != n && !split.done() && !split.failed()) abort();  // took less while waiting
  }
  if (used_whole > length || used_split != used_whole) abort();
  if (whole.done() != split.done() || whole.failed() != split.failed()) abort();
  if (whole.failed()) {
    int s = whole.error_status();
    if (s != 400 && s != 413 && s != 414 && s != 431 && s != 501 && s != 505) abort();
    if (s != split.error_status() || whole.error_text() != split.error_text()) abort();
    if (whole.error_text().empty()) abort();
  }
  const dravik::HttpRequest& r = whole.request();
  if (r.body.size() > limits.max_body) abort();
  if (whole.done() && r.body != split.request().body) abort();
  if (whole.done() && (r.method != split.request().method || r.path != split.request().path))
    abort();
  CheckLogField(r.method, 24);
  CheckLogField(r.path, 200);

  if (whole.done()) {
    World& w = TheWorld();
    dravik::ByteView body(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
    dravik::Reply reply = w.service->Handle(r.method, r.path, body);
    if (reply.status < 200 || reply.status > 599) abort();
    if (reply.status != 200 && reply.body.empty()) abort();
    std::string out = dravik::FormatResponse(reply.status, reply.content_type, reply.body);
    if (out.compare(0, 9, "HTTP/1.1 ") != 0) abort();
  }
  return 0;
}
