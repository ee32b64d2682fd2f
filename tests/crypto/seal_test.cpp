// Seal and Unseal: round trips for every length, the size answers, blobs for another agent,
// and altered, truncated and reordered blobs refused without writing past exact-size buffers.
// Tampered plaintexts are re-encrypted with OpenSSL under the build's seal key, so the checks
// behind the padding are reached.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "dv_build_settings.h"
#include "tests/crypto/hex.h"
#include "tests/support/test_keld.h"

using cryptotest::ToHex;

namespace {

const uint8_t kAgentA[20] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                             0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
const uint8_t kAgentB[20] = {0x0B, 0x1B, 0x2B, 0x3B, 0x4B, 0x5B, 0x6B, 0x7B, 0x8B, 0x9B,
                             0xAB, 0xBB, 0xCB, 0xDB, 0xEB, 0xFB, 0x0C, 0x1C, 0x2C, 0x3C};

void BecomeAgent(const uint8_t identity[20]) {
  dvtest::TestKeld::Get().SetIdentity(identity);
}

std::vector<uint8_t> SealOf(const std::vector<uint8_t>& data, const uint8_t* recipient = nullptr) {
  uint32_t size = 0;
  EXPECT_EQ(Seal(static_cast<uint32_t>(data.size()), data.data(), recipient ? 20 : 0, recipient,
                 &size, nullptr),
            STATUS_BUFFER_TOO_SMALL);
  std::vector<uint8_t> blob(size);
  EXPECT_EQ(Seal(static_cast<uint32_t>(data.size()), data.data(), recipient ? 20 : 0, recipient,
                 &size, blob.data()),
            STATUS_SUCCESS);
  EXPECT_EQ(size, blob.size());
  return blob;
}

// What Unseal did, with the data buffer allocated to exactly `capacity` bytes so that the
// sanitizer reports any write past it.
struct Opened {
  NTSTATUS status;
  uint32_t data_length;
  uint32_t identity_length;
  std::vector<uint8_t> data;  // the whole buffer after the call
  std::vector<uint8_t> identity;
};

Opened UnsealOf(const std::vector<uint8_t>& blob, uint32_t capacity) {
  auto exact_blob = std::make_unique<uint8_t[]>(blob.size());
  std::memcpy(exact_blob.get(), blob.data(), blob.size());
  auto data = std::make_unique<uint8_t[]>(capacity);
  std::memset(data.get(), 0xEE, capacity);
  auto identity = std::make_unique<uint8_t[]>(20);
  std::memset(identity.get(), 0xEE, 20);
  Opened o;
  o.data_length = capacity;
  o.identity_length = 20;
  o.status = Unseal(static_cast<uint32_t>(blob.size()), exact_blob.get(), &o.data_length,
                    data.get(), &o.identity_length, identity.get());
  o.data.assign(data.get(), data.get() + capacity);
  o.identity.assign(identity.get(), identity.get() + 20);
  return o;
}

// The sealed block inside a blob, and a blob made from any block, under the build's key.
std::vector<uint8_t> OpenSslEcb(bool encrypt, const std::vector<uint8_t>& in, bool padding) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 32);
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, dvbuild::kSealKey, nullptr,
                              encrypt ? 1 : 0) == 1;
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  out.resize(n1 + n2);
  return out;
}
std::vector<uint8_t> PlainOf(const std::vector<uint8_t>& blob) {
  return OpenSslEcb(false, blob, true);
}
std::vector<uint8_t> BlobOf(const std::vector<uint8_t>& plain) {
  return OpenSslEcb(true, plain, true);
}

// A correct tag for a block whose fields were changed, so that only the field checks remain.
void Retag(std::vector<uint8_t>& plain, uint32_t n) {
  unsigned int length = 0;
  HMAC(EVP_sha1(), dvbuild::kSealTagKey, 20, plain.data(), n + 48, plain.data() + 48 + n, &length);
}

class SealTest : public ::testing::Test {
 protected:
  void SetUp() override { BecomeAgent(kAgentA); }
  dvtest::Scope scope_;
};

