// Placeholder link until the host executor lands: no host is reachable.
#include "platform/keld/links.h"

namespace keld {
std::unique_ptr<HostLink> MakeHostLink(const char*, std::string& error) {
  error = "no host executor is built";
  return nullptr;
}
}  // namespace keld
