// Placeholder link until the OSK engine lands: no engine is reachable.
#include "platform/keld/links.h"

namespace keld {
std::unique_ptr<OskLink> MakeOskLink(const char*, std::string& error) {
  error = "no OSK engine is built";
  return nullptr;
}
}  // namespace keld
