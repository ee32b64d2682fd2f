#include "server/request.h"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

#include "server/text.h"

namespace dravik {

const char* EndpointPath(Endpoint endpoint) {
  return endpoint == Endpoint::kSubscriber ? "/Subscriber.ashx" : "/Comment.ashx";
}

bool TrustSet::Contains(const Digest& id) const {
  return std::find(identities.begin(), identities.end(), id) != identities.end();
}

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;

// Collects the verdicts; a failure sets the outcome's answer once, for the first failure.
struct Recorder {
  Outcome& out;
  bool Pass(const char* name) {
    out.checks.push_back({name, Verdict::kPass, "", 200});
    return true;
  }
  bool Fail(const char* name, std::string reason, int status) {
    if (out.reason.empty()) {
      out.reason = reason;
      out.http_status = status;
    }
    out.checks.push_back({name, Verdict::kFail, std::move(reason), status});
    return false;
  }
  bool Expect(bool ok, const char* name, const char* reason, int status) {
    return ok ? Pass(name) : Fail(name, reason, status);
  }
  void NotRun(const char* name, const char* why) {
    out.checks.push_back({name, Verdict::kNotRun, why, 200});
  }
};

constexpr int kMalformed = 400;
constexpr int kRefused = 403;

// One packed string at `at`: [u32 L][L bytes of UTF-16LE]; advances `at` on success.
bool ReadPacked(Recorder& rec, ByteView body, size_t& at, const char* what, size_t max_chars,
                std::string& text) {
  std::string label = what;
  auto fail = [&](const std::string& why) { return rec.Fail(what, label + " " + why, kMalformed); };
  if (body.size() - at < 4) return fail("does not fit the body");
  uint32_t length = LoadLe32(body.data() + at);
  if (length > body.size() - at - 4) return fail("does not fit the body");
  if (length % 2 != 0) return fail("has an odd byte length");
  if (length == 0) return fail("is empty");
  if (length / 2 > max_chars)
    return fail("is longer than " + std::to_string(max_chars) + " characters");
  auto utf8 = Utf16LeToUtf8(body.subspan(at + 4, length));
  if (!utf8) return fail("is not valid UTF-16");
  text = std::move(*utf8);
  at += 4 + length;
  return rec.Pass(what);
}

}  // namespace

