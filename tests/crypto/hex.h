// Hex helpers shared by the cryptography tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cryptotest {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string ToHex(const std::vector<uint8_t>& v) {
  return ToHex(v.data(), v.size());
}

// A seeded generator; the seed comes from DV_TEST_SEED when set, and is printed by callers.
inline uint64_t TestSeed() {
  const char* s = std::getenv("DV_TEST_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 0) : std::random_device{}();
}

inline std::vector<uint8_t> RandomBytesOf(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace cryptotest
