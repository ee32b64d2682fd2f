// The comment agent's main routine and its handlers on the test Keld, with a scripted engine on
// the channel and the link-level fakes of the host, the quote and the message box (fakes.cpp):
// the form it sends byte for byte, the fields it checks, what it posts, and every way out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agents/common/agents.h"
#include "tests/agents/agent_engine.h"
#include "tests/agents/fakes.h"
#include "tests/platform/osk/templates.h"
#include "tests/support/test_keld.h"

namespace {

using agenttest::ActionDocument;
using agenttest::AgentEngine;
using agenttest::Click;
using agenttest::Request;
using fakes::Utf16Bytes;
using uitest::ReplyBuilder;

const std::u16string kPosted = u"Your comment was posted.";
const std::u16string kEnterName = u"Enter your name.";
const std::u16string kEnterComment = u"Enter a comment.";

std::string Packed(const std::u16string& text) {
  const uint32_t n = static_cast<uint32_t>(2 * text.size());
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)} +
         Utf16Bytes(text);
}

// Post pressed with the form's two TextBoxes in the event.
std::u16string Post(const std::u16string& author, const std::u16string& comment) {
  return ActionDocument(u"Click", u"Post", {{u"Author", author}, {u"Comment", comment}});
}

// A server that hands out a nonce and answers the n-th POST (0-based) with replies[n], the
// last one for every later POST.
std::function<std::string(const std::string&)> Server(std::vector<std::string> replies) {
  auto posts = std::make_shared<size_t>(0);
  return [replies, posts](const std::string& request) {
    if (request.rfind("GET ", 0) == 0) return fakes::Reply(200, std::string(20, 'n'));
    const size_t n = std::min(*posts, replies.size() - 1);
    ++*posts;
    return replies[n];
  };
}

class CommentMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::Reset();
    pages_ = HeapPagesInUse(GetProcessHeap());
  }
  void TearDown() override {
    UiDisconnect();
    EXPECT_EQ(HeapPagesInUse(GetProcessHeap()), pages_) << "the agent left blocks behind";
    EXPECT_EQ(Fakes().open_sockets, 0);
  }
  static fakes::State& Fakes() { return fakes::Fakes(); }
  std::vector<std::u16string> Boxes() {
    std::vector<std::u16string> messages;
    for (const auto& b : Fakes().boxes) messages.push_back(b.message);
    return messages;
  }

  dvtest::Scope scope_;
  AgentEngine engine_{scope_.keld()};
  uint32_t pages_ = 0;
};

TEST_F(CommentMainTest, SendsItsFormByteForByteAndCancelEndsIt) {
  engine_.events.push_back({Click(u"Cancel")});
  EXPECT_EQ(AgentMain(), 0);

  ASSERT_EQ(engine_.Log(), "create flag event destroy");
  const auto& calls = engine_.calls;
  EXPECT_EQ(calls[0].message,
            Request(agenttest::kCreateWindow,
                    ReplyBuilder().Value(0).String(osktest::kCommentForm).Value(0)));
  EXPECT_EQ(agenttest::RecordText(calls[0].records[1]), osktest::kCommentForm);
  EXPECT_EQ(calls[1].message,
            Request(agenttest::kSetWindowFlag, ReplyBuilder().Value(0x42).Value(0)));
  EXPECT_EQ(calls[2].message, Request(agenttest::kGetEvent, ReplyBuilder().Value(0x42).Value(0)));
  EXPECT_EQ(calls[3].message, Request(agenttest::kDestroyWindow, ReplyBuilder().Value(0x42)));
  EXPECT_EQ(engine_.channel().closes, 1);
  EXPECT_TRUE(Fakes().exchanges.empty()) << "Cancel asks nothing of the server";
  EXPECT_TRUE(Fakes().boxes.empty());
  EXPECT_EQ(Fakes().wsa_version, 0x202u);
}

