// Primes and RSA keys: byte conversion, both small-prime tables against a sieve, trial division
// against GMP, the prime search and its statistics, generated keys and their properties, the
// CRT private-key operation against OpenSSL's, and the digest signature verified on its own.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "bignum/montgomery64.h"
#include "bignum/rsacorvane.h"
#include "tests/bignum/bn_util.h"
#include "tests/bignum/openssl_key.h"

namespace bntest {
namespace {

class RsaTest : public BignumTest {
 protected:
  void SetUp() override {
    BignumTest::SetUp();
    saved_ = mp_default_source_state();
  }
  void TearDown() override {
    mp_default_source_set_state(saved_);
    BignumTest::TearDown();
  }
  uint64_t saved_ = 0;
};

std::vector<uint32_t> OddPrimesUpTo(uint32_t limit) {
  std::vector<bool> composite(limit + 1);
  std::vector<uint32_t> primes;
  for (uint32_t i = 2; i <= limit; i++) {
    if (composite[i]) continue;
    if (i > 2) primes.push_back(i);
    for (uint64_t j = static_cast<uint64_t>(i) * i; j <= limit; j += i) composite[j] = true;
  }
  return primes;
}

TEST_F(RsaTest, BytesAndDigits) {
  const uint8_t e[3] = {0x01, 0x00, 0x01}, ff[2] = {0xFF, 0xFF};
  digit_t d[2] = {7, 7};
  ASSERT_TRUE(bytes_to_digits(e, 17, d));
  EXPECT_EQ(d[0], 65537u);
  ASSERT_TRUE(bytes_to_digits(ff, 12, d));
  EXPECT_EQ(d[0], 0xFFFu);
  d[0] = 9;
  ASSERT_TRUE(bytes_to_digits(ff, 0, d));
  EXPECT_EQ(d[0], 9u);  // nothing is touched
  const uint8_t five[5] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  ASSERT_TRUE(bytes_to_digits(five, 40, d));
  EXPECT_EQ(d[0], 0x3456789Au);
  EXPECT_EQ(d[1], 0x12u);
  Rng rng(41);
  for (uint32_t bits = 1; bits <= 200; bits++) {
    Digits x = rng.Number((bits + 31) / 32);
    if (bits % 32) x.back() &= (1u << (bits % 32)) - 1;
    std::vector<uint8_t> bytes((bits + 7) / 8 + 1, 0xCC);
    ASSERT_TRUE(digits_to_bytes(x.data(), bits, bytes.data()));
    EXPECT_EQ(bytes.back(), 0xCC) << "wrote past the byte count";
    Digits back(x.size(), 0xEE);
    ASSERT_TRUE(bytes_to_digits(bytes.data(), bits, back.data()));
    ASSERT_EQ(back, x) << bits;
    // Against GMP's big-endian export.
    Z z(x);
    std::vector<uint8_t> want((bits + 7) / 8, 0);
    size_t count = 0;
    std::vector<uint8_t> tmp(want.size() + 8);
    mpz_export(tmp.data(), &count, 1, 1, 1, 0, z);
    std::copy(tmp.begin(), tmp.begin() + count, want.end() - count);
    bytes.pop_back();
    ASSERT_EQ(bytes, want);
  }
}

TEST_F(RsaTest, FixedTableHoldsEachSmallPrimeOnce) {
  auto primes = OddPrimesUpTo(509);
  ASSERT_EQ(primes.size(), 96u);
  std::vector<int> seen(510, 0);
  for (uint32_t i = 0; i < LOW_PRIME_FIXED_COUNT; i++) {
    uint64_t rest = low_prime_fixed_table[i];
    for (uint32_t p : primes) {
      while (rest % p == 0) {
        rest /= p;
        seen[p]++;
      }
    }
    EXPECT_EQ(rest, 1u) << "digit " << i << " has a factor above 509";
  }
  for (uint32_t p : primes) EXPECT_EQ(seen[p], 1) << p;
}

TEST_F(RsaTest, BuiltTableMatchesASieve) {
  digit_t* table = low_prime_prod_construction();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0], 3222u);
  EXPECT_EQ(table[1], 0x50574F4Cu);
  EXPECT_EQ(std::memcmp(&table[1], "LOWP", 4), 0);
  EXPECT_EQ(table[2], 521u * 523u * 541u);
  // Rebuild by greedy packing of the sieve's primes from 521 up.
  auto primes = OddPrimesUpTo(70000);
  std::vector<uint32_t> want;
  uint64_t product = 1;
  uint32_t last = 0;
  for (uint32_t p : primes) {
    if (p < 521) continue;
    if (product * p >> 32) {
      want.push_back(static_cast<uint32_t>(product));
      product = p;
      if (want.size() == 3222) {
        EXPECT_EQ(p, 65731u);  // the product still open is not stored
        break;
      }
    } else {
      product *= p;
    }
    last = p;
  }
  EXPECT_EQ(last, 65729u);
  ASSERT_EQ(want.size(), 3222u);
  for (uint32_t i = 0; i < 3222; i++) ASSERT_EQ(table[2 + i], want[i]) << i;
  mp_free_temp(table, "t");
}

