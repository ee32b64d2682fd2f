// oskd's connection reader on arbitrary bytes, as an agent would send them on its socket:
// request frames through the real framing into a session, over a socket pair, with a turn of
// the kind the terminal uses. Every reply must be a whole, well-formed frame; the frontend
// must be reached only while the turn is held, and the turn must be given back at the end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fuzz/platform/osk/fuzz_frontend.h"
#include "platform/common/unix_socket.h"
#include "platform/osk/session.h"
#include "platform/osk/wire.h"

namespace {

class CountingTurn final : public osk::Turn {
 public:
  bool Take() override {
    if (held) abort();  // taken twice
    held = true;
    return true;
  }
  void Give() override {
    if (!held) abort();  // given without being held
    held = false;
  }
  bool held = false;
};

// Checks that the engine reaches the frontend only under the turn.
class TurnChecked final : public osk::Frontend {
 public:
  explicit TurnChecked(const CountingTurn& turn) : turn_(turn), inner_(u"typed <&> \"text\"") {}
  void WindowCreated(osk::EngineView& e, osk::Handle w) override { Check(); }
  void WindowDestroyed(osk::EngineView& e, osk::Handle w) override { Check(); }
  void ElementChanged(osk::EngineView& e, osk::Handle w, const osk::Element& x) override {
    Check();
  }
  bool WaitForInput(osk::EngineView& e, osk::Handle w) override {
    Check();
    return inner_.WaitForInput(e, w);
  }

 private:
  void Check() const {
    if (!turn_.held) abort();
  }
  const CountingTurn& turn_;
  oskfuzz::FuzzFrontend inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64u << 10)) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  std::thread writer([&] {
    unixsock::WriteAll(pair[0], data, size);
    shutdown(pair[0], SHUT_WR);
  });
  std::thread reader([&] {
    std::vector<uint8_t> reply;
    for (;;) {
      const auto status = unixsock::ReadFrame(pair[0], reply, osk::kMaxFrame, -1);
      if (status == unixsock::ReadStatus::kClosed) return;
      if (status != unixsock::ReadStatus::kFrame) abort();
      const size_t n = reply.size();
      if (n < 26 || osk::wire::LoadBe32(reply.data() + 4) != n) abort();
      if (reply[n - 1] != 0x22 || reply[n - 2] != 0x22) abort();
    }
  });
  CountingTurn turn;
  osk::ConnectionLimits limits;
  limits.max_frame = 1u << 20;
  limits.frame_timeout_ms = -1;
  auto end = osk::ServeConnection(
      pair[1],
      [&](std::string&) {
        return std::make_unique<osk::Session>(std::make_unique<TurnChecked>(turn));
      },
      limits, &turn);
  if (turn.held) abort();                 // the turn is given back whatever ended the connection
  if (size > 0 && !end.session) abort();  // bytes came: an agent
  writer.join();
  close(pair[1]);
  reader.join();
  close(pair[0]);
  return 0;
}