TEST_F(SealTest, RoundTripEveryLength) {
  const uint64_t seed = cryptotest::TestSeed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("DV_TEST_SEED=" + std::to_string(seed));
  for (uint32_t n = 1; n <= kSealMaxData; ++n) {
    const auto data = cryptotest::RandomBytesOf(rng, n);
    const auto blob = SealOf(data);
    ASSERT_EQ(blob.size(), 16 * ((n + 68) / 16 + 1)) << n;

    // The layout inside: salt, n, data, recipient, sealer, tag.
    const auto plain = PlainOf(blob);
    ASSERT_EQ(plain.size(), n + 68);
    EXPECT_EQ(plain[4] | plain[5] << 8 | plain[6] << 16 | plain[7] << 24, static_cast<int>(n));
    EXPECT_EQ(0, std::memcmp(plain.data() + 8, data.data(), n));
    EXPECT_EQ(0, std::memcmp(plain.data() + 8 + n, kAgentA, 20));
    EXPECT_EQ(0, std::memcmp(plain.data() + 28 + n, kAgentA, 20));
    uint8_t tag[20];
    unsigned int tag_length = 0;
    HMAC(EVP_sha1(), dvbuild::kSealTagKey, 20, plain.data(), n + 48, tag, &tag_length);
    EXPECT_EQ(0, std::memcmp(plain.data() + 48 + n, tag, 20));

    // Opened with an exact-size buffer and with the 1,024 bytes that suffice for any blob.
    for (uint32_t capacity : {n, kSealMaxData}) {
      const Opened o = UnsealOf(blob, capacity);
      ASSERT_EQ(o.status, STATUS_SUCCESS) << n;
      ASSERT_EQ(o.data_length, n);
      ASSERT_EQ(0, std::memcmp(o.data.data(), data.data(), n));
      ASSERT_EQ(o.identity_length, 20u);
      ASSERT_EQ(0, std::memcmp(o.identity.data(), kAgentA, 20));
    }
  }
}

TEST_F(SealTest, SaltMakesEveryBlobDifferent) {
  const std::vector<uint8_t> key(16, 0x42);
  std::set<std::string> blobs;
  for (int i = 0; i < 20; ++i) blobs.insert(ToHex(SealOf(key)));
  EXPECT_EQ(blobs.size(), 20u);
}