TEST_F(RsaTest, FailedTableBuildLeavesNothing) {
  FailAllocation(1);
  EXPECT_EQ(low_prime_prod_construction(), nullptr);
  EXPECT_RAISED(errors, MP_ERRNO_NO_MEMORY, "low_prime_prod_construction");
}

struct Table {
  digit_t* t = low_prime_prod_construction();
  ~Table() { mp_free_temp(t, "t"); }
};

TEST_F(RsaTest, TrialDivisionMatchesGmp) {
  Table table;
  ASSERT_NE(table.t, nullptr);
  digit_t r = 0;
  Z n;
  mpz_set_ui(n, 1000003);
  mpz_mul_ui(n, n, 65729);
  Digits nd = FromMpz(n, 2);
  ASSERT_TRUE(low_prime_divisibility(nd.data(), 2, table.t, &r));
  EXPECT_EQ(r, 65729u);
  ASSERT_TRUE(low_prime_divisibility(nd.data(), 2, nullptr, &r));
  EXPECT_EQ(r, 1u);  // 65729 is beyond the fixed table
  digit_t even[2] = {4, 9}, bad[3] = {3222, 0x12345678, 0};
  ASSERT_TRUE(low_prime_divisibility(even, 2, table.t, &r));
  EXPECT_EQ(r, 2u);
  ASSERT_TRUE(low_prime_divisibility(even, 0, table.t, &r));
  EXPECT_EQ(r, 2u);
  // A number made only of table primes: its product with a whole block is 0 modulo it.
  Z only;
  mpz_set_ui(only, 521u * 523u * 541u);
  mpz_mul_ui(only, only, 547);
  Digits od = FromMpz(only, 2);
  ASSERT_TRUE(low_prime_divisibility(od.data(), 2, table.t, &r));
  EXPECT_EQ(r, 521u * 523u * 541u);
  digit_t prime_1000003 = 1000003;
  ASSERT_TRUE(low_prime_divisibility(&prime_1000003, 1, table.t, &r));
  EXPECT_EQ(r, 1u);
  EXPECT_FALSE(low_prime_divisibility(nd.data(), 2, bad, &r));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "low_prime_divisibility");

  // The reference: the first table digit, in order, that shares a factor with the number.
  std::vector<uint32_t> digits(low_prime_fixed_table, low_prime_fixed_table + 22);
  digits.insert(digits.end(), table.t + 2, table.t + 2 + 3222);
  const auto small_primes = OddPrimesUpTo(65729);
  Rng rng(42);
  int ones = 0;
  for (int iter = 0; iter < 900; iter++) {
    uint32_t L = iter % 10 == 9 ? 60 + rng.Below(10) : 1 + rng.Below(33);
    Digits x = rng.Number(L);
    x[0] |= 1;
    if (iter >= 600) {
      // Sixteen digits, as the key's candidates: a large prime times one to six primes
      // beyond the fixed table, so that the block GCD is often longer than one digit; every
      // tenth is made of table primes alone, up to 512 bits.
      Z z, f;
      mpz_set_ui(z, 1);
      if (iter % 10 == 0) {
        const uint32_t from = 97 + rng.Below(3000);
        for (uint32_t i = from; i < small_primes.size(); i++) {
          mpz_mul_ui(f, z, small_primes[i]);
          if (mpz_sizeinbase(f, 2) > 512) break;
          mpz_set(z, f);
        }
      } else {
        for (uint32_t n = 1 + rng.Below(6); n > 0; n--) {
          mpz_mul_ui(z, z,
                     small_primes[96 + rng.Below(static_cast<uint32_t>(small_primes.size()) - 96)]);
        }
        Z big(rng.Full(16));
        mpz_tdiv_q_2exp(big, big, mpz_sizeinbase(z, 2));
        mpz_nextprime(big, big);
        mpz_mul(z, z, big);
      }
      L = static_cast<uint32_t>((mpz_sizeinbase(z, 2) + 31) / 32);
      x = FromMpz(z, L);
    } else if (iter % 3 == 0) {
      // Products of a large prime factor-free part with one chosen small prime.
      Z z(x);
      mpz_nextprime(z, z);
      if (iter % 2)
        mpz_mul_ui(z, z, small_primes[rng.Below(static_cast<uint32_t>(small_primes.size()))]);
      L = static_cast<uint32_t>((mpz_sizeinbase(z, 2) + 31) / 32);
      x = FromMpz(z, L);
    }
    ASSERT_TRUE(low_prime_divisibility(x.data(), L, table.t, &r));
    Z z(x), g, w;
    uint32_t want = mpz_even_p(z.v) ? 2 : 1;
    for (uint32_t d : digits) {
      if (want == 2) break;
      mpz_set_ui(w, d);
      mpz_gcd(g, z, w);
      if (mpz_cmp_ui(g.v, 1) != 0) {
        want = static_cast<uint32_t>(mpz_get_ui(g));
        break;
      }
    }
    ASSERT_EQ(r, want) << Z(x).Hex();
    ones += r == 1;
  }
  EXPECT_GT(ones, 20);
}

