// One agent's session with the engine: the frontend chosen by the settings, the engine, and the
// transport's framing (a 32-bit little-endian count, then that many bytes, both ways). The
// in-process link of the Keld and oskd both serve an agent through a Session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/osk/engine.h"
#include "platform/osk/frontend.h"
#include "platform/osk/web_server.h"

namespace osk {

// A request frame larger than this ends the session by default: no window markup comes near it.
inline constexpr uint32_t kMaxFrame = 16u << 20;

struct FrontendSettings {
  std::string frontend;  // "script", "terminal", "web", or empty: terminal when stdin and
                         // stdout are terminals, script otherwise
  std::string script;    // file of the script frontend's user actions; empty: none
  std::string render;    // where the script frontend writes; empty: standard output
  bool append = false;   // add to the render file instead of starting it afresh
  WebSettings web;       // where the web frontend listens, and whether it opens a browser
};

// Reads KELD_OSK_FRONTEND, KELD_OSK_SCRIPT, KELD_OSK_RENDER, KELD_OSK_WEB (HOST:PORT) and
// KELD_OSK_WEB_OPEN (1: start the browser).
FrontendSettings SettingsFromEnvironment();

// Null with the reason in `error` when the settings cannot be used (an unknown frontend, a
// script that cannot be read or parsed, a render file that cannot be opened, no terminal, a
// web address that cannot be listened on). The web frontend's server is started once per
// process and shared by every frontend made after it.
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

// The right to use a frontend that shows one agent at a time (the terminal) while several are
// connected. A connection takes it before a request of its agent is served and gives it back
// whenever that agent has no window open, so it has windows only while it holds the turn.
class Turn {
 public:
  virtual ~Turn() = default;
  // Waits for the turn; false when none will come (the engine is stopping).
  virtual bool Take() = 0;
  virtual void Give() = 0;
};

struct ConnectionLimits {
  uint32_t max_frame = kMaxFrame;
  // Once a request frame has begun, how long its rest may take, and how long a reply may wait
  // for the agent to read it; negative: no limit. An agent idle between requests (its user
  // reading a window) is never cut off.
  int frame_timeout_ms = 10000;
};

struct ConnectionEnd {
  std::unique_ptr<Session> session;  // ended (Session::End); null when no agent came
  std::string reason;                // why the connection was ended by us; empty at a clean end
};

// Serves one connection of oskd: request frames as they arrive, each answered with one reply
// frame. The session is started with `start` when the first byte comes, so a connection that
// closes before sending anything (another engine probing the socket) is no agent. `turn` may
// be null (every frontend but the terminal's).
ConnectionEnd ServeConnection(int fd,
                              const std::function<std::unique_ptr<Session>(std::string&)>& start,
                              const ConnectionLimits& limits, Turn* turn);

}  // namespace osk
