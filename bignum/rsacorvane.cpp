// RSA keys with two primes: generation, the signing form with CRT coefficients, the private-key
// operation with the Chinese remainder theorem, and the digest-signing entry of the quote.
#include "bignum/rsacorvane.h"

#include "bignum/mpcore_internal.h"
#include "bignum/mpgcdex.h"
#include "runtime/runtime.h"

using namespace mpinternal;

namespace {

inline uint32_t bytes_of(uint32_t bits) {
  return (bits + 7) / 8;
}
inline uint32_t digits_of(uint32_t bits) {
  return (bits + 31) / 32;
}

const uint8_t kExponentBytes[3] = {0x01, 0x00, 0x01};
constexpr digit_t kExponent = 65537;
constexpr uint32_t kExponentBits = 17;

}  // namespace

BOOL bytes_to_digits(const uint8_t* bytes, uint32_t bits, digit_t* digits) {
  if (bits == 0) return 1;
  const uint32_t nbytes = bytes_of(bits), nd = digits_of(bits);
  mp_clear(digits, nd);
  for (uint32_t i = 0; i < nbytes; i++) {
    const uint32_t pos = nbytes - 1 - i;  // byte i is the most significant first
    digits[pos / 4] |= static_cast<digit_t>(bytes[i]) << (8 * (pos % 4));
  }
  if (bits % 32) digits[nd - 1] &= (1u << (bits % 32)) - 1;
  return 1;
}

BOOL digits_to_bytes(digit_tc* digits, uint32_t bits, uint8_t* bytes) {
  const uint32_t nbytes = bytes_of(bits);
  for (uint32_t i = 0; i < nbytes; i++) {
    const uint32_t pos = nbytes - 1 - i;
    bytes[i] = static_cast<uint8_t>(digits[pos / 4] >> (8 * (pos % 4)));
  }
  return 1;
}

BOOL rsa_construction(uint32_t p_bits, uint32_t q_bits, rsa_key_t* key, big_prime_stats_t* stats) {
  if (!key || !stats) {
    mp_raise(MP_ERRNO_NULL_POINTER, "rsa_construction");
    return 0;
  }
  const uint32_t Lp = digits_of(p_bits), Lq = digits_of(q_bits);
  const uint32_t n_bits = p_bits + q_bits, Ln = Lp + Lq;
  // Workspace: p, q, dp, dq, n, p - 1 (and the gcd of e and p - 1).
  const uint32_t Lmax = Lp > Lq ? Lp : Lq;
  const uint32_t work_digits = 2 * (Lp + Lq) + Ln + 2 * Lmax;
  digit_t* work = digit_allocate(work_digits, "rsa_construction");
  if (!work) return 0;
  digit_t* table = low_prime_prod_construction();
  if (!table) {
    mp_free_temp(work, "rsa_construction");
    return 0;
  }
  mp_clear(work, work_digits);
  digit_t* prime[2] = {work, work + Lp};
  digit_t* d[2] = {work + Lp + Lq, work + 2 * Lp + Lq};
  digit_t* n = work + 2 * (Lp + Lq);
  digit_t* pm1 = n + Ln;
  digit_t* g = pm1 + Lmax;
  const uint32_t bits[2] = {p_bits, q_bits}, len[2] = {Lp, Lq};
  const digit_t e = kExponent;
  for (auto& c : stats->counts) c = 0;

  BOOL ok = 1;
  for (int i = 0; i < 2 && ok; i++) {
    for (;;) {
      ok = big_prime_search(bits[i], table, stats, prime[i]);
      if (!ok) break;
      sub_immediate(prime[i], 1, pm1, len[i]);  // odd, so no borrow
      uint32_t lg = 0;
      ok = mp_gcdex(&e, 1, pm1, len[i], d[i], nullptr, g, nullptr, &lg, nullptr);
      if (!ok) break;
      bool coprime = lg == 1 && g[0] == 1;
      bool distinct = i == 0 || compare_diff(prime[0], Lp, prime[1], Lq) != 0;
      if (coprime && distinct) {
        stats->counts[1]++;
        break;
      }
      stats->counts[4]++;
    }
  }
  if (ok) ok = multiply(prime[0], Lp, prime[1], Lq, n);
  if (ok && mp_significant_bit_count(n, Ln) != n_bits) {
    mp_raise(MP_ERRNO_INTERNAL_ERROR, "rsa_construction");
    ok = 0;
  }
  if (ok) {
    const uint32_t nb = bytes_of(n_bits), pb = bytes_of(p_bits), qb = bytes_of(q_bits);
    uint8_t* storage =
        static_cast<uint8_t*>(mp_alloc_temp(3 + nb + 2 * (pb + qb), "rsa_construction"));
    ok = storage != nullptr;
    if (ok) {
      key->modulus_bits = n_bits;
      key->exponent_bits = kExponentBits;
      key->p_bits = p_bits;
      key->q_bits = q_bits;
      key->storage = storage;
      key->exponent = storage;
      key->modulus = storage + 3;
      key->p = key->modulus + nb;
      key->q = key->p + pb;
      key->dp = key->q + qb;
      key->dq = key->dp + pb;
      for (int i = 0; i < 3; i++) key->exponent[i] = kExponentBytes[i];
      digits_to_bytes(n, n_bits, key->modulus);
      digits_to_bytes(prime[0], p_bits, key->p);
      digits_to_bytes(prime[1], q_bits, key->q);
      digits_to_bytes(d[0], p_bits, key->dp);
      digits_to_bytes(d[1], q_bits, key->dq);
    }
  }
  SecureZero(work, static_cast<size_t>(work_digits) * sizeof(digit_t));
  mp_free_temp(work, "rsa_construction");
  mp_free_temp(table, "low_prime_prod_construction");
  return ok;
}

