// SHA-1, MD5, HashData and HMAC-SHA-1: the standards' known answers fed whole, piecewise and
// split at every offset; a differential run against OpenSSL; the size protocol and errors.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "tests/crypto/hex.h"

using cryptotest::FromHex;
using cryptotest::ToHex;

namespace {

// Feeds the same message to the hash contexts in many different splits and expects the digest to
// depend on the bytes alone. Sha1Pieces and Md5Pieces run one init, update and final sequence over
// a list of cut offsets, and CutsEvery turns a pattern of piece sizes into such a list. Cuts must
// ascend and stay within the message, because each piece length is an unsigned difference of two
// offsets. The remaining tests read the words of the SHA-1 context directly, or call the one-shot
// HashData and HmacSha1.
std::string Sha1Pieces(const std::string& m, const std::vector<size_t>& cuts) {
  Sha1Context c;
  EXPECT_EQ(Sha1Init(&c), 1);
  size_t at = 0;
  for (size_t cut : cuts) {
    EXPECT_EQ(Sha1Update(&c, m.data() + at, static_cast<uint32_t>(cut - at)), 1);
    at = cut;
  }
  EXPECT_EQ(Sha1Update(&c, m.data() + at, static_cast<uint32_t>(m.size() - at)), 1);
  uint8_t d[20];
  EXPECT_EQ(Sha1Final(&c, d), 1);
  return ToHex(d, 20);
}

// Walks the cuts as Sha1Pieces does, but Md5Final takes the digest first and the context second,
// the reverse of Sha1Final.
std::string Md5Pieces(const std::string& m, const std::vector<size_t>& cuts) {
  Md5Context c;
  Md5Init(&c);
  size_t at = 0;
  for (size_t cut : cuts) {
    Md5Update(&c, m.data() + at, static_cast<uint32_t>(cut - at));
    at = cut;
  }
  // Feeds what follows the last cut: the whole message when there are no cuts, and zero bytes when
  // the last cut is the message's end.
  Md5Update(&c, m.data() + at, static_cast<uint32_t>(m.size() - at));
  uint8_t d[16];
  Md5Final(d, &c);
  return ToHex(d, 16);
}

// Feeds in pieces of a repeating size pattern.
std::vector<size_t> CutsEvery(size_t n, std::vector<size_t> pattern) {
  std::vector<size_t> cuts;
  size_t at = 0, k = 0;
  while (true) {
    // For n = 10 and the pattern 1, 3, 5 the offset runs 1, 4, 9, 10, so the cuts are 1, 4 and 9
    // and the caller's final update feeds the last byte. The pattern must not be empty, because of
    // the modulo, and its sizes must add up to more than 0 or the loop would not end.
    at += pattern[k++ % pattern.size()];
    if (at >= n) break;
    cuts.push_back(at);
  }
  return cuts;
}

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

// Has to stand before the two tables: they copy this string, and such objects are initialized in
// the order of their definition within a file. Its length is exactly 15625 blocks of 64 bytes, so
// the last block hashed is padding alone.
const std::string kMillionA(1000000, 'a');

// Padding takes one marker byte and eight length bytes. 55 + 9 = 64 still fits one block, 56 needs
// a second one, and 64 fills a block and leaves the padding to the next.
const Vector kSha1Vectors[] = {
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"million_a", kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"55_bytes", std::string(55, 'x'), ""},  // digests of these come from OpenSSL below
    {"56_bytes", std::string(56, 'x'), ""},
    {"64_bytes", std::string(64, 'x'), ""},
};

// The 62 bytes of alnum leave no room for the padding in their block, and the 80 bytes of digits
// run into a second block.
const Vector kMd5Vectors[] = {
    {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message_digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"alnum", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"million_a", kMillionA, "7707d6ae4e027c70eea2a935c2296f21"},
};

std::string OpenSslSha1(const std::string& m) {
  uint8_t d[20];
  SHA1(reinterpret_cast<const uint8_t*>(m.data()), m.size(), d);
  return ToHex(d, 20);
}

