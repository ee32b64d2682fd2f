// The reader's main routine on the test Keld, with a scripted engine on the channel and the
// link-level fakes of the host (fakes.cpp): the requests it sends, byte for byte, and every
// way through its steps that a run of the real programs cannot reach.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agents/common/agents.h"
#include "tests/agents/agent_engine.h"
#include "tests/agents/fakes.h"
#include "tests/platform/osk/templates.h"
#include "tests/support/test_keld.h"

namespace {

using agenttest::AgentEngine;
using agenttest::Click;
using agenttest::Request;
using fakes::Utf16Bytes;
using uitest::ReplyBuilder;

const std::u16string kEntries = u"Entry one\nEntry \u00e9 & <two>";

class ReaderMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetServer();
    pages_ = HeapPagesInUse(GetProcessHeap());
  }
  // A server that hands out a nonce and answers the POST with kEntries.
  static void ResetServer() {
    fakes::Reset();
    Fakes().server = [](const std::string& request) {
      return request.rfind("GET ", 0) == 0 ? fakes::Reply(200, std::string(20, 'n'))
                                           : fakes::Reply(200, Utf16Bytes(kEntries));
    };
  }
  void TearDown() override {
    UiDisconnect();  // the allocation-failure path leaves the channel open
    EXPECT_EQ(HeapPagesInUse(GetProcessHeap()), pages_) << "the agent left blocks behind";
    EXPECT_EQ(Fakes().open_sockets, 0);
    EXPECT_EQ(Fakes().open_files, 0);
  }
  static fakes::State& Fakes() { return fakes::Fakes(); }

  dvtest::Scope scope_;
  AgentEngine engine_{scope_.keld()};
  uint32_t pages_ = 0;
};

TEST_F(ReaderMainTest, SendsItsWindowAndTheEntriesByteForByte) {
  engine_.events.push_back({Click(u"Close")});
  size_t exchanges_at_create = 99;
  engine_.on_call = [&](const agenttest::Call& call) {
    if (call.function == agenttest::kCreateWindow) exchanges_at_create = Fakes().exchanges.size();
  };
  EXPECT_EQ(AgentMain(), 0);

  ASSERT_EQ(engine_.Log(), "create set flag event destroy");
  EXPECT_EQ(exchanges_at_create, 2u) << "the fetch ends before the window exists";
  const auto& calls = engine_.calls;
  EXPECT_EQ(calls[0].message,
            Request(agenttest::kCreateWindow,
                    ReplyBuilder().Value(0).String(osktest::kReaderWindow).Value(0)));
  EXPECT_EQ(agenttest::RecordText(calls[0].records[1]), osktest::kReaderWindow);
  EXPECT_EQ(calls[1].message,
            Request(agenttest::kSetProperty,
                    ReplyBuilder().Value(0x42).String(u"Entries").Null().String(kEntries)));
  EXPECT_EQ(calls[2].message,
            Request(agenttest::kSetWindowFlag, ReplyBuilder().Value(0x42).Value(0)));
  EXPECT_EQ(calls[3].message, Request(agenttest::kGetEvent, ReplyBuilder().Value(0x42).Value(0)));
  EXPECT_EQ(calls[4].message, Request(agenttest::kDestroyWindow, ReplyBuilder().Value(0x42)));
  EXPECT_EQ(engine_.channel().opened_names,
            std::vector<std::u16string>{u"\\Device\\CvTrMgr\\OskC"});
  EXPECT_EQ(engine_.channel().closes, 1);
  EXPECT_EQ(Fakes().wsa_version, 0x202u);
}

