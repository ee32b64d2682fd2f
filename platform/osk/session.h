// One agent's session with the engine: the frontend chosen by the settings, the engine, and the
// transport's framing (a 32-bit little-endian count, then that many bytes, both ways). The
// in-process link of the Keld and oskd both serve an agent through a Session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/osk/engine.h"
#include "platform/osk/frontend.h"

namespace osk {

// A request frame larger than this ends the session: no window markup comes near it.
inline constexpr uint32_t kMaxFrame = 16u << 20;

struct FrontendSettings {
  std::string frontend;  // "script", "terminal", or empty: terminal when stdin and stdout are
                         // terminals, script otherwise
  std::string script;    // file of the script frontend's user actions; empty: none
  std::string render;    // where the script frontend writes; empty: standard output
  bool append = false;   // add to the render file instead of starting it afresh
};

// Reads KELD_OSK_FRONTEND, KELD_OSK_SCRIPT and KELD_OSK_RENDER.
FrontendSettings SettingsFromEnvironment();

// Null with the reason in `error` when the settings cannot be used (an unknown frontend, a
// script that cannot be read or parsed, a render file that cannot be opened, no terminal).
std::unique_ptr<Frontend> MakeFrontend(const FrontendSettings& settings, std::string& error);

class Session {
 public:
  explicit Session(std::unique_ptr<Frontend> frontend);
  ~Session();  // destroys the agent's windows and tells the frontend the agent has gone

  // Takes bytes from the agent; each complete request frame is served at once and its reply
  // frame appended to `out`. False (with the reason) when a frame announces more than
  // kMaxFrame bytes; the session is then of no further use.
  bool Feed(const uint8_t* data, size_t length, std::vector<uint8_t>& out, std::string& error);

  // Ends the agent's part early: its windows go and the frontend is told, but the frontend
  // stays until the session is destroyed, so its outcome can still be read. Feed then fails.
  void End() { engine_.reset(); }

  Engine& engine() { return *engine_; }
  Frontend* frontend() { return frontend_.get(); }

 private:
  std::unique_ptr<Frontend> frontend_;
  std::unique_ptr<Engine> engine_;
  std::vector<uint8_t> pending_;
};

}  // namespace osk
