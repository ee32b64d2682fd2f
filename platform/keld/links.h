// How the simulated Keld reaches what lies outside the agent: the host's call executor and the
// OSK engine. The Keld owns the services; platform/host and platform/osk provide the links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace keld {

// Carries one host-call envelope (0x306, n, message) and returns the host's whole answer
// (8-byte prefix and reply message). False when the host cannot be reached.
class HostLink {
 public:
  virtual ~HostLink() = default;
  virtual bool Call(std::span<const uint8_t> envelope, std::vector<uint8_t>& answer) = 0;
};

// A byte stream to the OSK engine. Read blocks until at least one byte is available and
// returns the count, or -1 when the engine has gone.
class OskLink {
 public:
  virtual ~OskLink() = default;
  virtual bool Write(const uint8_t* data, size_t length) = 0;
  virtual long Read(uint8_t* data, size_t length) = 0;
};

// Defined in platform/host: the in-process executor, or `unix:PATH` of KELD_HOST.
// Null with a message in `error` when the setting is unusable.
std::unique_ptr<HostLink> MakeHostLink(const char* setting, std::string& error);

// Defined in platform/osk: the in-process engine, or `unix:PATH` of KELD_OSK.
std::unique_ptr<OskLink> MakeOskLink(const char* setting, std::string& error);

// Defined in platform/osk: checks at start what MakeOskLink will use later: for `unix:PATH`,
// that an engine answers there (the connection is kept for the first MakeOskLink of the same
// setting, so the engine sees no extra connection), for the in-process engine a known
// KELD_OSK_FRONTEND. False with a message naming the setting in `error`.
bool CheckOskLink(const char* setting, std::string& error);

// Defined in platform/keld, for the engine's terminal frontend: while the screen is owned,
// debug output goes to the log file instead of standard error.
void SetScreenOwned(bool owned);

// Defined in platform/keld: run `hook` before the process ends through the exit service or a
// fatal signal (the terminal frontend restores the terminal here). Hooks run last-in first-out.
void AtProcessEnd(std::function<void()> hook);

}  // namespace keld
