// AES: the FIPS-197 example vectors for the three key lengths, block padding and its checks,
// the size protocol, overlapping buffers, and a differential run against OpenSSL's ECB mode
// with PKCS#7 padding over random keys and lengths.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "tests/crypto/hex.h"

using cryptotest::FromHex;
using cryptotest::ToHex;

namespace {

// Sets AesSetKey, AesCryptBlock, AesEncrypt and AesDecrypt against published vectors, hand-made
// paddings and OpenSSL. Encrypt walks the two-call size protocol and hands its ciphertext to the
// tests, RawEncrypt skips the padding step so that a test can choose the last plaintext bytes
// itself, and OpenSslEcb is the independent reference. The tests share no state: each builds its
// own key and buffers. A context has to pass through AesSetKey before AesCryptBlock uses it, and
// the length variable must hold the output capacity when AesEncrypt or AesDecrypt is called.
std::vector<uint8_t> OpenSslEcb(bool encrypt, const std::vector<uint8_t>& key,
                                const std::vector<uint8_t>& in, bool* ok) {
  // A size other than 16 or 24 falls through to AES-256, which reads 32 key bytes, so callers must
  // pass 16, 24 or 32.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds at most 16 bytes, so 32 spare bytes leave room for the output in both directions.
  std::vector<uint8_t> out(in.size() + 32);
  // The && chain below stops at the first failing call, so both counts need a value beforehand.
  // Final writes behind the n1 bytes from Update, and when decrypting it is the step that checks
  // the padding.
  int n1 = 0, n2 = 0;
  *ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // On failure the result is empty, so blocks that Update decrypted before Final refused the
  // padding do not reach the caller.
  out.resize(*ok ? n1 + n2 : 0);
  return out;
}

// The first call gives no output and a capacity of 0, so it must report STATUS_BUFFER_TOO_SMALL
// and leave the padded size in length. The checks are EXPECT because gtest's ASSERT cannot be used
// in a function that returns a value.
std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
  uint32_t length = 0;
  EXPECT_EQ(AesEncrypt(static_cast<uint32_t>(key.size()), key.data(),
                       static_cast<uint32_t>(in.size()), in.data(), &length, nullptr),
            STATUS_BUFFER_TOO_SMALL);
  // The queried size becomes both the allocation and the capacity of the second call; 17 input
  // bytes give 32.
  std::vector<uint8_t> out(length);
  EXPECT_EQ(AesEncrypt(static_cast<uint32_t>(key.size()), key.data(),
                       static_cast<uint32_t>(in.size()), in.data(), &length, out.data()),
            STATUS_SUCCESS);
  EXPECT_EQ(length, out.size());
  return out;
}

