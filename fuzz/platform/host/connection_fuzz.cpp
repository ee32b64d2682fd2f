// dvhost's connection reader on arbitrary bytes, as a peer would send them on its socket:
// frames of a 4-byte count and an envelope, through the real framing and one executor session
// over a socket pair. Every answer must be a whole frame whose prefix gives its length, and
// the session must end when the peer's bytes do. Connect and recv requests are renamed to an
// unknown function first, so that nothing reaches or waits on the network.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/byte_order.h"
#include "platform/host/server.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr uint32_t kMaxFrame = 1u << 20;

const std::string& DataDirectory() {
  static const dvtest::ScratchDir dir("dvhost-connection-fuzz");
  return dir.path();
}

// Walks the frames as the server will read them and renames the calls that use the network.
void KeepOffTheNetwork(std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    const uint32_t n = dv::LoadLe32(&bytes[at]);
    if (n > kMaxFrame || bytes.size() - at - 4 < n) return;
    uint8_t* envelope = &bytes[at + 4];
    if (n >= 12 && envelope[8] == 0 && envelope[9] == 0 && envelope[10] == 0x10 &&
        (envelope[11] == 0x15 || envelope[11] == 0x18)) {
      envelope[11] = 0xFF;
    }
    at += 4 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64u << 10)) return 0;
  std::vector<uint8_t> input(data, data + size);
  KeepOffTheNetwork(input);
  host::Settings settings;
  settings.dataDirectory = DataDirectory();
  std::string error;
  auto executor = host::Executor::Create(settings, &error);
  if (executor == nullptr) abort();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  std::thread writer([&] {
    unixsock::WriteAll(pair[0], input.data(), input.size());
    shutdown(pair[0], SHUT_WR);
  });
  std::thread reader([&] {
    std::vector<uint8_t> answer;
    for (;;) {
      const auto status = unixsock::ReadFrame(pair[0], answer, host::kMaxFrame, -1);
      if (status == unixsock::ReadStatus::kClosed) return;
      if (status != unixsock::ReadStatus::kFrame) abort();  // answers are whole frames
      if (answer.size() < 8 || dv::LoadLe32(&answer[4]) != answer.size() - 8) abort();
    }
  });
  host::ServerOptions options;
  options.maxFrame = kMaxFrame;
  options.frameTimeout = std::chrono::milliseconds(0);
  host::ServeConnection(pair[1], *executor, options);
  writer.join();
  close(pair[1]);
  reader.join();
  close(pair[0]);
  return 0;
}
