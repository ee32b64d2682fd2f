// The message box against a scripted engine that plays its window: the markup of every type
// byte for byte, the result code of every button, and each way the box can end.
#include <deque>
#include <map>
#include <optional>
#include <regex>

#include "tests/agent/osk/client/ui_fixture.h"
#include "tests/platform/osk/templates.h"

namespace uitest {
namespace {

const auto& kButtons = osktest::kMessageBoxButtons;

std::u16string Click(const std::u16string& id) {
  return u"<Event><Action Type=\"Click\" ID=\"" + id + u"\"/></Event>";
}

std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

// Plays the engine's windows: creates them with fresh handles, answers each event request from
// a queue, and logs every operation.
class Windows {
 public:
  struct Event {
    std::optional<std::u16string> document;  // none: the null marker
    uint32_t status = 0;
  };

  explicit Windows(ScriptedEngine& engine) {
    engine.SetResponder([this](const Bytes& request) { return Answer(request); });
  }

  std::deque<Event> events;
  uint32_t create_status = 0;
  std::optional<uint32_t> create_handle;  // none: a fresh handle for each window
  std::vector<std::u16string> markups;
  std::string log;

 private:
  static uint32_t Value(const RequestRecord& r) { return dv::LoadLe32(r.payload.data()); }

  Bytes Answer(const Bytes& request) {
    ParsedRequest parsed;
    if (!ParseRequest(request, parsed)) {
      ADD_FAILURE() << "bad request: " << parsed.error;
      return Bytes();
    }
    const auto& r = parsed.records;
    char line[96];
    switch (parsed.function) {
      case 0x1011: {
        std::u16string markup;
        for (size_t i = 0; i + 1 < r[1].payload.size(); i += 2) {
          char16_t c = static_cast<char16_t>(r[1].payload[i] | r[1].payload[i + 1] << 8);
          if (c != 0) markup += c;
        }
        markups.push_back(markup);
        uint32_t handle = create_handle ? *create_handle : next_++;
        snprintf(line, sizeof line, "create(parent %x)=%x ", Value(r[2]), handle);
        log += line;
        return ReplyBuilder().Value(handle).Value(create_status).Done();
      }
      case 0x1012:
        snprintf(line, sizeof line, "destroy(%x) ", Value(r[0]));
        log += line;
        return ReplyBuilder().Value(0).Done();
      case 0x1019:
        snprintf(line, sizeof line, "flag(%x,%u) ", Value(r[0]), Value(r[1]));
        log += line;
        return ReplyBuilder().Value(0).Done();
      case 0x1013: {
        snprintf(line, sizeof line, "event(%x) ", Value(r[0]));
        log += line;
        Event e;
        if (events.empty()) {
          e.status = 0xC0000008;  // the window is gone: ends any loop
        } else {
          e = events.front();
          events.pop_front();
        }
        ReplyBuilder reply;
        if (e.document) {
          reply.String(*e.document);
        } else {
          reply.Null();
        }
        return reply.Value(0).Value(e.status).Done();
      }
      default:
        ADD_FAILURE() << "unexpected operation " << parsed.function;
        return Bytes();
    }
  }

