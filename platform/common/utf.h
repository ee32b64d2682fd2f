// UTF-16, UTF-8 and code points for the platform side and the server: one converter, one policy
// for text that is not well formed.
//
// Policy: what cannot be converted becomes U+FFFD and the conversion goes on.
//  - UTF-16: a lone surrogate (a high one not followed by a low one, a low one without a high
//    one before it) is one U+FFFD. A valid pair is one code point.
//  - UTF-8: each maximal ill-formed part of a sequence (a byte that cannot start one, a start
//    whose sequence is cut short by the end or by a byte out of range, an overlong form, a
//    surrogate, a value above U+10FFFF) is one U+FFFD, as Unicode recommends: "F0 9F 98" cut
//    short gives one, "ED A0 80" (an encoded surrogate) three, "C0 AF" two.
//  - Code points: a surrogate or a value above U+10FFFF is one U+FFFD.
// Every other value passes through, U+0000, U+FFFE and U+FFFF included; the callers decide what
// a NUL or a noncharacter means to them.
//
// `replaced`, when given, receives the number of U+FFFD the conversion put in. A caller that
// must refuse what is not well formed (a file name, markup, a request body) refuses when it is
// not zero, and never sees a half-converted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dv {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

namespace utf_detail {

inline bool IsHigh(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
inline bool IsLow(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

inline void Count(size_t* replaced) {
  if (replaced != nullptr) ++*replaced;
}

// The code point at text[i], advancing i past it; a lone surrogate gives U+FFFD.
inline char32_t NextUnit(std::u16string_view text, size_t& i, size_t* replaced) {
  const char32_t c = text[i++];
  if (IsHigh(c) && i < text.size() && IsLow(text[i])) {
    return 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00);
  }
  if (IsHigh(c) || IsLow(c)) {
    Count(replaced);
    return kReplacementCharacter;
  }
  return c;
}

inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

inline void AppendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// The code point that starts at text[i], advancing i past it. An ill-formed part gives U+FFFD
// and i moves past the bytes that could still have begun a valid sequence, so the byte that
// broke it starts the next one. The ranges of the second byte are those that exclude overlong
// forms, surrogates and values above U+10FFFF at the first byte that shows them.
inline char32_t NextUtf8(std::string_view text, size_t& i, size_t* replaced) {
  const uint8_t b = static_cast<uint8_t>(text[i++]);
  if (b < 0x80) return b;
  size_t more;
  char32_t c;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    more = 1, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    more = 2, c = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    more = 3, c = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    Count(replaced);
    return kReplacementCharacter;
  }
  for (size_t k = 0; k < more; ++k, low = 0x80, high = 0xBF) {
    if (i >= text.size()) break;
    const uint8_t t = static_cast<uint8_t>(text[i]);
    if (t < low || t > high) break;
    c = c << 6 | (t & 0x3F);
    ++i;
    if (k + 1 == more) return c;
  }
  Count(replaced);
  return kReplacementCharacter;
}

}  // namespace utf_detail

// UTF-16 code units to UTF-8.
inline std::string Utf16ToUtf8(std::u16string_view text, size_t* replaced = nullptr) {
  if (replaced != nullptr) *replaced = 0;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf_detail::AppendUtf8(out, utf_detail::NextUnit(text, i, replaced));
  }
  return out;
}

// UTF-8 to UTF-16 code units.
inline std::u16string Utf8ToUtf16(std::string_view text, size_t* replaced = nullptr) {
  if (replaced != nullptr) *replaced = 0;
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf_detail::AppendUtf16(out, utf_detail::NextUtf8(text, i, replaced));
  }
  return out;
}

// UTF-16 code units to code points.
inline std::u32string Utf16ToCodePoints(std::u16string_view text, size_t* replaced = nullptr) {
  if (replaced != nullptr) *replaced = 0;
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(utf_detail::NextUnit(text, i, replaced));
  return out;
}

// Code points to UTF-16 code units.
inline std::u16string CodePointsToUtf16(std::u32string_view text, size_t* replaced = nullptr) {
  if (replaced != nullptr) *replaced = 0;
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      utf_detail::Count(replaced);
      c = kReplacementCharacter;
    }
    utf_detail::AppendUtf16(out, c);
  }
  return out;
}

}  // namespace dv
