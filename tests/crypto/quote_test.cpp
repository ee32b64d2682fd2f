// Quote: every record verified independently with OpenSSL (the layout, the digest of the
// signed block, the signature raised to 65537 against the padded digest block, the filler),
// fresh keys per quote, the parameter errors, and a key generation that runs out of memory.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "tests/crypto/hex.h"
#include "tests/support/test_keld.h"

using cryptotest::ToHex;

namespace {

uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Checks one record as a relying party would, knowing only the quoted data and the identity.
void Verify(const std::vector<uint8_t>& q, const std::vector<uint8_t>& data,
            const std::vector<uint8_t>& identity) {
  ASSERT_EQ(q.size(), 432u);
  const uint32_t L = static_cast<uint32_t>(data.size());
  EXPECT_EQ(Le32(&q[0]), 1u);
  EXPECT_EQ(Le32(&q[4]), 432u);
  EXPECT_EQ(Le32(&q[8]), 1024u);
  EXPECT_GE(q[12], 0x80) << "modulus is not 1024 bits";
  EXPECT_EQ(q[12 + 127] & 1, 1) << "modulus is even";

  // The signed block: [L][data][identity], then filler to the end of its area.
  std::vector<uint8_t> block(4 + L + 20);
  block[0] = static_cast<uint8_t>(L);
  std::memcpy(&block[4], data.data(), L);
  std::memcpy(&block[4 + L], identity.data(), 20);
  EXPECT_EQ(ToHex(&q[140], block.size()), ToHex(block));
  for (size_t i = 140 + block.size(); i < 268; ++i) ASSERT_EQ(q[i], 0x66) << "offset " << i;

  uint8_t digest[20];
  SHA1(block.data(), block.size(), digest);
  EXPECT_EQ(ToHex(&q[268], 20), ToHex(digest, 20));
  for (size_t i = 288; i < 300; ++i) ASSERT_EQ(q[i], 0x66) << "offset " << i;
  EXPECT_EQ(Le32(&q[300]), 20u);

  // signature^65537 mod n must give back the padded digest block mod n.
  uint8_t padded[128];
  std::memset(padded, 0xAA, sizeof(padded));
  std::memcpy(padded + 4, digest, 20);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = BN_bin2bn(&q[12], 128, nullptr);
  BIGNUM* s = BN_bin2bn(&q[304], 128, nullptr);
  BIGNUM* m = BN_bin2bn(padded, 128, nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  BIGNUM* got = BN_new();
  BN_mod(m, m, n, ctx);
  EXPECT_LT(BN_cmp(s, n), 0) << "signature not reduced";
  ASSERT_EQ(BN_mod_exp(got, s, e, n, ctx), 1);
  EXPECT_EQ(BN_cmp(got, m), 0) << "signature does not verify";
  for (BIGNUM* b : {n, s, m, e, got}) BN_free(b);
  BN_CTX_free(ctx);
}

std::vector<uint8_t> QuoteOf(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> q(432 + 16, 0xEE);
  uint32_t size = 0;
  EXPECT_EQ(Quote(static_cast<uint32_t>(data.size()), data.data(), &size, q.data()),
            STATUS_SUCCESS);
  EXPECT_EQ(size, 432u);
  for (size_t i = 432; i < q.size(); ++i) EXPECT_EQ(q[i], 0xEE) << "written past the record";
  q.resize(432);
  return q;
}

class QuoteTest : public ::testing::Test {
 protected:
  dvtest::Scope scope_;
};

TEST_F(QuoteTest, RecordsVerifyWithOpenSsl) {
  const uint64_t seed = cryptotest::TestSeed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("DV_TEST_SEED=" + std::to_string(seed));
  const std::vector<uint8_t> identity = dvtest::TestKeld::DefaultIdentity();
  for (uint32_t L : {1u, 20u, 31u, 32u}) {
    SCOPED_TRACE(L);
    const auto data = cryptotest::RandomBytesOf(rng, L);
    Verify(QuoteOf(data), data, identity);
  }
  // The identity value comes from the Keld at each call.
  std::vector<uint8_t> other(20);
  for (int i = 0; i < 20; ++i) other[i] = static_cast<uint8_t>(0xF0 ^ i);
  scope_.keld().SetIdentity(other.data());
  const auto data = cryptotest::RandomBytesOf(rng, 20);
  Verify(QuoteOf(data), data, other);
}

TEST_F(QuoteTest, EveryQuoteHasItsOwnKey) {
  const std::vector<uint8_t> data(20, 0x5C);
  const auto a = QuoteOf(data), b = QuoteOf(data);
  EXPECT_NE(ToHex(&a[12], 128), ToHex(&b[12], 128));
  EXPECT_NE(ToHex(&a[304], 128), ToHex(&b[304], 128));
  // The same signed block and digest.
  EXPECT_EQ(ToHex(&a[140], 160), ToHex(&b[140], 160));
}

TEST_F(QuoteTest, ParameterErrorsWriteNothing) {
  const std::vector<uint8_t> data(40, 1);
  struct Case {
    const char* name;
    uint32_t length;
    bool data_given, size_given, quote_given;
    NTSTATUS status;
  } cases[] = {
      {"L_0", 0, true, true, true, STATUS_INVALID_PARAMETER},
      {"L_33", 33, true, true, true, STATUS_QUOTE_DATA_TOO_LONG},
      {"no_data", 20, false, true, true, STATUS_INVALID_PARAMETER},
      {"no_size", 20, true, false, true, STATUS_INVALID_PARAMETER},
      {"no_buffer", 20, true, true, false, STATUS_INVALID_PARAMETER},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> q(432, 0xEE);
    uint32_t size = 7;
    EXPECT_EQ(Quote(k.length, k.data_given ? data.data() : nullptr, k.size_given ? &size : nullptr,
                    k.quote_given ? q.data() : nullptr),
              k.status);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(q, std::vector<uint8_t>(432, 0xEE));
  }
}

TEST_F(QuoteTest, KeyGenerationOutOfMemoryGivesNoRecord) {
  const std::vector<uint8_t> data(20, 3);
  QuoteOf(data);  // the heap exists and holds whatever it keeps between calls
  const uint32_t pages = scope_.keld().PagesOut();
  ASSERT_GT(pages, 0u);
  scope_.keld().SetPageCap(pages);
  scope_.keld().FailService(KD_SVC_ALLOC_PAGES, 0);
  std::vector<uint8_t> q(432, 0xEE);
  uint32_t size = 7;
  EXPECT_EQ(Quote(20, data.data(), &size, q.data()), STATUS_QUOTE_FAILED);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(q, std::vector<uint8_t>(432, 0xEE));
  EXPECT_LE(scope_.keld().PagesOut(), pages);
}

// Page requests failing one after another, from the first on: each attempt fails cleanly
// with no record, and the pages it took are given back, until one attempt has all it needs.
TEST_F(QuoteTest, EveryPageFailureIsClean) {
  const std::vector<uint8_t> data(20, 9);
  QuoteOf(data);
  const uint32_t baseline = scope_.keld().PagesOut();
  bool succeeded = false;
  int failures = 0;
  for (int skip = 0; skip < 200 && !succeeded; ++skip) {
    SCOPED_TRACE(skip);
    scope_.keld().Reset();
    scope_.keld().FailService(KD_SVC_ALLOC_PAGES, 0, skip, 1);
    std::vector<uint8_t> q(432, 0xEE);
    uint32_t size = 7;
    const NTSTATUS s = Quote(20, data.data(), &size, q.data());
    if (s == STATUS_SUCCESS) {
      succeeded = true;
      Verify(q, data, dvtest::TestKeld::DefaultIdentity());
    } else {
      ++failures;
      EXPECT_EQ(s, STATUS_QUOTE_FAILED);
      EXPECT_EQ(size, 7u);
      EXPECT_EQ(q, std::vector<uint8_t>(432, 0xEE));
    }
    EXPECT_EQ(scope_.keld().PagesOut(), baseline) << "pages kept";
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(failures, 0) << "no page request was ever made";
}

}  // namespace