BOOL rsa_construction_simple(uint32_t modulus_bits, rsa_key_t* key) {
  big_prime_stats_t stats;
  return rsa_construction(modulus_bits / 2, modulus_bits - modulus_bits / 2, key, &stats);
}

void rsa_key_release(rsa_key_t* key) {
  if (!key) return;
  if (key->storage) {
    const uint32_t size =
        3 + bytes_of(key->modulus_bits) + 2 * (bytes_of(key->p_bits) + bytes_of(key->q_bits));
    SecureZero(key->storage, size);
    mp_free_temp(key->storage, "rsa_construction");
  }
  SecureZero(key, sizeof(*key));
}

BOOL rsa_key_internalize(const rsa_key_t* key, rsa_internal_key_t* ik) {
  if (!key || !ik || !key->storage) {
    mp_raise(MP_ERRNO_NULL_POINTER, "rsa_key_internalize");
    return 0;
  }
  SecureZero(ik, sizeof(*ik));
  const uint32_t Lp = digits_of(key->p_bits), Lq = digits_of(key->q_bits);
  const uint32_t Le = digits_of(key->exponent_bits), Ln = digits_of(key->modulus_bits);
  if (Lp == 0 || Lq == 0 || Le == 0 || Ln == 0 || Ln > Lp + Lq) {
    mp_raise(MP_ERRNO_INVALID_DATA, "rsa_key_internalize");
    return 0;
  }
  const uint32_t total = 3 * (Lp + Lq) + Le;
  digit_t* block = digit_allocate(total, "rsa_key_internalize");
  if (!block) return 0;
  mp_clear(block, total);
  // Layout: e, dp, dq, cp, cq, then a scratch area of Lp + Lq digits that ends holding n.
  ik->block = block;
  ik->modulus_bits = key->modulus_bits;
  ik->Le = Le;
  ik->Ln = Ln;
  ik->e = block;
  ik->primes[0].length = Lp;
  ik->primes[1].length = Lq;
  ik->primes[0].d = block + Le;
  ik->primes[1].d = ik->primes[0].d + Lp;
  ik->primes[0].crt = ik->primes[1].d + Lq;
  ik->primes[1].crt = ik->primes[0].crt + Lp;
  digit_t* area = ik->primes[1].crt + Lq;
  ik->n = area;

  BOOL ok = bytes_to_digits(key->exponent, key->exponent_bits, ik->e);
  const uint8_t* prime_bytes[2] = {key->p, key->q};
  const uint8_t* d_bytes[2] = {key->dp, key->dq};
  const uint32_t bits[2] = {key->p_bits, key->q_bits};
  for (int i = 0; i < 2 && ok; i++) {
    mp_clear(area, Lp + Lq);
    bytes_to_digits(prime_bytes[i], bits[i], area);
    ok = create_modulus(area, ik->primes[i].length, FROM_RIGHT, &ik->primes[i].modulus);
    if (ok) bytes_to_digits(d_bytes[i], bits[i], ik->primes[i].d);
  }
  if (ok) {
    // The Bezout cofactors of p and q: X p = 1 (mod q) and Y q = 1 (mod p).
    uint32_t lg = 0;
    mp_clear(area, Lp + Lq);
    ok = mp_gcdex(ik->primes[0].modulus.modulus, Lp, ik->primes[1].modulus.modulus, Lq,
                  ik->primes[1].crt, ik->primes[0].crt, area, nullptr, &lg, nullptr);
    if (ok && !(lg == 1 && area[0] == 1)) {
      mp_raise(MP_ERRNO_INVALID_DATA, "rsa_key_internalize");
      ok = 0;
    }
  }
  if (ok) {
    mp_clear(area, Lp + Lq);
    bytes_to_digits(key->modulus, key->modulus_bits, ik->n);
  }
  if (!ok) rsa_internal_key_release(ik);
  return ok;
}

