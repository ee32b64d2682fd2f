// Helpers of the big-number tests: conversion to and from GMP, a seeded random generator whose
// seed is printed (BN_SEED=... replays a run), a recording error hook and a fixture that fails
// a test which leaves heap blocks behind.
#pragma once

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bignum/mpcore.h"
#include "tests/bignum/test_heap.h"

namespace bntest {

using Digits = std::vector<uint32_t>;

inline uint32_t hi32(uint64_t x) {
  return static_cast<uint32_t>(x >> 32);
}

inline void ToMpz(mpz_t out, const uint32_t* a, uint32_t n) {
  mpz_import(out, n, -1, sizeof(uint32_t), 0, 0, a);
}
inline void ToMpz(mpz_t out, const Digits& a) {
  ToMpz(out, a.data(), static_cast<uint32_t>(a.size()));
}

// n digits of x (x must fit).
inline Digits FromMpz(const mpz_t x, uint32_t n) {
  Digits d(n ? n : 1, 0);
  size_t count = 0;
  if (mpz_sgn(x) != 0) {
    size_t need = (mpz_sizeinbase(x, 2) + 31) / 32;
    if (need > n) ADD_FAILURE() << "value does not fit in " << n << " digits";
    std::vector<uint32_t> tmp(need + 1);
    mpz_export(tmp.data(), &count, -1, sizeof(uint32_t), 0, 0, x);
    for (size_t i = 0; i < count && i < n; i++) d[i] = tmp[i];
  }
  d.resize(n);
  return d;
}

// RAII mpz.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  explicit Z(const Digits& d) {
    mpz_init(v);
    ToMpz(v, d);
  }
  Z(const uint32_t* a, uint32_t n) {
    mpz_init(v);
    ToMpz(v, a, n);
  }
  ~Z() { mpz_clear(v); }
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
  operator mpz_ptr() { return v; }
  operator mpz_srcptr() const { return v; }
  std::string Hex() const {
    char* s = mpz_get_str(nullptr, 16, v);
    std::string r(s);
    free(s);
    return r;
  }
};

inline uint64_t TestSeed() {
  static uint64_t seed = [] {
    const char* env = std::getenv("BN_SEED");
    uint64_t s = env ? std::strtoull(env, nullptr, 0) : 0x5eed2026u;
    std::printf("big-number tests: BN_SEED=%llu\n", static_cast<unsigned long long>(s));
    return s;
  }();
  return seed;
}

// Random operands with the shapes that find carry faults: uniform digits, runs of all-ones
// and zero digits, and single set bits.
class Rng {
 public:
  explicit Rng(uint64_t salt = 0) : gen_(TestSeed() ^ (salt * 0x9E3779B97F4A7C15ull)) {}
  uint32_t Digit() {
    switch (gen_() % 8) {
      case 0:
        return 0xFFFFFFFFu;
      case 1:
        return 0;
      case 2:
        return 1u << (gen_() % 32);
      case 3:
        return 0xFFFFFFFFu - static_cast<uint32_t>(gen_() % 4);
      default:
        return static_cast<uint32_t>(gen_());
    }
  }
  uint32_t Uniform() { return static_cast<uint32_t>(gen_()); }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(gen_() % n); }
  // n digits; `shaped` mixes in the special digits above.
  Digits Number(uint32_t n, bool shaped = true) {
    Digits d(n);
    bool special = shaped && gen_() % 2;
    for (auto& x : d) x = special ? Digit() : Uniform();
    return d;
  }
  // n digits with a nonzero top digit.
  Digits Full(uint32_t n, bool shaped = true) {
    Digits d = Number(n, shaped);
    if (n && d[n - 1] == 0) d[n - 1] = 1 + Below(0xFFFFFFFEu);
    return d;
  }
  Digits Odd(uint32_t n) {
    Digits d = Full(n);
    d[0] |= 1;
    return d;
  }
  std::mt19937_64& gen() { return gen_; }

 private:
  std::mt19937_64 gen_;
};

// Records every raise of the library while it lives.
class ErrorRecorder {
 public:
  struct Entry {
    int code;
    std::string where;
  };
  ErrorRecorder() {
    entries().clear();
    old_ = mp_set_error_hook(&Hook);
  }
  ~ErrorRecorder() { mp_set_error_hook(old_); }
  const std::vector<Entry>& all() const { return entries(); }
  bool empty() const { return entries().empty(); }
  void clear() { entries().clear(); }
  // The first raise: the one that names the failure.
  int code() const { return entries().empty() ? -1 : entries()[0].code; }
  std::string where() const { return entries().empty() ? "" : entries()[0].where; }

 private:
  static std::vector<Entry>& entries() {
    static std::vector<Entry> e;
    return e;
  }
  static void Hook(int code, const char* where) { entries().push_back({code, where ? where : ""}); }
  mp_error_hook_t old_;
};

// Fails a test that leaks heap blocks; gives it a recording hook.
class BignumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHeapCounters();
    live_ = LiveBlocks();
  }
  void TearDown() override {
    ResetHeapCounters();
    EXPECT_EQ(LiveBlocks(), live_) << "heap blocks leaked";
  }
  ErrorRecorder errors;
  long live_ = 0;
};

#define EXPECT_RAISED(rec, code_, text_) \
  do {                                   \
    EXPECT_EQ((rec).code(), (code_));    \
    EXPECT_EQ((rec).where(), (text_));   \
    (rec).clear();                       \
  } while (0)

}  // namespace bntest
