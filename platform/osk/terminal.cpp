#include "platform/osk/frontend.h"

namespace osk {

std::unique_ptr<Frontend> MakeTerminalFrontend(std::string& error) {
  error = "the terminal frontend is not built yet";
  return nullptr;
}

}  // namespace osk