// Short numbers are divided with data made from the standard built table; a table with the
// tag that differs from it in one digit, or in its count, is still read as it is.
TEST_F(RsaTest, TrialDivisionReadsATableThatIsNotTheBuiltOne) {
  Table table;
  ASSERT_NE(table.t, nullptr);
  // 65,729 (in the last digit) times a prime: sixteen digits, no other table prime.
  Z n, big;
  mpz_set_ui(big, 1);
  mpz_mul_2exp(big, big, 494);
  mpz_nextprime(big, big);
  mpz_mul_ui(n, big, 65729);
  ASSERT_EQ(mpz_sizeinbase(n, 2), 511u);
  std::vector<digit_t> copy(table.t, table.t + LOW_PRIME_TABLE_DIGITS);
  const uint32_t last = 2 + LOW_PRIME_PRODUCT_COUNT - 1;
  ASSERT_EQ(copy[last] % 65729, 0u);
  struct Case {
    const char* name;
    uint32_t at;
    digit_t value;
    digit_t want;
  };
  const Case cases[] = {
      {"the built table", 0, 0, 65729},
      {"last digit without 65729", last, copy[last] / 65729, 1},
      {"a count one short", 0, LOW_PRIME_PRODUCT_COUNT - 1, 1},
  };
  const Digits x = FromMpz(n, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<digit_t> t = copy;
    if (c.value != 0) t[c.at] = c.value;
    digit_t r = 0;
    ASSERT_TRUE(low_prime_divisibility(x.data(), 16, t.data(), &r));
    EXPECT_EQ(r, c.want);
  }
  EXPECT_TRUE(errors.empty()) << errors.where();
}

// Trial division of sixteen-digit numbers against a table other than the built one (here the
// built one with its first digit set to 1) takes the mulx/adcx/adox scaling where the
// processor has it, else the digit loop; both give the same answer on numbers prime to the
// table, with one or several table primes, and made of table primes alone (the block product
// is then 0 modulo the number).
TEST_F(RsaTest, TrialDivisionPathsAgree) {
  if (!mpinternal::mont_limbs_have_adx()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
  Table built;
  ASSERT_NE(built.t, nullptr);
  std::vector<digit_t> copy(built.t, built.t + LOW_PRIME_TABLE_DIGITS);
  copy[2] = 1;
  struct {
    const digit_t* t;
  } table = {copy.data()};
  const auto small_primes = OddPrimesUpTo(65729);
  Rng rng(43);
  for (int iter = 0; iter < 600; iter++) {
    Z z, f;
    const int shape = iter % 4;
    if (shape == 0) {
      ToMpz(z, rng.Odd(16));
    } else if (shape == 3) {
      mpz_set_ui(z, 1);
      for (uint32_t i = 96 + rng.Below(3000); i < small_primes.size(); i++) {
        mpz_mul_ui(f, z, small_primes[i]);
        if (mpz_sizeinbase(f, 2) > 512) break;
        mpz_set(z, f);
      }
    } else {
      mpz_set_ui(z, 1);
      const uint32_t n = shape == 1 ? 1 : 2 + rng.Below(5);
      for (uint32_t i = 0; i < n; i++) {
        const uint32_t at = 96 + rng.Below(static_cast<uint32_t>(small_primes.size()) - 96);
        mpz_mul_ui(z, z, small_primes[at]);
      }
      Z big(rng.Full(16));
      mpz_tdiv_q_2exp(big, big, mpz_sizeinbase(z, 2));
      mpz_setbit(big, 0);
      mpz_mul(z, z, big);
    }
    if (mpz_sizeinbase(z, 2) <= 480) continue;  // shorter numbers never take the limb path
    const uint32_t L = static_cast<uint32_t>((mpz_sizeinbase(z, 2) + 31) / 32);
    ASSERT_EQ(L, 16u);
    const Digits x = FromMpz(z, L);
    digit_t fast = 0, portable = 0;
    ASSERT_TRUE(low_prime_divisibility(x.data(), L, table.t, &fast));
    mpinternal::mont_limbs_force_portable(true);
    const BOOL ok = low_prime_divisibility(x.data(), L, table.t, &portable);
    mpinternal::mont_limbs_force_portable(false);
    ASSERT_TRUE(ok);
    ASSERT_EQ(fast, portable) << z.Hex();
  }
  EXPECT_TRUE(errors.empty()) << errors.where();
}

// The built table's AVX2 lanes and the remainder tree's portable groups give the same answer
// on numbers of 1 to 16 digits prime to the fixed table: a prime times one to three built-table
// primes (the first, the last, 65,729 alone in its digit, two of one digit, or any), so that
// the first digit sharing a factor, and its whole GCD, are found in any chunk and lane.
TEST_F(RsaTest, TrialDivisionLanesAgreeWithGroups) {
  if (!mpinternal::mont4_have_avx2()) GTEST_SKIP() << "the processor lacks AVX2";
  Table table;
  ASSERT_NE(table.t, nullptr);
  const auto primes = OddPrimesUpTo(65729);
  const uint32_t first_built = 96;  // 521
  ASSERT_EQ(primes[first_built], 521u);
  const uint32_t built = static_cast<uint32_t>(primes.size()) - first_built;
  Rng rng(44);
  int ones = 0, products = 0;
  for (int iter = 0; iter < 1200; iter++) {
    Z z;
    mpz_set_ui(z, 1);
    const uint32_t shape = iter % 6;
    const uint32_t n = shape == 0 ? 0 : 1 + rng.Below(3);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t at = first_built + rng.Below(built);
      if (shape == 1) at = i == 0 ? first_built : first_built + rng.Below(40);
      if (shape == 2) at = static_cast<uint32_t>(primes.size()) - 1 - rng.Below(40);
      mpz_mul_ui(z, z, primes[at]);
    }
    if (shape == 3) mpz_mul_ui(z, z, 521u * 523u);
    const uint32_t L = 1 + rng.Below(16);
    const uint32_t bits = static_cast<uint32_t>(mpz_sizeinbase(z, 2));
    if (32 * L > bits + 20) {
      Z cofactor(rng.Full(L));
      mpz_tdiv_q_2exp(cofactor, cofactor, bits);
      mpz_nextprime(cofactor, cofactor);
      mpz_mul(z, z, cofactor);
    }
    const uint32_t length = static_cast<uint32_t>((mpz_sizeinbase(z, 2) + 31) / 32);
    if (length > 16 || mpz_even_p(z.v)) continue;
    const Digits x = FromMpz(z, length);
    digit_t lanes = 0, groups = 0;
    ASSERT_TRUE(low_prime_divisibility(x.data(), length, table.t, &lanes));
    mpinternal::mont_limbs_force_portable(true);
    const BOOL ok = low_prime_divisibility(x.data(), length, table.t, &groups);
    mpinternal::mont_limbs_force_portable(false);
    ASSERT_TRUE(ok);
    ASSERT_EQ(lanes, groups) << z.Hex();
    ones += lanes == 1;
    products += lanes > 65729;
  }
  EXPECT_GT(ones, 20);
  EXPECT_GT(products, 20);
  EXPECT_TRUE(errors.empty()) << errors.where();
}

