// The operator's subcommands, run in-process: offline verification of saved bodies, and
// entries added and listed.
#include "server/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/server/forge.h"
#include "tests/support/scratch_dir.h"

namespace {

using dvtest::Bytes;
using dvtest::Digest;

const dvtest::Forger& Key() {
  static dvtest::Forger forger;
  return forger;
}

const Digest kNonce = dvtest::FilledDigest(0x42);
const Digest kAgent = dvtest::FilledDigest(0xA7);

class Cli : public testing::Test {
 protected:
  std::string Save(const std::string& name, const Bytes& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  int Run(const std::string& sub, const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return dravik::RunSubcommand(sub, args, out_, err_);
  }

  const dvtest::ScratchDir scratch_{"dvserver"};
  const std::string dir_ = scratch_.path();
  std::ostringstream out_, err_;
};

TEST_F(Cli, VerifyPrintsEveryCheckOfAGenuineReaderBody) {
  std::string body = Save("reader.bin", Key().ReaderBody(kNonce, kAgent));
  EXPECT_EQ(Run("verify", {"--trust-reader", dravik::Hex(kAgent), body}), 0) << out_.str();
  std::string out = out_.str();
  for (const char* line :
       {"body: 456 bytes for /Subscriber.ashx", "pass     body size", "pass     quote signature",
        "pass     signed block digest", "pass     quoted data", "pass     agent identity",
        "not run  nonce: not checked offline", "every check passed"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(Cli, VerifyFailsWithEachReasonAndAnExitStatusOfOne) {
  Bytes forged = Key().ReaderBody(kNonce, kAgent);
  forged[4 + 304 + 5] ^= 1;
  std::string path = Save("forged.bin", forged);
  EXPECT_EQ(Run("verify", {"--trust-reader", dravik::Hex(kAgent), path}), 1);
  EXPECT_NE(out_.str().find("FAIL     quote signature: quote signature does not verify"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("refused (403): quote signature does not verify"), std::string::npos);

  // No trust given: the identity check fails, whatever else passes.
  std::string genuine = Save("genuine.bin", Key().ReaderBody(kNonce, kAgent));
  EXPECT_EQ(Run("verify", {genuine}), 1);
  EXPECT_NE(out_.str().find("FAIL     agent identity: agent identity is not trusted"),
            std::string::npos);
}

TEST_F(Cli, VerifyTakesAQuoteBlobAndItsNonce) {
  Bytes body = Key().ReaderBody(kNonce, kAgent);
  std::string blob = Save("blob.bin", Bytes(body.begin(), body.begin() + 436));
  std::string nonce_file = Save("nonce.bin", Bytes(kNonce.begin(), kNonce.end()));
  std::string trust = "--trust-reader=" + dravik::Hex(kAgent);
  EXPECT_EQ(Run("verify", {trust, "--quote", blob, "--nonce", dravik::Hex(kNonce)}), 0)
      << out_.str();
  EXPECT_EQ(Run("verify", {trust, "--quote", blob, "--nonce", nonce_file}), 0) << out_.str();
  EXPECT_EQ(
      Run("verify", {trust, "--quote", blob, "--nonce", dravik::Hex(dvtest::FilledDigest(1))}), 1);
  EXPECT_NE(out_.str().find("quoted data does not match the request"), std::string::npos);
  EXPECT_EQ(Run("verify", {trust, "--quote", blob, "--nonce", "abcd"}), 1);
  EXPECT_EQ(Run("verify", {"--quote", blob}), 2);
}

TEST_F(Cli, VerifyChoosesTheCommentEndpointForOtherSizes) {
  std::string body = Save("comment.bin", Key().CommentBody(kNonce, kAgent, u"Ann", u"hello"));
  EXPECT_EQ(Run("verify", {"--trust-comment", dravik::Hex(kAgent), body}), 0) << out_.str();
  EXPECT_NE(out_.str().find("for /Comment.ashx"), std::string::npos);
  EXPECT_NE(out_.str().find("pass     comment"), std::string::npos);
  // The reader's trust does not cover comments.
  EXPECT_EQ(Run("verify", {"--trust-reader", dravik::Hex(kAgent), body}), 1);
  EXPECT_EQ(Run("verify", {"--endpoint", "elsewhere", body}), 2);
}

TEST_F(Cli, AddedEntriesAreListedNewestFirstAndControlCharactersEscaped) {
  std::string db = dir_ + "/d.db";
  EXPECT_EQ(Run("add-entry", {"--db", db, "--title", "Fresh \x1b[31mnews", "--body", "Body"}), 0)
      << err_.str();
  EXPECT_EQ(out_.str(), "entry 1 added\n");  // into a new database, without samples
  EXPECT_EQ(Run("list-entries", {"--db", db}), 0);
  std::string out = out_.str();
  EXPECT_EQ(out.find("#1  "), 0u) << out;
  EXPECT_NE(out.find("Fresh \\x1b[31mnews"), std::string::npos) << out;
  EXPECT_NE(out.find("1 entry\n"), std::string::npos);

  EXPECT_EQ(Run("add-entry", {"--db", db, "--title", "Bad \xff", "--body", "x"}), 1);
  EXPECT_NE(err_.str().find("not valid UTF-8"), std::string::npos);
  std::string body_file = Save("body.txt", Bytes{'f', 'r', 'o', 'm', ' ', 'f', 'i', 'l', 'e'});
  EXPECT_EQ(Run("add-entry", {"--db", db, "--title", "T", "--body-file", body_file}), 0);
  EXPECT_EQ(Run("list-comments", {"--db", db}), 0);
  EXPECT_EQ(out_.str(), "0 comments\n");
  EXPECT_EQ(Run("list-entries", {"--db", dir_ + "/no/such/dir/x.db"}), 1);
  EXPECT_NE(err_.str().find("no database at"), std::string::npos);
}

}  // namespace
