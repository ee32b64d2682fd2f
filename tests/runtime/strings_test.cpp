// The formatter and the bounded UTF-16 string helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "runtime/runtime.h"

namespace {

std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; *text; ++text) {
    out += *text < 0x80 ? static_cast<char>(*text) : '?';
  }
  return out;
}

struct Formatted {
  std::string text;
  int result;
};

Formatted FormatInto(size_t capacity, const WCHAR* format, ...) {
  WCHAR buffer[128];
  for (WCHAR& c : buffer) c = u'#';
  va_list args;
  va_start(args, format);
  int result = StrFormatV(buffer, capacity, format, args);
  va_end(args);
  return {Narrow(buffer), result};
}

#define F(...) FormatInto(100, __VA_ARGS__)

TEST(StrFormatV, Directives) {
  struct Row {
    Formatted got;
    const char* want;
  } rows[] = {
      {F(u"%08X", 31), "0000001F"},
      {F(u"%#x", 255), "0xff"},
      {F(u"%#X", 255), "0XFF"},
      {F(u"%#06x", 255), "0x00ff"},
      {F(u"%x|%X", 0xabcdef12u, 0xabcdef12u), "abcdef12|ABCDEF12"},
      {F(u"%-5d|", -3), "-3   |"},
      {F(u"%5d|", -3), "   -3|"},
      {F(u"%05d", -3), "-0003"},
      {F(u"%-05d|", 7), "7    |"},
      {F(u"%.3s", u"wizard"), "wiz"},
      {F(u"%.10s", u"wizard"), "wizard"},
      {F(u"%5s|%-5S|", u"ab", u"cd"), "   ab|cd   |"},
      {F(u"[%s]", static_cast<const WCHAR*>(nullptr)), "[]"},
      {F(u"[%3s]", static_cast<const WCHAR*>(nullptr)), "[   ]"},
      {F(u"%hd", 305419896), "22136"},
      {F(u"%hd", 0x18000), "-32768"},
      {F(u"%hx %hu", 0x12345678, 0x12345678), "12345678 305419896"},
      {F(u"%d %i", INT_MIN, -1), "-2147483648 -1"},
      {F(u"%u", 0xFFFFFFFFu), "4294967295"},
      {F(u"%ld %wd %td %I32d", 1, 2, 3, 4), "1 2 3 4"},
      {F(u"%I64d", -(1LL << 40)), "-1099511627776"},
      {F(u"%I64u", ~0ULL), "18446744073709551615"},
      {F(u"%I64x|%d", 0x123456789abcdef0ULL, 5), "123456789abcdef0|5"},
      {F(u"%.5d|%8.5d|%08.3d", 42, 42, 7), "00042|   00042|     007"},
      {F(u"%p", reinterpret_cast<void*>(0x1234)), "00001234"},
      {F(u"%c%C%3c", u'A', u'b', u'c'), "Ab  c"},
      {F(u"100%% %q %5%"), "100% q %"},
      {F(u"%d%s", 12, u"ab"), "12ab"},
      {F(u""), ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.got.text, row.want);
    EXPECT_EQ(row.got.result, static_cast<int>(std::string(row.want).size())) << row.want;
  }
}

TEST(StrFormatV, CharactersAreCopiedAsCodeUnits) {
  WCHAR out[8];
  EXPECT_EQ(StrPrintf(out, 8, u"%c\u263A", 0xFFFF), 0);
  EXPECT_EQ(out[0], 0xFFFF);
  EXPECT_EQ(out[1], 0x263A);
  EXPECT_EQ(out[2], 0);
}

TEST(StrFormatV, FormatEndingInsideADirectiveStops) {
  for (const WCHAR* format : {u"abc%", u"abc%08", u"abc%-.3", u"abc%I64", u"abc%h"}) {
    Formatted f = F(format, 1);
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.text, "abc");
  }
}

TEST(StrFormatV, CapacityBoundsTheOutput) {
  // At most `capacity` characters, then the NUL after them.
  Formatted fits = FormatInto(4, u"ab%d", 12);
  EXPECT_EQ(fits.result, 4);
  EXPECT_EQ(fits.text, "ab12");
  Formatted cut = FormatInto(3, u"ab%d", 12);
  EXPECT_EQ(cut.result, -1);
  EXPECT_EQ(cut.text, "ab1");
  Formatted padded = FormatInto(5, u"%10d", 1);
  EXPECT_EQ(padded.result, -1);
  EXPECT_EQ(padded.text, "     ");
  Formatted none = FormatInto(0, u"x");
  EXPECT_EQ(none.result, -1);
  EXPECT_EQ(none.text, "");
}

