// The hex examples of docs/PROTOCOL.md, decoded by the project's own readers: the server's body
// parser for the POST bodies, the host's wire reader and the agent's host proxy for the
// envelopes, the engine's request reader and the agent's UI client for the frames. An example
// or a table that drifts from what the code reads fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/osk/client/osk_c.h"
#include "hostbridge/hostbridge.h"
#include "platform/host/wire.h"
#include "platform/osk/wire.h"
#include "server/request.h"
#include "tests/support/test_keld.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every block "<!-- example: NAME -->" followed by a ```hex fence, as bytes.
std::map<std::string, Bytes> Examples(std::string& error) {
  std::ifstream in(DV_PROTOCOL_MD);
  std::map<std::string, Bytes> out;
  if (!in) {
    error = "cannot read " DV_PROTOCOL_MD;
    return out;
  }
  const std::string marker = "<!-- example: ";
  std::string line, name;
  bool in_block = false;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (in_block) {
      if (line == "```") {
        in_block = false;
        name.clear();
        continue;
      }
      std::istringstream words(line);
      std::string word;
      while (words >> word) {
        if (word.size() != 2 || !isxdigit(word[0]) || !isxdigit(word[1])) {
          error = "line " + std::to_string(number) + ": \"" + word + "\" is not a hex byte";
          return out;
        }
        out[name].push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
      }
    } else if (line.rfind(marker, 0) == 0 && line.size() > marker.size() + 4) {
      name = line.substr(marker.size(), line.size() - marker.size() - 4);
    } else if (!name.empty()) {
      if (line != "```hex") {
        error = "line " + std::to_string(number) + ": example " + name + " has no ```hex block";
        return out;
      }
      if (out.count(name)) {
        error = "example " + name + " appears twice";
        return out;
      }
      out[name];
      in_block = true;
    }
  }
  if (in_block) error = "example " + name + " is not closed";
  return out;
}

uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    examples_ = Examples(error);
    ASSERT_EQ(error, "");
  }
  const Bytes& Example(const std::string& name) {
    static const Bytes kNone;
    auto it = examples_.find(name);
    if (it == examples_.end()) {
      ADD_FAILURE() << "docs/PROTOCOL.md has no example " << name;
      return kNone;
    }
    return it->second;
  }
  std::map<std::string, Bytes> examples_;
};

TEST_F(Protocol, EveryFormatHasOneExample) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : examples_) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"comment-body", "host-reply", "host-request", "offline-file",
                                      "osk-reply", "osk-request", "reader-body"}));
}

// Every check of the server passes on the example, apart from the nonce, which only the
// server that issued it can judge. The identity is trusted as the body carries it: what is
// tested is that the record, digest, signature and quoted data hold together.
dravik::Outcome VerifyExample(dravik::Endpoint endpoint, const Bytes& body) {
  dravik::TrustSet trust;
  if (body.size() >= dravik::kReaderBodyBytes)
    trust.identities.push_back(dravik::DigestAt(body.data() + 4 + dravik::kRecSignedBlock + 24));
  return dravik::VerifyRequest(endpoint, dravik::ByteView(body.data(), body.size()), trust,
                               nullptr);
}

void ExpectAllButNoncePass(const dravik::Outcome& outcome) {
  EXPECT_TRUE(outcome.accepted) << outcome.reason;
  for (const auto& check : outcome.checks) {
    SCOPED_TRACE(check.name);
    EXPECT_EQ(check.verdict,
              check.name == "nonce" ? dravik::Verdict::kNotRun : dravik::Verdict::kPass)
        << check.reason;
  }
}

TEST_F(Protocol, ReaderBodyAndItsQuoteRecord) {
  const Bytes& body = Example("reader-body");
  ASSERT_EQ(body.size(), 456u);
  ExpectAllButNoncePass(VerifyExample(dravik::Endpoint::kSubscriber, body));

  // The record's table, field by field (record offsets, body offset + 4).
  const size_t r = 4;
  EXPECT_EQ(Le32(body, 0), 432u);
  EXPECT_EQ(Le32(body, r + 0), 1u);
  EXPECT_EQ(Le32(body, r + 4), 432u);
  EXPECT_EQ(Le32(body, r + 8), 1024u);
  EXPECT_EQ(Le32(body, r + 140), 20u);
  EXPECT_EQ(Le32(body, r + 300), 20u);
  for (size_t at : {184u, 267u, 288u, 299u}) EXPECT_EQ(body[r + at], 0x66) << at;
  // The identity value the text names.
  EXPECT_EQ(dravik::Hex(dravik::DigestAt(body.data() + r + 164)),
            "2972bd391f289f349513fd798c82fdd1257e7add");

  // One changed byte of the signature is caught, so the example is checked, not waved through.
  Bytes bent = body;
  bent[r + 304 + 64] ^= 1;
  EXPECT_FALSE(VerifyExample(dravik::Endpoint::kSubscriber, bent).accepted);
}

TEST_F(Protocol, CommentBody) {
  const Bytes& body = Example("comment-body");
  ASSERT_EQ(body.size(), 480u);
  dravik::Outcome outcome = VerifyExample(dravik::Endpoint::kComment, body);
  ExpectAllButNoncePass(outcome);
  EXPECT_EQ(outcome.name, "Ann");
  EXPECT_EQ(outcome.comment, "Hello");
  EXPECT_EQ(Le32(body, 456), 6u);
  EXPECT_EQ(Le32(body, 466), 10u);  // at 460 + A
}

