// Arbitrary bytes from an agent into the engine: a stream of frames through a session, each
// frame a request for the engine's reader. Every reply must be a well-formed message whose
// total is its length.
#include <cstddef>
#include <cstdint>

#include "fuzz/platform/osk/fuzz_frontend.h"
#include "platform/osk/session.h"
#include "platform/osk/wire.h"

namespace {

void CheckReplies(const std::vector<uint8_t>& out) {
  size_t at = 0;
  while (at < out.size()) {
    if (out.size() - at < 4) abort();
    const uint32_t n = osk::wire::LoadLe32(out.data() + at);
    if (n < 26 || out.size() - at - 4 < n) abort();
    if (osk::wire::LoadBe32(out.data() + at + 8) != n) abort();
    if (out[at + 4 + n - 1] != 0x22 || out[at + 4 + n - 2] != 0x22) abort();
    at += 4 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A whole input as one request, then the same bytes as a stream of frames.
  {
    osk::Engine engine(nullptr);
    const std::vector<uint8_t> reply = engine.Serve(std::span<const uint8_t>(data, size));
    if (reply.size() < 26 || osk::wire::LoadBe32(reply.data() + 4) != reply.size()) abort();
  }
  osk::Session session(std::make_unique<oskfuzz::FuzzFrontend>(u"typed <&> \"text\""));
  std::vector<uint8_t> out;
  std::string error;
  // Fed in two pieces, so that frames are joined across writes.
  const size_t half = size / 2;
  if (session.Feed(data, half, out, error)) session.Feed(data + half, size - half, out, error);
  CheckReplies(out);
  return 0;
}
