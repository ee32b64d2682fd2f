// The platform's UTF-16/UTF-8 converter: its policy for text that is not well formed, case by
// case, and every scalar value against glibc's iconv.
#include "platform/common/utf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace {

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Hex(std::u16string_view units) {
  std::string out;
  char unit[8];
  for (char16_t u : units) {
    std::snprintf(unit, sizeof unit, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(u));
    out += unit;
  }
  return out;
}

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf, Utf16ToUtf8ReplacesEachLoneSurrogate) {
  const struct {
    const char* name;
    std::u16string in;
    std::string out;
    size_t replaced;
  } cases[] = {
      {"lone high",
       u"a\xD800"
       u"b",
       "a" + kFFFD + "b", 1},
      {"lone high at the end", u"a\xD83D", "a" + kFFFD, 1},
      {"lone low", u"\xDC00", kFFFD, 1},
      {"reversed pair", u"\xDE00\xD83D", kFFFD + kFFFD, 2},
      {"valid pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80", 0},
      {"high before a valid pair", u"\xD83D\xD83D\xDE00", kFFFD + "\xF0\x9F\x98\x80", 1},
      {"last scalar value", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", 0},
      {"U+FFFF passes", u"\xFFFF", "\xEF\xBF\xBF", 0},
      {"U+FFFD is no replacement", u"\xFFFD", kFFFD, 0},
      {"NUL passes", std::u16string(u"a\0b", 3), std::string("a\0b", 3), 0},
      {"two and three bytes", u"\u00E9\u2603", "\xC3\xA9\xE2\x98\x83", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t replaced = 99;
    EXPECT_EQ(Hex(dv::Utf16ToUtf8(c.in, &replaced)), Hex(c.out));
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(dv::Utf16ToUtf8(c.in), dv::Utf16ToUtf8(c.in, &replaced));  // counting is optional
    // Code points follow the same policy.
    EXPECT_EQ(dv::Utf16ToUtf8(dv::CodePointsToUtf16(dv::Utf16ToCodePoints(c.in, &replaced))),
              c.out);
    EXPECT_EQ(replaced, c.replaced);
  }
}

TEST(Utf, Utf8ToUtf16ReplacesEachMaximalIllFormedPart) {
  const struct {
    const char* name;
    std::string in;
    std::u16string out;
    size_t replaced;
  } cases[] = {
      {"overlong two bytes", "\xC0\xAF", u"\xFFFD\xFFFD", 2},
      {"overlong NUL", "\xC0\x80", u"\xFFFD\xFFFD", 2},
      {"overlong three bytes", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD", 3},
      {"overlong four bytes", "\xF0\x80\x80\xAF", u"\xFFFD\xFFFD\xFFFD\xFFFD", 4},
      {"truncated at the end", "a\xF0\x9F\x98", u"a\xFFFD", 1},
      {"truncated two-byte", "\xC3", u"\xFFFD", 1},
      {"truncated by ASCII",
       "\xE2\x82"
       "A",
       u"\xFFFD"
       u"A",
       1},
      {"truncated by a new start", "\xE2\xC3\xA9", u"\xFFFD\u00E9", 1},
      {"encoded high surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD", 3},
      {"encoded low surrogate", "\xED\xB0\x80", u"\xFFFD\xFFFD\xFFFD", 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD", 4},
      {"no such start", "\xF5\x80\xFF", u"\xFFFD\xFFFD\xFFFD", 3},
      {"stray continuations", "\x80\xBF", u"\xFFFD\xFFFD", 2},
      {"U+FFFF passes", "\xEF\xBF\xBF", u"\xFFFF", 0},
      {"NUL passes", std::string("\0", 1), std::u16string(u"\0", 1), 0},
      {"four bytes make a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", 0},
      {"last scalar value", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", 0},
      // The example of the Unicode standard's chapter 3 for U+FFFD substitution.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       u"a\xFFFD\xFFFD\xFFFD"
       u"b\xFFFD"
       u"c\xFFFD\xFFFD"
       u"d",
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t replaced = 99;
    EXPECT_EQ(Hex(dv::Utf8ToUtf16(c.in, &replaced)), Hex(c.out));
    EXPECT_EQ(replaced, c.replaced);
  }
}

TEST(Utf, CodePointsThatAreNoCharactersBecomeReplacements) {
  size_t replaced = 0;
  EXPECT_EQ(dv::CodePointsToUtf16(U"a\U0010FFFF", &replaced), u"a\xDBFF\xDFFF");
  EXPECT_EQ(replaced, 0u);
  const std::u32string bad = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF};
  EXPECT_EQ(dv::CodePointsToUtf16(bad, &replaced), u"\xFFFD\xFFFD\xFFFD\xFFFD");
  EXPECT_EQ(replaced, 4u);
}

// iconv of glibc as the reference: every scalar value, encoded both ways, in one run each.
std::string Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "iconv_open failed";
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  const size_t done = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1) || src_left != 0) return "iconv failed";
  out.resize(out.size() - dst_left);
  return out;
}

TEST(Utf, EveryScalarValueAgreesWithIconv) {
  std::u32string points;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) points.push_back(c);
  }
  std::string utf32le;
  for (char32_t c : points) {
    for (int shift = 0; shift < 32; shift += 8) utf32le.push_back(static_cast<char>(c >> shift));
  }
  const std::string utf8 = Iconv("UTF-8", "UTF-32LE", utf32le);
  const std::string utf16le = Iconv("UTF-16LE", "UTF-32LE", utf32le);
  ASSERT_GT(utf8.size(), points.size());

  size_t replaced = 99;
  const std::u16string units = dv::CodePointsToUtf16(points, &replaced);
  EXPECT_EQ(replaced, 0u);
  std::string ours16;
  for (char16_t u : units) {
    ours16.push_back(static_cast<char>(u));
    ours16.push_back(static_cast<char>(u >> 8));
  }
  EXPECT_TRUE(ours16 == utf16le);
  const std::string ours8 = dv::Utf16ToUtf8(units, &replaced);
  EXPECT_EQ(replaced, 0u);
  EXPECT_TRUE(ours8 == utf8);
  EXPECT_TRUE(dv::Utf8ToUtf16(utf8, &replaced) == units);
  EXPECT_EQ(replaced, 0u);
  EXPECT_TRUE(dv::Utf16ToCodePoints(units, &replaced) == points);
  EXPECT_EQ(replaced, 0u);
}