TEST(StrPrintf, ResultCodes) {
  WCHAR out[8];
  EXPECT_EQ(StrPrintf(out, 5, u"%s", u"abcd"), 0);
  EXPECT_EQ(Narrow(out), "abcd");
  EXPECT_EQ(StrPrintf(out, 5, u"%s", u"abcde"), (NTSTATUS)0x8007007Au);
  EXPECT_EQ(Narrow(out), "abcd");
  EXPECT_EQ(StrPrintf(out, 5, u"ab%"), (NTSTATUS)0x8007007Au);
  out[0] = u'z';
  EXPECT_EQ(StrPrintf(out, 0, u"x"), (NTSTATUS)0x80070057u);
  EXPECT_EQ(out[0], u'z');
  EXPECT_EQ(StrPrintf(out, 1, u""), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(StrPrintf(out, 1, u"x"), (NTSTATUS)0x8007007Au);
  EXPECT_EQ(out[0], 0);
  // The byte front end halves its capacity: 10 bytes hold 4 characters and the NUL.
  EXPECT_EQ(StrPrintfBytes(out, 10, u"%d", 1234), 0);
  EXPECT_EQ(StrPrintfBytes(out, 10, u"%d", 12345), (NTSTATUS)0x8007007Au);
  EXPECT_EQ(Narrow(out), "1234");
  EXPECT_EQ(StrPrintfBytes(out, 1, u"x"), (NTSTATUS)0x80070057u);
}

TEST(StrCopy, ResultCodes) {
  WCHAR out[8];
  for (WCHAR& c : out) c = u'z';
  EXPECT_EQ(StrCopy(out, 0, u"abc"), (NTSTATUS)0x80070057u);
  EXPECT_EQ(out[0], u'z');
  EXPECT_EQ(StrCopy(out, (size_t)-1, u"abc"), (NTSTATUS)0x80070057u);
  EXPECT_EQ(StrCopy(out, 4, u"abc"), 0);
  EXPECT_EQ(Narrow(out), "abc");
  EXPECT_EQ(StrCopy(out, 3, u"abc"), (NTSTATUS)0x8007007Au);
  EXPECT_EQ(Narrow(out), "ab");
  EXPECT_EQ(StrCopy(out, 1, u"abc"), (NTSTATUS)0x8007007Au);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(StrCopyN(out, 8, u"abcdef", 2), 0);
  EXPECT_EQ(Narrow(out), "ab");
  EXPECT_EQ(StrCopyN(out, 3, u"abcdef", 3), (NTSTATUS)0x8007007Au);
  EXPECT_EQ(Narrow(out), "ab");
  EXPECT_EQ(StrCopyN(out, 8, u"abc", 0), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(StrCopyN(out, 8, u"abc", (size_t)-1), (NTSTATUS)0x80070057u);
}

TEST(StrLength, ResultCodes) {
  size_t length = 99;
  EXPECT_EQ(StrLength(u"abc", 4, &length), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(StrLength(u"abc", 3, &length), (NTSTATUS)0x80070057u);
  EXPECT_EQ(StrLength(u"abc", 0, &length), (NTSTATUS)0x80070057u);
  EXPECT_EQ(StrLength(u"", 1, &length), 0);
  EXPECT_EQ(length, 0u);
}

TEST(StrAppend, ResultCodes) {
  WCHAR out[8] = u"ab";
  EXPECT_EQ(StrAppend(out, 5, u"cd"), 0);
  EXPECT_EQ(Narrow(out), "abcd");
  WCHAR cut[8] = u"ab";
  EXPECT_EQ(StrAppend(cut, 4, u"cd"), (NTSTATUS)0x8007007Au);
  EXPECT_EQ(Narrow(cut), "abc");
  // A destination with no NUL inside its capacity passes the measuring failure on.
  WCHAR full[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(StrAppend(full, 3, u"d"), (NTSTATUS)0x80070057u);
  EXPECT_EQ(full[2], u'c');
  WCHAR exact[4] = u"abc";
  EXPECT_EQ(StrAppend(exact, 4, u""), 0);
  EXPECT_EQ(StrAppend(exact, 4, u"d"), (NTSTATUS)0x8007007Au);
  EXPECT_EQ(Narrow(exact), "abc");
}

TEST(WideCompare, UnsignedCodeUnitOrder) {
  struct Row {
    const WCHAR* a;
    const WCHAR* b;
    int want;
  } rows[] = {
      {u"abc", u"abc", 0}, {u"abc", u"abd", -1}, {u"abd", u"abc", 1},  {u"ab", u"abc", -1},
      {u"abc", u"ab", 1},  {u"", u"", 0},        {u"\xFFFF", u"a", 1}, {u"a", u"\x8000", -1},
  };
  for (const Row& r : rows) EXPECT_EQ(WideCompare(r.a, r.b), r.want);
  EXPECT_EQ(WideLength(u""), 0u);
  EXPECT_EQ(WideLength(u"\xFFFF"
                       u"bc"),
            3u);
}

}  // namespace

namespace {

// The secret helpers: a difference anywhere, first byte or last, makes two ranges unequal, and
// only `length` bytes are compared; SecureZero clears exactly its range.
TEST(SecretBytes, ConstantTimeEqualAndSecureZero) {
  const uint8_t a[5] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    uint8_t b[5];
    size_t length;
    bool equal;
  };
  const Case cases[] = {
      {"same", {1, 2, 3, 4, 5}, 5, true},          {"first differs", {0, 2, 3, 4, 5}, 5, false},
      {"last differs", {1, 2, 3, 4, 4}, 5, false}, {"past the length", {1, 2, 3, 4, 9}, 4, true},
      {"one bit", {1, 2, 0x83, 4, 5}, 5, false},   {"empty", {9, 9, 9, 9, 9}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(a, c.b, c.length), c.equal);
  }
  uint8_t buffer[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  SecureZero(buffer + 2, 4);
  const uint8_t expected[8] = {7, 7, 0, 0, 0, 0, 7, 7};
  EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
  SecureZero(nullptr, 0);
}

}  // namespace