// FIPS-197 appendix C: the plaintext 00 11 .. ff under the keys 00 01 .. of each length.
TEST(Aes, Fips197Examples) {
  const auto plain = FromHex("00112233445566778899aabbccddeeff");
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    const auto key = FromHex(k.key);
    AesContext context;
    // AesSetKey takes the round count, which is the key length in words plus 6: 16 bytes give 4 +
    // 6 = 10, 24 give 12 and 32 give 14.
    AesSetKey(&context, key.data(), static_cast<uint32_t>(key.size() / 4 + 6));
    uint8_t block[16];
    // The last argument picks the direction: 1 encrypts, 0 decrypts. One AesSetKey call serves
    // both, because the context holds both sets of round keys.
    AesCryptBlock(plain.data(), block, &context, 1);
    EXPECT_EQ(ToHex(block, 16), k.cipher);
    AesCryptBlock(block, block, &context, 0);  // in place
    EXPECT_EQ(ToHex(block, 16), ToHex(plain));
  }
  // FIPS-197 appendix A.1: the last round key of the 128-bit example key.
  const auto key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  AesContext context;
  AesSetKey(&context, key.data(), 10);
  uint8_t last[16];
  // Ten rounds need eleven round keys of four words, so the last one is words 40 to 43. Copying
  // the words as memory and matching the standard's byte string shows that they hold the key bytes
  // in memory order.
  for (int i = 0; i < 4; ++i) std::memcpy(last + 4 * i, &context.keys[40 + i], 4);
  EXPECT_EQ(ToHex(last, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
  // The decryption keys keep round keys 0 and Nr unchanged.
  EXPECT_EQ(std::memcmp(&context.keys[44], &context.keys[0], 16), 0);
  // Here the decryption keys start at word 44, directly after the 4 * 11 encryption words, so
  // their round 10 is found at 44 + 40.
  EXPECT_EQ(std::memcmp(&context.keys[44 + 40], &context.keys[40], 16), 0);
}

// The padded size is (n / 16 + 1) * 16: lengths 1 and 15 give 16, while 16 and 17 give 32. A whole
// number of blocks still gains a block, so the last plaintext byte is a pad byte in each case.
TEST(Aes, PaddingLengths) {
  const auto key = FromHex("000102030405060708090a0b0c0d0e0f");
  // 16 bytes give 32; the last block is sixteen 0x10 bytes encrypted alone.
  const auto out = Encrypt(key, std::vector<uint8_t>(16, 0x42));
  ASSERT_EQ(out.size(), 32u);
  // ECB encrypts equal blocks to equal ciphertext, so the first block of this result is what the
  // padding block of out must look like. Its own second block is padding again and is not
  // compared.
  const auto pad_block = Encrypt(key, std::vector<uint8_t>(16, 0x10));
  EXPECT_EQ(ToHex(out.data() + 16, 16), ToHex(pad_block.data(), 16));
  EXPECT_EQ(Encrypt(key, std::vector<uint8_t>(15, 1)).size(), 16u);
  EXPECT_EQ(Encrypt(key, std::vector<uint8_t>(1, 1)).size(), 16u);
  EXPECT_EQ(Encrypt(key, std::vector<uint8_t>(17, 1)).size(), 32u);
}

// Builds a ciphertext whose plaintext is given exactly (its own padding included), by
// encrypting block by block with the raw cipher.
std::vector<uint8_t> RawEncrypt(const std::vector<uint8_t>& key, std::vector<uint8_t> plain) {
  AesContext context;
  // Ten rounds fit a 16-byte key only. The plaintext must also be a multiple of 16 bytes, because
  // the loop works in whole blocks and would run past the end of a partial one.
  AesSetKey(&context, key.data(), 10);
  for (size_t i = 0; i < plain.size(); i += 16) {
    // Works in place on the by-value copy, so the caller's plaintext stays intact for a later
    // comparison.
    AesCryptBlock(plain.data() + i, plain.data() + i, &context, 1);
  }
  return plain;
}

// The last byte p must be 1 to 16 and the last p bytes must all equal p; then the length becomes
// 32 - p, so two 0x02 bytes give 30. A refusal leaves the length at 32. In pad_far_byte_differs
// fifteen bytes match and only the sixteenth from the end is wrong, so a check that stops one byte
// early would accept it.
TEST(Aes, DecryptPaddingChecks) {
  const auto key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;  // the last bytes of a 32-byte plaintext
    NTSTATUS status;
    uint32_t length;
  } cases[] = {
      {"last_byte_zero", {0x00}, STATUS_INVALID_PARAMETER, 32},
      {"last_byte_17", {0x11}, STATUS_INVALID_PARAMETER, 32},
      {"last_byte_ff", {0xFF}, STATUS_INVALID_PARAMETER, 32},
      {"one_byte_pad", {0x01}, STATUS_SUCCESS, 31},
      {"two_bytes_pad", {0x02, 0x02}, STATUS_SUCCESS, 30},
      {"pad_byte_differs", {0x01, 0x03, 0x03}, STATUS_INVALID_PARAMETER, 32},
      {"pad_far_byte_differs",
       {0x0F, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
        0x10},
       STATUS_INVALID_PARAMETER,
       32},
      {"whole_pad_block", std::vector<uint8_t>(16, 0x10), STATUS_SUCCESS, 16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The fill 0x5A is not a valid pad value, so bytes in front of the tail cannot pass for
    // padding.
    std::vector<uint8_t> plain(32, 0x5A);
    std::copy(k.tail.begin(), k.tail.end(), plain.end() - static_cast<long>(k.tail.size()));
    const auto cipher = RawEncrypt(key, plain);
    std::vector<uint8_t> out(32, 0xEE);
    uint32_t length = 32;
    EXPECT_EQ(AesDecrypt(16, key.data(), 32, cipher.data(), &length, out.data()), k.status);
    EXPECT_EQ(length, k.length);
    // Only the message bytes are compared; what out holds after a refusal is left open here.
    if (k.status == STATUS_SUCCESS) {
      EXPECT_EQ(ToHex(out.data(), length), ToHex(plain.data(), length));
    }
  }
}

TEST(Aes, ParameterChecksAndSizeProtocol) {
  // The key has 32 bytes so that the same array serves key lengths 16, 24 and 32.
  const auto key = FromHex("000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f");
  std::vector<uint8_t> data(32, 7), out(64, 0xEE);
  uint32_t length;
  struct Case {
    const char* name;
    bool encrypt;
    uint32_t key_length;
    bool key_given, data_given, length_given, output_given;
    uint32_t data_length, capacity;
    NTSTATUS status;
    // A parameter error leaves the capacity unchanged, while STATUS_BUFFER_TOO_SMALL replaces it
    // with the size needed. For encryption that is the padded size, 20 giving 32. For decryption
    // it is the ciphertext length: a 32-byte ciphertext holds at most 31 message bytes, yet a
    // capacity of 31 is refused.
    uint32_t length_after;
  } cases[] = {
      {"enc_key_15", true, 15, true, true, true, true, 16, 64, STATUS_INVALID_PARAMETER, 64},
      {"enc_key_0", true, 0, true, true, true, true, 16, 64, STATUS_INVALID_PARAMETER, 64},
      {"enc_no_key", true, 16, false, true, true, true, 16, 64, STATUS_INVALID_PARAMETER, 64},
      {"enc_no_data", true, 16, true, false, true, true, 16, 64, STATUS_INVALID_PARAMETER, 64},
      {"enc_no_length", true, 16, true, true, false, true, 16, 64, STATUS_INVALID_PARAMETER, 0},
      {"enc_empty", true, 16, true, true, true, true, 0, 64, STATUS_INVALID_PARAMETER, 64},
      {"enc_size_query", true, 16, true, true, true, false, 20, 0, STATUS_BUFFER_TOO_SMALL, 32},
      {"enc_short", true, 24, true, true, true, true, 16, 31, STATUS_BUFFER_TOO_SMALL, 32},
      {"enc_exact", true, 32, true, true, true, true, 16, 32, STATUS_SUCCESS, 32},
      {"dec_not_block", false, 16, true, true, true, true, 31, 64, STATUS_INVALID_PARAMETER, 64},
      {"dec_empty", false, 16, true, true, true, true, 0, 64, STATUS_INVALID_PARAMETER, 64},
      {"dec_key_33", false, 33, true, true, true, true, 32, 64, STATUS_INVALID_PARAMETER, 64},
      {"dec_no_key", false, 16, false, true, true, true, 32, 64, STATUS_INVALID_PARAMETER, 64},
      {"dec_no_length", false, 16, true, true, false, true, 32, 64, STATUS_INVALID_PARAMETER, 0},
      {"dec_capacity_31", false, 16, true, true, true, true, 32, 31, STATUS_BUFFER_TOO_SMALL, 32},
      // Without an output the capacity counts as 0, whatever the length says.
      {"dec_size_query", false, 16, true, true, true, false, 32, 64, STATUS_BUFFER_TOO_SMALL, 32},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The buffer is shared by the cases, and enc_exact writes to it, so without the refill a later
    // untouched check would see old ciphertext.
    std::fill(out.begin(), out.end(), 0xEE);
    length = k.capacity;
    const BYTE* kp = k.key_given ? key.data() : nullptr;
    const BYTE* dp = k.data_given ? data.data() : nullptr;
    uint32_t* lp = k.length_given ? &length : nullptr;
    BYTE* op = k.output_given ? out.data() : nullptr;
    const NTSTATUS s = k.encrypt ? AesEncrypt(k.key_length, kp, k.data_length, dp, lp, op)
                                 : AesDecrypt(k.key_length, kp, k.data_length, dp, lp, op);
    EXPECT_EQ(s, k.status);
    if (k.length_given) {
      EXPECT_EQ(length, k.length_after);
    }
    if (k.status != STATUS_SUCCESS) {
      EXPECT_EQ(out[0], 0xEE) << "output written on failure";
    }
  }
}

TEST(Aes, OverlappingBuffers) {
  const auto key = FromHex("000102030405060708090a0b0c0d0e0f");
  // These 28 bytes take 4 bytes of padding, which gives the 32 bytes of ciphertext used below.
  const std::vector<uint8_t> plain = {'o', 'v', 'e', 'r', 'l', 'a', 'p', 0,  1,  2,
                                      3,   4,   5,   6,   7,   8,   9,   10, 11, 12,
                                      13,  14,  15,  16,  17,  18,  19,  20};
  const auto cipher = Encrypt(key, plain);
  ASSERT_EQ(cipher.size(), 32u);
  // The input sits at bytes 32 to 63. The outputs reach from byte 16, at offset -16, to byte 95,
  // at offset 32, so they stay inside the buffer.
  std::vector<uint8_t> buffer(112);
  for (int offset : {-16, -5, -1, 0, 1, 16, 31, 32}) {
    SCOPED_TRACE(offset);
    // Copied anew for each offset, because an accepted decryption may have overwritten the
    // previous input.
    std::copy(cipher.begin(), cipher.end(), buffer.begin() + 32);
    const BYTE* in = buffer.data() + 32;
    BYTE* out = buffer.data() + 32 + offset;
    uint32_t length = 32;
    const NTSTATUS s = AesDecrypt(16, key.data(), 32, in, &length, out);
    // With offset 16 the first plaintext block would land on the second ciphertext block before
    // that was read. Offset 32 starts just past the input and no longer overlaps.
    if (offset > 0 && offset < 32) {
      // An output that starts inside the input is refused before anything is written.
      EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 32, buffer.begin() + 64), cipher);
    } else {
      // At or before the input's start, or past its end, the blocks come out right.
      ASSERT_EQ(s, STATUS_SUCCESS);
      EXPECT_EQ(std::vector<uint8_t>(out, out + length), plain);
    }
  }
  // Encryption in place and into an overlapping output.
  for (int offset : {-3, 0, 3}) {
    SCOPED_TRACE(offset);
    std::copy(plain.begin(), plain.end(), buffer.begin() + 32);
    uint32_t length = 32;
    // Unlike decryption, encryption must accept an output that starts inside its input: at offset
    // 3 the plaintext fills bytes 32 to 59 and the output bytes 35 to 66.
    ASSERT_EQ(AesEncrypt(16, key.data(), static_cast<uint32_t>(plain.size()), buffer.data() + 32,
                         &length, buffer.data() + 32 + offset),
              STATUS_SUCCESS);
    EXPECT_EQ(ToHex(buffer.data() + 32 + offset, 32), ToHex(cipher));
  }
}

