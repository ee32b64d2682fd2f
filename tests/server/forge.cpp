#include "tests/server/forge.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace dvtest {

namespace {

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

}  // namespace

Forger::Forger() {
  key_ = EVP_RSA_gen(1024);
  Require(key_ != nullptr, "EVP_RSA_gen");
  BIGNUM* n = nullptr;
  Require(EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n) == 1, "get n");
  Require(BN_bn2binpad(n, modulus_, sizeof modulus_) == static_cast<int>(sizeof modulus_),
          "n to bytes");
  BN_free(n);
}

Forger::~Forger() {
  EVP_PKEY_free(key_);
}

void Forger::Sign(uint8_t* record) const {
  uint8_t block[128];
  std::fill(block, block + 128, 0xAA);
  std::copy(record + 268, record + 288, block + 4);
  BIGNUM* m = BN_bin2bn(block, 128, nullptr);
  BIGNUM* n = BN_bin2bn(modulus_, 128, nullptr);
  BN_CTX* ctx = BN_CTX_new();
  Require(m && n && ctx && BN_nnmod(m, m, n, ctx) == 1, "m mod n");
  Require(BN_bn2binpad(m, block, 128) == 128, "m to bytes");
  BN_free(m);
  BN_free(n);
  BN_CTX_free(ctx);

  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  size_t length = 128;
  Require(pctx && EVP_PKEY_sign_init(pctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_sign(pctx, record + 304, &length, block, 128) == 1 && length == 128,
          "raw RSA signature");
  EVP_PKEY_CTX_free(pctx);
}

Bytes Forger::Blob(ByteView quoted, const Digest& identity,
                   const std::function<void(uint8_t* record)>& before_sign) const {
  Bytes blob(436, 0x66);
  dravik::StoreLe32(blob.data(), 432);
  uint8_t* r = blob.data() + 4;
  dravik::StoreLe32(r + 0, 1);
  dravik::StoreLe32(r + 4, 432);
  dravik::StoreLe32(r + 8, 1024);
  std::copy(modulus_, modulus_ + 128, r + 12);
  Bytes signed_block;
  dravik::AppendLe32(signed_block, static_cast<uint32_t>(quoted.size()));
  signed_block.insert(signed_block.end(), quoted.begin(), quoted.end());
  signed_block.insert(signed_block.end(), identity.begin(), identity.end());
  if (signed_block.size() > 128) throw std::runtime_error("quoted data too long for a record");
  std::copy(signed_block.begin(), signed_block.end(), r + 140);
  Digest d = Sha1Of(signed_block);
  std::copy(d.begin(), d.end(), r + 268);
  dravik::StoreLe32(r + 300, 20);
  if (before_sign) before_sign(r);
  Sign(r);
  return blob;
}

Bytes Forger::ReaderBody(const Digest& nonce, const Digest& identity) const {
  Digest quoted = Sha1Of(nonce);
  Bytes body = Blob(quoted, identity);
  body.insert(body.end(), nonce.begin(), nonce.end());
  return body;
}

Bytes Forger::CommentBody(const Digest& nonce, const Digest& identity, const std::u16string& name,
                          const std::u16string& comment) const {
  Bytes tail(nonce.begin(), nonce.end());
  Bytes a = Packed(name), b = Packed(comment);
  tail.insert(tail.end(), a.begin(), a.end());
  tail.insert(tail.end(), b.begin(), b.end());
  Digest quoted = Sha1Of(tail);
  Bytes body = Blob(quoted, identity);
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

Bytes Packed(const std::u16string& text) {
  Bytes out;
  dravik::AppendLe32(out, static_cast<uint32_t>(text.size() * 2));
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

Digest Sha1Of(ByteView data) {
  return dravik::Sha1(data);
}

Digest FilledDigest(uint8_t value) {
  Digest d;
  d.fill(value);
  return d;
}

}  // namespace dvtest
