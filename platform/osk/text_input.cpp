// The frontends' rule for text entering a TextBox.
#include "platform/osk/text_input.h"

#include <algorithm>

namespace osk {

bool DropWideCharacters(std::u16string& text) {
  const auto end = std::remove_if(text.begin(), text.end(),
                                  [](char16_t c) { return c >= 0xD800 && c < 0xE000; });
  const bool dropped = end != text.end();
  text.erase(end, text.end());
  return dropped;
}

}  // namespace osk