// A well-formed text converts with no replacement exactly when a strict decoder would accept
// it: every byte string of up to three bytes over the bytes that matter at the edges.
TEST(Utf, ReplacementFreeExactlyWhenIconvAcceptsIt) {
  const std::vector<unsigned char> edges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                            0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                            0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs = {""};
  for (size_t length = 1; length <= 3; ++length) {
    std::vector<std::string> longer;
    for (const std::string& s : inputs) {
      if (s.size() != length - 1) continue;
      for (unsigned char b : edges) longer.push_back(s + static_cast<char>(b));
    }
    inputs.insert(inputs.end(), longer.begin(), longer.end());
  }
  for (const std::string& in : inputs) {
    size_t replaced = 0;
    const std::u16string ours = dv::Utf8ToUtf16(in, &replaced);
    const std::string reference = Iconv("UTF-16LE", "UTF-8", in);
    const bool accepted = reference != "iconv failed";
    ASSERT_EQ(replaced == 0, accepted) << Hex(in);
    if (accepted) {
      std::string ours16;
      for (char16_t u : ours) {
        ours16.push_back(static_cast<char>(u));
        ours16.push_back(static_cast<char>(u >> 8));
      }
      EXPECT_EQ(Hex(ours16), Hex(reference)) << Hex(in);
    }
  }
}

}  // namespace
