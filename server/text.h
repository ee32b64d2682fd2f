// Text conversions between the agents' UTF-16LE and the UTF-8 the database and the operator use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/bytes.h"

namespace dravik {

// UTF-16LE bytes (even length) to UTF-8; nullopt for an odd length or an unpaired surrogate.
std::optional<std::string> Utf16LeToUtf8(ByteView bytes);

// UTF-8 to UTF-16 code units; nullopt for malformed UTF-8 (overlong forms, surrogates,
// values above U+10FFFF, cut sequences).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// UTF-16 code units to UTF-16LE bytes.
Bytes Utf16ToLeBytes(const std::u16string& text);

// Text for an operator's terminal: control characters other than line feed and tab are shown
// as \xNN, so a stored comment cannot send escape sequences to the screen.
std::string ForTerminal(std::string_view utf8);

// One field of a log line from outside input (a path, a method, an address): bytes outside
// printable ASCII, the space and the backslash are shown as \xNN (the backslash as \\), so the
// field cannot end the line, forge another one, split into two fields or reach the terminal as
// an escape. Output beyond `max_chars` is cut and ends in "...". An empty field is "-".
std::string ForLog(std::string_view bytes, size_t max_chars = 200);

}  // namespace dravik
