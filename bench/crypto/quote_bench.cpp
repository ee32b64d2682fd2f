// Quote (a fresh RSA-1024 key and one signature) beside OpenSSL's RSA-1024 key generation plus
// one signature, with OpenSSL's default settings and with its integer-only path (processor
// features masked off, in a child process), and rsa_decryption beside OpenSSL's private-key
// operation on the same key. The quote's times as fractions of OpenSSL's are printed beside
// their goals: at most 0.5 of the default and 0.4 of the integer-only path.
// Before the table it prints what a key costs: the candidates drawn per key (median), and an
// estimate of the time in trial division, in exponentiation and in the rest, from the search
// counters and the measured cost of one trial division and one 512-bit exponentiation.
#include <openssl/bn.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/crypto/compare.h"
#include "bignum/rsacorvane.h"
#include "crypto/crypto.h"
#include "tests/support/test_keld.h"

namespace {

uint8_t g_digest[20];
uint8_t g_quote[kQuoteRecordBytes];
uint8_t g_block[128];
uint8_t g_out[128];

rsa_key_t g_key;
rsa_internal_key_t g_internal;
RSA* g_openssl_key = nullptr;
RSA* g_openssl_noblind = nullptr;

void OursQuote() {
  uint32_t size = 0;
  if (Quote(20, g_digest, &size, g_quote) != 0) std::abort();
  benchmark::DoNotOptimize(g_quote);
}

void OpenSslKeyAndSignature() {
  RSA* rsa = RSA_new();
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  if (RSA_generate_key_ex(rsa, 1024, e, nullptr) != 1) std::abort();
  unsigned int length = 0;
  if (RSA_sign(NID_sha1, g_digest, 20, g_out, &length, rsa) != 1) std::abort();
  benchmark::DoNotOptimize(g_out);
  BN_free(e);
  RSA_free(rsa);
}

void OursDecryption() {
  if (!rsa_decryption(&g_internal, g_block, g_out)) std::abort();
  benchmark::DoNotOptimize(g_out);
}

void OpenSslPrivate(RSA* rsa) {
  if (RSA_private_encrypt(128, g_block, g_out, rsa, RSA_NO_PADDING) != 128) std::abort();
  benchmark::DoNotOptimize(g_out);
}

BIGNUM* Bn(const uint8_t* bytes, uint32_t bits) {
  return BN_bin2bn(bytes, (bits + 7) / 8, nullptr);
}

// The same key in OpenSSL's form, with d = e^-1 mod (p - 1)(q - 1) and q^-1 mod p.
RSA* ToOpenSsl(const rsa_key_t& k) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = Bn(k.modulus, k.modulus_bits);
  BIGNUM* e = Bn(k.exponent, k.exponent_bits);
  BIGNUM* p = Bn(k.p, k.p_bits);
  BIGNUM* q = Bn(k.q, k.q_bits);
  BIGNUM* dp = Bn(k.dp, k.p_bits);
  BIGNUM* dq = Bn(k.dq, k.q_bits);
  BIGNUM* p1 = BN_dup(p);
  BIGNUM* q1 = BN_dup(q);
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BIGNUM* phi = BN_new();
  BN_mul(phi, p1, q1, ctx);
  BIGNUM* d = BN_mod_inverse(nullptr, e, phi, ctx);
  BIGNUM* qinv = BN_mod_inverse(nullptr, q, p, ctx);
  RSA* rsa = RSA_new();
  RSA_set0_key(rsa, n, e, d);
  RSA_set0_factors(rsa, p, q);
  RSA_set0_crt_params(rsa, dp, dq, qinv);
  BN_free(p1);
  BN_free(q1);
  BN_free(phi);
  BN_CTX_free(ctx);
  return rsa;
}

double SecondsOf(void (*f)(void* arg), void* arg, int times) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) f(arg);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
}