TEST_F(SealTest, SealSizesAndErrors) {
  std::vector<uint8_t> data(1100, 0x5A), out(1300, 0xEE);
  struct Case {
    const char* name;
    uint32_t n;
    bool data_given;
    uint32_t recipient_length;
    const uint8_t* recipient;
    bool out_given;
    uint32_t capacity;
    NTSTATUS status;
    uint32_t size_after;
  } cases[] = {
      {"size_n1", 1, true, 0, nullptr, false, 0, STATUS_BUFFER_TOO_SMALL, 80},
      {"size_n11", 11, true, 0, nullptr, false, 0, STATUS_BUFFER_TOO_SMALL, 80},
      {"size_n12", 12, true, 0, nullptr, false, 0, STATUS_BUFFER_TOO_SMALL, 96},
      {"size_n16", 16, true, 0, nullptr, false, 0, STATUS_BUFFER_TOO_SMALL, 96},
      {"size_n1024", 1024, true, 0, nullptr, false, 0, STATUS_BUFFER_TOO_SMALL, 1104},
      {"seal_n1024", 1024, true, 0, nullptr, true, 1104, STATUS_SUCCESS, 1104},
      {"too_long", 1025, true, 0, nullptr, true, 1200, STATUS_SEAL_DATA_TOO_LONG, 1200},
      {"empty", 0, true, 0, nullptr, true, 1200, STATUS_INVALID_PARAMETER, 1200},
      {"no_data", 16, false, 0, nullptr, true, 1200, STATUS_INVALID_PARAMETER, 1200},
      {"recipient_19", 16, true, 19, kAgentB, true, 1200, STATUS_INVALID_PARAMETER, 1200},
      {"capacity_short", 16, true, 0, nullptr, true, 95, STATUS_BUFFER_TOO_SMALL, 96},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::fill(out.begin(), out.end(), 0xEE);
    uint32_t size = k.capacity;
    EXPECT_EQ(Seal(k.n, k.data_given ? data.data() : nullptr, k.recipient_length, k.recipient,
                   &size, k.out_given ? out.data() : nullptr),
              k.status);
    EXPECT_EQ(size, k.size_after);
    if (k.status != STATUS_SUCCESS && k.status != STATUS_BUFFER_TOO_SMALL) {
      EXPECT_EQ(out[0], 0xEE) << "written on a parameter failure";
    }
    EXPECT_EQ(out[k.capacity], 0xEE) << "written past the capacity";
  }
  // A size question without a size argument still answers "too small".
  EXPECT_EQ(Seal(4, data.data(), 0, nullptr, nullptr, nullptr), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(SealTest, UnsealSizeAnswersAndLimits) {
  const std::vector<uint8_t> data(16, 0x33);
  const auto blob = SealOf(data);
  std::vector<uint8_t> garbage(4096, 0x99);
  // 2,048 bytes whose last decrypted byte is 0, which no padding ends with. (Noise would end
  // with valid padding under one build key in a few hundred.)
  std::vector<uint8_t> plain(2048, 0x99);
  plain.back() = 0;
  const std::vector<uint8_t> bad_padding = OpenSslEcb(true, plain, false);
  uint8_t buffer[1024], id[32];

  // No identity buffer: 20 is answered before anything is decrypted (the blob is not even
  // a valid length).
  uint32_t data_length = sizeof(buffer), identity_length = 0;
  EXPECT_EQ(Unseal(2049, garbage.data(), &data_length, buffer, &identity_length, nullptr),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(identity_length, 20u);
  EXPECT_EQ(data_length, sizeof(buffer));
  // An identity buffer under 20 bytes is answered the same way.
  identity_length = 19;
  EXPECT_EQ(Unseal(static_cast<uint32_t>(blob.size()), blob.data(), &data_length, buffer,
                   &identity_length, id),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(identity_length, 20u);

  struct Case {
    const char* name;
    const uint8_t* blob;
    uint32_t blob_length;
    NTSTATUS status;
  } cases[] = {
      {"blob_2049", garbage.data(), 2049, STATUS_SEAL_BLOB_TOO_LONG},
      {"blob_4096", garbage.data(), 4096, STATUS_SEAL_BLOB_TOO_LONG},
      {"blob_100", garbage.data(), 100, STATUS_INVALID_PARAMETER},
      {"blob_empty", blob.data(), 0, STATUS_INVALID_PARAMETER},
      {"blob_missing", nullptr, 80, STATUS_INVALID_PARAMETER},
      {"blob_2048_bad_padding", bad_padding.data(), 2048, STATUS_INVALID_PARAMETER},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    data_length = sizeof(buffer);
    identity_length = 20;
    std::memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(Unseal(k.blob_length, k.blob, &data_length, buffer, &identity_length, id), k.status);
    EXPECT_EQ(buffer[0], 0xEE);
  }

  // No data buffer, and one byte short: n is answered and nothing is written.
  identity_length = 20;
  EXPECT_EQ(Unseal(static_cast<uint32_t>(blob.size()), blob.data(), &data_length, nullptr,
                   &identity_length, id),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(data_length, 16u);
  const Opened o = UnsealOf(blob, 15);
  EXPECT_EQ(o.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(o.data_length, 16u);
  EXPECT_EQ(o.data, std::vector<uint8_t>(15, 0xEE));
  EXPECT_EQ(o.identity, std::vector<uint8_t>(20, 0xEE));

  // A buffer given without its size argument is a parameter error.
  identity_length = 20;
  EXPECT_EQ(Unseal(static_cast<uint32_t>(blob.size()), blob.data(), nullptr, buffer,
                   &identity_length, id),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(
      Unseal(static_cast<uint32_t>(blob.size()), blob.data(), &data_length, buffer, nullptr, id),
      STATUS_INVALID_PARAMETER);
}

TEST_F(SealTest, OnlyTheRecipientOpens) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Sealed by A to itself: B is refused, and the buffers are left zeroed with n reported.
  const auto own = SealOf(data);
  BecomeAgent(kAgentB);
  Opened o = UnsealOf(own, 16);
  EXPECT_EQ(o.status, STATUS_SEAL_NOT_FOR_AGENT);
  EXPECT_EQ(o.data_length, 16u);
  EXPECT_EQ(o.data, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(o.identity, std::vector<uint8_t>(20, 0));

  // Sealed by A to B: B opens it and learns A as the sealer; A itself cannot.
  BecomeAgent(kAgentA);
  const auto to_b = SealOf(data, kAgentB);
  EXPECT_EQ(UnsealOf(to_b, 16).status, STATUS_SEAL_NOT_FOR_AGENT);
  BecomeAgent(kAgentB);
  o = UnsealOf(to_b, 16);
  ASSERT_EQ(o.status, STATUS_SUCCESS);
  EXPECT_EQ(o.data, data);
  EXPECT_EQ(0, std::memcmp(o.identity.data(), kAgentA, 20));
}

// Blocks changed behind a valid encryption, each with the precise rejection.
TEST_F(SealTest, AlteredSealedBlocks) {
  const std::vector<uint8_t> data(16, 0x61);
  const auto plain = PlainOf(SealOf(data));
  ASSERT_EQ(plain.size(), 84u);
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
    NTSTATUS status;
  } cases[] = {
      {"salt", [](std::vector<uint8_t>& p) { p[0] ^= 1; }, STATUS_SEAL_NOT_FOR_AGENT},
      {"data", [](std::vector<uint8_t>& p) { p[8 + 15] ^= 0x80; }, STATUS_SEAL_NOT_FOR_AGENT},
      {"sealer", [](std::vector<uint8_t>& p) { p[28 + 16] ^= 4; }, STATUS_SEAL_NOT_FOR_AGENT},
      {"tag", [](std::vector<uint8_t>& p) { p[83] ^= 1; }, STATUS_SEAL_NOT_FOR_AGENT},
      {"recipient_retagged",
       [](std::vector<uint8_t>& p) {
         p[8 + 16] ^= 1;
         Retag(p, 16);
       },
       STATUS_SEAL_NOT_FOR_AGENT},
      // A length that runs past the plaintext is refused before anything is read or written.
      {"length_17", [](std::vector<uint8_t>& p) { p[4] = 17; }, STATUS_SEAL_BAD_BLOB},
      {"length_huge", [](std::vector<uint8_t>& p) { p[7] = 0x80; }, STATUS_SEAL_BAD_BLOB},
      {"length_wraps", [](std::vector<uint8_t>& p) { p[4] = p[5] = p[6] = p[7] = 0xFF; },
       STATUS_SEAL_BAD_BLOB},
      // A shorter length moves the fields: the recipient no longer matches.
      {"length_15", [](std::vector<uint8_t>& p) { p[4] = 15; }, STATUS_SEAL_NOT_FOR_AGENT},
      {"too_short_for_length", [](std::vector<uint8_t>& p) { p.resize(6); }, STATUS_SEAL_BAD_BLOB},
      {"one_byte_short", [](std::vector<uint8_t>& p) { p.pop_back(); }, STATUS_SEAL_BAD_BLOB},
      // A trailing byte is outside every field: a correct block with room to spare opens.
      {"extra_byte", [](std::vector<uint8_t>& p) { p.push_back(0); }, STATUS_SUCCESS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto changed = plain;
    k.change(changed);
    const Opened o = UnsealOf(BlobOf(changed), 16);
    EXPECT_EQ(o.status, k.status);
    if (k.status == STATUS_SEAL_BAD_BLOB) {
      EXPECT_EQ(o.data_length, 16u) << "the length was written";
      EXPECT_EQ(o.data, std::vector<uint8_t>(16, 0xEE));
      EXPECT_EQ(o.identity, std::vector<uint8_t>(20, 0xEE));
    }
    if (k.status != STATUS_SUCCESS) {
      for (uint8_t b : o.data) ASSERT_TRUE(b == 0 || b == 0xEE) << "data leaked";
    }
  }
}

// Every ciphertext byte flipped, every prefix, every block order: never accepted, never a write
// past the 16-byte buffer of the offline copy's call.
TEST_F(SealTest, DamagedBlobsRefused) {
  const uint64_t seed = cryptotest::TestSeed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("DV_TEST_SEED=" + std::to_string(seed));
  const auto data = cryptotest::RandomBytesOf(rng, 16);
  const auto blob = SealOf(data);  // 96 bytes, six blocks
  for (size_t i = 0; i < blob.size(); ++i) {
    auto changed = blob;
    changed[i] ^= static_cast<uint8_t>(1 + rng() % 255);
    EXPECT_NE(UnsealOf(changed, 16).status, STATUS_SUCCESS) << "byte " << i;
  }
  for (size_t length = 1; length < blob.size(); ++length) {
    const std::vector<uint8_t> prefix(blob.begin(), blob.begin() + static_cast<long>(length));
    EXPECT_NE(UnsealOf(prefix, 16).status, STATUS_SUCCESS) << "prefix " << length;
  }
  // Block orders: every swap of two blocks, and every block dropped.
  const size_t blocks = blob.size() / 16;
  for (size_t a = 0; a < blocks; ++a) {
    for (size_t b = a + 1; b < blocks; ++b) {
      auto swapped = blob;
      std::swap_ranges(swapped.begin() + 16 * a, swapped.begin() + 16 * a + 16,
                       swapped.begin() + 16 * b);
      EXPECT_NE(UnsealOf(swapped, 16).status, STATUS_SUCCESS) << a << " <-> " << b;
    }
    auto dropped = blob;
    dropped.erase(dropped.begin() + 16 * a, dropped.begin() + 16 * a + 16);
    EXPECT_NE(UnsealOf(dropped, 16).status, STATUS_SUCCESS) << "without " << a;
  }
  // A long blob whose first block (salt and length) is moved in front of a short blob's tail:
  // the length promises more than there is.
  const auto long_blob = SealOf(cryptotest::RandomBytesOf(rng, 600));
  std::vector<uint8_t> spliced(long_blob.begin(), long_blob.begin() + 16);
  spliced.insert(spliced.end(), blob.begin() + 16, blob.end());
  const Opened o = UnsealOf(spliced, 16);
  EXPECT_EQ(o.status, STATUS_SEAL_BAD_BLOB);
}

// Without an identity value from the Keld, nothing can be opened: the check is not made
// against the zeros the failed fetch leaves.
TEST_F(SealTest, NothingWithoutTheIdentityValue) {
  const std::vector<uint8_t> data(16, 0x77);
  const auto own = SealOf(data);
  scope_.keld().FailService(KD_SVC_IDENTITY, static_cast<uintptr_t>(STATUS_UNSUCCESSFUL));
  Opened o = UnsealOf(own, 16);
  EXPECT_EQ(o.status, STATUS_SEAL_NOT_FOR_AGENT);
  EXPECT_EQ(o.data, std::vector<uint8_t>(16, 0));

  // Sealing reports the failure instead of a blob nobody could open; nothing past the
  // capacity is touched.
  std::vector<uint8_t> blob(96 + 1, 0xEE);
  uint32_t size = 96;
  EXPECT_EQ(Seal(16, data.data(), 0, nullptr, &size, blob.data()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(blob[96], 0xEE);

  // A blob whose recipient is all zeros, the value a failed fetch leaves, stays closed too.
  const uint8_t zeros[20] = {};
  scope_.keld().Reset();
  BecomeAgent(kAgentA);
  const auto to_zeros = SealOf(data, zeros);
  scope_.keld().FailService(KD_SVC_IDENTITY, static_cast<uintptr_t>(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(UnsealOf(to_zeros, 16).status, STATUS_SEAL_NOT_FOR_AGENT);
}

}  // namespace