TEST(Sha1, KnownAnswersEveryWay) {
  for (const Vector& v : kSha1Vectors) {
    SCOPED_TRACE(v.name);
    // The fallback to OpenSSL serves entries without digest text. The MD5 test has no such
    // fallback, so each entry of its table must carry a digest.
    const std::string want = *v.digest ? v.digest : OpenSslSha1(v.message);
    EXPECT_EQ(Sha1Pieces(v.message, {}), want);
    EXPECT_EQ(Sha1Pieces(v.message, CutsEvery(v.message.size(), {1})), want);
    EXPECT_EQ(Sha1Pieces(v.message, CutsEvery(v.message.size(), {1, 3, 5})), want);
    // 63 bytes stop one short of a block, the next 65 complete it and fill another exactly, and
    // 4097 is 64 blocks plus one byte. Messages of up to 63 bytes get no cut from this pattern.
    EXPECT_EQ(Sha1Pieces(v.message, CutsEvery(v.message.size(), {63, 65, 4097})), want);
    // Splitting at each offset hashes the message once per byte, which would be far too slow for
    // the million-byte entry. Both ends are included, so an empty first and an empty last piece
    // are tried too.
    if (v.message.size() < 200) {
      for (size_t a = 0; a <= v.message.size(); ++a) {
        EXPECT_EQ(Sha1Pieces(v.message, {a}), want) << "split at " << a;
      }
    }
  }
}

TEST(Md5, KnownAnswersEveryWay) {
  for (const Vector& v : kMd5Vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(Md5Pieces(v.message, {}), v.digest);
    EXPECT_EQ(Md5Pieces(v.message, CutsEvery(v.message.size(), {1})), v.digest);
    EXPECT_EQ(Md5Pieces(v.message, CutsEvery(v.message.size(), {1, 3, 5})), v.digest);
    if (v.message.size() < 200) {
      for (size_t a = 0; a <= v.message.size(); ++a) {
        EXPECT_EQ(Md5Pieces(v.message, {a}), v.digest) << "split at " << a;
      }
    }
  }
}

// Random messages of 0 to 4 KiB, each fed in two or three random pieces, against OpenSSL;
// every split of every length up to 130 bytes (the one- and two-block padding edges).
TEST(HashDifferential, AgainstOpenSsl) {
  const uint64_t seed = cryptotest::TestSeed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("DV_TEST_SEED=" + std::to_string(seed));
  // A failed ASSERT returns from this lambda only, so the loops below carry on with the next
  // split.
  auto check = [](const std::string& m, const std::vector<size_t>& cuts) {
    uint8_t md5[16];
    MD5(reinterpret_cast<const uint8_t*>(m.data()), m.size(), md5);
    ASSERT_EQ(Sha1Pieces(m, cuts), OpenSslSha1(m)) << "length " << m.size();
    ASSERT_EQ(Md5Pieces(m, cuts), ToHex(md5, 16)) << "length " << m.size();
  };
  for (size_t n = 0; n <= 130; ++n) {
    std::vector<uint8_t> bytes = cryptotest::RandomBytesOf(rng, n);
    std::string m(bytes.begin(), bytes.end());
    for (size_t a = 0; a <= n; ++a) check(m, {a});
  }
  for (int i = 0; i < 600; ++i) {
    const size_t n = rng() % 4097;
    std::vector<uint8_t> bytes = cryptotest::RandomBytesOf(rng, n);
    std::string m(bytes.begin(), bytes.end());
    // Both offsets may be anything from 0 to n, so empty pieces occur. They are put in order
    // afterwards because a descending pair would make an unsigned piece length wrap around.
    size_t a = n ? rng() % (n + 1) : 0, b = n ? rng() % (n + 1) : 0;
    if (a > b) std::swap(a, b);
    check(m, {a, b});
  }
}

