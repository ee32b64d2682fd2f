// The engine against the agents' own client library: the real engine calls, event parser,
// dispatcher and message box over the channel of the test Keld, with the script frontend
// playing the user.
#include <gtest/gtest.h>

#include <string>

#include "agent/osk/client/osk_c.h"
#include "platform/keld/links.h"
#include "platform/osk/script.h"
#include "platform/osk/session.h"
#include "runtime/runtime.h"
#include "tests/platform/osk/templates.h"
#include "tests/support/test_keld.h"

namespace {

// The channel's byte stream straight into a session of the engine.
class SessionLink final : public keld::OskLink {
 public:
  explicit SessionLink(std::unique_ptr<osk::Frontend> frontend) : session_(std::move(frontend)) {}
  bool Write(const uint8_t* data, size_t length) override {
    std::string error;
    return session_.Feed(data, length, out_, error);
  }
  long Read(uint8_t* data, size_t length) override {
    if (out_.empty()) return -1;
    const size_t n = std::min(length, out_.size());
    std::copy(out_.begin(), out_.begin() + static_cast<long>(n), data);
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
    return static_cast<long>(n);
  }

 private:
  osk::Session session_;
  std::vector<uint8_t> out_;
};

class EngineClientTest : public ::testing::Test {
 protected:
  // Opens the channel to an engine whose user plays `script`.
  void Connect(const std::string& script) {
    std::vector<osk::ScriptLine> lines;
    std::string error;
    ASSERT_TRUE(osk::ParseScript(script, lines, error)) << error;
    auto frontend = std::make_unique<osk::ScriptFrontend>(
        std::move(lines), [this](std::string_view text) { render_ += text; });
    frontend_ = frontend.get();
    auto shared = std::make_shared<std::unique_ptr<osk::Frontend>>(std::move(frontend));
    scope_.keld().SetChannel([shared]() -> std::unique_ptr<keld::OskLink> {
      if (!*shared) return nullptr;
      return std::make_unique<SessionLink>(std::move(*shared));
    });
    pages_ = HeapPagesInUse(GetProcessHeap());
    ASSERT_EQ(UiConnect(), 0);
  }
  void TearDown() override {
    UiDisconnect();
    EXPECT_EQ(HeapPagesInUse(GetProcessHeap()), pages_) << "the client left blocks behind";
  }
  // Whether the script passed; valid once the channel is closed (the engine is gone then).
  bool ScriptPassed() {
    UiDisconnect();
    return render_.find("script: passed") != std::string::npos;
  }