// Each case plays the events (and the engine's answers for fields the event does not carry),
// runs AgentMain, and reads back the exit code, the engine operations, the message boxes in
// order, and the name and comment of every POST.
TEST_F(CommentMainTest, PostAndCancelOnEveryPath) {
  const std::u16string name100(100, u'n'), comment2000(2000, u'c');
  const std::u16string kRefused = u"nonce unknown or used";
  const std::string ok = fakes::Reply(200, "");
  struct Case {
    const char* name;
    std::function<void(AgentEngine&)> arrange;
    std::vector<std::string> server;  // POST replies; empty: no server
    int exit;
    std::string log;
    std::vector<std::u16string> boxes;
    std::vector<std::pair<std::u16string, std::u16string>> posted;
  } cases[] = {
      {"no engine",
       [](AgentEngine& e) { e.channel().open_status = 0xC0000034; },
       {ok},
       1,
       "",
       {},
       {}},
      {"form not created",
       [](AgentEngine& e) {
         e.create_status = 0xC0000001;
         e.create_handle = 0;
       },
       {ok},
       0,
       "create",
       {},
       {}},
      {"form not created, handle given",
       [](AgentEngine& e) { e.create_status = 0xC0000001; },
       {ok},
       0,
       "create destroy",
       {},
       {}},
      {"create answered with nothing",
       [](AgentEngine& e) { e.empty_reply_for.insert(agenttest::kCreateWindow); },
       {ok},
       0,
       "create",
       {},
       {}},
      {"window handle 0", [](AgentEngine& e) { e.create_handle = 0; }, {ok}, 0, "create", {}, {}},
      {"window flag refused, ignored",
       [](AgentEngine& e) {
         e.flag_status = 0xC0000001;
         e.events = {{Click(u"Cancel")}};
       },
       {ok},
       0,
       "create flag event destroy",
       {},
       {}},
      {"Elapsed on Cancel ends it",
       [](AgentEngine& e) { e.events = {{ActionDocument(u"Elapsed", u"Cancel")}}; },
       {ok},
       0,
       "create flag event destroy",
       {},
       {}},
      {"events stop", [](AgentEngine&) {}, {ok}, 0, "create flag event destroy", {}, {}},
      {"event answered with nothing",
       [](AgentEngine& e) {
         e.events = {{std::nullopt, 0, true}};
       },
       {ok},
       0,
       "create flag event destroy",
       {},
       {}},
      {"malformed, unknown and empty events, then Cancel",
       [](AgentEngine& e) {
         e.events = {{u"<Event><Action Type=\"Click\"/></Event>"},
                     {Click(u"Other")},
                     {std::nullopt, 0},
                     {Click(u"Cancel")}};
       },
       {ok},
       0,
       "create flag event event event event destroy",
       {},
       {}},
      {"Post with a failed event status is not dispatched",
       [&](AgentEngine& e) {
         e.events = {{Post(u"Ann", u"Hello"), 0xC0000001}};
       },
       {ok},
       0,
       "create flag event destroy",
       {},
       {}},
      {"both fields empty: the name only, the form stays",
       [](AgentEngine& e) {
         e.events = {{Post(u"", u"")}, {Click(u"Cancel")}};
       },
       {ok},
       0,
       "create flag event event destroy",
       {kEnterName},
       {}},
      {"comment empty",
       [](AgentEngine& e) {
         e.events = {{Post(u"Ann", u"")}, {Click(u"Cancel")}};
       },
       {ok},
       0,
       "create flag event event destroy",
       {kEnterComment},
       {}},
      {"name of 101, comment of 2001",
       [&](AgentEngine& e) {
         e.events = {{Post(name100 + u"n", u"Hello")},
                     {Post(u"Ann", comment2000 + u"c")},
                     {Click(u"Cancel")}};
       },
       {ok},
       0,
       "create flag event event event destroy",
       {kEnterName, kEnterComment},
       {}},
      {"name of 100 and comment of 2000 are posted",
       [&](AgentEngine& e) { e.events = {{Post(name100, comment2000)}}; },
       {ok},
       0,
       "create flag event destroy",
       {kPosted},
       {{name100, comment2000}}},
      {"references in the fields are decoded",
       [](AgentEngine& e) { e.events = {{Post(u"Ann &amp; Bob", u"a &lt;b&gt; \u00e9")}}; },
       {ok},
       0,
       "create flag event destroy",
       {kPosted},
       {{u"Ann & Bob", u"a <b> \u00e9"}}},
      {"fields not in the event come from the engine",
       [](AgentEngine& e) {
         e.events = {{Click(u"Post")}};
         e.properties[u"Author"] = {u"Eve", 0};
         e.properties[u"Comment"] = {u"From the engine", 0};
       },
       {ok},
       0,
       "create flag event get get destroy",
       {kPosted},
       {{u"Eve", u"From the engine"}}},
      {"the engine has no values: an empty name",
       [](AgentEngine& e) {
         e.events = {{Click(u"Post")}, {Click(u"Cancel")}};
       },
       {ok},
       0,
       "create flag event get get event destroy",
       {kEnterName},
       {}},
      {"the engine has the name only: an empty comment",
       [](AgentEngine& e) {
         e.events = {{Click(u"Post")}, {Click(u"Cancel")}};
         e.properties[u"Author"] = {u"Eve", 0};
       },
       {ok},
       0,
       "create flag event get get event destroy",
       {kEnterComment},
       {}},
      {"get answered with nothing: an empty name",
       [](AgentEngine& e) {
         e.empty_reply_for.insert(agenttest::kGetProperty);
         e.events = {{Click(u"Post")}, {Click(u"Cancel")}};
       },
       {ok},
       0,
       "create flag event get get event destroy",
       {kEnterName},
       {}},
      {"refused, the form stays, posted on the second press",
       [](AgentEngine& e) {
         e.events = {{Post(u"Ann", u"Hello")}, {Post(u"Ann", u"Hello 2")}};
       },
       {fakes::Reply(403, "nonce unknown or used"), ok},
       0,
       "create flag event event destroy",
       {kRefused, kPosted},
       {{u"Ann", u"Hello"}, {u"Ann", u"Hello 2"}}},
      {"no server: the form stays",
       [](AgentEngine& e) {
         e.events = {{Post(u"Ann", u"Hello")}, {Click(u"Cancel")}};
       },
       {},
       0,
       "create flag event event destroy",
       {u"The Dravik server did not answer."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEngine engine(scope_.keld());
    fakes::Reset();
    if (!c.server.empty()) Fakes().server = Server(c.server);
    c.arrange(engine);
    EXPECT_EQ(AgentMain(), c.exit);
    EXPECT_EQ(engine.Log(), c.log);
    EXPECT_EQ(engine.channel().closes, c.exit == 1 ? 0 : 1);
    EXPECT_TRUE(engine.events.empty()) << "events left unread";
    EXPECT_EQ(Boxes(), c.boxes);
    for (const auto& box : Fakes().boxes) EXPECT_EQ(box.parent, engine.create_handle);
    std::vector<std::string> bodies, expected;
    for (const auto& x : Fakes().exchanges) {
      if (x.sent.rfind("POST ", 0) == 0) bodies.push_back(fakes::BodyOf(x.sent).substr(436 + 20));
    }
    for (const auto& [name, comment] : c.posted) expected.push_back(Packed(name) + Packed(comment));
    EXPECT_EQ(bodies, expected);
    // The engine is asked for the two fields of this window by name, for their text.
    std::vector<std::u16string> asked;
    for (const auto& call : engine.calls) {
      if (call.function != agenttest::kGetProperty) continue;
      EXPECT_EQ(call.message, Request(agenttest::kGetProperty,
                                      ReplyBuilder()
                                          .Value(engine.create_handle)
                                          .String(agenttest::RecordText(call.records.at(1)))
                                          .Null()));
      asked.push_back(agenttest::RecordText(call.records.at(1)));
    }
    if (!asked.empty()) {
      EXPECT_EQ(asked, (std::vector<std::u16string>{u"Author", u"Comment"}));
    }
    UiDisconnect();
  }
}

}  // namespace
