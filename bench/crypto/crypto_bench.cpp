// SHA-1, MD5, AES-128 and HMAC-SHA-1 beside OpenSSL (its default build, and its SSSE3 and
// plain-integer paths with the SHA, AES and AVX instructions masked off) and mbedTLS (its
// software AES tables: the block routines are called directly, past the AES-NI dispatch).
#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

#include "bench/crypto/compare.h"
#include "crypto/crypto.h"

namespace {

// With SHA-1 and MD5's 64-byte blocks, a 64-byte message fills one block and its padding needs a
// second, so the small runs time two compressions. The large size gives 256 message blocks plus
// one of padding.
constexpr int kSmall = 64;
constexpr int kLarge = 16384;

// The spare 64 bytes leave room for the padding block: AES output here is 16384 + 16 = 16400
// bytes.
uint8_t g_message[kLarge + 64];
uint8_t g_out[kLarge + 64];
uint8_t g_back[kLarge + 64];
uint8_t g_key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                     0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
uint8_t g_cipher[kLarge + 16];  // our padded ciphertext of the large message
uint32_t g_counter = 0;

// Must run before the reference checks and the benchmarks, because both read g_message and
// g_cipher. The byte pattern starts 7, 138, 13 (269 mod 256) and repeats after 256 bytes.
void Fill() {
  for (int i = 0; i < kLarge + 64; ++i) g_message[i] = static_cast<uint8_t>(i * 131 + 7);
  uint32_t length = sizeof(g_cipher);
  if (AesEncrypt(16, g_key, kLarge, g_message, &length, g_cipher) != 0) std::abort();
}

// ---- Hashes ---------------------------------------------------------------------------

void OursSha1(int n) {
  uint32_t length = 20;
  HashData(kHashSha1, g_message, n, g_out, &length);
  benchmark::DoNotOptimize(g_out);
}
void OursMd5(int n) {
  uint32_t length = 16;
  HashData(kHashMd5, g_message, n, g_out, &length);
  benchmark::DoNotOptimize(g_out);
}

// ---- AES: ECB with padding over the whole buffer, the key set up on every call ---------

void OursAesEncrypt() {
  uint32_t length = sizeof(g_out);
  AesEncrypt(16, g_key, kLarge, g_message, &length, g_out);
  benchmark::DoNotOptimize(g_out);
}
void OursAesDecrypt() {
  uint32_t length = sizeof(g_back);
  AesDecrypt(16, g_key, kLarge + 16, g_cipher, &length, g_back);
  benchmark::DoNotOptimize(g_back);
}

// The context is allocated on the first call and kept, so later iterations pay for the key
// schedule but not for an allocation.
void OpenSslAes(bool encrypt) {
  static EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, g_key, nullptr, encrypt ? 1 : 0);
  if (encrypt) {
    EVP_CipherUpdate(ctx, g_out, &n1, g_message, kLarge);
    // Final writes where Update stopped. Encrypting gives n1 = 16384 and then 16 bytes of padding;
    // decrypting, Update holds back the last block and Final checks and drops it.
    EVP_CipherFinal_ex(ctx, g_out + n1, &n2);
  } else {
    EVP_CipherUpdate(ctx, g_back, &n1, g_cipher, kLarge + 16);
    EVP_CipherFinal_ex(ctx, g_back + n1, &n2);
  }
  benchmark::DoNotOptimize(g_out);
  benchmark::DoNotOptimize(g_back);
}

// mbedTLS's table code, with the padding done as ours does it.
void MbedAesEncrypt() {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, g_key, 128);
  std::memcpy(g_out, g_message, kLarge);
  // The message is a whole number of blocks, so the padding is one extra block of sixteen bytes of
  // value 16.
  std::memset(g_out + kLarge, 16, 16);
  for (int i = 0; i < kLarge + 16; i += 16)
    mbedtls_internal_aes_encrypt(&ctx, g_out + i, g_out + i);
  mbedtls_aes_free(&ctx);
  benchmark::DoNotOptimize(g_out);
}
void MbedAesDecrypt() {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_dec(&ctx, g_key, 128);
  for (int i = 0; i < kLarge + 16; i += 16)
    mbedtls_internal_aes_decrypt(&ctx, g_cipher + i, g_back + i);
  // The last byte gives the padding length. Requiring 1 to 16 keeps the loop inside the final
  // block; here p is 16, so it reads g_back[16399] down to g_back[16384].
  const uint8_t p = g_back[kLarge + 15];
  bool ok = p >= 1 && p <= 16;
  for (int i = 0; ok && i < p; ++i) ok = g_back[kLarge + 15 - i] == p;
  // Nothing else reads the result, so without this the compiler could drop the padding check from
  // the timed work.
  benchmark::DoNotOptimize(ok);
  mbedtls_aes_free(&ctx);
  benchmark::DoNotOptimize(g_back);
}

// ---- HMAC-SHA-1 of 64 bytes with a fresh 20-byte key each time ------------------------

