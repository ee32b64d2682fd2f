// The web frontend as a shared module of its own (libdv_osk_web.so). Only the web frontend
// needs cpp-httplib, and with it the TLS and compression libraries, whose initialisation would
// otherwise run at every start of every program that links the engine. The engine loads the
// module on the web path alone (web_loader.cpp), from a fixed place beside the program, and
// reaches it through one C-linkage entry that hands out the table below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/osk/frontend.h"
#include "platform/osk/web_server.h"

extern "C" {

// What the module offers. Both sides are C++ from the same tree and compiler; `interface` and
// `build` (version and build fingerprint) refuse a module of another build.
struct DvOskWebModule {
  uint32_t interface;
  const char* build;
  // A web frontend on the process's one web server, started on first use with `settings`;
  // null with the reason in *error. The caller owns the frontend.
  osk::Frontend* (*make_frontend)(const osk::WebSettings* settings, std::string* error);
  // Stops the process's web server if one was started (waiting calls return).
  void (*stop_server)();
  // Gives the module the Keld's AtProcessEnd, which it cannot reach itself (web_frontend.h).
  void (*use_process_end)(void (*registrar)(std::function<void()> hook));
};

// The module's entry, looked up by this name.
const DvOskWebModule* dv_osk_web_module();
}

namespace osk {

inline constexpr uint32_t kWebModuleInterface = 1;
inline constexpr char kWebModuleName[] = "libdv_osk_web.so";

// The places the module is taken from, in order: each directory the program was linked to find
// its libraries in (its run path, $ORIGIN standing for the program's directory; how agents
// built against an installed prefix find it), then the fixed directory beside the program's own
// (DV_OSK_WEB_DIR, relative to the program's directory: ../lib/dravik). The program's directory
// is that of /proc/self/exe; neither the current directory nor the environment has a say.
std::vector<std::string> WebModuleCandidates();

// The module, loaded once per process. Null with "web frontend not available: cannot load
// PATH: reason" in `error` when it cannot be loaded.
const DvOskWebModule* WebModule(std::string& error);

// A web frontend made by the module; null with the reason in `error`.
std::unique_ptr<Frontend> MakeLoadedWebFrontend(const WebSettings& settings, std::string& error);

// Stops the module's web server; nothing when the module was never loaded.
void StopLoadedWebServer();

}  // namespace osk
