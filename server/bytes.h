// Small byte helpers of the server: the platform's little-endian loads and stores, hex text, SHA-1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/byte_order.h"

namespace dravik {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Digest = std::array<uint8_t, 20>;  // a SHA-1 value; also the size of nonces and identities

using dv::LoadLe32;
using dv::StoreLe32;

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