bool SignatureVerifies(const uint8_t* modulus, const uint8_t* signature, const Digest& digest) {
  // A 1024-bit key has a non-zero top byte (so the modulus fills the 128 bytes the signature
  // takes) and is odd.
  if (modulus[0] == 0 || (modulus[kModulusBytes - 1] & 1) == 0) return false;
  BnPtr n(BN_bin2bn(modulus, kModulusBytes, nullptr));
  BnPtr s(BN_bin2bn(signature, kModulusBytes, nullptr));
  BnPtr e(BN_new());
  BnPtr recovered(BN_new());
  BnPtr m(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  if (!n || !s || !e || !recovered || !m || !ctx || !BN_set_word(e.get(), 65537)) return false;
  // A signature is a residue: one at or above n is not one the signer could have produced.
  if (BN_cmp(s.get(), n.get()) >= 0) return false;
  // The public operation straight on the numbers: the key exists for this one quote, so
  // building a key object around it would cost more than the exponentiation.
  if (!BN_mod_exp(recovered.get(), s.get(), e.get(), n.get(), ctx.get())) return false;

  // The signer reduced the padded block mod n before signing, so compare against m mod n.
  uint8_t block[kModulusBytes];
  std::fill(block, block + kModulusBytes, 0xAA);
  std::copy(digest.begin(), digest.end(), block + 4);
  if (!BN_bin2bn(block, kModulusBytes, m.get()) || !BN_nnmod(m.get(), m.get(), n.get(), ctx.get()))
    return false;
  return BN_cmp(m.get(), recovered.get()) == 0;
}

Outcome VerifyRequest(Endpoint endpoint, ByteView body, const TrustSet& trust,
                      const NonceLookup* nonce) {
  Outcome out;
  Recorder rec{out};
  const bool reader = endpoint == Endpoint::kSubscriber;

  // Body size: exactly 456 for the reader; for a comment room for two packed strings of at
  // least one character each, and no more than the form's limits allow.
  bool size_ok = reader
                     ? body.size() == kReaderBodyBytes
                     : body.size() >= kReaderBodyBytes + 12 && body.size() <= kCommentBodyMaxBytes;
  if (!rec.Expect(size_ok, "body size", "request body has the wrong size", kMalformed)) {
    // Without the blob and the nonce nothing else can be read.
    if (body.size() < kReaderBodyBytes) {
      for (const char* name : {"nonce", "quote layout", "signed block digest", "quote signature",
                               "quoted data", "agent identity"})
        rec.NotRun(name, "body too short");
      return out;
    }
  }

  out.nonce = DigestAt(body.data() + kBlobBytes);
  if (nonce == nullptr) {
    rec.NotRun("nonce", "not checked offline");
  } else {
    switch ((*nonce)(out.nonce)) {
      case NonceState::kOutstanding:
        rec.Pass("nonce");
        break;
      case NonceState::kUnknown:
        rec.Fail("nonce", "nonce unknown or used", kRefused);
        break;
      case NonceState::kExpired:
        rec.Fail("nonce", "nonce expired", kRefused);
        break;
      case NonceState::kOtherEndpoint:
        rec.Fail("nonce", "nonce was issued for the other endpoint", kRefused);
        break;
      case NonceState::kUnavailable:
        rec.Fail("nonce", "nonce could not be checked; try again later", 503);
        break;
    }
  }

  // The blob and the fixed fields of the record.
  const uint8_t* rec_base = body.data() + 4;
  bool layout = rec.Expect(LoadLe32(body.data()) == kRecordBytes, "quote size",
                           "quote size is not 432", kMalformed);
  layout &= rec.Expect(LoadLe32(rec_base + kRecVersion) == 1, "quote version",
                       "quote version is not 1", kMalformed);
  layout &= rec.Expect(LoadLe32(rec_base + kRecSize) == kRecordBytes, "quote record size",
                       "quote record size is not 432", kMalformed);
  bool key_ok = rec.Expect(LoadLe32(rec_base + kRecKeyBits) == 1024, "quote key bits",
                           "quote key is not 1024 bits", kMalformed);
  bool digest_size_ok = rec.Expect(LoadLe32(rec_base + kRecDigestSize) == 20, "quote digest size",
                                   "quote digest size is not 20", kMalformed);
  const uint8_t* block = rec_base + kRecSignedBlock;
  bool quoted_len_ok = rec.Expect(LoadLe32(block) == kQuotedBytes, "quoted data size",
                                  "quoted data is not 20 bytes", kMalformed);

  // The digest area must hold SHA-1 of the signed block [u32 20][20 bytes][identity, 20 bytes].
  const Digest carried = DigestAt(rec_base + kRecDigest);
  if (quoted_len_ok && digest_size_ok) {
    rec.Expect(Sha1(ByteView(block, 4 + kQuotedBytes + 20)) == carried, "signed block digest",
               "quote digest does not match the signed block", kRefused);
  } else {
    rec.NotRun("signed block digest", "layout of the quote is wrong");
  }

  if (key_ok && digest_size_ok) {
    rec.Expect(SignatureVerifies(rec_base + kRecModulus, rec_base + kRecSignature, carried),
               "quote signature", "quote signature does not verify", kRefused);
  } else {
    rec.NotRun("quote signature", "layout of the quote is wrong");
  }

  if (quoted_len_ok) {
    // What the agent must have quoted: SHA-1 of the nonce (reader), or of everything behind the
    // blob, nonce and strings together (comment).
    Digest expected = reader ? Sha1(ByteView(out.nonce.data(), out.nonce.size()))
                             : Sha1(body.subspan(kBlobBytes));
    rec.Expect(DigestAt(block + 4) == expected, "quoted data",
               "quoted data does not match the request", kRefused);
    out.identity = DigestAt(block + 4 + kQuotedBytes);
    rec.Expect(trust.Contains(out.identity), "agent identity", "agent identity is not trusted",
               kRefused);
  } else {
    rec.NotRun("quoted data", "layout of the quote is wrong");
    rec.NotRun("agent identity", "layout of the quote is wrong");
  }
  (void)layout;

  if (!reader) {
    size_t at = kReaderBodyBytes;
    if (ReadPacked(rec, body, at, "name", kNameMaxChars, out.name)) {
      if (ReadPacked(rec, body, at, "comment", kCommentMaxChars, out.comment))
        rec.Expect(at == body.size(), "body end", "request body goes on after the comment",
                   kMalformed);
    } else {
      rec.NotRun("comment", "name could not be read");
    }
  }

  out.accepted = out.reason.empty();
  if (out.accepted) out.http_status = 200;
  return out;
}

}  // namespace dravik
