// Modular exponentiation, multiplication, GCD, the RSA private-key operation and key generation
// with a signature, each measured beside GMP and OpenSSL on the same operands.
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <random>
#include <vector>

#include "bignum/montgomery64.h"
#include "bignum/mpgcdex.h"
#include "bignum/rsacorvane.h"
#include "tests/bignum/openssl_key.h"

namespace {

using Digits = std::vector<uint32_t>;

Digits RandomDigits(std::mt19937_64& g, uint32_t n) {
  Digits d(n);
  for (auto& x : d) x = static_cast<uint32_t>(g());
  return d;
}

// An odd modulus of `bits` bits with its top bit set, a base below it and a full-size exponent.
struct Operands {
  uint32_t L;
  Digits m, base, exp;
  explicit Operands(uint32_t bits) : L(bits / 32) {
    std::mt19937_64 g(bits);
    m = RandomDigits(g, L);
    m[0] |= 1;
    m[L - 1] |= 0x80000000u;
    base = RandomDigits(g, L);
    base[L - 1] &= 0x7FFFFFFF;
    exp = RandomDigits(g, L);
    exp[L - 1] |= 0x80000000u;
  }
};

void ToMpz(mpz_t z, const Digits& d) {
  mpz_import(z, d.size(), -1, 4, 0, 0, d.data());
}
BIGNUM* ToBn(const Digits& d) {
  std::vector<uint8_t> le(d.size() * 4);
  std::memcpy(le.data(), d.data(), le.size());
  return BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr);
}

// The portable limb routines for the length of the benchmark, as on a processor without
// BMI2/ADX (the _portable variants).
struct PortableRoutines {
  PortableRoutines() { mpinternal::mont_limbs_force_portable(true); }
  ~PortableRoutines() { mpinternal::mont_limbs_force_portable(false); }
};

void BM_mod_exp2000(benchmark::State& state) {
  Operands op(static_cast<uint32_t>(state.range(0)));
  mp_modulus_t rec = {};
  create_modulus(op.m.data(), op.L, FROM_RIGHT, &rec);
  Digits b(op.L), r(op.L);
  to_modular(op.base.data(), op.L, b.data(), &rec);
  mp_exp_stats_t st;
  for (auto _ : state) {
    mod_exp2000(b.data(), op.exp.data(), op.L, r.data(), &rec, &st);
    benchmark::DoNotOptimize(r.data());
  }
  // Squarings and multiplications into set buckets (a square costs about 1.5 L^2 multiply-adds,
  // a product 2 L^2).
  state.counters["modmuls"] = static_cast<double>(st.counts[1]);
  uncreate_modulus(&rec);
}
BENCHMARK(BM_mod_exp2000)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_mod_exp2000_portable(benchmark::State& state) {
  PortableRoutines portable;
  BM_mod_exp2000(state);
}
BENCHMARK(BM_mod_exp2000_portable)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Four exponentiations with one modulus and one exponent, as the primality rounds run them: the
// AVX2 lanes where the processor has them (one iteration is four exponentiations).
void BM_mod_exp4(benchmark::State& state) {
  Operands op(512);
  mp_modulus_t rec = {};
  create_modulus(op.m.data(), op.L, FROM_RIGHT, &rec);
  Digits b[4], r[4];
  digit_tc* bases[4];
  digit_t* results[4];
  for (int k = 0; k < 4; k++) {
    b[k] = Digits(op.L);
    r[k] = Digits(op.L);
    op.base[0] += 2;
    to_modular(op.base.data(), op.L, b[k].data(), &rec);
    bases[k] = b[k].data();
    results[k] = r[k].data();
  }
  for (auto _ : state) {
    mod_exp4(bases, op.exp.data(), op.L, results, &rec);
    benchmark::DoNotOptimize(r[0].data());
  }
  uncreate_modulus(&rec);
}
BENCHMARK(BM_mod_exp4)->Unit(benchmark::kMicrosecond);

void BM_mod_exp4_portable(benchmark::State& state) {
  PortableRoutines portable;
  BM_mod_exp4(state);
}
BENCHMARK(BM_mod_exp4_portable)->Unit(benchmark::kMicrosecond);

