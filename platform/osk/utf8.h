// UTF-8 and UTF-16 inside the engine. The frontends' conversions (ToUtf8, FromUtf8) are
// declared in frontend.h; the strict ones here let the markup reader refuse what is not text.
#pragma once

#include <string>
#include <string_view>

#include "platform/osk/frontend.h"

namespace osk {

// Strict decoding: false on a malformed sequence (overlong, surrogate, cut, above U+10FFFF).
bool DecodeUtf8(std::string_view text, std::u16string& out);

// Strict encoding for the XML parser: false on an unpaired surrogate.
bool EncodeUtf8(std::u16string_view text, std::string& out);

}  // namespace osk
