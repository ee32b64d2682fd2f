// RSA keys with two primes: generation, conversion to a signing form, the private-key
// operation with the Chinese remainder theorem, and the digest-signing entry of the quote.
// Byte strings that enter or leave are big-endian.
#pragma once

#include "bignum/divisibility.h"
#include "bignum/modular.h"

// External form of a key. One storage block (from mp_alloc_temp) holds, in order, e, n, p,
// q, dp, dq as big-endian byte strings; the other pointers point into it. Release with
// rsa_key_release (or mp_free_temp of storage).
struct rsa_key_t {
  uint32_t modulus_bits;   // bits of n (p bits + q bits)
  uint32_t exponent_bits;  // 17, for e = 65537
  uint32_t p_bits;
  uint32_t q_bits;
  uint8_t* storage;   // 3 + ceil(n bits/8) + 2 * (ceil(p bits/8) + ceil(q bits/8)) bytes
  uint8_t* modulus;   // ceil(modulus_bits / 8) bytes
  uint8_t* exponent;  // 3 bytes: 01 00 01
  uint8_t* p;         // ceil(p_bits / 8) bytes
  uint8_t* q;         // ceil(q_bits / 8) bytes
  uint8_t* dp;        // e^-1 mod (p - 1), as many bytes as p
  uint8_t* dq;        // e^-1 mod (q - 1), as many bytes as q
};

// Signing form of a key, built by rsa_key_internalize for one signature.
struct rsa_prime_part_t {
  mp_modulus_t modulus;  // FROM_RIGHT record of the prime
  uint32_t length;       // digits of the prime
  digit_t* d;            // private exponent for this prime
  digit_t* crt;          // q^-1 mod p for p, p^-1 mod q for q (ordinary number)
};
struct rsa_internal_key_t {
  uint32_t modulus_bits;
  uint32_t Le, Ln;
  digit_t* e;
  digit_t* n;
  rsa_prime_part_t primes[2];
  digit_t* block;  // 3 * (Lp + Lq) + Le digits holding every digit array above
};

// ceil(bits/8) big-endian bytes <-> ceil(bits/32) digits (bits above `bits` cleared).
BOOL bytes_to_digits(const uint8_t* bytes, uint32_t bits, digit_t* digits);
BOOL digits_to_bytes(digit_tc* digits, uint32_t bits, uint8_t* bytes);

// A fresh key with primes of p_bits and q_bits bits and e = 65537; stats are zeroed first.
BOOL rsa_construction(uint32_t p_bits, uint32_t q_bits, rsa_key_t* key, big_prime_stats_t* stats);
// Half of modulus_bits for each prime, statistics discarded. The quote uses 1024.
BOOL rsa_construction_simple(uint32_t modulus_bits, rsa_key_t* key);
// Frees the storage block and clears the key (secrets are wiped first). Null is ignored.
void rsa_key_release(rsa_key_t* key);

BOOL rsa_key_internalize(const rsa_key_t* key, rsa_internal_key_t* internal_key);
// Releases the modulus records and the digit block (wiped first).
void rsa_internal_key_release(rsa_internal_key_t* internal_key);
// output = input^d mod n; both ceil(modulus_bits/8) bytes. input may exceed n.
BOOL rsa_decryption(const rsa_internal_key_t* internal_key, const uint8_t* input, uint8_t* output);

inline constexpr uint32_t RSA_SIGN_ALG_SHA1 = 0x8004;
inline constexpr NTSTATUS STATUS_RSA_BAD_ALGORITHM = static_cast<NTSTATUS>(0xC0001002u);
// Signs a 20-byte SHA-1 digest: the 128-byte block of 0xAA bytes with the digest at bytes 4
// to 23, raised to d mod n. signature receives modulus_bits/8 bytes (128 for the quote key)
// and *signature_length that count. Returns 0xC0001002 (and writes nothing) unless algorithm
// is 0x8004 and the length 20; 0xC000000D for a missing pointer or a modulus above 1024 bits;
// 0xC0000001 when the key cannot be internalized or the operation fails.
NTSTATUS RsaSignDigest(uint32_t algorithm, const uint8_t* digest, uint32_t digest_length,
                       const rsa_key_t* key, uint8_t* signature, uint32_t* signature_length);