// Each case programs the engine, runs AgentMain, and reads back the exit code, the engine
// operations in order and whether the channel was closed.
TEST_F(ReaderMainTest, EveryStepHasItsWayOut) {
  const std::u16string kBadType = u"<Event><Action Type=\"Press\" ID=\"Close\"/></Event>";
  struct Case {
    const char* name;
    std::function<void(AgentEngine&)> arrange;
    int exit;
    std::string log;
    int closes;
    std::string debug;  // a line the debug output must hold
  } cases[] = {
      {"no engine", [](AgentEngine& e) { e.channel().open_status = 0xC0000034; }, 1, "", 0, ""},
      {"window not created",
       [](AgentEngine& e) {
         e.create_status = 0xC0000001;
         e.create_handle = 0;
       },
       0, "create", 1, ""},
      // A handle that came back with the failure is still given back to the engine.
      {"window not created, handle given", [](AgentEngine& e) { e.create_status = 0xC0000001; }, 0,
       "create destroy", 1, ""},
      {"create answered with nothing",
       [](AgentEngine& e) { e.empty_reply_for.insert(agenttest::kCreateWindow); }, 0, "create", 1,
       "UnSerialize_FUNC_HEADER FAILED"},
      {"window handle 0", [](AgentEngine& e) { e.create_handle = 0; }, 0, "create", 1, ""},
      {"create with a warning status goes on",
       [](AgentEngine& e) {
         e.create_status = 0x103;
         e.events.push_back({Click(u"Close")});
       },
       0, "create set flag event destroy", 1, ""},
      {"entries refused", [](AgentEngine& e) { e.set_property_status = 0xC000000D; }, 0,
       "create set destroy", 1, ""},
      {"set answered with nothing",
       [](AgentEngine& e) { e.empty_reply_for.insert(agenttest::kSetProperty); }, 0,
       "create set destroy", 1, ""},
      {"window flag refused, ignored",
       [](AgentEngine& e) {
         e.flag_status = 0xC0000001;
         e.events.push_back({Click(u"Close")});
       },
       0, "create set flag event destroy", 1, ""},
      {"Elapsed on Close ends it",
       [](AgentEngine& e) {
         e.events.push_back({agenttest::ActionDocument(u"Elapsed", u"Close")});
       },
       0, "create set flag event destroy", 1, ""},
      {"another button, then Close",
       [](AgentEngine& e) {
         e.events = {{Click(u"Other")}, {Click(u"Close")}};
       },
       0, "create set flag event event destroy", 1, ""},
      {"unknown action type, then Close",
       [&](AgentEngine& e) {
         e.events = {{kBadType}, {Click(u"Close")}};
       },
       0, "create set flag event event destroy", 1, ""},
      {"element outside the grammar, then Close",
       [](AgentEngine& e) {
         e.events = {{u"<Event><Button/></Event>"}, {Click(u"Close")}};
       },
       0, "create set flag event event destroy", 1, "Unknown Element <Button> in Event document"},
      {"not XML, then Close",
       [](AgentEngine& e) {
         e.events = {{u"<Event><Action"}, {Click(u"Close")}};
       },
       0, "create set flag event event destroy", 1, ""},
      {"Event without Action, then Close",
       [](AgentEngine& e) {
         e.events = {{u"<Event/>"}, {Click(u"Close")}};
       },
       0, "create set flag event event destroy", 1, ""},
      {"empty document, then Close",
       [](AgentEngine& e) {
         e.events = {{u""}, {Click(u"Close")}};
       },
       0, "create set flag event event destroy", 1, ""},
      {"no document, asked again",
       [](AgentEngine& e) {
         e.events = {{std::nullopt, 0}, {Click(u"Close")}};
       },
       0, "create set flag event event destroy", 1, ""},
      {"no document with a warning status, asked again",
       [](AgentEngine& e) {
         e.events = {{std::nullopt, 0x102}, {Click(u"Close")}};
       },
       0, "create set flag event event destroy", 1, ""},
      {"Close with a warning status is dispatched",
       [](AgentEngine& e) {
         e.events = {{Click(u"Close"), 0x102}};
       },
       0, "create set flag event destroy", 1, ""},
      {"a failed event ends the loop",
       [](AgentEngine& e) {
         e.events = {{Click(u"Other"), 0xC0000001}};
       },
       0, "create set flag event destroy", 1, ""},
      {"events stop", [](AgentEngine&) {}, 0, "create set flag event destroy", 1, ""},
      {"event answered with nothing",
       [](AgentEngine& e) {
         e.events = {{std::nullopt, 0, true}};
       },
       0, "create set flag event destroy", 1, "UnSerialize_FUNC_HEADER FAILED"},
      {"destroy refused, ignored",
       [](AgentEngine& e) {
         e.destroy_status = 0xC0000008;
         e.events.push_back({Click(u"Close")});
       },
       0, "create set flag event destroy", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scope_.keld().ClearDebug();
    AgentEngine engine(scope_.keld());
    ResetServer();
    c.arrange(engine);
    EXPECT_EQ(AgentMain(), c.exit);
    EXPECT_EQ(engine.Log(), c.log);
    EXPECT_EQ(engine.channel().closes, c.closes);
    EXPECT_TRUE(engine.events.empty()) << "events left unread";
    if (!c.debug.empty()) {
      EXPECT_NE(scope_.keld().DebugText().find(c.debug), std::string::npos)
          << scope_.keld().DebugText();
    }
    // Without an engine the server is never asked; with one, the fetch ran (GET and POST).
    EXPECT_EQ(Fakes().exchanges.size(), c.exit == 1 ? 0u : 2u);
    UiDisconnect();
  }
}

// The entries buffer cannot be had: exit code 1 before the server is asked and before any
// window; the channel stays open, as the process ends right after.
TEST_F(ReaderMainTest, NoMemoryForTheEntries) {
  // A block that keeps the heap's segment, so that only the buffer's own pages are refused.
  void* resident = HeapAlloc(GetProcessHeap(), 0, 8, nullptr);
  ASSERT_EQ(UiConnect(), 0);
  UiDisconnect();
  scope_.keld().SetPageCap(scope_.keld().PagesOut());
  EXPECT_EQ(AgentMain(), 1);
  scope_.keld().SetPageCap(0);
  HeapFree(GetProcessHeap(), 0, resident);
  EXPECT_EQ(engine_.channel().opened_names.size(), 2u);
  EXPECT_EQ(engine_.channel().closes, 1) << "only the warm-up's close";
  EXPECT_EQ(engine_.Log(), "");
  EXPECT_TRUE(Fakes().exchanges.empty());
}

}  // namespace
