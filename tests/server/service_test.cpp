// The endpoints end to end within the process: nonce issue and consumption, the reader's
// entries, comments in the database, and what a refused request leaves behind.
#include "server/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "server/cli.h"
#include "server/store.h"
#include "server/text.h"
#include "tests/server/forge.h"
#include "tests/support/scratch_dir.h"

namespace {

using dravik::Reply;
using dvtest::Bytes;
using dvtest::Digest;
using dvtest::FilledDigest;

const dvtest::Forger& Key() {
  static dvtest::Forger forger;
  return forger;
}

const Digest kReaderId = FilledDigest(0xB1);
const Digest kCommentId = FilledDigest(0xC1);

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = dravik::Store::Open(dir_ + "/dravik.db", error);
    ASSERT_TRUE(store_) << error;
    dravik::ServiceConfig config;
    config.reader.identities = {kReaderId};
    config.comment.identities = {kCommentId};
    config.nonce_ttl = std::chrono::seconds(120);
    config.clock = [this] { return now_; };
    service_ = std::make_unique<dravik::Service>(*store_, config);
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
  }

  Reply Call(const std::string& method, const std::string& path, const Bytes& body = {}) {
    return service_->Handle(method, path, body);
  }
  Digest Nonce(const std::string& path) {
    Reply r = Call("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 20u);
    Digest d{};
    std::copy_n(r.body.begin(), std::min<size_t>(20, r.body.size()), d.begin());
    return d;
  }
  std::vector<dravik::StoredComment> Comments() {
    std::string error;
    auto c = store_->Comments(error);
    EXPECT_TRUE(c) << error;
    return c ? *c : std::vector<dravik::StoredComment>{};
  }

  const dvtest::ScratchDir scratch_{"dvserver"};
  const std::string dir_ = scratch_.path();
  std::unique_ptr<dravik::Store> store_;
  std::unique_ptr<dravik::Service> service_;
  dravik::NonceBook::Clock::time_point now_{};
};

std::string Utf16Le(const std::string& bytes) {
  dravik::ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto text = dravik::Utf16LeToUtf8(view);
  return text ? *text : "<not UTF-16>";
}

// The server refuses text that is not well formed where the platform's converter would put
// U+FFFD in; a U+FFFD that was sent stays.
TEST(ServerText, RefusesWhatTheConverterWouldReplace) {
  const struct {
    const char* name;
    std::string utf8;
    std::optional<std::u16string> units;
  } kUtf8[] = {
      {"empty", "", u""},
      {"NUL and ASCII", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"U+FFFD itself", "\xEF\xBF\xBD", u"\uFFFD"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"overlong", "\xC0\xAF", std::nullopt},
      {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"cut short", "ok\xF0\x9F\x98", std::nullopt},
      {"lone continuation", "\x80", std::nullopt},
      {"five-byte form", "\xF8\x88\x80\x80\x80", std::nullopt},
  };
  for (const auto& c : kUtf8) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dravik::Utf8ToUtf16(c.utf8), c.units);
  }
  const struct {
    const char* name;
    std::string le;
    std::string utf8;  // "<not UTF-16>" when refused
  } kUtf16[] = {
      {"pair", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"U+FFFD itself", "\xFD\xFF", "\xEF\xBF\xBD"},
      {"odd length", std::string("a\0b", 3), "<not UTF-16>"},
      {"high at the end", std::string("a\0\x00\xD8", 4), "<not UTF-16>"},
      {"high before a letter",
       std::string("\x00\xD8"
                   "a\0",
                   4),
       "<not UTF-16>"},
      {"lone low", std::string("\x00\xDC", 2), "<not UTF-16>"},
  };
  for (const auto& c : kUtf16) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16Le(c.le), c.utf8);
  }
}

TEST_F(ServiceTest, ReaderHandshakeGetsTheEntriesNewestFirstAndCannotBeReplayed) {
  Digest nonce = Nonce("/Subscriber.ashx");
  Bytes body = Key().ReaderBody(nonce, kReaderId);
  Reply r = Call("POST", "/Subscriber.ashx", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-16le");
  ASSERT_EQ(r.body.size() % 2, 0u);
  std::string text = Utf16Le(r.body);
  auto newest = text.find("Comments are open"), oldest = text.find("Welcome to Dravik");
  ASSERT_NE(newest, std::string::npos) << text;
  ASSERT_NE(oldest, std::string::npos) << text;
  EXPECT_LT(newest, oldest);

  Reply again = Call("POST", "/Subscriber.ashx", body);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "nonce unknown or used");
}