TEST_F(RsaTest, PrimeSearch) {
  Table table;
  big_prime_stats_t st = {};
  Digits out(3);
  EXPECT_FALSE(big_prime_search(31, table.t, &st, out.data()));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "big_prime_search");
  st.counts[0] = BIG_PRIME_CANDIDATE_LIMIT;
  EXPECT_FALSE(big_prime_search(64, table.t, &st, out.data()));
  EXPECT_RAISED(errors, MP_ERRNO_TOO_MANY_ITERATIONS, "big_prime_search");

  for (uint32_t bits : {32u, 33u, 63u, 64u, 65u, 96u, 200u, 512u}) {
    big_prime_stats_t s = {};
    uint32_t L = (bits + 31) / 32;
    Digits p(L + 1, 0xABCD);
    ASSERT_TRUE(big_prime_search(bits, table.t, &s, p.data())) << errors.where();
    EXPECT_EQ(p[L], 0xABCDu) << "wrote past the output";
    p.pop_back();
    Z z(p);
    EXPECT_EQ(mpz_sizeinbase(z, 2), bits);
    EXPECT_TRUE(mpz_tstbit(z, bits - 2));
    EXPECT_GT(mpz_probab_prime_p(z, 30), 0) << bits;
    EXPECT_EQ(s.counts[0], s.counts[2] + s.counts[3] + s.counts[4] + 1);
  }
}

// OpenSSL's raw private-key operation (no padding) on a block below n.
std::vector<uint8_t> OpensslPrivate(EVP_PKEY* pkey, const std::vector<uint8_t>& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  std::vector<uint8_t> out(in.size());
  size_t outlen = out.size();
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &outlen, in.data(), in.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  out.resize(outlen);
  return out;
}

struct Key {
  rsa_key_t k = {};
  ~Key() { rsa_key_release(&k); }
};
struct InternalKey {
  rsa_internal_key_t k = {};
  ~InternalKey() { rsa_internal_key_release(&k); }
};

