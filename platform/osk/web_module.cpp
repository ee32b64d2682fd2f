// The entry of the web frontend's module (web_module.h): the one symbol it exports.
#include "platform/osk/web_module.h"

#include <atomic>

#include "dv_version.h"
#include "platform/osk/web_frontend.h"

namespace {

std::atomic<bool> g_started{false};

osk::Frontend* MakeFrontend(const osk::WebSettings* settings, std::string* error) {
  std::shared_ptr<osk::WebServer> server = osk::WebServer::Shared(*settings, *error);
  if (!server) return nullptr;
  g_started = true;
  return osk::MakeWebFrontend(std::move(server)).release();
}

void StopServer() {
  // Shared() would start a server if there were none; ask only once one runs.
  std::string ignored;
  if (!g_started) return;
  if (auto server = osk::WebServer::Shared({}, ignored)) server->Stop();
}

constexpr DvOskWebModule kModule = {osk::kWebModuleInterface, DV_VERSION " " DV_BUILD_FINGERPRINT,
                                    MakeFrontend, StopServer, osk::UseProcessEnd};

}  // namespace

extern "C" __attribute__((visibility("default"))) const DvOskWebModule* dv_osk_web_module() {
  return &kModule;
}
