// The markup reader of the engine: an agent's window markup into an element tree. The
// grammar it accepts is the one engine.h describes; anything else is refused with a reason.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/osk/frontend.h"

namespace osk {

// Parses markup into an element tree; null with the reason in `error` when it is refused.
std::unique_ptr<Element> ParseMarkup(std::u16string_view markup, std::string& error);

}  // namespace osk