uint8_t* FreshKey() {
  // The buffer is shared, so the next call overwrites the key an earlier one returned. Only the
  // first four bytes change; the other sixteen stay zero.
  static uint8_t key[20];
  ++g_counter;
  std::memcpy(key, &g_counter, sizeof(g_counter));
  return key;
}
void OursHmac() {
  HmacSha1(g_message, kSmall, FreshKey(), 20, g_out, 20);
  benchmark::DoNotOptimize(g_out);
}
void OpenSslHmac() {
  unsigned int n = 0;
  HMAC(EVP_sha1(), FreshKey(), 20, g_message, kSmall, g_out, &n);
  benchmark::DoNotOptimize(g_out);
}
void MbedHmac() {
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), FreshKey(), 20, g_message, kSmall,
                  g_out);
  benchmark::DoNotOptimize(g_out);
}

// The references must compute what ours does, or the comparison means nothing.
void CheckReferences() {
  uint8_t a[20], b[20];
  uint32_t length = 20;
  HashData(kHashSha1, g_message, kLarge, a, &length);
  SHA1(g_message, kLarge, b);
  if (std::memcmp(a, b, 20) != 0) std::abort();
  mbedtls_sha1_ret(g_message, kLarge, b);
  if (std::memcmp(a, b, 20) != 0) std::abort();
  // The length is passed by pointer and was last used for SHA-1, so it is set again for the
  // 16-byte digest.
  length = 16;
  HashData(kHashMd5, g_message, kLarge, a, &length);
  mbedtls_md5_ret(g_message, kLarge, b);
  if (std::memcmp(a, b, 16) != 0) std::abort();
  // The timed functions leave their results in g_out and g_back, which lets the check run the very
  // code being measured.
  MbedAesEncrypt();
  if (std::memcmp(g_out, g_cipher, kLarge + 16) != 0) std::abort();
  OpenSslAes(true);
  if (std::memcmp(g_out, g_cipher, kLarge + 16) != 0) std::abort();
  MbedAesDecrypt();
  // Only the message bytes are compared, since mbedTLS's block routine also leaves the 16 padding
  // bytes in g_back.
  if (std::memcmp(g_back, g_message, kLarge) != 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  Fill();
  // Child processes start here too, so these checks also run with OpenSSL's features masked.
  CheckReferences();
  using benchcmp::Workload;
  // The byte count becomes MB/s in the table: 16384 bytes in 8192 ns prints as 2000 MB/s. The name
  // "ours" is required, as a workload without that result gets no row.
  std::vector<Workload> w = {
      {"SHA-1 64 B",
       kSmall,
       {{"ours", [] { OursSha1(kSmall); }},
        {"openssl", [] { benchmark::DoNotOptimize(SHA1(g_message, kSmall, g_out)); }},
        {"mbedtls", [] { mbedtls_sha1_ret(g_message, kSmall, g_out); }}}},
      {"SHA-1 16 KiB",
       kLarge,
       {{"ours", [] { OursSha1(kLarge); }},
        {"openssl", [] { benchmark::DoNotOptimize(SHA1(g_message, kLarge, g_out)); }},
        {"mbedtls", [] { mbedtls_sha1_ret(g_message, kLarge, g_out); }}}},
      {"MD5 64 B",
       kSmall,
       {{"ours", [] { OursMd5(kSmall); }},
        {"openssl", [] { benchmark::DoNotOptimize(MD5(g_message, kSmall, g_out)); }},
        {"mbedtls", [] { mbedtls_md5_ret(g_message, kSmall, g_out); }}}},
      {"MD5 16 KiB",
       kLarge,
       {{"ours", [] { OursMd5(kLarge); }},
        {"openssl", [] { benchmark::DoNotOptimize(MD5(g_message, kLarge, g_out)); }},
        {"mbedtls", [] { mbedtls_md5_ret(g_message, kLarge, g_out); }}}},
      {"AES-128 encrypt 16 KiB",
       kLarge,
       {{"ours", OursAesEncrypt},
        {"openssl", [] { OpenSslAes(true); }},
        {"mbedtls", MbedAesEncrypt}}},
      {"AES-128 decrypt 16 KiB",
       kLarge,
       {{"ours", OursAesDecrypt},
        {"openssl", [] { OpenSslAes(false); }},
        {"mbedtls", MbedAesDecrypt}}},
      {"HMAC-SHA-1 64 B",
       kSmall,
       {{"ours", OursHmac}, {"openssl", OpenSslHmac}, {"mbedtls", MbedHmac}}},
  };
  // "openssl" must match the implementation name above exactly, or the children register nothing.
  return benchcmp::Main(argc, argv, w, "openssl",
                        {{"openssl-ssse3", "OPENSSL_ia32cap=~0x1200000200000000:0"},
                         {"openssl-integer", "OPENSSL_ia32cap=~0x1200020200000000:0"}});
}