// What one key costs, from the search counters and the cost of the two inner steps.
void PrintKeyCost() {
  constexpr int kKeys = 41;
  std::vector<uint32_t> drawn;
  uint64_t sums[5] = {};
  double total = 0;
  for (int i = 0; i < kKeys; ++i) {
    rsa_key_t key = {};
    big_prime_stats_t stats;
    const auto start = std::chrono::steady_clock::now();
    if (!rsa_construction(512, 512, &key, &stats)) std::abort();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rsa_key_release(&key);
    drawn.push_back(stats.counts[0]);
    for (int j = 0; j < 5; ++j) sums[j] += stats.counts[j];
  }
  std::sort(drawn.begin(), drawn.end());
  total /= kKeys;

  // One trial division of a 512-bit odd number against the built table.
  digit_t* table = low_prime_prod_construction();
  digit_t number[16];
  random_digits(number, 16, nullptr);
  number[0] |= 1;
  number[15] |= 0x80000000u;
  struct Td {
    digit_t* number;
    digit_t* table;
  } td = {number, table};
  const double t_td = SecondsOf(
      [](void* a) {
        auto* t = static_cast<Td*>(a);
        digit_t r;
        low_prime_divisibility(t->number, 16, t->table, &r);
        t->number[1] += 2;
        benchmark::DoNotOptimize(r);
      },
      &td, 2000);
  mp_free_temp(table, nullptr);

  // One exponentiation modulo a 512-bit prime with a 511-bit exponent, as in the search.
  struct Ex {
    mp_modulus_t rec;
    digit_t base[16], exponent[16], x[16];
  } ex = {};
  if (!create_modulus(g_internal.primes[0].modulus.modulus, 16, FROM_RIGHT, &ex.rec)) std::abort();
  mp_shift(ex.rec.modulus, -1, ex.exponent, 16);
  add_mod(ex.rec.one, ex.rec.one, ex.base, ex.rec.modulus, 16);
  const double t_exp = SecondsOf(
      [](void* a) {
        auto* e = static_cast<Ex*>(a);
        mod_exp(e->base, e->exponent, 16, e->x, &e->rec);
        benchmark::DoNotOptimize(e->x);
      },
      &ex, 200);
  // The same four at a time, as the rounds after a candidate's first run.
  const double t_exp4 = SecondsOf(
      [](void* a) {
        auto* e = static_cast<Ex*>(a);
        digit_tc* bases[4] = {e->base, e->base, e->base, e->base};
        digit_t* results[4] = {e->x, e->x, e->x, e->x};
        mod_exp4(bases, e->exponent, 16, results, &e->rec);
        benchmark::DoNotOptimize(e->x);
      },
      &ex, 200);
  uncreate_modulus(&ex.rec);

  // Per key: every candidate is trial-divided; each proved composite cost about one
  // exponentiation, and each accepted prime two alone (the first round and the last) and 12
  // runs of four.
  const double candidates = static_cast<double>(sums[0]) / kKeys;
  const double singles = (static_cast<double>(sums[3]) + static_cast<double>(sums[4]) +
                          2.0 * static_cast<double>(sums[1])) /
                         kKeys;
  const double fours = 12.0 * static_cast<double>(sums[1]) / kKeys;
  const double exps = singles + 4 * fours;
  const double in_td = candidates * t_td, in_exp = singles * t_exp + fours * t_exp4;
  std::printf("\nRSA-1024 key generation, %d keys: %.2f ms per key on average\n", kKeys,
              total * 1e3);
  std::printf(
      "  candidates drawn per key: median %u (average %.1f; %.1f by trial division, "
      "%.1f proved composite)\n",
      drawn[kKeys / 2], candidates, static_cast<double>(sums[2]) / kKeys,
      static_cast<double>(sums[3]) / kKeys);
  std::printf(
      "  one trial division %.2f us, one 512-bit exponentiation %.1f us, four at once %.1f us\n",
      t_td * 1e6, t_exp * 1e6, t_exp4 * 1e6);
  std::printf(
      "  estimate per key: trial division %.2f ms (%.0f%%), exponentiation %.2f ms "
      "(%.0f%%, %.0f of them), the rest %.2f ms\n",
      in_td * 1e3, 100 * in_td / total, in_exp * 1e3, 100 * in_exp / total, exps,
      (total - in_td - in_exp) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  dvtest::TestKeld::Get();  // the runtime and its heap, without an agent start
  SHA1(reinterpret_cast<const uint8_t*>("nonce"), 5, g_digest);
  // A block below every 1024-bit modulus, so that OpenSSL takes it without padding.
  std::memset(g_block, 0x5A, sizeof(g_block));
  g_block[0] = 0;

  big_prime_stats_t stats;
  if (!rsa_construction(512, 512, &g_key, &stats) || !rsa_key_internalize(&g_key, &g_internal)) {
    std::abort();
  }
  g_openssl_key = ToOpenSsl(g_key);
  g_openssl_noblind = ToOpenSsl(g_key);
  RSA_blinding_off(g_openssl_noblind);
  // Both sides must compute the same thing.
  uint8_t theirs[128];
  OursDecryption();
  if (RSA_private_encrypt(128, g_block, theirs, g_openssl_key, RSA_NO_PADDING) != 128 ||
      std::memcmp(theirs, g_out, 128) != 0) {
    std::fprintf(stderr, "rsa_decryption and OpenSSL disagree\n");
    return 1;
  }

  using benchcmp::Workload;
  std::vector<Workload> w = {
      {"Quote (key + signature)", 0, {{"ours", OursQuote}, {"openssl", OpenSslKeyAndSignature}}},
      {"rsa_decryption 1024",
       0,
       {{"ours", OursDecryption},
        {"openssl", [] { OpenSslPrivate(g_openssl_key); }},
        {"openssl-noblind", [] { OpenSslPrivate(g_openssl_noblind); }}}},
  };
  // No AES-NI, AVX, SSSE3 or PCLMULQDQ, and none of the leaf-7 features (BMI2, ADX, AVX2).
  const std::vector<benchcmp::ChildVariant> children = {
      {"openssl-int", "OPENSSL_ia32cap=~0x1200020200000000:0"}};
  std::map<std::string, double> times;
  bool is_child = false;
  const int status = benchcmp::Main(argc, argv, w, "openssl", children, &times, &is_child);
  if (is_child) return status;
  const auto ours = times.find("Quote (key + signature)/ours");
  if (ours != times.end()) {
    std::printf("\nQuote as a fraction of OpenSSL's key generation and signature:\n");
    const std::pair<const char*, double> goals[] = {{"openssl", 0.5}, {"openssl-int", 0.4}};
    for (const auto& [name, goal] : goals) {
      const auto it = times.find(std::string("Quote (key + signature)/") + name);
      if (it == times.end()) continue;
      const double ratio = ours->second / it->second;
      std::printf("  ours / %-12s %.2f  (goal at most %.2f: %s)\n", name, ratio, goal,
                  ratio <= goal ? "met" : "not met");
    }
  }
  PrintKeyCost();
  rsa_internal_key_release(&g_internal);
  rsa_key_release(&g_key);
  RSA_free(g_openssl_key);
  RSA_free(g_openssl_noblind);
  return status;
}
