#include "server/text.h"

#include "platform/common/byte_order.h"
#include "platform/common/utf.h"

namespace dravik {

// The shared converter replaces what is not well formed; the server refuses it instead.
std::optional<std::string> Utf16LeToUtf8(ByteView bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(dv::LoadLe16(&bytes[2 * i]));
  size_t replaced = 0;
  std::string out = dv::Utf16ToUtf8(units, &replaced);
  if (replaced != 0) return std::nullopt;
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  size_t replaced = 0;
  std::u16string out = dv::Utf8ToUtf16(text, &replaced);
  if (replaced != 0) return std::nullopt;
  return out;
}

Bytes Utf16ToLeBytes(const std::u16string& text) {
  Bytes out(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return out;
}

std::string ForTerminal(std::string_view utf8) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    char ch = utf8[i];
    uint8_t b = static_cast<uint8_t>(ch);
    // C1 controls (U+0080..U+009F, two bytes in UTF-8) act as escapes on some terminals too.
    if (b == 0xC2 && i + 1 < utf8.size() && static_cast<uint8_t>(utf8[i + 1]) >= 0x80 &&
        static_cast<uint8_t>(utf8[i + 1]) <= 0x9F) {
      uint8_t c1 = static_cast<uint8_t>(utf8[++i]);
      out += "\\u00";
      out.push_back(kDigits[c1 >> 4]);
      out.push_back(kDigits[c1 & 15]);
      continue;
    }
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) {
      out += "\\x";
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string ForLog(std::string_view bytes, size_t max_chars) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (bytes.empty()) return "-";
  std::string out;
  for (char ch : bytes) {
    uint8_t b = static_cast<uint8_t>(ch);
    size_t width = b == '\\' ? 2 : (b <= 0x20 || b >= 0x7F) ? 4 : 1;
    if (out.size() + width > max_chars) {
      out += "...";
      break;
    }
    if (b == '\\') {
      out += "\\\\";
    } else if (width == 4) {
      out += "\\x";
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace dravik