// Pins the word layout: word 0 is the tag, words 1 to 16 hold the block being filled, and words 22
// and 23 are the low and high halves of the message length in bits. Code that moves these words
// has to change this test as well.
TEST(Sha1, ContextLayoutAndLifecycle) {
  Sha1Context c;
  Sha1Init(&c);
  EXPECT_EQ(c.words[0], kSha1Tag);
  ASSERT_EQ(Sha1Update(&c, "abcde", 5), 1);
  // Bytes are OR-ed into big-endian words; untouched bytes stay zero.
  EXPECT_EQ(c.words[1], 0x61626364u);
  // The fifth byte, 'e' or 0x65, opens the second word and takes its top byte.
  EXPECT_EQ(c.words[2], 0x65000000u);
  EXPECT_EQ(c.words[3], 0u);
  // Five bytes are counted as 5 * 8 = 40 bits.
  EXPECT_EQ(c.words[22], 40u);
  EXPECT_EQ(c.words[23], 0u);
  uint8_t d[20];
  ASSERT_EQ(Sha1Final(&c, d), 1);
  EXPECT_EQ(c.words[0], 0u);

  // A finished context refuses further use and is left as it is.
  Sha1Context before = c;
  uint8_t again[20] = {};
  EXPECT_EQ(Sha1Final(&c, again), 0);
  EXPECT_EQ(Sha1Update(&c, "x", 1), 0);
  // Compares the whole context, so a refused call may not touch even the count or the block words.
  EXPECT_EQ(std::memcmp(&before, &c, sizeof(c)), 0);

  // The transform consumes and clears the block words.
  Sha1Init(&c);
  // The values run from 0x01010101 to 0x10101010 with no zero byte in them, so a word that is not
  // cleared shows up.
  for (int i = 1; i <= 16; ++i) c.words[i] = 0x01010101u * i;
  EXPECT_EQ(Sha1Transform(&c), 1);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(c.words[i], 0u);
}

TEST(Sha1, LengthCountCarriesIntoHighWord) {
  // Start just below 2^32 bits so that the next update carries.
  Sha1Context c;
  Sha1Init(&c);
  c.words[22] = 0xFFFFFFF8u;  // 2^32 - 8 bits: a multiple of 512 bits minus one byte
  ASSERT_EQ(Sha1Update(&c, "ab", 2), 1);
  // Two bytes add 16 bits: 0xFFFFFFF8 + 16 = 0x100000008, which leaves 8 in the low word and
  // carries 1 into the high one.
  EXPECT_EQ(c.words[22], 8u);
  EXPECT_EQ(c.words[23], 1u);
}

TEST(HashData, SizeProtocolAndErrors) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t digest[20];
  struct Case {
    const char* name;
    uint32_t algorithm;
    const void* data;
    uint32_t length;
    bool digest_given;
    bool length_given;
    uint32_t capacity;
    NTSTATUS status;
    // A buffer that is too small gets the digest size back, a roomy one is cut from 64 to 20, and
    // a parameter error leaves the value alone. A missing digest counts as a size query only with
    // capacity 0; with 20 it is a parameter error. An unknown algorithm is refused even as a size
    // query. An empty message is refused here, although the SHA-1 context accepts one.
    uint32_t length_after;
  } cases[] = {
      {"sha1_ok", kHashSha1, abc, 3, true, true, 20, STATUS_SUCCESS, 20},
      {"sha1_roomy", kHashSha1, abc, 3, true, true, 64, STATUS_SUCCESS, 20},
      {"md5_ok", kHashMd5, abc, 3, true, true, 16, STATUS_SUCCESS, 16},
      {"sha1_short", kHashSha1, abc, 3, true, true, 19, STATUS_BUFFER_TOO_SMALL, 20},
      {"md5_short", kHashMd5, abc, 3, true, true, 15, STATUS_BUFFER_TOO_SMALL, 16},
      {"sha1_size_query", kHashSha1, abc, 3, false, true, 0, STATUS_BUFFER_TOO_SMALL, 20},
      {"md5_size_query", kHashMd5, abc, 3, false, true, 0, STATUS_BUFFER_TOO_SMALL, 16},
      {"empty_message", kHashSha1, abc, 0, true, true, 20, STATUS_INVALID_PARAMETER, 20},
      {"no_data", kHashSha1, nullptr, 3, true, true, 20, STATUS_INVALID_PARAMETER, 20},
      {"no_length", kHashSha1, abc, 3, true, false, 0, STATUS_INVALID_PARAMETER, 0},
      {"no_digest", kHashSha1, abc, 3, false, true, 20, STATUS_INVALID_PARAMETER, 20},
      {"unknown_algorithm", 0x8005, abc, 3, true, true, 20, STATUS_INVALID_PARAMETER, 20},
      {"unknown_size_query", 0x800C, abc, 3, false, true, 0, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Refilled for each case, because a successful one leaves its digest behind and the untouched
    // check needs the fill value.
    std::memset(digest, 0xEE, sizeof(digest));
    uint32_t length = k.capacity;
    EXPECT_EQ(HashData(k.algorithm, k.data, k.length, k.digest_given ? digest : nullptr,
                       k.length_given ? &length : nullptr),
              k.status);
    if (k.length_given) {
      EXPECT_EQ(length, k.length_after);
    }
    if (k.status == STATUS_SUCCESS) {
      // Uses the reported length, so a wrong length fails here as well as a wrong digest.
      EXPECT_EQ(ToHex(digest, length), k.algorithm == kHashSha1
                                           ? "a9993e364706816aba3e25717850c26c9cd0d89d"
                                           : "900150983cd24fb0d6963f7d28e17f72");
    } else {
      EXPECT_EQ(digest[0], 0xEE) << "digest written on failure";
    }
  }
}

