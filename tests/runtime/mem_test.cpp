// The runtime's byte routines, linked in place of the C library's, against a plain reference
// over every small length, alignment and overlap.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Called through pointers so the compiler cannot expand them inline.
void* (*volatile copy)(void*, const void*, size_t) = &memcpy;
void* (*volatile move)(void*, const void*, size_t) = &memmove;
void* (*volatile fill)(void*, int, size_t) = &memset;
int (*volatile compare)(const void*, const void*, size_t) = &memcmp;

// 37 is odd, so the values do not repeat within 256 bytes (11, 48, 85, ...), and a copy shifted by
// even one byte shows up.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

TEST(Mem, CopyAndFillEveryLengthAndAlignment) {
  for (size_t length = 0; length < 40; ++length) {
    for (size_t from = 0; from < 9; ++from) {
      for (size_t to = 0; to < 9; ++to) {
        // 0xEE does not occur in the 64 pattern bytes, so a stray write before or after the range
        // breaks the comparison of the whole buffer. The furthest byte touched is 8 + 38 = 46.
        std::vector<uint8_t> source = Pattern(64), out(64, 0xEE), want(64, 0xEE);
        for (size_t i = 0; i < length; ++i) want[to + i] = source[from + i];
        copy(out.data() + to, source.data() + from, length);
        ASSERT_EQ(out, want) << length << " " << from << " " << to;
        // Runs over the bytes just copied, so want carries on from the copy and the surroundings
        // are checked again.
        fill(out.data() + to, 0x5C, length);
        for (size_t i = 0; i < length; ++i) want[to + i] = 0x5C;
        ASSERT_EQ(out, want) << length << " " << to;
      }
    }
  }
}

TEST(Mem, MoveHandlesOverlapBothWays) {
  for (size_t length = 0; length < 40; ++length) {
    for (size_t from = 0; from < 20; ++from) {
      for (size_t to = 0; to < 20; ++to) {
        std::vector<uint8_t> buffer = Pattern(64), want = buffer;
        // Lifting the bytes out first makes the expected result independent of copy direction.
        // With from 0, to 5 and length 10, a plain forward loop would overwrite bytes 5 to 9
        // before reading them.
        std::vector<uint8_t> piece(want.begin() + from, want.begin() + from + length);
        std::copy(piece.begin(), piece.end(), want.begin() + to);
        move(buffer.data() + to, buffer.data() + from, length);
        ASSERT_EQ(buffer, want) << length << " " << from << " " << to;
      }
    }
  }
}

// As signed chars 0x80 is -128 and would sort below 0x7F, reversing both inequalities.
TEST(Mem, CompareOrdersBytesUnsigned) {
  uint8_t a[] = {1, 2, 0x80, 4};
  uint8_t b[] = {1, 2, 0x7F, 4};
  EXPECT_EQ(compare(a, a, 4), 0);
  EXPECT_GT(compare(a, b, 4), 0);
  EXPECT_LT(compare(b, a, 4), 0);
  // The arrays first differ at index 2, just outside this length, so reading one byte too many
  // would give a nonzero result.
  EXPECT_EQ(compare(a, b, 2), 0);
  EXPECT_EQ(compare(a, b, 0), 0);
}

}  // namespace
