// The random-byte generator: each block checked against a straightforward model of the
// FIPS 186-2 general-purpose generator written here on OpenSSL's SHA-1 and big numbers; the
// block split of a request, the seed input's evolution, the continuous test, and the
// entropy source of XKEY.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/random_internal.h"
#include "tests/crypto/hex.h"

using cryptotest::ToHex;

namespace {

uint8_t g_fixed_key[20];
void FixedKey(BYTE xkey[20]) {
  std::memcpy(xkey, g_fixed_key, 20);
}

// Little-endian byte string <-> BIGNUM.
BIGNUM* FromLe(const uint8_t* p, int n) {
  return BN_lebin2bn(p, n, nullptr);
}
void ToLe(const BIGNUM* v, uint8_t* p, int n) {
  ASSERT_EQ(BN_bn2lebinpad(v, p, n), n);
}

// The generator as the standard states it, with XSEED = 0: XVAL = XKEY, G from SHA-1 started
// at the chaining value t, XKEY = (1 + XKEY + (G mod q)) mod 2^160. The seed input takes the
// first four bytes of each G by XOR.
struct Model {
  uint8_t xkey[20];
  uint8_t seed[4];

  void Block(uint8_t g[20]) {
    SHA_CTX c;
    SHA1_Init(&c);
    c.h0 = 0x01234567u;
    c.h1 = 0x89ABCDEFu;
    c.h2 = 0xFEDCBA98u;
    c.h3 = 0x76543210u;
    c.h4 = 0xF0E1D2C3u;
    SHA1_Update(&c, xkey, 20);
    SHA1_Update(&c, seed, 4);
    SHA1_Final(g, &c);
    for (int i = 0; i < 4; ++i) seed[i] ^= g[i];

    // G is read as five little-endian words, least significant first: a little-endian number.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* q = nullptr;
    BN_hex2bn(&q, "903C803F08241CC74144A5BD2E4248D5B156C1F5");
    BIGNUM* x = FromLe(g, 20);
    BN_mod(x, x, q, ctx);
    BIGNUM* k = FromLe(xkey, 20);
    BN_add(k, k, x);
    BN_add_word(k, 1);
    BN_mask_bits(k, 160);
    ToLe(k, xkey, 20);
    BN_free(k);
    BN_free(x);
    BN_free(q);
    BN_CTX_free(ctx);
  }
};

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RandomResetState();
    previous_ = RandomSetKeySource(FixedKey);
  }
  void TearDown() override {
    RandomSetKeySource(previous_);
    RandomResetState();
  }
  RandomKeySource previous_ = nullptr;
};

TEST_F(RandomTest, BlocksMatchTheModel) {
  const uint64_t seed = cryptotest::TestSeed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("DV_TEST_SEED=" + std::to_string(seed));
  // Keys that make G mod q subtract and not, and that carry through all five words.
  std::vector<std::vector<uint8_t>> keys = {std::vector<uint8_t>(20, 0xFF),
                                            std::vector<uint8_t>(20, 0x00)};
  for (int i = 0; i < 40; ++i) keys.push_back(cryptotest::RandomBytesOf(rng, 20));
  uint32_t seed_input = 0;
  for (const auto& key : keys) {
    std::memcpy(g_fixed_key, key.data(), 20);
    const uint32_t count = 1 + static_cast<uint32_t>(rng() % 200);
    Model model;
    std::memcpy(model.xkey, key.data(), 20);
    for (int i = 0; i < 4; ++i) model.seed[i] = static_cast<uint8_t>(seed_input >> (8 * i));

    std::vector<uint8_t> want;
    while (want.size() < count) {
      uint8_t g[20];
      model.Block(g);
      want.insert(want.end(), g, g + 20);
    }
    want.resize(count);
    std::vector<uint8_t> got(count + 1, 0xEE);
    ASSERT_EQ(RandomBytes(count, got.data()), 0);
    EXPECT_EQ(got[count], 0xEE) << "written past the count";
    got.resize(count);
    ASSERT_EQ(ToHex(got), ToHex(want)) << "count " << count;

    // The generator's seed input continues as the model's did; the next call picks it up.
    seed_input = static_cast<uint32_t>(model.seed[0]) | model.seed[1] << 8 | model.seed[2] << 16 |
                 static_cast<uint32_t>(model.seed[3]) << 24;
  }
}

TEST_F(RandomTest, RequestSplitsIntoBlocks) {
  std::memset(g_fixed_key, 0x3C, 20);
  Model model;
  std::memcpy(model.xkey, g_fixed_key, 20);
  std::memset(model.seed, 0, 4);
  SetRandomSeed(0);
  uint8_t g[3][20];
  for (auto& b : g) model.Block(b);

  uint8_t out[48];
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(RandomBytes(0, out), 0);
  EXPECT_EQ(out[0], 0xEE);

  // 45 bytes: 20, 20 and the first 5 of a third block.
  ASSERT_EQ(RandomBytes(45, out), 0);
  EXPECT_EQ(ToHex(out, 20), ToHex(g[0], 20));
  EXPECT_EQ(ToHex(out + 20, 20), ToHex(g[1], 20));
  EXPECT_EQ(ToHex(out + 40, 5), ToHex(g[2], 5));
  EXPECT_EQ(out[45], 0xEE);
}

TEST_F(RandomTest, SeedInputIsLittleEndianAndAffectsOutput) {
  std::memset(g_fixed_key, 0x11, 20);
  Model model;
  std::memcpy(model.xkey, g_fixed_key, 20);
  const uint8_t seed[4] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(model.seed, seed, 4);
  uint8_t g[20];
  model.Block(g);
  EXPECT_EQ(SetRandomSeed(0x12345678u), 0);
  uint8_t out[4];
  ASSERT_EQ(RandomBytes(4, out), 0);
  EXPECT_EQ(ToHex(out, 4), ToHex(g, 4));
}

TEST_F(RandomTest, ContinuousTestRefusesARepeatedBlock) {
  std::memset(g_fixed_key, 0x77, 20);
  uint8_t first[20], second[40];
  SetRandomSeed(5);
  ASSERT_EQ(RandomBytes(20, first), 0);
  // The same XKEY and seed input give the same first block: refused, nothing written.
  SetRandomSeed(5);
  std::memset(second, 0xEE, sizeof(second));
  EXPECT_EQ(RandomBytes(40, second), -1);
  EXPECT_EQ(second[0], 0xEE);
  // The repeated block became the previous one; the next block differs and is accepted.
  SetRandomSeed(6);
  EXPECT_EQ(RandomBytes(20, second), 0);
}

TEST(RandomSource, XkeyDiffersFromCallToCall) {
  RandomResetState();
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    uint8_t out[20];
    SetRandomSeed(0xABCD);  // the same seed input each time, as Seal does
    ASSERT_EQ(RandomBytes(20, out), 0);
    seen.insert(ToHex(out, 20));
  }
  EXPECT_EQ(seen.size(), 50u);
  // The fallback alone also differs from call to call.
  std::set<std::string> fallback;
  for (int i = 0; i < 50; ++i) {
    uint8_t key[20];
    RandomFallbackKey(key);
    fallback.insert(ToHex(key, 20));
  }
  EXPECT_EQ(fallback.size(), 50u);
  RandomResetState();
}

}  // namespace