void CheckKey(const rsa_key_t& key, uint32_t pbits, uint32_t qbits) {
  EXPECT_EQ(key.modulus_bits, pbits + qbits);
  EXPECT_EQ(key.exponent_bits, 17u);
  EXPECT_EQ(key.p_bits, pbits);
  EXPECT_EQ(key.q_bits, qbits);
  uint32_t nb = (pbits + qbits + 7) / 8, pb = (pbits + 7) / 8, qb = (qbits + 7) / 8;
  EXPECT_EQ(key.exponent, key.storage);
  EXPECT_EQ(key.modulus, key.storage + 3);
  EXPECT_EQ(key.p, key.modulus + nb);
  EXPECT_EQ(key.q, key.p + pb);
  EXPECT_EQ(key.dp, key.q + qb);
  EXPECT_EQ(key.dq, key.dp + pb);
  EXPECT_EQ(key.exponent[0], 1);
  EXPECT_EQ(key.exponent[1], 0);
  EXPECT_EQ(key.exponent[2], 1);
  Z n, p, q, dp, dq, t, pm1, qm1;
  mpz_import(n, nb, 1, 1, 1, 0, key.modulus);
  mpz_import(p, pb, 1, 1, 1, 0, key.p);
  mpz_import(q, qb, 1, 1, 1, 0, key.q);
  mpz_import(dp, pb, 1, 1, 1, 0, key.dp);
  mpz_import(dq, qb, 1, 1, 1, 0, key.dq);
  EXPECT_EQ(mpz_sizeinbase(p, 2), pbits);
  EXPECT_EQ(mpz_sizeinbase(q, 2), qbits);
  EXPECT_EQ(mpz_sizeinbase(n, 2), pbits + qbits);
  EXPECT_GT(mpz_probab_prime_p(p, 30), 0);
  EXPECT_GT(mpz_probab_prime_p(q, 30), 0);
  EXPECT_NE(mpz_cmp(p, q), 0);
  mpz_mul(t, p, q);
  EXPECT_EQ(mpz_cmp(t, n), 0);
  mpz_sub_ui(pm1, p, 1);
  mpz_sub_ui(qm1, q, 1);
  mpz_mul_ui(t, dp, 65537);
  mpz_mod(t, t, pm1);
  EXPECT_EQ(mpz_cmp_ui(t.v, 1), 0) << "e dp != 1 mod p - 1";
  mpz_mul_ui(t, dq, 65537);
  mpz_mod(t, t, qm1);
  EXPECT_EQ(mpz_cmp_ui(t.v, 1), 0) << "e dq != 1 mod q - 1";
}

TEST_F(RsaTest, QuoteSizedKeys) {
  Rng rng(43);
  for (int round = 0; round < 4; round++) {
    Key key;
    ASSERT_TRUE(rsa_construction_simple(1024, &key.k)) << errors.where();
    CheckKey(key.k, 512, 512);
    EXPECT_GE(key.k.p[0], 0xC0);
    EXPECT_GE(key.k.q[0], 0xC0);
    EXPECT_GE(key.k.modulus[0], 0x90);
    // The storage block is 387 bytes: e, n, p, q, dp, dq.
    EXPECT_EQ(key.k.dq + 64 - key.k.storage, 387);

    InternalKey ik;
    ASSERT_TRUE(rsa_key_internalize(&key.k, &ik.k));
    EVP_PKEY* pkey = OpensslKey(key.k);
    ASSERT_NE(pkey, nullptr);
    Z n;
    mpz_import(n, 128, 1, 1, 1, 0, key.k.modulus);
    for (int i = 0; i < 20; i++) {
      std::vector<uint8_t> in(128);
      for (auto& b : in) b = static_cast<uint8_t>(rng.Uniform());
      if (i == 0) std::fill(in.begin(), in.end(), 0);
      if (i == 1) in.back() = 1, std::fill(in.begin(), in.end() - 1, 0);
      in[0] &= 0x7F;  // below n (n's top byte is at least 0x90)
      std::vector<uint8_t> out(128);
      ASSERT_TRUE(rsa_decryption(&ik.k, in.data(), out.data()));
      ASSERT_EQ(out, OpensslPrivate(pkey, in)) << "block " << i;
    }
    // Input at or above n is reduced first: (x mod n)^d.
    std::vector<uint8_t> big(128, 0xFF), out(128), out2(128);
    ASSERT_TRUE(rsa_decryption(&ik.k, big.data(), out.data()));
    Z x, e, y;
    mpz_import(x, 128, 1, 1, 1, 0, big.data());
    mpz_mod(x, x, n);
    std::vector<uint8_t> reduced(128, 0);
    size_t cnt = 0;
    std::vector<uint8_t> tmp(129);
    mpz_export(tmp.data(), &cnt, 1, 1, 1, 0, x);
    std::copy(tmp.begin(), tmp.begin() + cnt, reduced.end() - cnt);
    ASSERT_TRUE(rsa_decryption(&ik.k, reduced.data(), out2.data()));
    EXPECT_EQ(out, out2);
    EVP_PKEY_free(pkey);
  }
}

