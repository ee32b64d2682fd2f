// Handshakes built with the agents' own Quote (and their SHA-1), on the programmable Keld that
// answers the agent's identity value, checked by the server's independent reading.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "server/service.h"
#include "server/store.h"
#include "server/text.h"
#include "tests/server/forge.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_keld.h"

namespace {

using dravik::Bytes;
using dravik::Digest;
using dravik::Reply;

const Digest kReader = dvtest::FilledDigest(0xD1);
const Digest kComment = dvtest::FilledDigest(0xD2);

// The agents' QuoteData: SHA-1 with their HashData, then Quote, as [u32 size][record].
Bytes QuoteWithTheAgentsCode(const Bytes& data) {
  BYTE digest[20];
  uint32_t digest_length = sizeof digest;
  EXPECT_EQ(
      HashData(kHashSha1, data.data(), static_cast<uint32_t>(data.size()), digest, &digest_length),
      0);
  Bytes blob(436, 0);
  uint32_t size = 0;
  EXPECT_EQ(Quote(20, digest, &size, blob.data() + 4), 0);
  EXPECT_EQ(size, 432u);
  dravik::StoreLe32(blob.data(), size);
  return blob;
}

class AgentQuote : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = dravik::Store::Open(dir_ + "/dravik.db", error);
    ASSERT_TRUE(store_) << error;
    dravik::ServiceConfig config;
    config.reader.identities = {kReader};
    config.comment.identities = {kComment};
    service_ = std::make_unique<dravik::Service>(*store_, config);
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
  }
  Bytes Nonce(const std::string& path) {
    Reply r = service_->Handle("GET", path, {});
    EXPECT_EQ(r.body.size(), 20u);
    return Bytes(r.body.begin(), r.body.end());
  }
  Reply Post(const std::string& path, const Bytes& body) {
    return service_->Handle("POST", path, body);
  }
  // The reader's 456-byte body for the identity the Keld answers.
  Bytes ReaderBody(const Digest& identity) {
    keld_.keld().SetIdentity(identity.data());
    Bytes nonce = Nonce("/Subscriber.ashx");
    Bytes body = QuoteWithTheAgentsCode(nonce);
    body.insert(body.end(), nonce.begin(), nonce.end());
    return body;
  }

  dvtest::Scope keld_;
  const dvtest::ScratchDir scratch_{"dvserver"};
  const std::string dir_ = scratch_.path();
  std::unique_ptr<dravik::Store> store_;
  std::unique_ptr<dravik::Service> service_;
};

TEST_F(AgentQuote, GenuineReaderIsAnsweredWithTheEntries) {
  Reply r = Post("/Subscriber.ashx", ReaderBody(kReader));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-16le");
}

TEST_F(AgentQuote, GenuineCommentIsStoredWithTheAgentsIdentity) {
  keld_.keld().SetIdentity(kComment.data());
  Bytes tail = Nonce("/Comment.ashx");
  Bytes name = dvtest::Packed(u"Ann"), comment = dvtest::Packed(u"hello");
  tail.insert(tail.end(), name.begin(), name.end());
  tail.insert(tail.end(), comment.begin(), comment.end());
  Bytes body = QuoteWithTheAgentsCode(tail);
  body.insert(body.end(), tail.begin(), tail.end());
  ASSERT_EQ(body.size(), 480u);
  Reply r = Post("/Comment.ashx", body);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string error;
  auto stored = store_->Comments(error);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].identity, dravik::Hex(kComment));
  EXPECT_EQ((*stored)[0].name, "Ann");
  EXPECT_EQ((*stored)[0].comment, "hello");
}

TEST_F(AgentQuote, AnotherAgentAndAnAlteredQuoteAreRefused) {
  Reply other = Post("/Subscriber.ashx", ReaderBody(kComment));
  EXPECT_EQ(other.body, "agent identity is not trusted");
  Bytes body = ReaderBody(kReader);
  body[4 + 304 + 100] ^= 0x10;
  EXPECT_EQ(Post("/Subscriber.ashx", body).body, "quote signature does not verify");
}

}  // namespace
