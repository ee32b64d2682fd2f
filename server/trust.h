// Trust settings: which agent identities an endpoint accepts.
#pragma once

#include <optional>
#include <string>

#include "server/bytes.h"

namespace dravik {

struct TrustedIdentity {
  Digest value{};
  std::string source;  // the program it was computed from, or empty for a hex setting
};

// An identity setting is either 40 hex digits or the path of an agent program, whose identity
// is the SHA-1 of the program file's bytes (as the Keld computes it). A path that exists wins
// over a hex reading. nullopt with `error` set when it is neither.
std::optional<TrustedIdentity> ParseTrust(const std::string& setting, std::string& error);

}  // namespace dravik
