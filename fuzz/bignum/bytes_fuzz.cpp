// Reads arbitrary bytes as a big-endian number of a given bit count (bytes_to_digits) into an
// exact-size buffer, writes it back, and puts the digits through division, GCD and trial
// division, checking each result by an identity instead of a second library.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bignum/divisibility.h"
#include "bignum/mpgcdex.h"
#include "bignum/rsacorvane.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// n = q d + r with r < d, by multiplication and addition.
void CheckDivide(const std::vector<uint32_t>& num, const std::vector<uint32_t>& den) {
  uint32_t ln = static_cast<uint32_t>(num.size()),
           ld = significant_digit_count(den.data(), static_cast<uint32_t>(den.size()));
  if (ld == 0) return;
  uint32_t lq = ln >= ld ? ln - ld + 1 : 0;
  std::vector<uint32_t> q(lq ? lq : 1), r(ld), back(ln + 2, 0);
  Check(divide(num.data(), ln, den.data(), ld, nullptr, lq ? q.data() : nullptr, r.data()));
  Check(compare_same(r.data(), den.data(), ld) < 0);
  if (lq) {
    std::vector<uint32_t> prod(lq + ld);
    Check(multiply(q.data(), lq, den.data(), ld, prod.data()));
    uint32_t lsum = 0;
    Check(add_full(prod.data(), lq + ld, r.data(), ld, back.data(), &lsum));
    Check(compare_diff(back.data(), lsum, num.data(), ln) == 0);
  } else {
    Check(compare_diff(r.data(), ld, num.data(), ln) == 0);
  }
}

// X a = g (mod b) and g divides both, checked by division.
void CheckGcd(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  uint32_t la = significant_digit_count(a.data(), static_cast<uint32_t>(a.size()));
  uint32_t lb = significant_digit_count(b.data(), static_cast<uint32_t>(b.size()));
  if (la == 0 || lb == 0) return;
  std::vector<uint32_t> X(lb), g(la < lb ? la : lb), rem(lb);
  uint32_t lg = 0;
  Check(mp_gcdex(a.data(), la, b.data(), lb, X.data(), nullptr, g.data(), nullptr, &lg, nullptr));
  Check(lg > 0 && g[lg - 1] != 0);
  std::vector<uint32_t> r(lg);
  Check(divide(a.data(), la, g.data(), lg, nullptr, nullptr, r.data()) && all_zero(r.data(), lg));
  Check(divide(b.data(), lb, g.data(), lg, nullptr, nullptr, r.data()) && all_zero(r.data(), lg));
  std::vector<uint32_t> xa(la + lb), xr(lb), gr(lb);
  Check(multiply(X.data(), lb, a.data(), la, xa.data()));
  Check(divide(xa.data(), la + lb, b.data(), lb, nullptr, nullptr, xr.data()));
  Check(divide(g.data(), lg, b.data(), lb, nullptr, nullptr, gr.data()));
  Check(compare_same(xr.data(), gr.data(), lb) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t bits = (static_cast<uint32_t>(data[0]) << 8 | data[1]) % 4097;
  data += 2;
  size -= 2;
  const uint32_t nbytes = (bits + 7) / 8, nd = (bits + 31) / 32;
  if (size < nbytes) return 0;
  // Exact-size heap copies, so that any read or write past them is reported.
  uint8_t* in = static_cast<uint8_t*>(std::malloc(nbytes ? nbytes : 1));
  std::memcpy(in, data, nbytes);
  std::vector<uint32_t> digits(nd);
  Check(bytes_to_digits(in, bits, digits.data()));
  if (nd && bits % 32) Check((digits[nd - 1] >> (bits % 32)) == 0);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(nbytes ? nbytes : 1));
  Check(digits_to_bytes(digits.data(), bits, out));
  if (nbytes) {
    // Equal except for the bits above the count in the first byte.
    uint8_t mask = bits % 8 ? static_cast<uint8_t>((1u << (bits % 8)) - 1) : 0xFF;
    Check((out[0] & mask) == (in[0] & mask) && std::memcmp(out + 1, in + 1, nbytes - 1) == 0);
  }
  std::free(out);
  std::free(in);

  if (nd >= 2 && nd <= 64) {
    uint32_t split = 1 + data[nbytes % size ? nbytes % size : 0] % (nd - 1);
    std::vector<uint32_t> lo(digits.begin(), digits.begin() + split);
    std::vector<uint32_t> hi(digits.begin() + split, digits.end());
    CheckDivide(digits, hi);
    CheckDivide(hi, lo);
    if (nd <= 32) CheckGcd(lo, hi);
    uint32_t result = 0;
    Check(low_prime_divisibility(digits.data(), nd, nullptr, &result));
    Check(result >= 1);
  }
  return 0;
}