// The content depends on the build's seal keys, so only the layout is checked.
TEST_F(Protocol, OfflineFileLayout) {
  const Bytes& file = Example("offline-file");
  ASSERT_GE(file.size(), 8u);
  const uint32_t s = Le32(file, 0);
  ASSERT_EQ(s, 16 * ((16 + 68) / 16 + 1));  // a sealed 16-byte key: 96
  ASSERT_LE(s + 8, file.size());
  const uint32_t p = Le32(file, 4 + s);
  const size_t c = file.size() - 8 - s;
  EXPECT_EQ(p, 28u);  // "Hello, reader."
  EXPECT_EQ(p % 2, 0u);
  EXPECT_EQ(c, 16 * (p / 16 + 1));
  EXPECT_EQ(file.size(), 136u);
}

// A dvhost frame: the count, then the envelope (0x306, n, message).
std::span<const uint8_t> Envelope(const Bytes& frame) {
  EXPECT_GE(frame.size(), 12u);
  EXPECT_EQ(Le32(frame, 0), frame.size() - 4);
  std::string reason;
  auto message = host::wire::ParseEnvelope(std::span<const uint8_t>(frame).subspan(4), &reason);
  EXPECT_TRUE(message) << reason;
  return message ? *message : std::span<const uint8_t>();
}

TEST_F(Protocol, HostRequestEnvelope) {
  const Bytes& frame = Example("host-request");
  std::string reason;
  auto request = host::wire::ParseRequest(Envelope(frame), &reason);
  ASSERT_TRUE(request) << reason;
  EXPECT_EQ(request->header.function, 0x1002u);
  EXPECT_EQ(request->header.fieldCount, 6u);
  EXPECT_EQ(request->header.headerSize, 24u);
  ASSERT_EQ(request->records.size(), 7u);
  const auto& name = request->records[0];
  EXPECT_EQ(name.bufSize, 44u);
  EXPECT_EQ(name.structSize, 26u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.payload.data()), 12),
            u"dvreader.dat");
  EXPECT_TRUE(request->records[3].null);
  const uint32_t values[] = {0, 0x40000000, 0, 0, 2, 0x80, 0};
  for (size_t i : {1u, 2u, 4u, 5u, 6u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(request->records[i].bufSize, 22u);
    EXPECT_EQ(host::wire::LoadLe32(request->records[i].payload.data()), values[i]);
  }
}

TEST_F(Protocol, HostReplyEnvelope) {
  std::string reason;
  auto reply = host::wire::ParseRequest(Envelope(Example("host-reply")), &reason);
  ASSERT_TRUE(reply) << reason;
  EXPECT_EQ(reply->header.errorCode, 0u);
  ASSERT_EQ(reply->records.size(), 1u);
  EXPECT_EQ(host::wire::LoadLe32(reply->records[0].payload.data()), 0x108u);
}

// The agent's proxy writes exactly the example's envelope and reads the example's answer.
TEST_F(Protocol, AgentProxySpeaksTheHostExamples) {
  const Bytes& request = Example("host-request");
  const Bytes& reply = Example("host-reply");
  ASSERT_GT(request.size(), 4u);
  ASSERT_GT(reply.size(), 4u);
  dvtest::Scope scope;
  Bytes sent;
  scope.keld().SetHost([&](const std::vector<uint8_t>& envelope, std::vector<uint8_t>& answer) {
    sent = envelope;
    answer.assign(reply.begin() + 4, reply.end());
    return true;
  });
  HOST_HANDLE file = HostCreateFile(u"dvreader.dat", 0x40000000u, 0, nullptr, 2, 0x80, 0);
  EXPECT_EQ(sent, Bytes(request.begin() + 4, request.end()));
  EXPECT_EQ(file, 0x108u);
}

TEST_F(Protocol, OskRequestFrame) {
  const Bytes& frame = Example("osk-request");
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(Le32(frame, 0), frame.size() - 4);
  osk::wire::Request request;
  std::string error;
  ASSERT_TRUE(osk::wire::ParseRequest(std::span<const uint8_t>(frame).subspan(4), request, error))
      << error;
  EXPECT_EQ(request.function, osk::wire::kSetWindowFlag);
  ASSERT_EQ(request.args.size(), 2u);
  EXPECT_EQ(request.args[0].value, 1u);
  EXPECT_EQ(request.args[1].value, 0u);
}

// The agent's UI client writes the request example and reads the reply example.
TEST_F(Protocol, AgentClientSpeaksTheOskExamples) {
  const Bytes& request = Example("osk-request");
  const Bytes& reply = Example("osk-reply");
  ASSERT_GE(reply.size(), 4u);
  EXPECT_EQ(Le32(reply, 0), reply.size() - 4);
  dvtest::Scope scope;
  auto channel = dvtest::UseChannelScript(scope.keld());
  ASSERT_EQ(UiConnect(), 0);

  channel->Queue(reply);
  KD_UI_HANDLE window = 0;
  EXPECT_EQ(KdUiCreateWindow(&window, u"<Text>x</Text>", 0), 0);
  EXPECT_EQ(window, 1u);

  // A status-only reply for the flag call, from the engine's own writer.
  osk::wire::ReplyWriter writer;
  writer.Value(0);
  Bytes status = writer.Finish(osk::wire::kSetWindowFlag);
  Bytes framed(4 + status.size());
  osk::wire::StoreLe32(framed.data(), static_cast<uint32_t>(status.size()));
  std::copy(status.begin(), status.end(), framed.begin() + 4);
  const size_t before = channel->Written().size();
  channel->Queue(framed);
  EXPECT_EQ(KdUiSetWindowFlag(1, 0), 0);
  Bytes written = channel->Written();
  EXPECT_EQ(Bytes(written.begin() + static_cast<long>(before), written.end()), request);
  UiDisconnect();
}

}  // namespace
