// Small byte helpers of the server: little-endian loads and stores by shifts, hex text, SHA-1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Digest = std::array<uint8_t, 20>;  // a SHA-1 value; also the size of nonces and identities

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline void AppendLe32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  StoreLe32(b, v);
  out.insert(out.end(), b, b + 4);
}

inline Digest DigestAt(const uint8_t* p) {
  Digest d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = p[i];
  return d;
}

std::string Hex(ByteView bytes);
inline std::string Hex(const Digest& d) {
  return Hex(ByteView(d.data(), d.size()));
}
// Lower- or upper-case hex of any even length; nullopt for anything else.
std::optional<Bytes> ParseHex(std::string_view text);

// SHA-1 through OpenSSL.
Digest Sha1(ByteView data);

// Whole file; nullopt when it cannot be read.
std::optional<Bytes> ReadFileBytes(const std::string& path);

}  // namespace dravik