// RFC 2202, HMAC-SHA-1.
TEST(HmacSha1, Rfc2202) {
  struct Case {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* mac;
  };
  // Copies the characters without a terminating zero, which would otherwise be authenticated as
  // part of the text.
  auto s = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  // Keys shorter than the 64-byte block, such as the 4-byte one, are filled up with zeros, while
  // the 80-byte keys are first hashed down to 20 bytes. Both routes are covered.
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), s("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {s("Jefe"), s("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::vector<uint8_t>(20, 0x0c), s("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::vector<uint8_t>(80, 0xaa), s("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::vector<uint8_t>(80, 0xaa),
       s("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mac);
    uint8_t out[20];
    // The data comes before the key, while OpenSSL's HMAC takes the key first. Success is 0 here,
    // whereas the SHA-1 context functions return 1.
    ASSERT_EQ(HmacSha1(k.data.data(), static_cast<uint32_t>(k.data.size()), k.key.data(),
                       static_cast<uint32_t>(k.key.size()), out, 20),
              0);
    EXPECT_EQ(ToHex(out, 20), k.mac);
  }
}

TEST(HmacSha1, OutputLengths) {
  const std::string mac = "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79";
  uint8_t out[32];
  std::memset(out, 0xEE, sizeof(out));
  // 12 bytes: the first 12 of the MAC, nothing beyond.
  ASSERT_EQ(HmacSha1("what do ya want for nothing?", 28, "Jefe", 4, out, 12), 0);
  // Twelve bytes are 24 hex digits.
  EXPECT_EQ(ToHex(out, 12), mac.substr(0, 24));
  EXPECT_EQ(out[12], 0xEE);
  // 32 bytes: the MAC, then zeros.
  ASSERT_EQ(HmacSha1("what do ya want for nothing?", 28, "Jefe", 4, out, 32), 0);
  EXPECT_EQ(ToHex(out, 20), mac);
  // The buffer is not refilled between the two calls, so bytes 20 to 31 still held 0xEE and these
  // zeros must come from the second call.
  EXPECT_EQ(ToHex(out + 20, 12), std::string(24, '0'));
}

// Keys across the 64-byte block edge and data across block edges, against OpenSSL.
TEST(HmacSha1, DifferentialKeysAroundBlockSize) {
  const uint64_t seed = cryptotest::TestSeed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("DV_TEST_SEED=" + std::to_string(seed));
  // Runs past 64, the length beyond which a key is hashed before use, so 64 and 65 fall on
  // different routes.
  for (size_t klen = 0; klen <= 140; ++klen) {
    // The inner hash takes a full 64-byte key block before the data, so these lengths meet the
    // same padding and block edges as a plain message: 55 still fits its padding, 56 does not.
    for (size_t dlen : {0, 1, 55, 56, 63, 64, 65, 200}) {
      // One spare byte each, so that an empty key or message still has a non-null pointer
      // (OpenSSL refuses a null key).
      auto key = cryptotest::RandomBytesOf(rng, klen + 1);
      auto data = cryptotest::RandomBytesOf(rng, dlen + 1);
      uint8_t ours[20], theirs[20];
      unsigned int n = 0;
      HMAC(EVP_sha1(), key.data(), static_cast<int>(klen), data.data(), dlen, theirs, &n);
      // The lengths leave out the spare byte, so klen 0 and dlen 0 really test an empty key and an
      // empty message.
      HmacSha1(data.data(), static_cast<uint32_t>(dlen), key.data(), static_cast<uint32_t>(klen),
               ours, 20);
      ASSERT_EQ(ToHex(ours, 20), ToHex(theirs, 20)) << "key " << klen << " data " << dlen;
    }
  }
}

}  // namespace
