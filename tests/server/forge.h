// Quotes made with OpenSSL for the server's tests, following the agents' quote record, so that
// genuine and forged handshakes can be built byte by byte.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <string>

#include "server/bytes.h"

namespace dvtest {

using dravik::Bytes;
using dravik::ByteView;
using dravik::Digest;

class Forger {
 public:
  Forger();  // a fresh RSA-1024 key with exponent 65537
  ~Forger();
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;

  // The 436-byte blob [u32 432][record] over `quoted` (stored with its length L) and the
  // identity. `before_sign` may change the record after its fields are written and before the
  // digest area is signed, so a forgery can carry a valid signature over a wrong digest.
  Bytes Blob(ByteView quoted, const Digest& identity,
             const std::function<void(uint8_t* record)>& before_sign = {}) const;

  // Signs the digest area of a 432-byte record in place: 128 bytes of 0xAA with the digest at
  // bytes 4..23, reduced mod n, raised to the private exponent.
  void Sign(uint8_t* record) const;

  // Bodies as the agents send them.
  Bytes ReaderBody(const Digest& nonce, const Digest& identity) const;
  Bytes CommentBody(const Digest& nonce, const Digest& identity, const std::u16string& name,
                    const std::u16string& comment) const;

 private:
  EVP_PKEY* key_ = nullptr;
  uint8_t modulus_[128];
};

// [u32 byte length][UTF-16LE units]
Bytes Packed(const std::u16string& text);
Digest Sha1Of(ByteView data);
Digest FilledDigest(uint8_t value);

}  // namespace dvtest
