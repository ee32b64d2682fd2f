// OpenSSL's private key built from one of our RSA keys, for the tests and the benchmarks that
// compare the private-key operation with OpenSSL's.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "bignum/rsacorvane.h"

// Turns one of our RSA keys into an OpenSSL key pair, so that both libraries can run the same
// private-key operation. The stored big-endian numbers are read as they are, while the private
// exponent d = e^-1 mod (p - 1)(q - 1) and the coefficient q^-1 mod p are computed here. The
// caller owns the returned key and releases it with EVP_PKEY_free.
inline EVP_PKEY* OpensslKey(const rsa_key_t& key) {
  auto bn = [](const uint8_t* b, uint32_t bits) {
    // The bit length is rounded up to whole bytes: the 17 bits of the exponent take 3.
    return BN_bin2bn(b, static_cast<int>((bits + 7) / 8), nullptr);
  };
  BIGNUM* n = bn(key.modulus, key.modulus_bits);
  BIGNUM* e = bn(key.exponent, 17);
  BIGNUM* p = bn(key.p, key.p_bits);
  BIGNUM* q = bn(key.q, key.q_bits);
  BIGNUM* dp = bn(key.dp, key.p_bits);
  BIGNUM* dq = bn(key.dq, key.q_bits);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *pm1 = BN_new(), *qm1 = BN_new(), *phi = BN_new(), *d = BN_new(), *qinv = BN_new();
  BN_sub(pm1, p, BN_value_one());
  BN_sub(qm1, q, BN_value_one());
  BN_mul(phi, pm1, qm1, ctx);
  BN_mod_inverse(d, e, phi, ctx);
  BN_mod_inverse(qinv, q, p, ctx);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // The builder keeps references to the pushed numbers until OSSL_PARAM_BLD_to_param has run, so
  // they are freed only after it.
  for (BIGNUM* b : {n, e, p, q, dp, dq, pm1, qm1, phi, d, qinv}) BN_free(b);
  BN_CTX_free(ctx);
  return pkey;
}
