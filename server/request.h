// Reading and checking the agents' attested POST bodies.
//
// A body starts with the quote blob ([u32 432][432-byte quote record]) and the 20-byte nonce;
// the comment body then carries the packed name and the packed comment ([u32 byte length]
// [UTF-16LE text]). VerifyRequest runs every check it can on a body and records each verdict,
// so that the endpoints (which answer with the first failure) and the offline `verify` command
// (which prints them all) share one path. All lengths are checked against the bytes present
// before anything is read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/bytes.h"

namespace dravik {

enum class Endpoint { kSubscriber, kComment };
const char* EndpointPath(Endpoint endpoint);

inline constexpr size_t kRecordBytes = 432;
inline constexpr size_t kBlobBytes = 4 + kRecordBytes;  // 436
inline constexpr size_t kNonceBytes = 20;
inline constexpr size_t kReaderBodyBytes = kBlobBytes + kNonceBytes;  // 456
inline constexpr size_t kNameMaxChars = 100;
inline constexpr size_t kCommentMaxChars = 2000;
// Longest comment body: both strings at their limits.
inline constexpr size_t kCommentBodyMaxBytes =
    kReaderBodyBytes + 4 + 2 * kNameMaxChars + 4 + 2 * kCommentMaxChars;  // 4,664

// Offsets within the quote record.
inline constexpr size_t kRecVersion = 0, kRecSize = 4, kRecKeyBits = 8, kRecModulus = 12,
                        kRecSignedBlock = 140, kRecDigest = 268, kRecDigestSize = 300,
                        kRecSignature = 304;
inline constexpr size_t kModulusBytes = 128;
inline constexpr size_t kQuotedBytes = 20;  // the agents quote a SHA-1 value

enum class Verdict { kPass, kFail, kNotRun };

struct Check {
  std::string name;  // short label, e.g. "quote signature"
  Verdict verdict;
  std::string reason;  // the message of a failure, or why it did not run
  int http_status;     // the answer a failure earns
};

// The identities trusted for one endpoint.
struct TrustSet {
  std::vector<Digest> identities;
  bool Contains(const Digest& id) const;
};

// kUnavailable: the store of nonces could not be asked (its database is down).
enum class NonceState { kOutstanding, kUnknown, kExpired, kOtherEndpoint, kUnavailable };
// Looks the nonce up for the endpoint and consumes it, whatever the answer.
using NonceLookup = std::function<NonceState(const Digest& nonce)>;

struct Outcome {
  std::vector<Check> checks;
  bool accepted = false;  // no check failed
  int http_status = 200;  // of the first failure
  std::string reason;     // message of the first failure
  Digest nonce{};
  Digest identity{};  // as carried in the signed block (valid once the layout checks pass)
  std::string name;   // comment endpoint: UTF-8
  std::string comment;
};

// Checks a POST body for the endpoint. With nonce == nullptr the nonce check is reported as not
// run (offline verification); otherwise it is called exactly once when the body is long enough
// to carry a nonce.
Outcome VerifyRequest(Endpoint endpoint, ByteView body, const TrustSet& trust,
                      const NonceLookup* nonce);

// The RSA check alone: signature^65537 mod modulus equals the padded digest block (128 bytes of
// 0xAA with the digest at bytes 4..23) reduced mod modulus. Big-endian, 128 bytes each.
bool SignatureVerifies(const uint8_t* modulus, const uint8_t* signature, const Digest& digest);

}  // namespace dravik