TEST_F(ServiceTest, NoncesExpireAndBelongToTheirEndpoint) {
  Digest a = Nonce("/Subscriber.ashx");
  now_ += std::chrono::seconds(119);
  EXPECT_EQ(Call("POST", "/Subscriber.ashx", Key().ReaderBody(a, kReaderId)).status, 200);

  Digest b = Nonce("/Subscriber.ashx");
  now_ += std::chrono::seconds(120);
  Reply late = Call("POST", "/Subscriber.ashx", Key().ReaderBody(b, kReaderId));
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.body, "nonce expired");

  // A comment nonce is consumed by a reader POST that presents it, and then gone for both.
  Digest c = Nonce("/Comment.ashx");
  Reply wrong = Call("POST", "/Subscriber.ashx", Key().ReaderBody(c, kReaderId));
  EXPECT_EQ(wrong.body, "nonce was issued for the other endpoint");
  Reply after = Call("POST", "/Comment.ashx", Key().CommentBody(c, kCommentId, u"A", u"B"));
  EXPECT_EQ(after.body, "nonce unknown or used");

  // Never issued at all.
  Reply unknown = Call("POST", "/Subscriber.ashx", Key().ReaderBody(FilledDigest(7), kReaderId));
  EXPECT_EQ(unknown.body, "nonce unknown or used");
}

TEST_F(ServiceTest, UnusedNoncesAreDroppedAfterTwoLifetimes) {
  for (int i = 0; i < 50; ++i) Nonce(i % 2 ? "/Comment.ashx" : "/Subscriber.ashx");
  EXPECT_EQ(service_->nonces().Outstanding(), 50u);
  now_ += std::chrono::seconds(200);  // expired, but still told apart from unknown
  Nonce("/Comment.ashx");
  EXPECT_EQ(service_->nonces().Outstanding(), 51u);
  now_ += std::chrono::seconds(121);
  Nonce("/Comment.ashx");
  EXPECT_EQ(service_->nonces().Outstanding(), 2u);
}