// The base-two round of a 512-bit candidate, 2^((m - 1) / 2): one at a time with its own
// record, as a candidate's first round runs without the lanes, and four candidates in the
// lanes (one iteration is four rounds; _portable is four of the first).
void BM_base_two_round(benchmark::State& state) {
  Operands op(512);
  Digits e(op.L);
  mp_shift(op.m.data(), -1, e.data(), op.L);
  Digits two(op.L), r(op.L);
  for (auto _ : state) {
    mp_modulus_t rec = {};
    create_modulus(op.m.data(), op.L, FROM_RIGHT, &rec);
    add_mod(rec.one, rec.one, two.data(), rec.modulus, op.L);
    mod_exp(two.data(), e.data(), op.L, r.data(), &rec);
    uncreate_modulus(&rec);
    benchmark::DoNotOptimize(r.data());
  }
}
BENCHMARK(BM_base_two_round)->Unit(benchmark::kMicrosecond);

void BM_base_two_round4(benchmark::State& state) {
  Digits m[4], e[4], r[4];
  digit_tc* moduli[4];
  digit_tc* exponents[4];
  digit_t* results[4];
  for (int k = 0; k < 4; k++) {
    Operands op(512);
    op.m[1] += static_cast<uint32_t>(k);
    m[k] = op.m;
    e[k] = Digits(op.L);
    r[k] = Digits(op.L);
    mp_shift(m[k].data(), -1, e[k].data(), op.L);
    moduli[k] = m[k].data();
    exponents[k] = e[k].data();
    results[k] = r[k].data();
  }
  for (auto _ : state) {
    mod_exp4_two(moduli, exponents, 16, results);
    benchmark::DoNotOptimize(r[0].data());
  }
}
BENCHMARK(BM_base_two_round4)->Unit(benchmark::kMicrosecond);

void BM_base_two_round4_portable(benchmark::State& state) {
  PortableRoutines portable;
  BM_base_two_round4(state);
}
BENCHMARK(BM_base_two_round4_portable)->Unit(benchmark::kMicrosecond);

void BM_gmp_powm(benchmark::State& state) {
  Operands op(static_cast<uint32_t>(state.range(0)));
  mpz_t m, b, e, r;
  mpz_inits(m, b, e, r, nullptr);
  ToMpz(m, op.m);
  ToMpz(b, op.base);
  ToMpz(e, op.exp);
  for (auto _ : state) {
    mpz_powm(r, b, e, m);
    benchmark::DoNotOptimize(r);
  }
  mpz_clears(m, b, e, r, nullptr);
}
BENCHMARK(BM_gmp_powm)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_gmp_powm_sec(benchmark::State& state) {
  Operands op(static_cast<uint32_t>(state.range(0)));
  mpz_t m, b, e, r;
  mpz_inits(m, b, e, r, nullptr);
  ToMpz(m, op.m);
  ToMpz(b, op.base);
  ToMpz(e, op.exp);
  for (auto _ : state) {
    mpz_powm_sec(r, b, e, m);
    benchmark::DoNotOptimize(r);
  }
  mpz_clears(m, b, e, r, nullptr);
}
BENCHMARK(BM_gmp_powm_sec)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_openssl_mod_exp_mont(benchmark::State& state) {
  Operands op(static_cast<uint32_t>(state.range(0)));
  BIGNUM *m = ToBn(op.m), *b = ToBn(op.base), *e = ToBn(op.exp), *r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, m, ctx);
  for (auto _ : state) {
    BN_mod_exp_mont(r, b, e, m, ctx, mont);
    benchmark::DoNotOptimize(r);
  }
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
  for (BIGNUM* x : {m, b, e, r}) BN_free(x);
}
BENCHMARK(BM_openssl_mod_exp_mont)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_mod_mul(benchmark::State& state) {
  Operands op(static_cast<uint32_t>(state.range(0)));
  mp_modulus_t rec = {};
  create_modulus(op.m.data(), op.L, FROM_RIGHT, &rec);
  Digits a(op.L), scratch(rec.scratch_digits);
  to_modular(op.base.data(), op.L, a.data(), &rec);
  for (auto _ : state) {
    mod_mul(a.data(), a.data(), a.data(), &rec, scratch.data());
    benchmark::DoNotOptimize(a.data());
  }
  uncreate_modulus(&rec);
}
BENCHMARK(BM_mod_mul)->Arg(512)->Arg(1024);

