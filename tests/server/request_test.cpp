// Verification of the agents' POST bodies: a genuine body of each endpoint passes, and every
// forgery is refused with its own message and status.
#include "server/request.h"

#include <gtest/gtest.h>

#include "tests/server/forge.h"

namespace {

using dravik::Endpoint;
using dravik::NonceState;
using dravik::Outcome;
using dravik::TrustSet;
using dravik::Verdict;
using dvtest::Bytes;
using dvtest::Digest;
using dvtest::FilledDigest;
using dvtest::Forger;

// Feeds request bodies straight to the verifier, with no server or socket between them. Genuine
// bodies come from a forger that signs with its own key, and the nonce store is replaced by a stub
// that answers with whatever state a test asks for. A table of forgeries alters one property at a
// time, re-signing where needed so that the intended check is the one that refuses. The remaining
// tests cover truncated bodies and the signature routine by itself.
const Forger& Key() {
  static Forger forger;
  return forger;
}
// A second forger, whose modulus is put into a body signed by the first.
const Forger& OtherKey() {
  static Forger forger;
  return forger;
}

const Digest kNonce = FilledDigest(0x4E);
// The one identity in the trust set that Check() builds; kStranger is deliberately left out of it.
const Digest kAgent = FilledDigest(0xA1);
const Digest kStranger = FilledDigest(0x5C);

Outcome Check(Endpoint endpoint, const Bytes& body, NonceState state = NonceState::kOutstanding,
              int* lookups = nullptr) {
  TrustSet trust{{kAgent}};
  dravik::NonceLookup lookup = [&](const Digest& n) {
    if (lookups) ++*lookups;
    // Catches a nonce read from the wrong offset, in forged bodies as well as genuine ones.
    EXPECT_EQ(n, kNonce);
    return state;
  };
  return dravik::VerifyRequest(endpoint, body, trust, &lookup);
}

TEST(VerifyRequest, GenuineReaderBodyPasses) {
  Bytes body = Key().ReaderBody(kNonce, kAgent);
  // 4 bytes of size, 432 of record and 20 of nonce.
  ASSERT_EQ(body.size(), 456u);
  int lookups = 0;
  Outcome out = Check(Endpoint::kSubscriber, body, NonceState::kOutstanding, &lookups);
  EXPECT_TRUE(out.accepted) << out.reason;
  EXPECT_EQ(out.http_status, 200);
  EXPECT_EQ(out.identity, kAgent);
  // A second lookup would matter with a real store, where a nonce can be used once.
  EXPECT_EQ(lookups, 1);
  for (const auto& c : out.checks) EXPECT_EQ(c.verdict, Verdict::kPass) << c.name;
}

TEST(VerifyRequest, GenuineCommentBodyPassesAndDecodesTheStrings) {
  Bytes body = Key().CommentBody(kNonce, kAgent, u"Ann", u"Hi \u00e9\u4e16");
  EXPECT_EQ(body.size(), 480u);  // 436 + 20 + (4 + 6) + (4 + 10)
  Outcome out = Check(Endpoint::kComment, body);
  EXPECT_TRUE(out.accepted) << out.reason;
  EXPECT_EQ(out.name, "Ann");
  // The five UTF-16 units, 10 bytes on the wire, become 8 bytes of UTF-8: three of one byte, one
  // of two and one of three.
  EXPECT_EQ(out.comment, "Hi \xc3\xa9\xe4\xb8\x96");
}

TEST(VerifyRequest, StringsAtTheFormLimitsPass) {
  Bytes body =
      Key().CommentBody(kNonce, kAgent, std::u16string(100, u'n'), std::u16string(2000, u'c'));
  // 456 + (4 + 200) + (4 + 4000), the longest body the form can produce.
  EXPECT_EQ(body.size(), 4664u);
  Outcome out = Check(Endpoint::kComment, body);
  EXPECT_TRUE(out.accepted) << out.reason;
}

// One forgery, the endpoint it is sent to, and the answer it must get.
struct Forgery {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  Endpoint endpoint;
  // A function, so the body is built when its test runs and not when the table is set up.
  std::function<Bytes()> body;
  const char* message;
  int status;
  NonceState nonce = NonceState::kOutstanding;
};

// Takes the body by value and returns the changed copy; at() throws on an offset outside it.
Bytes Flip(Bytes b, size_t at) {
  b.at(at) ^= 0x01;
  return b;
}

// Writes four bytes without a bounds check, so `at` + 4 must not exceed the size.
Bytes SetLe32(Bytes b, size_t at, uint32_t v) {
  dravik::StoreLe32(b.data() + at, v);
  return b;
}

Bytes Reader() {
  return Key().ReaderBody(kNonce, kAgent);
}

// A blob re-signed after `change`, followed by the nonce.
Bytes ReaderResigned(const std::function<void(uint8_t*)>& change) {
  // A quote covers the SHA-1 of what follows the blob, which for a reader is the nonce alone.
  Digest quoted = dvtest::Sha1Of(kNonce);
  // `change` gets a pointer to the record, so its offsets are 4 less than those in the body.
  Bytes b = Key().Blob(quoted, kAgent, change);
  b.insert(b.end(), kNonce.begin(), kNonce.end());
  return b;
}

// Lays out nonce, name and comment as sent. For "Ann" and "hello" the name's length is at 20, its
// text at 24, the comment's length at 30 and its text at 34, 44 bytes in all.
Bytes CommentTail(const std::u16string& name, const std::u16string& comment) {
  Bytes tail(kNonce.begin(), kNonce.end());
  Bytes a = dvtest::Packed(name), c = dvtest::Packed(comment);
  tail.insert(tail.end(), a.begin(), a.end());
  tail.insert(tail.end(), c.begin(), c.end());
  return tail;
}

// A comment body whose quote covers exactly the given tail, however malformed.
Bytes CommentOver(const Bytes& tail) {
  // The quote is genuine for this tail, so a refusal has to come from reading the strings.
  Bytes b = Key().Blob(dvtest::Sha1Of(tail), kAgent);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Malformed bodies are answered with 400, and well-formed ones that prove nothing with 403.
// Offsets on `r` count from the start of the record: modulus at 12, digest at 268, digest size at
// 300, signature at 304. Offsets into a whole body add 4.
const Forgery kForgeries[] = {
    {"signature_byte_flipped", Endpoint::kSubscriber, [] { return Flip(Reader(), 4 + 304 + 60); },
     "quote signature does not verify", 403},
    {"modulus_of_another_key", Endpoint::kSubscriber,
     [] {
       Bytes b = Reader();
       Bytes other = OtherKey().ReaderBody(kNonce, kAgent);
       // Replaces the 128 bytes of the modulus (1024 bits) and keeps the signature made with the
       // first key.
       std::copy(other.begin() + 4 + 12, other.begin() + 4 + 140, b.begin() + 4 + 12);
       return b;
     },
     "quote signature does not verify", 403},
    {"digest_changed_and_resigned", Endpoint::kSubscriber,
     [] { return ReaderResigned([](uint8_t* r) { r[268] ^= 0x80; }); },
     "quote digest does not match the signed block", 403},
    {"identity_changed_after_digest", Endpoint::kSubscriber,
     [] { return ReaderResigned([](uint8_t* r) { r[140 + 24] ^= 0x01; }); },
     "quote digest does not match the signed block", 403},
    {"quote_over_another_nonce", Endpoint::kSubscriber,
     [] {
       Bytes b = Key().ReaderBody(FilledDigest(0x11), kAgent);
       // Offset 436 is where the nonce starts, behind 4 + 432 bytes. The signature stays valid but
       // covers the hash of another nonce.
       std::copy(kNonce.begin(), kNonce.end(), b.begin() + 436);
       return b;
     },
     "quoted data does not match the request", 403},
    {"quote_over_the_nonce_itself", Endpoint::kSubscriber,
     [] {
       // Quotes the raw nonce where its SHA-1 is expected; both are 20 bytes, so the length check
       // cannot catch it.
       Bytes b = Key().Blob(kNonce, kAgent);
       b.insert(b.end(), kNonce.begin(), kNonce.end());
       return b;
     },
     "quoted data does not match the request", 403},
    {"untrusted_identity", Endpoint::kSubscriber,
     [] { return Key().ReaderBody(kNonce, kStranger); }, "agent identity is not trusted", 403},
    {"blob_size_431", Endpoint::kSubscriber, [] { return SetLe32(Reader(), 0, 431); },
     "quote size is not 432", 400},
    {"version_2", Endpoint::kSubscriber,
     [] { return ReaderResigned([](uint8_t* r) { dravik::StoreLe32(r, 2); }); },
     "quote version is not 1", 400},
    {"record_size_433", Endpoint::kSubscriber,
     [] { return ReaderResigned([](uint8_t* r) { dravik::StoreLe32(r + 4, 433); }); },
     "quote record size is not 432", 400},
    {"key_bits_2048", Endpoint::kSubscriber,
     [] { return ReaderResigned([](uint8_t* r) { dravik::StoreLe32(r + 8, 2048); }); },
     "quote key is not 1024 bits", 400},
    {"digest_size_32", Endpoint::kSubscriber,
     [] { return ReaderResigned([](uint8_t* r) { dravik::StoreLe32(r + 300, 32); }); },
     "quote digest size is not 20", 400},
    {"quoted_length_21", Endpoint::kSubscriber,
     [] {
       Bytes quoted(21, 0x33);
       Bytes b = Key().Blob(quoted, kAgent);
       b.insert(b.end(), kNonce.begin(), kNonce.end());
       return b;
     },
     "quoted data is not 20 bytes", 400},
    {"reader_body_455", Endpoint::kSubscriber,
     [] {
       Bytes b = Reader();
       b.pop_back();
       return b;
     },
     "request body has the wrong size", 400},
    {"reader_body_457", Endpoint::kSubscriber,
     [] {
       Bytes b = Reader();
       b.push_back(0);
       return b;
     },
     "request body has the wrong size", 400},
    {"empty_body", Endpoint::kSubscriber, [] { return Bytes(); }, "request body has the wrong size",
     400},
    {"nonce_unknown", Endpoint::kSubscriber, Reader, "nonce unknown or used", 403,
     NonceState::kUnknown},
    {"nonce_expired", Endpoint::kSubscriber, Reader, "nonce expired", 403, NonceState::kExpired},
    {"nonce_of_other_endpoint", Endpoint::kSubscriber, Reader,
     "nonce was issued for the other endpoint", 403, NonceState::kOtherEndpoint},
    {"reader_body_to_comment", Endpoint::kComment, Reader, "request body has the wrong size", 400},
    {"name_101_characters", Endpoint::kComment,
     [] { return Key().CommentBody(kNonce, kAgent, std::u16string(101, u'n'), u"hello"); },
     "name is longer than 100 characters", 400},
    {"comment_2001_characters", Endpoint::kComment,
     [] {
       // Under a 1-character name this still fits the longest body: the comment's own limit
       // must refuse it.
       return Key().CommentBody(kNonce, kAgent, u"n", std::u16string(2001, u'c'));
     },
     "comment is longer than 2000 characters", 400},
    {"body_longer_than_the_form_allows", Endpoint::kComment,
     [] { return Key().CommentBody(kNonce, kAgent, u"n", std::u16string(2200, u'c')); },
     "request body has the wrong size", 400},
    {"empty_name", Endpoint::kComment, [] { return CommentOver(CommentTail(u"", u"hello world")); },
     "name is empty", 400},
    {"empty_comment", Endpoint::kComment, [] { return CommentOver(CommentTail(u"Ann", u"")); },
     "comment is empty", 400},
    {"name_length_past_the_end", Endpoint::kComment,
     [] {
       Bytes tail = CommentTail(u"Ann", u"hello");
       // Claims 1000 bytes of name when 20 bytes are left behind the length field.
       dravik::StoreLe32(tail.data() + 20, 1000);
       return CommentOver(tail);
     },
     "name does not fit the body", 400},
    {"comment_length_past_the_end", Endpoint::kComment,
     [] {
       Bytes tail = CommentTail(u"Ann", u"hello");
       // "hello" takes 10 bytes, so 12 reaches two past the end. The number is even, which keeps
       // the odd-length check out of it.
       dravik::StoreLe32(tail.data() + 30, 12);
       return CommentOver(tail);
     },
     "comment does not fit the body", 400},
    {"name_odd_length", Endpoint::kComment,
     [] {
       Bytes tail = CommentTail(u"Ann", u"hello");
       // 5 fits in the body, so the odd length alone is wrong.
       dravik::StoreLe32(tail.data() + 20, 5);
       return CommentOver(tail);
     },
     "name has an odd byte length", 400},
    {"unpaired_surrogate", Endpoint::kComment,
     [] {
       // 0xD800 opens a surrogate pair, and the "x" behind it cannot complete one.
       return CommentOver(
           CommentTail(u"Ann", std::u16string(1, static_cast<char16_t>(0xD800)) + u"x"));
     },
     "comment is not valid UTF-16", 400},
    {"bytes_after_the_comment", Endpoint::kComment,
     [] {
       Bytes tail = CommentTail(u"Ann", u"hello");
       // Two bytes, one whole UTF-16 unit, so the surplus cannot be taken for an odd length.
       tail.push_back(0x00);
       tail.push_back(0x00);
       return CommentOver(tail);
     },
     "request body goes on after the comment", 400},
    {"comment_quote_over_nonce_only", Endpoint::kComment,
     [] {
       Bytes b = Key().ReaderBody(kNonce, kAgent);
       Bytes tail = CommentTail(u"Ann", u"hello");
       // Skips the tail's first 20 bytes because the reader body already ends with the nonce.
       b.insert(b.end(), tail.begin() + 20, tail.end());
       return b;
     },
     "quoted data does not match the request", 403},
    {"comment_text_changed_after_quote", Endpoint::kComment,
     [] {
       Bytes b = Key().CommentBody(kNonce, kAgent, u"Ann", u"hello");
       // The last byte is the zero high byte of "o". Setting it to 0x58 makes the valid character
       // U+586F, so the text still decodes and the quote alone reveals the change.
       b.back() = 'X';
       return b;
     },
     "quoted data does not match the request", 403},
};

class Forgeries : public testing::TestWithParam<Forgery> {};

TEST_P(Forgeries, AreRefusedWithTheirMessage) {
  const Forgery& f = GetParam();
  Outcome out = Check(f.endpoint, f.body(), f.nonce);
  EXPECT_FALSE(out.accepted);
  EXPECT_EQ(out.reason, f.message);
  EXPECT_EQ(out.http_status, f.status);
  int failures = 0;
  for (const auto& c : out.checks) failures += c.verdict == Verdict::kFail;
  // At least one, as one forgery may fail several checks; the reason compared above tells which of
  // them decides the answer.
  EXPECT_GE(failures, 1);
}

INSTANTIATE_TEST_SUITE_P(All, Forgeries, testing::ValuesIn(kForgeries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyRequest, ShortBodyReadsNoNonceAndRunsNoQuoteCheck) {
  Bytes body = Reader();
  // One byte short of the 456 a reader must send.
  body.resize(455);
  int lookups = 0;
  Outcome out = Check(Endpoint::kSubscriber, body, NonceState::kOutstanding, &lookups);
  // No lookup means that a body of the wrong size cannot use up a nonce.
  EXPECT_EQ(lookups, 0);
  for (const auto& c : out.checks) {
    if (c.name != "body size") {
      EXPECT_EQ(c.verdict, Verdict::kNotRun) << c.name;
    }
  }
}

TEST(VerifyRequest, EveryPrefixOfAGenuineCommentIsRefusedWithoutReadingPastIt) {
  Bytes body = Key().CommentBody(kNonce, kAgent, u"Ann", u"hello");
  // The genuine body has 480 bytes, so lengths 0 to 479 are tried, cutting through each field in
  // turn.
  for (size_t n = 0; n < body.size(); ++n) {
    // An exact-size heap copy, so a read past the end shows under the sanitizer.
    Bytes prefix(body.begin(), body.begin() + static_cast<long>(n));
    Outcome out = Check(Endpoint::kComment, prefix);
    EXPECT_FALSE(out.accepted) << n;
    EXPECT_GE(out.http_status, 400) << n;
    // A cut body is the client's error, so the answer must stay in the 400 range.
    EXPECT_LT(out.http_status, 500) << n;
  }
}

TEST(SignatureVerifies, RejectsAnEvenOrShortModulusAndASignatureAboveIt) {
  Bytes b = Reader();
  const uint8_t* r = b.data() + 4;
  Digest digest = dravik::DigestAt(r + 268);
  // The untouched values must pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(dravik::SignatureVerifies(r + 12, r + 304, digest));

  Bytes modulus(r + 12, r + 140);
  // The modulus is stored with its highest byte first, so a zero here leaves at most 1016 bits.
  modulus[0] = 0;
  EXPECT_FALSE(dravik::SignatureVerifies(modulus.data(), r + 304, digest));
  modulus.assign(r + 12, r + 140);
  // Clears the lowest bit of the last byte, which makes the number even.
  modulus[127] &= 0xFE;
  EXPECT_FALSE(dravik::SignatureVerifies(modulus.data(), r + 304, digest));
  // 128 bytes of 0xFF are 2^1024 - 1, larger than the modulus, and a signature has to be below it.
  Bytes ones(128, 0xFF);
  EXPECT_FALSE(dravik::SignatureVerifies(r + 12, ones.data(), digest));
}

}  // namespace