  dvtest::Scope scope_;
  osk::ScriptFrontend* frontend_ = nullptr;
  std::string render_;
  size_t pages_ = 0;
};

KD_STATUS SetDone(KD_UI_HANDLE, UiDispatcher*, const WCHAR*, void* user) {
  *static_cast<uint32_t*>(user) = 1;
  return 0;
}

// The event loop of the agents.
void EventLoop(KD_UI_HANDLE window, UiDispatcher* dispatcher, uint32_t& done) {
  KD_STATUS status = 0;
  while (status >= 0 && !done) {
    WCHAR* document = nullptr;
    ULONG length = 0;
    status = KdUiGetEvent(window, &document, &length);
    if (document) {
      if (status >= 0) UiDispatcherDispatch(dispatcher, document, &done);
      HeapFree(GetProcessHeap(), 0, document);
    }
  }
}

TEST_F(EngineClientTest, ReaderWindowFilledClickedAndClosed) {
  std::u16string entries;
  while (entries.size() < 8191) entries += u"<entry> & \"caf\u00e9\" \U0001F600\n";
  entries.resize(8191);
  if ((entries.back() & 0xFC00) == 0xD800) entries.back() = u'.';  // no half pair at the cut
  Connect(
      "expect-window Dravik: for subscribers only\n"
      "expect \"<entry> & \\\"caf\u00e9\\\"\"\n"
      "press Close\n"
      "expect-closed\n");
  KD_UI_HANDLE window = 0;
  ASSERT_GE(KdUiCreateWindow(&window, osktest::kReaderWindow.c_str(), 0), 0);
  ASSERT_NE(window, 0u);
  ASSERT_EQ(KdUiSetProperty(window, u"Entries", nullptr, entries.c_str()), 0);
  WCHAR* back = nullptr;
  ASSERT_EQ(KdUiGetProperty(window, u"Entries", nullptr, &back), 0);
  EXPECT_EQ(std::u16string(back), entries);
  HeapFree(GetProcessHeap(), 0, back);
  UiDispatcher* dispatcher = nullptr;
  ASSERT_EQ(UiDispatcherCreate(window, &dispatcher), 0);
  ASSERT_EQ(UiDispatcherRegister(dispatcher, u"Close", SetDone), 0);
  KdUiSetWindowFlag(window, 0);
  uint32_t done = 0;
  EventLoop(window, dispatcher, done);
  EXPECT_EQ(done, 1u);
  UiDispatcherDestroy(dispatcher);
  EXPECT_EQ(KdUiDestroyWindow(window), 0);
  EXPECT_TRUE(ScriptPassed()) << render_;
}

// What the user types reaches the agents' parser unchanged, whatever it holds.
TEST_F(EngineClientTest, TypedTextRoundTripsThroughTheClientsParser) {
  const struct {
    const char* script_text;  // as the script writes it
    std::u16string expected;
  } cases[] = {
      {"\"a < b && c > d\"", u"a < b && c > d"},
      {"\"\\\"double\\\" 'single' &quot; &#65;\"", u"\"double\" 'single' &quot; &#65;"},
      {"\"caf\\u00e9 \\u20ac \\u4e2d \\uD83D\\uDE00\"", u"caf\u00e9 \u20ac \u4e2d \U0001F600"},
      {"\"  spaced \\t\\r\\n lines  \"", u"  spaced \t\r\n lines  "},
      {"\"\\u0001\\u001f \\uFFFE\\uFFFF \\uD800 \\uDC00\"", u"\x01\x1F \xFFFE\xFFFF \xD800 \xDC00"},
      {"\"<]]>&amp;\"*400",
       [] {
         std::u16string s;
         for (int i = 0; i < 400; ++i) s += u"<]]>&amp;";
         return s;
       }()},
      {"\"\"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script_text);
    Connect(std::string("type Author Ada\ntype Comment ") + c.script_text + "\npress Post\n");
    KD_UI_HANDLE window = 0;
    ASSERT_GE(KdUiCreateWindow(&window, osktest::kCommentForm.c_str(), 0), 0);
    WCHAR* document = nullptr;
    ULONG length = 0;
    ASSERT_EQ(KdUiGetEvent(window, &document, &length), 0);
    ASSERT_NE(document, nullptr);
    UiEvent* event = nullptr;
    ASSERT_EQ(UiParseEventDocument(document, &event), 0) << osk::ToUtf8(document);
    HeapFree(GetProcessHeap(), 0, document);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(std::u16string(event->id), u"Post");
    int seen = 0;
    for (UiEventElement* e = event->elements; e; e = e->next) {
      const std::u16string id = e->id ? e->id : u"";
      const std::u16string text = e->text ? e->text : u"";
      if (id == u"Comment") {
        EXPECT_EQ(text, c.expected);
        ++seen;
      }
      if (id == u"Author") {
        EXPECT_EQ(text, u"Ada");
        ++seen;
      }
    }
    EXPECT_EQ(seen, 2);
    UiEventFree(&event);
    EXPECT_EQ(KdUiDestroyWindow(window), 0);
    EXPECT_TRUE(ScriptPassed()) << render_;
  }
}

struct BoxRun {
  uint32_t type;
  int32_t result = 0;
};

KD_STATUS ShowBox(KD_UI_HANDLE window, UiDispatcher*, const WCHAR*, void* user) {
  BoxRun* run = static_cast<BoxRun*>(user);
  run->result =
      KdRendMessageBox(window, u"Dravik", u"Your comment was posted.", nullptr, run->type);
  return 0;
}

// A message box shown from a handler of the form, for every type and button.
TEST_F(EngineClientTest, MessageBoxOfEachTypeAnswersEachButton) {
  const struct {
    uint32_t type;
    const char* button;
    int32_t code;
  } cases[] = {
      {0, "Ok", 1},     {1, "Ok", 1},     {1, "Cancel", 2},     {2, "Abort", 3},
      {2, "Retry", 4},  {2, "Ignore", 5}, {3, "Yes", 6},        {3, "No", 7},
      {3, "Cancel", 2}, {4, "Yes", 6},    {4, "No", 7},         {5, "Retry", 4},
      {5, "Cancel", 2}, {6, "Cancel", 2}, {6, "Try Again", 10}, {6, "Continue", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.button);
    Connect(std::string("press Post\nexpect-window Error\nexpect Your comment was posted.\n") +
            "press " + c.button + "\nexpect-closed\nexpect Your name:\n" + "press Cancel\n");
    KD_UI_HANDLE window = 0;
    ASSERT_GE(KdUiCreateWindow(&window, osktest::kCommentForm.c_str(), 0), 0);
    UiDispatcher* dispatcher = nullptr;
    ASSERT_EQ(UiDispatcherCreate(window, &dispatcher), 0);
    ASSERT_EQ(UiDispatcherRegister(dispatcher, u"Post", ShowBox), 0);
    KdUiSetWindowFlag(window, 0);
    BoxRun run{c.type};
    KD_STATUS status = 0;
    bool done = false;
    while (status >= 0 && !done) {
      WCHAR* document = nullptr;
      ULONG length = 0;
      status = KdUiGetEvent(window, &document, &length);
      if (document) {
        // The form's Cancel ends the loop; its Post shows the box from the handler.
        if (std::u16string(document).find(u"ID=\"Cancel\"") != std::u16string::npos) {
          done = true;
        } else {
          UiDispatcherDispatch(dispatcher, document, &run);
        }
        HeapFree(GetProcessHeap(), 0, document);
      }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(run.result, c.code);
    UiDispatcherDestroy(dispatcher);
    KdUiDestroyWindow(window);
    EXPECT_TRUE(ScriptPassed()) << render_;
  }
}

}  // namespace
