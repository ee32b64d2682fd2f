/*
 * Builds a frontend from settings, pairs it with an engine in a Session, and passes
 * length-prefixed request frames to that engine. Bytes arrive by one of two routes: Session::Feed
 * takes chunks of any size and keeps an unfinished frame for the next call, while ServeConnection
 * reads whole frames from a descriptor and writes each reply before reading again. In both, the
 * engine works through a raw pointer to the frontend, so the frontend has to outlive it.
 */
#include "platform/osk/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/common/unix_socket.h"
#include "platform/osk/script.h"
#include "platform/osk/web_module.h"
#include "platform/osk/wire.h"

namespace osk {
namespace {

// An unset variable and an empty one both give "", so later code tells them apart nowhere.
std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// Owns the render file; writes go straight to the descriptor so nothing waits in a buffer
// when the process ends through _exit.
class FdSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() {
    if (owned_) close(fd_);
  }
  // A write may take only part of the text, so the loop sends the remainder and retries after a
  // signal. Any other failure drops the rest without a report.
  void Write(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

FrontendSettings SettingsFromEnvironment() {
  FrontendSettings settings;
  settings.frontend = Env("KELD_OSK_FRONTEND");
  settings.script = Env("KELD_OSK_SCRIPT");
  settings.render = Env("KELD_OSK_RENDER");
  settings.web.listen = Env("KELD_OSK_WEB");
  settings.web.open = Env("KELD_OSK_WEB_OPEN") == "1";
  return settings;
}

std::unique_ptr<Frontend> MakeFrontend(const FrontendSettings& settings, std::string& error) {
  std::string kind = settings.frontend;
  const bool chosen = !kind.empty();
  // Both ends must be terminals: with output piped to a file, the default is "script" even at a
  // keyboard.
  if (!chosen) kind = isatty(0) && isatty(1) ? "terminal" : "script";
  if (kind == "terminal") {
    auto terminal = MakeTerminalFrontend(error);
    if (terminal || chosen) return terminal;
    // Chosen by default only: fall back to the script frontend and say why.
    FdSink(2, false).Write("osk: terminal frontend unavailable (" + error +
                           "); using the script frontend\n");
    // The fallback counts as success, so the terminal's reason must not stay behind beside a
    // usable frontend.
    error.clear();
    kind = "script";
  }
  if (kind == "web") return MakeLoadedWebFrontend(settings.web, error);
  if (kind != "script") {
    error = "unknown frontend \"" + kind + "\" (script, terminal or web)";
    return nullptr;
  }
  std::vector<ScriptLine> lines;
  if (!settings.script.empty()) {
    std::ifstream in(settings.script, std::ios::binary);
    if (!in) {
      error = "cannot read the script " + settings.script + ": " + strerror(errno);
      return nullptr;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    if (!ParseScript(text.str(), lines, why)) {
      error = "script " + settings.script + ": " + why;
      return nullptr;
    }
  }
  // A std::function can be copied, and copies of an owning FdSink would each close the descriptor.
  // Sharing one closes it once, when the last copy of the lambda goes.
  std::shared_ptr<FdSink> sink;
  if (settings.render.empty()) {
    sink = std::make_shared<FdSink>(1, false);
  } else {
    const int mode = settings.append ? O_APPEND : O_TRUNC;
    const int fd = open(settings.render.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "cannot open the render file " + settings.render + ": " + strerror(errno);
      return nullptr;
    }
    sink = std::make_shared<FdSink>(fd, true);
  }
  return std::make_unique<ScriptFrontend>(std::move(lines),
                                          [sink](std::string_view text) { sink->Write(text); });
}

Session::Session(std::unique_ptr<Frontend> frontend)
    : frontend_(std::move(frontend)), engine_(std::make_unique<Engine>(frontend_.get())) {}

Session::~Session() {
  // The engine goes while the frontend it points to still exists. After End() this does nothing.
  engine_.reset();
}

bool Session::Feed(const uint8_t* data, size_t length, std::vector<uint8_t>& out,
                   std::string& error) {
  if (!engine_) {
    error = "the session has ended";
    return false;
  }
  pending_.insert(pending_.end(), data, data + length);
  size_t at = 0;
  bool ok = true;
  // With 02 00 00 00 AA BB 05 00 pending, count is 2, the two-byte body is served and `at` becomes
  // 6. The last two bytes are too short for a count and stay for the next call.
  while (pending_.size() - at >= 4) {
    const uint32_t count = wire::LoadLe32(pending_.data() + at);
    // Checked before waiting for the body, so an oversized frame is never gathered. `at` stays on
    // its count, which makes later calls fail too; replies to earlier frames are already in `out`.
    if (count > kMaxFrame) {
      error = "request frame of " + std::to_string(count) + " bytes is larger than " +
              std::to_string(kMaxFrame);
      ok = false;
      break;
    }
    if (pending_.size() - at - 4 < count) break;
    const std::vector<uint8_t> reply =
        engine_->Serve(std::span<const uint8_t>(pending_.data() + at + 4, count));
    uint8_t frame[4];
    wire::StoreLe32(frame, static_cast<uint32_t>(reply.size()));
    out.insert(out.end(), frame, frame + 4);
    out.insert(out.end(), reply.begin(), reply.end());
    at += 4 + count;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
  return ok;
}

ConnectionEnd ServeConnection(int fd,
                              const std::function<std::unique_ptr<Session>(std::string&)>& start,
                              const ConnectionLimits& limits, Turn* turn) {
  ConnectionEnd end;
  unixsock::SetSendTimeout(fd, limits.frame_timeout_ms);
  std::vector<uint8_t> frame;
  bool holding = false;
  for (;;) {
    uint32_t announced = 0;
    const auto status =
        unixsock::ReadFrame(fd, frame, limits.max_frame, limits.frame_timeout_ms, &announced);
    // Statuses other than kClosed start a session even when the first frame is bad. If `start`
    // fails, its reason is what the caller gets.
    if (!end.session) {
      if (status == unixsock::ReadStatus::kClosed) return end;
      end.session = start(end.reason);
      if (!end.session) return end;
    }
    if (status == unixsock::ReadStatus::kCut || status == unixsock::ReadStatus::kClosed) break;
    if (status == unixsock::ReadStatus::kTooLarge) {
      end.reason = "request frame of " + std::to_string(announced) + " bytes is larger than " +
                   std::to_string(limits.max_frame);
      break;
    }
    if (status == unixsock::ReadStatus::kTimedOut) {
      end.reason = "a request frame did not arrive within " +
                   std::to_string(limits.frame_timeout_ms) + " ms";
      break;
    }
    // The turn is kept across requests while windows are open, so Take is called only when it is
    // not already held.
    if (turn && !holding) {
      if (!turn->Take()) break;
      holding = true;
    }
    const std::vector<uint8_t> answer = end.session->engine().Serve(frame);
    // Given back before the reply is written, so an agent slow to read does not keep others
    // waiting.
    if (turn && end.session->engine().Windows().empty()) {
      turn->Give();
      holding = false;
    }
    if (!unixsock::WriteFrame(fd, answer)) {
      end.reason = "the agent did not take its reply";
      break;
    }
  }
  // The agent's end completes the frontend's part (the script's report) before the session's
  // outcome is read, while the turn is still held.
  end.session->End();
  if (holding) turn->Give();
  return end;
}

}  // namespace osk