// A product of two different residues (the bucket multiplications of an exponentiation).
void BM_mod_mul_distinct(benchmark::State& state) {
  Operands op(static_cast<uint32_t>(state.range(0)));
  mp_modulus_t rec = {};
  create_modulus(op.m.data(), op.L, FROM_RIGHT, &rec);
  Digits a(op.L), b(op.L), scratch(rec.scratch_digits);
  to_modular(op.base.data(), op.L, a.data(), &rec);
  to_modular(op.exp.data(), op.L, b.data(), &rec);
  for (auto _ : state) {
    mod_mul(a.data(), b.data(), a.data(), &rec, scratch.data());
    benchmark::DoNotOptimize(a.data());
  }
  uncreate_modulus(&rec);
}
BENCHMARK(BM_mod_mul_distinct)->Arg(512)->Arg(1024);

void BM_openssl_mod_mul_montgomery(benchmark::State& state) {
  Operands op(static_cast<uint32_t>(state.range(0)));
  BIGNUM *m = ToBn(op.m), *a = ToBn(op.base);
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, m, ctx);
  BN_to_montgomery(a, a, mont, ctx);
  for (auto _ : state) {
    BN_mod_mul_montgomery(a, a, a, mont, ctx);
    benchmark::DoNotOptimize(a);
  }
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
  BN_free(m);
  BN_free(a);
}
BENCHMARK(BM_openssl_mod_mul_montgomery)->Arg(512)->Arg(1024);

void BM_mp_gcdex(benchmark::State& state) {
  std::mt19937_64 g(7);
  Digits a = RandomDigits(g, 16), b = RandomDigits(g, 16), X(16), Y(16), gc(16);
  a[15] |= 0x80000000u;
  b[15] |= 0x80000000u;
  b[0] |= 1;
  Digits scratch(mp_gcdex_scratch_digits(16, 16));
  uint32_t lg;
  for (auto _ : state) {
    mp_gcdex(a.data(), 16, b.data(), 16, X.data(), Y.data(), gc.data(), nullptr, &lg,
             scratch.data());
    benchmark::DoNotOptimize(X.data());
  }
}
BENCHMARK(BM_mp_gcdex);

void BM_gmp_gcdext(benchmark::State& state) {
  std::mt19937_64 g(7);
  Digits a = RandomDigits(g, 16), b = RandomDigits(g, 16);
  a[15] |= 0x80000000u;
  b[15] |= 0x80000000u;
  b[0] |= 1;
  mpz_t za, zb, gg, s, t;
  mpz_inits(za, zb, gg, s, t, nullptr);
  ToMpz(za, a);
  ToMpz(zb, b);
  for (auto _ : state) {
    mpz_gcdext(gg, s, t, za, zb);
    benchmark::DoNotOptimize(gg);
  }
  mpz_clears(za, zb, gg, s, t, nullptr);
}
BENCHMARK(BM_gmp_gcdext);

// ---- RSA-1024 ---------------------------------------------------------------------------------

struct TestKey {
  rsa_key_t key = {};
  TestKey() {
    mp_default_source_set_state(0x1234);
    rsa_construction_simple(1024, &key);
  }
  ~TestKey() { rsa_key_release(&key); }
};

void BM_rsa_decryption(benchmark::State& state) {
  TestKey k;
  rsa_internal_key_t ik = {};
  rsa_key_internalize(&k.key, &ik);
  uint8_t in[128], out[128];
  for (int i = 0; i < 128; i++) in[i] = static_cast<uint8_t>(i * 37 + 5);
  in[0] = 0x55;
  for (auto _ : state) {
    rsa_decryption(&ik, in, out);
    benchmark::DoNotOptimize(out);
  }
  rsa_internal_key_release(&ik);
}
BENCHMARK(BM_rsa_decryption)->Unit(benchmark::kMicrosecond);