  uint32_t next_ = 0x100;
};

class MessageBoxTest : public UiTest {
 protected:
  MessageBoxTest() : windows_(engine_) {}
  void SetUp() override {
    UiTest::SetUp();
    Connect();
  }
  void Press(const std::u16string& id) { windows_.events.push_back({Click(id), 0}); }
  Windows windows_;
};

TEST_F(MessageBoxTest, TemplateIs807CharactersWithItsMarks) {
  EXPECT_EQ(osktest::MessageBox(u"", u"", {}).size(), 807u - 6);  // three "%s" taken out
}

TEST_F(MessageBoxTest, MarkupOfEveryType) {
  for (uint32_t type = 0; type < 7; ++type) {
    SCOPED_TRACE(type);
    windows_.markups.clear();
    Press(kButtons[type][0]);
    KdRendMessageBox(5, u"Dravik", u"The message.", u"Caption", type);
    ASSERT_EQ(windows_.markups.size(), 1u);
    EXPECT_EQ(Narrow(windows_.markups[0]),
              Narrow(osktest::MessageBox(u"Caption", u"The message.", kButtons[type])));
  }
}

TEST_F(MessageBoxTest, EveryButtonOfEveryType) {
  const std::map<std::u16string, int32_t> codes = {
      {u"Ok", 1},  {u"Cancel", 2}, {u"Abort", 3},      {u"Retry", 4},     {u"Ignore", 5},
      {u"Yes", 6}, {u"No", 7},     {u"Try Again", 10}, {u"Continue", 11},
  };
  for (uint32_t type = 0; type < 7; ++type) {
    for (const std::u16string& button : kButtons[type]) {
      SCOPED_TRACE(Narrow(button) + " of type " + std::to_string(type));
      windows_.log.clear();
      keld().ClearDebug();
      Press(button);
      EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", type), codes.at(button));
      EXPECT_TRUE(std::regex_match(
          windows_.log,
          std::regex(
              "create\\(parent 5\\)=([0-9a-f]+) flag\\(\\1,0\\) event\\(\\1\\) destroy\\(\\1\\) ")))
          << windows_.log;
      EXPECT_EQ(Debug(),
                "Getting ready to display message box\nDone displaying mesage box\n"
                "Getting ready to kill the Window\n");
    }
  }
  // Every box listens for every result, whatever buttons it shows.
  Press(u"Continue");
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 0), 11);
}

TEST_F(MessageBoxTest, CloseHelpAndUnknownIdentifiers) {
  for (const char16_t* id : {u"Close", u"Help"}) {
    keld().ClearDebug();
    Press(id);
    EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Debug(),
              "Getting ready to display message box\nDone displaying mesage box\n"
              "\nUnexpected Id[" +
                  Narrow(id) +
                  "] values for Button event description.\n"
                  "Getting ready to kill the Window\n");
  }
  // An identifier no handler knows, and a document without an action, end the box with 0.
  Press(u"Maybe");
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 1), 0);
  windows_.events.push_back({u"<Event/>", 0});
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 1), 0);
  // A malformed document ends it with the dispatch's failure.
  windows_.events.push_back({u"<Event><Button/></Event>", 0});
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 1), STATUS_UI_BAD_EVENT);
}

TEST_F(MessageBoxTest, HandlerUsesOnlyTheResultTable) {
  int32_t result = 99;
  EXPECT_EQ(MessageBoxButtonHandler(1, nullptr, u"Retry", &result), 0);
  EXPECT_EQ(result, 4);
  EXPECT_EQ(MessageBoxButtonHandler(1, nullptr, u"retry", &result), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result, 4);
  EXPECT_EQ(Debug(), "\nUnexpected Id[retry] values for Button event description.\n");
}

TEST_F(MessageBoxTest, ArgumentsRefusedBeforeAnythingIsShown) {
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 7), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", nullptr, u"c", 0), STATUS_UI_NO_MESSAGE);
  EXPECT_TRUE(engine_.requests.empty());
  EXPECT_EQ(Debug(), "");
}

TEST_F(MessageBoxTest, MissingCaptionAndEmptyMessage) {
  Press(u"Ok");
  EXPECT_EQ(KdRendMessageBox(5, nullptr, u"", nullptr, 0), 1);
  ASSERT_EQ(windows_.markups.size(), 1u);
  EXPECT_EQ(windows_.markups[0], osktest::MessageBox(u"Error", u"", kButtons[0]));
  // The texts go in as they are.
  Press(u"Ok");
  EXPECT_EQ(KdRendMessageBox(5, nullptr, u"<b>&amp;", u"\u00e9", 0), 1);
  EXPECT_EQ(windows_.markups[1], osktest::MessageBox(u"\u00e9", u"<b>&amp;", kButtons[0]));
}

TEST_F(MessageBoxTest, WaitsForTheFirstDocument) {
  windows_.events.push_back({std::nullopt, 0});
  windows_.events.push_back({std::nullopt, 0});
  Press(u"Yes");
  Press(u"No");  // never fetched: the box ends after the first document
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 4), 6);
  EXPECT_EQ(windows_.events.size(), 1u);
}