TEST_F(RsaTest, UnevenAndSmallKeys) {
  Rng rng(44);
  const uint32_t shapes[][2] = {{32, 32}, {33, 40}, {64, 96}, {100, 60}, {256, 257}, {384, 640}};
  for (auto& s : shapes) {
    Key key;
    big_prime_stats_t st;
    ASSERT_TRUE(rsa_construction(s[0], s[1], &key.k, &st)) << errors.where();
    CheckKey(key.k, s[0], s[1]);
    EXPECT_EQ(st.counts[1], 2u);
    EXPECT_EQ(st.counts[0], st.counts[1] + st.counts[2] + st.counts[3] + st.counts[4]);
    InternalKey ik;
    ASSERT_TRUE(rsa_key_internalize(&key.k, &ik.k));
    uint32_t nb = (key.k.modulus_bits + 7) / 8;
    Z n, x, y, e;
    mpz_import(n, nb, 1, 1, 1, 0, key.k.modulus);
    mpz_set_ui(e, 65537);
    for (int i = 0; i < 20; i++) {
      std::vector<uint8_t> in(nb), out(nb);
      for (auto& b : in) b = static_cast<uint8_t>(rng.Uniform());
      ASSERT_TRUE(rsa_decryption(&ik.k, in.data(), out.data()));
      // (x mod n)^d, raised to e, gives x mod n back.
      mpz_import(x, nb, 1, 1, 1, 0, in.data());
      uint32_t extra = nb * 8 - key.k.modulus_bits;
      if (extra) mpz_fdiv_r_2exp(x, x, key.k.modulus_bits);
      mpz_mod(x, x, n);
      mpz_import(y, nb, 1, 1, 1, 0, out.data());
      ASSERT_LT(mpz_cmp(y, n), 0);
      mpz_powm(y, y, e, n);
      ASSERT_EQ(mpz_cmp(y, x), 0) << s[0] << "+" << s[1];
    }
  }
}

TEST_F(RsaTest, KeyErrors) {
  EXPECT_FALSE(rsa_construction(64, 64, nullptr, nullptr));
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "rsa_construction");
  rsa_internal_key_t ik = {};
  EXPECT_FALSE(rsa_key_internalize(nullptr, &ik));
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "rsa_key_internalize");
  uint8_t buf[16] = {};
  EXPECT_FALSE(rsa_decryption(nullptr, buf, buf));
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "rsa_decryption");

  // A key whose two primes are equal cannot be internalized.
  Key key;
  EXPECT_FALSE(rsa_construction(64, 64, &key.k, nullptr));  // no statistics record
  EXPECT_RAISED(errors, MP_ERRNO_NULL_POINTER, "rsa_construction");
  big_prime_stats_t st;
  ASSERT_TRUE(rsa_construction(64, 64, &key.k, &st));
  std::copy(key.k.p, key.k.p + 8, key.k.q);
  EXPECT_FALSE(rsa_key_internalize(&key.k, &ik));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "rsa_key_internalize");
  rsa_internal_key_release(&ik);

  // Prime lengths that do not fit the modulus length are refused before any arithmetic.
  Key good;
  ASSERT_TRUE(rsa_construction(64, 64, &good.k, &st));
  InternalKey ik2;
  ASSERT_TRUE(rsa_key_internalize(&good.k, &ik2.k));
  const uint32_t saved_ln = ik2.k.Ln;
  ik2.k.Ln = 2;  // 2 + 2 digits of primes > 2 + 1
  EXPECT_FALSE(rsa_decryption(&ik2.k, buf, buf));
  EXPECT_RAISED(errors, MP_ERRNO_INVALID_DATA, "rsa_decryption");
  ik2.k.Ln = saved_ln;
}

TEST_F(RsaTest, AllocationFailuresAreClean) {
  // Walk every allocation of a small key generation, internalization and decryption.
  for (long n = 1;; n++) {
    Key key;
    big_prime_stats_t st;
    mp_default_source_set_state(12345);
    FailAllocation(n);
    BOOL ok = rsa_construction(48, 48, &key.k, &st);
    ResetHeapCounters();
    if (ok) break;
    EXPECT_EQ(errors.code(), MP_ERRNO_NO_MEMORY);
    EXPECT_EQ(key.k.storage, nullptr);
    errors.clear();
    ASSERT_LT(n, 100000);
  }
  Key key;
  ASSERT_TRUE(rsa_construction_simple(128, &key.k));
  for (long n = 1;; n++) {
    InternalKey ik;
    FailAllocation(n);
    BOOL ok = rsa_key_internalize(&key.k, &ik.k);
    if (ok) {
      uint8_t in[16] = {1, 2, 3}, out[16];
      ResetHeapCounters();
      FailAllocation(1);
      EXPECT_FALSE(rsa_decryption(&ik.k, in, out));
      ResetHeapCounters();
      break;
    }
    EXPECT_EQ(errors.code(), MP_ERRNO_NO_MEMORY);
    errors.clear();
    ASSERT_LT(n, 100);
  }
}