void BM_openssl_rsa_private(benchmark::State& state) {
  TestKey k;
  EVP_PKEY* pkey = OpensslKey(k.key);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  uint8_t in[128], out[128];
  for (int i = 0; i < 128; i++) in[i] = static_cast<uint8_t>(i * 37 + 5);
  in[0] = 0x55;
  for (auto _ : state) {
    size_t len = sizeof(out);
    EVP_PKEY_decrypt(ctx, out, &len, in, sizeof(in));
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_openssl_rsa_private)->Unit(benchmark::kMicrosecond);

// A fresh RSA-1024 key and one digest signature, as each quote makes.
void BM_key_and_signature(benchmark::State& state) {
  uint8_t digest[20] = {1, 2, 3, 4, 5}, sig[128];
  uint32_t siglen;
  double candidates = 0, trial = 0, composite = 0, keys = 0;
  mp_default_source_set_state(0xC0FFEE);
  for (auto _ : state) {
    rsa_key_t key = {};
    big_prime_stats_t st;
    rsa_construction(512, 512, &key, &st);
    RsaSignDigest(RSA_SIGN_ALG_SHA1, digest, 20, &key, sig, &siglen);
    rsa_key_release(&key);
    candidates += st.counts[0];
    trial += st.counts[2];
    composite += st.counts[3];
    keys++;
  }
  state.counters["candidates_per_key"] = candidates / keys;
  state.counters["trial_rejects_per_key"] = trial / keys;
  state.counters["composites_per_key"] = composite / keys;
}
BENCHMARK(BM_key_and_signature)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same for a fixed batch of keys: every iteration draws the same 16 keys from the same
// starting state, so runs before and after a change compare the same work. time_per_key is
// the time of one key and signature.
void BM_key_and_signature_batch(benchmark::State& state) {
  constexpr int kKeys = 16;
  uint8_t digest[20] = {1, 2, 3, 4, 5}, sig[128];
  uint32_t siglen;
  double candidates = 0;
  for (auto _ : state) {
    mp_default_source_set_state(0xC0FFEE);
    candidates = 0;
    for (int i = 0; i < kKeys; i++) {
      rsa_key_t key = {};
      big_prime_stats_t st;
      rsa_construction(512, 512, &key, &st);
      RsaSignDigest(RSA_SIGN_ALG_SHA1, digest, 20, &key, sig, &siglen);
      rsa_key_release(&key);
      candidates += st.counts[0];
    }
  }
  state.counters["candidates_per_key"] = candidates / kKeys;
  state.counters["time_per_key"] = benchmark::Counter(
      kKeys, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_key_and_signature_batch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_key_and_signature_batch_portable(benchmark::State& state) {
  PortableRoutines portable;
  BM_key_and_signature_batch(state);
}
BENCHMARK(BM_key_and_signature_batch_portable)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_openssl_keygen_and_signature(benchmark::State& state) {
  uint8_t block[128], sig[128];
  std::memset(block, 0xAA, sizeof(block));
  block[0] = 0x55;
  for (auto _ : state) {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 1024);
    EVP_PKEY_keygen(kctx, &pkey);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    size_t len = sizeof(sig);
    EVP_PKEY_decrypt(ctx, sig, &len, block, sizeof(block));
    benchmark::DoNotOptimize(sig);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(kctx);
  }
}
BENCHMARK(BM_openssl_keygen_and_signature)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Where the time of a key goes: the table build, trial division of one candidate and one
// 256-bit-exponent test exponentiation, measured alone.
void BM_table_build(benchmark::State& state) {
  for (auto _ : state) {
    digit_t* t = low_prime_prod_construction();
    benchmark::DoNotOptimize(t);
    mp_free_temp(t, "bench");
  }
}
BENCHMARK(BM_table_build)->Unit(benchmark::kMicrosecond);

// The first prime above 2^511, in 16 digits: it passes every table digit, the worst case.
Digits SurvivorPrime() {
  mpz_t p;
  mpz_init(p);
  mpz_ui_pow_ui(p, 2, 511);
  mpz_nextprime(p, p);
  Digits d(16);
  mpz_export(d.data(), nullptr, -1, 4, 0, 0, p);
  mpz_clear(p);
  return d;
}

void BM_trial_division_survivor(benchmark::State& state) {
  digit_t* t = low_prime_prod_construction();
  const Digits d = SurvivorPrime();
  digit_t r;
  for (auto _ : state) {
    low_prime_divisibility(d.data(), 16, t, &r);
    benchmark::DoNotOptimize(r);
  }
  mp_free_temp(t, "bench");
}
BENCHMARK(BM_trial_division_survivor)->Unit(benchmark::kMicrosecond);

// The same against a table that differs from the built one in its first digit (set to 1), so
// that the folds over the table read it instead of the remainder tree: what the tree saves.
void BM_trial_division_survivor_folds(benchmark::State& state) {
  digit_t* t = low_prime_prod_construction();
  Digits copy(t, t + LOW_PRIME_TABLE_DIGITS);
  copy[2] = 1;
  const Digits d = SurvivorPrime();
  digit_t r;
  for (auto _ : state) {
    low_prime_divisibility(d.data(), 16, copy.data(), &r);
    benchmark::DoNotOptimize(r);
  }
  mp_free_temp(t, "bench");
}
BENCHMARK(BM_trial_division_survivor_folds)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
