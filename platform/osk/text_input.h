// What a frontend lets the user put into a TextBox. The agents read event documents made of
// 16-bit units in which a surrogate, alone or in a pair, is refused; so a character beyond
// U+FFFF (an emoji, say) typed or pasted into a field could never reach the agent. Frontends
// keep such characters out of the field and tell the user with this note beside it.
#pragma once

#include <string>

namespace osk {

inline constexpr char kWideCharacterNote[] =
    "Characters beyond U+FFFF (such as emoji) cannot be entered here.";

// Whether a TextBox takes the code point: one of the 16-bit range that is not a surrogate.
inline bool TakesCharacter(char32_t c) {
  return c < 0x10000 && !(c >= 0xD800 && c < 0xE000);
}

// Removes every surrogate unit, paired or alone, from `text`; true when one was removed.
bool DropWideCharacters(std::u16string& text);

}  // namespace osk