// The processor-specific products and trial division change nothing: from the same state of the
// digit source, the portable routines give the same primes, statistics, key and signature, and
// leave the source in the same state.
TEST_F(RsaTest, PortableAndProcessorRoutinesMakeTheSameKey) {
  if (!mpinternal::mont_limbs_have_adx()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
  struct Made {
    std::vector<uint8_t> storage, sig;
    std::vector<uint32_t> stats;
    uint64_t end_state;
  };
  auto make = [&](bool portable) {
    mpinternal::mont_limbs_force_portable(portable);
    mp_default_source_set_state(0x5EED);
    Made made;
    for (int i = 0; i < 3; i++) {
      Key key;
      big_prime_stats_t st = {};
      EXPECT_TRUE(rsa_construction(512, 512, &key.k, &st)) << errors.where();
      made.storage.insert(made.storage.end(), key.k.storage, key.k.dq + 64);
      made.stats.insert(made.stats.end(), std::begin(st.counts), std::end(st.counts));
      uint8_t digest[20] = {9, 8, 7}, sig[128];
      uint32_t siglen = 0;
      EXPECT_EQ(RsaSignDigest(RSA_SIGN_ALG_SHA1, digest, 20, &key.k, sig, &siglen), 0);
      made.sig.insert(made.sig.end(), sig, sig + 128);
    }
    made.end_state = mp_default_source_state();
    mpinternal::mont_limbs_force_portable(false);
    return made;
  };
  const Made fast = make(false), portable = make(true);
  EXPECT_EQ(fast.storage, portable.storage);
  EXPECT_EQ(fast.stats, portable.stats);
  EXPECT_EQ(fast.sig, portable.sig);
  EXPECT_EQ(fast.end_state, portable.end_state);
}

// The search that runs four candidates' base-two rounds in the lanes is the search that takes
// one candidate at a time (as without AVX2): from the same source state and counters it gives
// the same prime, counters, failure and final source state, also when the candidate limit
// falls among the candidates drawn ahead.
TEST_F(RsaTest, LaneSearchIsTheOneAtATimeSearch) {
  if (!mpinternal::mont4_have_avx2()) GTEST_SKIP() << "the processor lacks AVX2";
  Table table;
  struct Outcome {
    BOOL ok;
    int code;
    Digits prime;
    std::vector<uint32_t> counts;
    uint64_t state;
    bool operator==(const Outcome&) const = default;
  };
  auto search = [&](bool portable, uint64_t state, uint32_t drawn) {
    mpinternal::mont_limbs_force_portable(portable);
    mp_default_source_set_state(state);
    big_prime_stats_t st = {};
    st.counts[0] = drawn;
    Outcome o;
    o.prime = Digits(16, 0);
    o.ok = big_prime_search(512, table.t, &st, o.prime.data());
    mpinternal::mont_limbs_force_portable(false);
    o.code = errors.code();
    errors.clear();
    if (!o.ok) o.prime.clear();
    o.counts.assign(std::begin(st.counts), std::end(st.counts));
    o.state = mp_default_source_state();
    return o;
  };
  int failures = 0;
  for (uint64_t state : {0x5EEDull, 0x2ull, 0xDEADBEEFull, 0xFFFFFFFFFFFFFFFFull}) {
    // d draws find the prime: with d - 1 left the search fails, with d it ends on the prime,
    // with a few more the limit falls on candidates drawn after it.
    const uint32_t d = search(true, state, 0).counts[0];
    for (uint32_t left :
         {BIG_PRIME_CANDIDATE_LIMIT, 1u, 2u, 9u, d - 1, d, d + 1, d + 2, d + 3, d + 5, d + 11}) {
      SCOPED_TRACE(testing::Message()
                   << std::hex << "state 0x" << state << std::dec << ", " << left << " draws left");
      const Outcome lanes = search(false, state, BIG_PRIME_CANDIDATE_LIMIT - left);
      const Outcome single = search(true, state, BIG_PRIME_CANDIDATE_LIMIT - left);
      EXPECT_TRUE(lanes == single);
      EXPECT_EQ(lanes.code, lanes.ok ? -1 : MP_ERRNO_TOO_MANY_ITERATIONS);
      failures += !lanes.ok;
    }
  }
  EXPECT_GE(failures, 4);  // at least d - 1 draws fail
}

// The keys are a fixed function of the digit source: from a given state the same primes come
// out, drawn in the same order, with the source left in the same state. Any change to how
// candidates or bases are drawn, or to which candidates pass, shows here. Each row makes two
// keys in a row and pins the SHA-1 of both moduli, the statistics of both and the final state.
TEST_F(RsaTest, KeysOfFixedSourceStatesArePinned) {
  struct Pin {
    uint64_t state;
    uint32_t p_bits, q_bits;
    const char* moduli_sha1;
    uint32_t counts[2][5];
    uint64_t end_state;
  };
  const Pin pins[] = {
      {0x5EED,
       512,
       512,
       "b6718f7a1ab74f8c0d4dc606d8e0d9b0145b2e1c",
       {{49, 2, 44, 3, 0}, {465, 2, 408, 55, 0}},
       0x77d9ac581990ac6dull},
      {0x0123456789ABCDEFull,
       512,
       512,
       "09983d364213cc206fd602de6ea4d728f6cec24c",
       {{24, 2, 20, 2, 0}, {222, 2, 197, 23, 0}},
       0x8fc1caaca4c57eacull},
      {0xFFFFFFFFFFFFFFFFull,
       512,
       512,
       "8f6ab388aa392eea25a30c0943114ef2917ca806",
       {{76, 2, 69, 5, 0}, {454, 2, 407, 45, 0}},
       0x4f8c7355cd086ed8ull},
      {0x1,
       256,
       257,
       "3d1299889d556b3710fc4e36b9fd93b7e6a8093e",
       {{163, 2, 146, 15, 0}, {167, 2, 139, 26, 0}},
       0xbdcd010ae11c0f70ull},
      {0x2,
       480,
       544,
       "635da7d926944bfae79dd4e1f1891d3f30f1eec0",
       {{569, 2, 514, 53, 0}, {45, 2, 39, 4, 0}},
       0x3065620696fdf76full},
      {0x3,
       64,
       96,
       "f04b9a5ee94ecc9bce2a5e5775e95eb099a56047",
       {{56, 2, 52, 2, 0}, {6, 2, 4, 0, 0}},
       0xa20630a6b07ec74aull},
  };
  for (const Pin& pin : pins) {
    SCOPED_TRACE(testing::Message() << std::hex << "state 0x" << pin.state);
    mp_default_source_set_state(pin.state);
    std::vector<uint8_t> moduli;
    uint32_t counts[2][5];
    for (int i = 0; i < 2; i++) {
      Key key;
      big_prime_stats_t st = {};
      ASSERT_TRUE(rsa_construction(pin.p_bits, pin.q_bits, &key.k, &st)) << errors.where();
      moduli.insert(moduli.end(), key.k.modulus, key.k.modulus + (key.k.modulus_bits + 7) / 8);
      std::copy(std::begin(st.counts), std::end(st.counts), counts[i]);
    }
    uint8_t md[20];
    SHA1(moduli.data(), moduli.size(), md);
    char hex[41];
    for (int i = 0; i < 20; i++) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    EXPECT_STREQ(hex, pin.moduli_sha1);
    for (int i = 0; i < 2; i++) {
      for (int j = 0; j < 5; j++) EXPECT_EQ(counts[i][j], pin.counts[i][j]) << i << "," << j;
    }
    EXPECT_EQ(mp_default_source_state(), pin.end_state);
  }
}

TEST_F(RsaTest, SignDigest) {
  uint8_t digest[20], sig[128], sentinel[128];
  for (int i = 0; i < 20; i++) digest[i] = static_cast<uint8_t>(0x10 + i);
  std::fill(sig, sig + 128, 0x5A);
  std::copy(sig, sig + 128, sentinel);
  uint32_t siglen = 77;
  Key key;
  ASSERT_TRUE(rsa_construction_simple(1024, &key.k));
  EXPECT_EQ(RsaSignDigest(0x8003, digest, 20, &key.k, sig, &siglen), (NTSTATUS)0xC0001002u);
  EXPECT_EQ(RsaSignDigest(0x8004, digest, 16, &key.k, sig, &siglen), (NTSTATUS)0xC0001002u);
  EXPECT_EQ(siglen, 77u);
  EXPECT_EQ(std::memcmp(sig, sentinel, 128), 0);
  EXPECT_EQ(RsaSignDigest(0x8004, digest, 20, nullptr, sig, &siglen), STATUS_INVALID_PARAMETER);
  key.k.modulus_bits = 2048;  // more than the 128-byte block holds
  EXPECT_EQ(RsaSignDigest(0x8004, digest, 20, &key.k, sig, &siglen), STATUS_INVALID_PARAMETER);
  key.k.modulus_bits = 1024;
  EXPECT_EQ(std::memcmp(sig, sentinel, 128), 0);

  ASSERT_EQ(RsaSignDigest(0x8004, digest, 20, &key.k, sig, &siglen), 0);
  EXPECT_EQ(siglen, 128u);
  // sig^65537 mod n is the block (0xAA bytes, digest at 4..23) mod n.
  uint8_t block[128];
  std::fill(block, block + 128, 0xAA);
  std::copy(digest, digest + 20, block + 4);
  Z s, n, b, e;
  mpz_import(s, 128, 1, 1, 1, 0, sig);
  mpz_import(n, 128, 1, 1, 1, 0, key.k.modulus);
  mpz_import(b, 128, 1, 1, 1, 0, block);
  mpz_mod(b, b, n);
  mpz_set_ui(e, 65537);
  mpz_powm(s, s, e, n);
  EXPECT_EQ(mpz_cmp(s, b), 0);

  // A key that cannot be internalized makes the signature fail.
  std::copy(key.k.p, key.k.p + 64, key.k.q);
  EXPECT_EQ(RsaSignDigest(0x8004, digest, 20, &key.k, sig, &siglen), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace bntest
