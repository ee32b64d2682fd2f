// The platform's byte-order helpers: known answers at an odd address, and stores that put back
// exactly what the loads read.
#include "platform/common/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ByteOrder, KnownAnswersAtAnOddAddress) {
  const uint8_t bytes[] = {0xAA, 0x01, 0x02, 0x03, 0x84};
  const uint8_t* p = bytes + 1;
  EXPECT_EQ(dv::LoadLe16(p), 0x0201u);
  EXPECT_EQ(dv::LoadLe32(p), 0x84030201u);
  EXPECT_EQ(dv::LoadBe32(p), 0x01020384u);

  uint8_t out[5] = {0xEE, 0, 0, 0, 0};
  dv::StoreLe32(out + 1, 0x84030201u);
  EXPECT_EQ(0, std::memcmp(out + 1, p, 4));
  dv::StoreBe32(out + 1, 0x01020384u);
  EXPECT_EQ(0, std::memcmp(out + 1, p, 4));
  EXPECT_EQ(out[0], 0xEE);  // nothing written before the value
}

}  // namespace