TEST_F(MessageBoxTest, AWarningOrFailedEventEndsTheBox) {
  // A warning without a document ends the loop with the result so far.
  windows_.events.push_back({std::nullopt, 0x80000005});
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 0), 0);
  // A failure ends the box with it; the window is destroyed all the same.
  windows_.log.clear();
  windows_.events.push_back({std::nullopt, 0xC0000120});
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 0), static_cast<int32_t>(0xC0000120));
  EXPECT_NE(windows_.log.find("destroy("), std::string::npos);
  // A document that comes with a failure status is not dispatched, and is freed.
  windows_.events.push_back({Click(u"Ok"), 0xC0000120});
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 0), static_cast<int32_t>(0xC0000120));
  // A failed exchange (nothing answered) is a failed call.
  engine_.SetResponder(nullptr);
  keld().ClearDebug();
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 0), STATUS_UNSUCCESSFUL);
  EXPECT_NE(Debug().find("Problem rendering window in KdRendMessageBox()\n"), std::string::npos);
}

TEST_F(MessageBoxTest, WindowNotCreated) {
  const std::pair<uint32_t, uint32_t> rows[] = {{0xC0000001, 0x200}, {0, 0}, {0xC000009A, 0}};
  for (auto [status, handle] : rows) {
    SCOPED_TRACE(status);
    keld().ClearDebug();
    windows_.log.clear();
    windows_.create_status = status;
    windows_.create_handle = handle;
    EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 0), STATUS_UNSUCCESSFUL);
    std::string expected =
        "Getting ready to display message box\nDone displaying mesage box\n"
        "Problem rendering window in KdRendMessageBox()\n";
    // A handle that came is destroyed even though the create failed.
    if (handle != 0) expected += "Getting ready to kill the Window\n";
    EXPECT_EQ(Debug(), expected);
    EXPECT_EQ(windows_.log.find("flag("), std::string::npos);
    EXPECT_EQ(windows_.log.find("destroy(") != std::string::npos, handle != 0);
  }
  // A warning status with a handle is a created window.
  windows_.create_status = 0x40000000;
  windows_.create_handle = 0x300;
  Press(u"Ok");
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 0), 1);
}

TEST_F(MessageBoxTest, NoMemoryForTheMarkup) {
  std::vector<void*> fillers = {HeapAlloc(GetProcessHeap(), 0, 8, nullptr)};
  keld().SetPageCap(keld().PagesOut());
  while (void* block = HeapAlloc(GetProcessHeap(), 0, 8, nullptr)) fillers.push_back(block);
  EXPECT_EQ(KdRendMessageBox(5, u"Dravik", u"m", u"c", 0), STATUS_NO_MEMORY);
  EXPECT_EQ(Debug(), "Problem allocating memory for buffer in KdRendMessageBox()\n");
  for (void* block : fillers) HeapFree(GetProcessHeap(), 0, block);
  keld().SetPageCap(0);
  EXPECT_TRUE(engine_.requests.empty());
}

// The agents show a box from inside a handler of their own window's dispatcher: the box has
// its own window and dispatcher, so its loop runs while the outer dispatch is under way.
struct Asked {
  int32_t answer = -1;
};

KD_STATUS AsksTheUser(KD_UI_HANDLE window, UiDispatcher*, const WCHAR*, void* user) {
  static_cast<Asked*>(user)->answer =
      KdRendMessageBox(window, u"Dravik", u"Post it?", u"Dravik", KD_MB_YESNOCANCEL);
  return 0;
}

TEST_F(MessageBoxTest, ShownFromAHandlerOfAnotherWindow) {
  UiDispatcher* form = nullptr;
  ASSERT_EQ(UiDispatcherCreate(0x31, &form), 0);
  ASSERT_EQ(UiDispatcherRegister(form, u"Post", AsksTheUser), 0);
  Press(u"No");
  Asked asked;
  EXPECT_EQ(UiDispatcherDispatch(form, Click(u"Post").c_str(), &asked), 0);
  EXPECT_EQ(asked.answer, 7);
  EXPECT_EQ(windows_.log, "create(parent 31)=100 flag(100,0) event(100) destroy(100) ");
  // The form's current event is still its own.
  ASSERT_NE(form->current, nullptr);
  EXPECT_EQ(std::u16string(form->current->id), u"Post");
  UiDispatcherDestroy(form);
}

}  // namespace
}  // namespace uitest