void rsa_internal_key_release(rsa_internal_key_t* ik) {
  if (!ik) return;
  uncreate_modulus(&ik->primes[0].modulus);
  uncreate_modulus(&ik->primes[1].modulus);
  if (ik->block) {
    const uint32_t total = 3 * (ik->primes[0].length + ik->primes[1].length) + ik->Le;
    SecureZero(ik->block, static_cast<size_t>(total) * sizeof(digit_t));
    mp_free_temp(ik->block, "rsa_key_internalize");
  }
  SecureZero(ik, sizeof(*ik));
}

BOOL rsa_decryption(const rsa_internal_key_t* ik, const uint8_t* input, uint8_t* output) {
  if (!ik || !input || !output || !ik->block) {
    mp_raise(MP_ERRNO_NULL_POINTER, "rsa_decryption");
    return 0;
  }
  const uint32_t Lp = ik->primes[0].length, Lq = ik->primes[1].length, Ln = ik->Ln;
  if (Lp + Lq > Ln + 1) {
    mp_raise(MP_ERRNO_INVALID_DATA, "rsa_decryption");
    return 0;
  }
  // Workspace: x (Ln), y (the larger prime length), the two products (Lp + Lq each, at least
  // Ln), the sum (Ln).
  const uint32_t Lpq = Lp + Lq > Ln ? Lp + Lq : Ln;
  const uint32_t Lmax = Lp > Lq ? Lp : Lq;
  const uint32_t work_digits = Ln + Lmax + 2 * Lpq + Ln;
  digit_t* work = digit_allocate(work_digits, "rsa_decryption");
  if (!work) return 0;
  mp_clear(work, work_digits);
  digit_t* x = work;
  digit_t* y = x + Ln;
  digit_t* t[2] = {y + Lmax, y + Lmax + Lpq};
  digit_t* sum = t[1] + Lpq;
  BOOL ok = bytes_to_digits(input, ik->modulus_bits, x);
  for (int i = 0; i < 2 && ok; i++) {
    const rsa_prime_part_t& part = ik->primes[i];
    const rsa_prime_part_t& other = ik->primes[1 - i];
    // x^d_i mod prime_i, times crt_i. The record is Montgomery, crt_i an ordinary number, so
    // the product with it also leaves the Montgomery form.
    ok = to_modular(x, Ln, y, &part.modulus);
    if (ok) ok = mod_exp(y, part.d, part.length, y, &part.modulus);
    if (ok) ok = mod_mul(y, part.crt, y, &part.modulus, nullptr);
    if (ok) ok = multiply(y, part.length, other.modulus.modulus, other.length, t[i]);
  }
  if (ok) ok = add_mod(t[0], t[1], sum, ik->n, Ln);
  if (ok) digits_to_bytes(sum, ik->modulus_bits, output);
  SecureZero(work, static_cast<size_t>(work_digits) * sizeof(digit_t));
  mp_free_temp(work, "rsa_decryption");
  return ok;
}

NTSTATUS RsaSignDigest(uint32_t algorithm, const uint8_t* digest, uint32_t digest_length,
                       const rsa_key_t* key, uint8_t* signature, uint32_t* signature_length) {
  if (algorithm != RSA_SIGN_ALG_SHA1 || digest_length != 20) return STATUS_RSA_BAD_ALGORITHM;
  if (!digest || !key || !signature || !signature_length || key->modulus_bits > 1024) {
    return STATUS_INVALID_PARAMETER;
  }
  // The block to sign: 128 bytes of 0xAA with the digest at bytes 4 to 23.
  uint8_t block[128];
  for (auto& b : block) b = 0xAA;
  for (uint32_t i = 0; i < 20; i++) block[4 + i] = digest[i];
  rsa_internal_key_t ik;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (rsa_key_internalize(key, &ik)) {
    if (rsa_decryption(&ik, block, signature)) {
      *signature_length = key->modulus_bits / 8;
      status = STATUS_SUCCESS;
    }
    rsa_internal_key_release(&ik);
  }
  SecureZero(block, sizeof(block));
  return status;
}