// A flood of GETs fills the book up to its cap and no further: the next GET is refused with a
// 503 until nonces expire, and expired ones make room before anyone is turned away.
TEST(NonceCap, AFullBookRefusesUntilNoncesExpire) {
  dravik::NonceBook::Clock::time_point now{};
  dravik::NonceBook book(
      std::chrono::seconds(120), [&] { return now; }, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(book.Issue(dravik::Endpoint::kComment));
  dravik::IssueFailure why = dravik::IssueFailure::kNone;
  EXPECT_FALSE(book.Issue(dravik::Endpoint::kComment, &why));
  EXPECT_EQ(why, dravik::IssueFailure::kFull);
  EXPECT_EQ(book.Outstanding(), 3u);
  now += std::chrono::seconds(60);  // none expired yet
  auto fresh = book.Issue(dravik::Endpoint::kSubscriber, &why);
  EXPECT_FALSE(fresh);
  now += std::chrono::seconds(60);  // the first three have just expired
  fresh = book.Issue(dravik::Endpoint::kSubscriber, &why);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(why, dravik::IssueFailure::kNone);
  EXPECT_EQ(book.Outstanding(), 1u);
  EXPECT_EQ(book.Consume(dravik::Endpoint::kSubscriber, *fresh), dravik::NonceState::kOutstanding);
  EXPECT_EQ(book.Outstanding(), 0u);
}

TEST_F(ServiceTest, AFullNonceBookAnswers503AndGrowsNoFurther) {
  dravik::ServiceConfig config;
  config.comment.identities = {kCommentId};
  config.nonce_ttl = std::chrono::seconds(120);
  config.max_nonces = 100;
  config.clock = [this] { return now_; };
  service_ = std::make_unique<dravik::Service>(*store_, config);
  Digest first = Nonce("/Comment.ashx");
  for (int i = 1; i < 100; ++i) Nonce(i % 2 ? "/Subscriber.ashx" : "/Comment.ashx");
  for (const char* path : {"/Comment.ashx", "/Subscriber.ashx"}) {
    Reply r = Call("GET", path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "too many nonces outstanding; try again later");
    EXPECT_EQ(r.content_type, "text/plain");
  }
  EXPECT_EQ(service_->nonces().Outstanding(), 100u);
  // What was issued still works while the book is full.
  Reply posted = Call("POST", "/Comment.ashx", Key().CommentBody(first, kCommentId, u"A", u"B"));
  EXPECT_EQ(posted.status, 200) << posted.body;
  Nonce("/Comment.ashx");  // the freed place
  EXPECT_EQ(Call("GET", "/Comment.ashx").status, 503);
  now_ += std::chrono::seconds(120);
  Nonce("/Comment.ashx");
  EXPECT_EQ(service_->nonces().Outstanding(), 1u);
}

TEST_F(ServiceTest, AcceptedCommentIsStoredWithIdentityTimeAndQuote) {
  Digest nonce = Nonce("/Comment.ashx");
  Bytes body = Key().CommentBody(nonce, kCommentId, u"Zo\u00eb", u"First! \u2603");
  Reply r = Call("POST", "/Comment.ashx", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "comment posted");

  auto comments = Comments();
  ASSERT_EQ(comments.size(), 1u);
  const auto& c = comments[0];
  EXPECT_EQ(c.identity, dravik::Hex(kCommentId));
  EXPECT_EQ(c.name, "Zo\xc3\xab");
  EXPECT_EQ(c.comment, "First! \xe2\x98\x83");
  EXPECT_EQ(c.quote, Bytes(body.begin(), body.begin() + 436));
  ASSERT_EQ(c.received_at.size(), 19u);  // YYYY-MM-DD HH:MM:SS
  EXPECT_EQ(c.received_at[4], '-');
  EXPECT_EQ(c.received_at[13], ':');
}

TEST_F(ServiceTest, RefusedRequestsStoreNothingAndIdentitiesAreKeptPerEndpoint) {
  // The reader's identity is not trusted for comments, nor the comment agent's for entries.
  Reply a = Call("POST", "/Comment.ashx",
                 Key().CommentBody(Nonce("/Comment.ashx"), kReaderId, u"Ann", u"hello"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "agent identity is not trusted");
  Reply b =
      Call("POST", "/Subscriber.ashx", Key().ReaderBody(Nonce("/Subscriber.ashx"), kCommentId));
  EXPECT_EQ(b.body, "agent identity is not trusted");

  Reply c = Call(
      "POST", "/Comment.ashx",
      Key().CommentBody(Nonce("/Comment.ashx"), kCommentId, std::u16string(101, u'x'), u"hello"));
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body, "name is longer than 100 characters");
  EXPECT_TRUE(Comments().empty());
}

// A refusal's log line says which check failed and whom the body claims to be; with an
// archive, the body is kept in a new file that verify reads for the right endpoint.
TEST_F(ServiceTest, RefusalsAreLoggedWithCheckAndIdentityAndKept) {
  dravik::RefusedArchive archive;
  std::string error;
  ASSERT_TRUE(archive.Open(dir_ + "/refused", 2, error)) << error;
  dravik::ServiceConfig config;
  config.comment.identities = {kCommentId};
  config.refused = &archive;
  service_ = std::make_unique<dravik::Service>(*store_, config);

  // A reader's identity on the comment endpoint: a 456-byte-plus body that verify would take
  // for a reader's, were it not for the file's name.
  Bytes untrusted = Key().CommentBody(Nonce("/Comment.ashx"), kReaderId, u"Ann", u"hi");
  Reply a = Call("POST", "/Comment.ashx", untrusted);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "agent identity is not trusted");
  const std::string claim = "agent identity is not trusted (check: agent identity; identity " +
                            dravik::Hex(kReaderId) + "; body saved as refused-comment-";
  ASSERT_EQ(a.log.rfind(claim, 0), 0u) << a.log;
  std::string name = a.log.substr(a.log.find("refused-comment-"));
  name.pop_back();  // ")"
  auto saved = dravik::ReadFileBytes(dir_ + "/refused/" + name);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, untrusted);

  Reply b = Call("POST", "/Subscriber.ashx", Bytes(30, 0));
  EXPECT_EQ(b.log.rfind("request body has the wrong size (check: body size; identity unknown;", 0),
            0u)
      << b.log;
  Reply c = Call("POST", "/Subscriber.ashx", Bytes(40, 0));
  EXPECT_NE(c.log.find("body not saved: " + dir_ + "/refused already holds 2 refused bodies"),
            std::string::npos)
      << c.log;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/refused"),
                          std::filesystem::directory_iterator()),
            2);

  std::ostringstream out, err;
  EXPECT_EQ(dravik::RunSubcommand(
                "verify", {"--trust-comment", dravik::Hex(kCommentId), dir_ + "/refused/" + name},
                out, err),
            1);
  EXPECT_NE(out.str().find("for /Comment.ashx"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("FAIL     agent identity"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("pass     comment"), std::string::npos) << out.str();
}

TEST_F(ServiceTest, OtherPathsAndMethodsAreRefused) {
  EXPECT_EQ(Call("GET", "/other").status, 404);
  Reply r = Call("PUT", "/Comment.ashx");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed");
}

// The answer is kept between readers; an entry added through this store, or by another
// connection to the same file, shows in the next answer, and a comment changes nothing.
TEST_F(ServiceTest, TheKeptEntriesAnswerFollowsEveryNewEntry) {
  auto entries = [this] {
    Reply r =
        Call("POST", "/Subscriber.ashx", Key().ReaderBody(Nonce("/Subscriber.ashx"), kReaderId));
    EXPECT_EQ(r.status, 200) << r.body;
    return Utf16Le(r.body);
  };
  const std::string first = entries();
  EXPECT_EQ(entries(), first);
  std::string error;
  ASSERT_TRUE(store_->AddEntry("Through this store", "one", error)) << error;
  EXPECT_EQ(entries().find("Through this store"), 0u);
  {
    auto other = dravik::Store::Open(dir_ + "/dravik.db", error);
    ASSERT_TRUE(other) << error;
    ASSERT_TRUE(other->AddEntry("Through another connection", "two", error)) << error;
  }
  const std::string after = entries();
  EXPECT_EQ(after.find("Through another connection"), 0u) << after;
  EXPECT_NE(after.find("Through this store"), std::string::npos) << after;
  Reply posted = Call("POST", "/Comment.ashx",
                      Key().CommentBody(Nonce("/Comment.ashx"), kCommentId, u"Ann", u"hi"));
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(entries(), after);
}

TEST_F(ServiceTest, EntriesTextStaysWithinTheReadersBuffer) {
  std::string error;
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(store_->AddEntry("Entry " + std::to_string(i), std::string(500, 'x'), error));
  Reply r =
      Call("POST", "/Subscriber.ashx", Key().ReaderBody(Nonce("/Subscriber.ashx"), kReaderId));
  ASSERT_EQ(r.status, 200);
  EXPECT_LE(r.body.size(), 2 * dravik::kEntriesMaxChars);
  EXPECT_GT(r.body.size(), 2 * dravik::kEntriesMaxChars - 1200);  // filled, not cut short
  std::string text = Utf16Le(r.body);
  EXPECT_EQ(text.find("Entry 39"), 0u);  // the newest comes first, whole
}

TEST(EntriesText, CutsALongFirstEntryBetweenSurrogatePairs) {
  // "a" then U+1F600 (a surrogate pair) repeated: a cut at an odd length must drop the half.
  std::string body = "a";
  for (int i = 0; i < 10; ++i) body += "\xf0\x9f\x98\x80";
  std::vector<dravik::Entry> entries = {{1, "2026-01-01 00:00:00", "T", body}};
  for (size_t max = 1; max < 60; ++max) {
    std::u16string text = dravik::EntriesText(entries, max);
    EXPECT_LE(text.size(), max);
    ASSERT_FALSE(text.empty());
    char16_t last = text.back();
    EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << max;
  }
  EXPECT_EQ(dravik::EntriesText({}, 100), u"No entries yet.");
}

TEST(Store, ReopeningKeepsTheDataAndDoesNotSeedAgain) {
  const dvtest::ScratchDir scratch("dvserver");
  std::string path = scratch.File("d.db"), error;
  {
    auto s = dravik::Store::Open(path, error);
    ASSERT_TRUE(s) << error;
    EXPECT_TRUE(s->seeded());
    ASSERT_TRUE(s->AddEntry("Mine", "body", error));
  }
  auto s = dravik::Store::Open(path, error);
  ASSERT_TRUE(s) << error;
  EXPECT_FALSE(s->seeded());
  auto entries = s->Entries(error);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 4u);
  EXPECT_EQ(entries->front().title, "Mine");
}

TEST(Store, ANonDatabaseFileIsRefusedWithAReason) {
  const dvtest::ScratchDir scratch("dvserver");
  std::string path = scratch.File("junk.db"), error;
  FILE* f = fopen(path.c_str(), "wb");
  fputs("this is not a database, not at all; just some text that fills a header", f);
  fclose(f);
  EXPECT_FALSE(dravik::Store::Open(path, error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