// Random keys of each length and messages of 1 to 4 KiB, against OpenSSL both ways; random
// ciphertexts (almost always badly padded) must be refused exactly when OpenSSL refuses them.
TEST(Aes, DifferentialAgainstOpenSsl) {
  const uint64_t seed = cryptotest::TestSeed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("DV_TEST_SEED=" + std::to_string(seed));
  for (int i = 0; i < 1500; ++i) {
    const size_t key_length = 16 + 8 * (rng() % 3);
    const auto key = cryptotest::RandomBytesOf(rng, key_length);
    // The first 100 rounds take lengths 1 to 100 in turn, so each remainder modulo 16 occurs
    // whatever the seed. Length 0 is left out because AesEncrypt refuses empty input.
    const size_t n = i < 100 ? static_cast<size_t>(i + 1) : 1 + rng() % 4096;
    const auto plain = cryptotest::RandomBytesOf(rng, n);
    bool ok = false;
    const auto want = OpenSslEcb(true, key, plain, &ok);
    ASSERT_TRUE(ok);
    const auto got = Encrypt(key, plain);
    ASSERT_EQ(ToHex(got), ToHex(want)) << "key " << key_length << " length " << n;

    // Sized like the ciphertext, since AesDecrypt asks for that capacity even though the message
    // is shorter; length then trims it.
    std::vector<uint8_t> back(got.size());
    uint32_t length = static_cast<uint32_t>(back.size());
    ASSERT_EQ(AesDecrypt(static_cast<uint32_t>(key_length), key.data(),
                         static_cast<uint32_t>(got.size()), got.data(), &length, back.data()),
              STATUS_SUCCESS);
    back.resize(length);
    ASSERT_EQ(back, plain);

    // One to four whole blocks, so a refusal can only come from the padding and not from the
    // length.
    const auto noise = cryptotest::RandomBytesOf(rng, 16 * (1 + rng() % 4));
    const auto theirs = OpenSslEcb(false, key, noise, &ok);
    std::vector<uint8_t> mine(noise.size());
    length = static_cast<uint32_t>(mine.size());
    const NTSTATUS s =
        AesDecrypt(static_cast<uint32_t>(key_length), key.data(),
                   static_cast<uint32_t>(noise.size()), noise.data(), &length, mine.data());
    // A random block ends in 0x01 about once in 256 times, which is already valid padding, so a
    // few of the 1500 rounds go on to compare plaintexts.
    ASSERT_EQ(s == STATUS_SUCCESS, ok);
    if (ok) {
      mine.resize(length);
      ASSERT_EQ(mine, theirs);
    }
  }
}

}  // namespace
