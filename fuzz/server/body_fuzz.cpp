// POST bodies into the server's reading and verification. The first byte picks the case:
//   0: the rest is a reader body; 1: the rest is a comment body;
//   2, 3: the rest is a list of (offset, xor) byte pairs applied to a genuine reader (2) or
//         comment (3) body, so that mutations reach the checks behind a valid quote.
// The nonce lookup answers by the last input byte. Accepted comments go into an in-memory
// database, and the entries text is built, as the endpoints do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "server/request.h"
#include "server/store.h"
#include "server/text.h"
#include "tests/server/forge.h"

namespace {

struct World {
  dvtest::Forger forger;
  dravik::Digest nonce = dvtest::FilledDigest(0x4E);
  dravik::Digest agent = dvtest::FilledDigest(0xA1);
  dravik::TrustSet trust{{agent}};
  dravik::Bytes reader = forger.ReaderBody(nonce, agent);
  dravik::Bytes comment = forger.CommentBody(nonce, agent, u"Ann \u00e9", u"a comment \u2603");
  std::unique_ptr<dravik::Store> store;
  World() {
    std::string error;
    store = dravik::Store::Open(":memory:", error);
    if (!store) abort();
  }
};

World& TheWorld() {
  static World world;
  return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  uint8_t mode = data[0] % 4;
  dravik::Endpoint endpoint =
      mode % 2 == 0 ? dravik::Endpoint::kSubscriber : dravik::Endpoint::kComment;
  dravik::Bytes body;
  if (mode < 2) {
    body.assign(data + 1, data + size);
  } else {
    body = mode == 2 ? w.reader : w.comment;
    for (size_t i = 1; i + 1 < size; i += 2) body[data[i] * 19 % body.size()] ^= data[i + 1];
    // An odd leftover byte cuts or extends the body.
    if (size % 2 == 0) body.resize(static_cast<size_t>(data[size - 1]) * 20);
  }
  auto state = static_cast<dravik::NonceState>(data[size - 1] % 4);
  dravik::NonceLookup lookup = [state](const dravik::Digest&) { return state; };
  dravik::Outcome out = dravik::VerifyRequest(endpoint, body, w.trust, &lookup);
  if (out.accepted != out.reason.empty()) abort();
  if (!out.accepted && (out.http_status < 400 || out.http_status > 499)) abort();
  if (out.accepted && endpoint == dravik::Endpoint::kComment) {
    std::string error;
    if (!w.store->AddComment(out.identity, out.name, out.comment,
                             dravik::ByteView(body).subspan(0, dravik::kBlobBytes), error))
      abort();
    // What is stored must read back as the text the entries layout converts.
    if (!dravik::Utf8ToUtf16(out.name) || !dravik::Utf8ToUtf16(out.comment)) abort();
  }
  dravik::Outcome offline = dravik::VerifyRequest(endpoint, body, w.trust, nullptr);
  if (offline.checks.size() != out.checks.size()) abort();
  return 0;
}
