// The client against the OSK engine of the platform, in process, with its script frontend
// playing the user: message boxes of every type and button, and events that carry awkward
// text from a TextBox back to a handler. Both sides parse the format with their own code, so
// these runs catch a disagreement that a scripted engine would share.
#include <cstring>
#include <string>

#include "platform/osk/script.h"
#include "platform/osk/session.h"
#include "tests/agent/osk/client/ui_fixture.h"

namespace uitest {
namespace {

// The transport over one engine session, as the Keld's in-process link carries it.
class SessionLink final : public keld::OskLink {
 public:
  SessionLink(std::vector<osk::ScriptLine> lines, std::string* rendered)
      : session_(std::make_unique<osk::ScriptFrontend>(
            std::move(lines), [rendered](std::string_view text) { rendered->append(text); })) {}

  bool Write(const uint8_t* data, size_t length) override {
    std::string error;
    return session_.Feed(data, length, replies_, error);
  }

  long Read(uint8_t* data, size_t length) override {
    if (replies_.empty()) return -1;
    size_t n = std::min(length, replies_.size());
    std::memcpy(data, replies_.data(), n);
    replies_.erase(replies_.begin(), replies_.begin() + n);
    return static_cast<long>(n);
  }

 private:
  osk::Session session_;
  std::vector<uint8_t> replies_;
};

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override { UiDisconnect(); }

  // Opens the channel to a fresh engine whose user plays `script`.
  void Start(const std::string& script) {
    UiDisconnect();
    std::vector<osk::ScriptLine> lines;
    std::string error;
    ASSERT_TRUE(osk::ParseScript(script, lines, error)) << error;
    rendered_.clear();
    scope_.keld().SetChannel([lines, this]() -> std::unique_ptr<keld::OskLink> {
      return std::make_unique<SessionLink>(lines, &rendered_);
    });
    ASSERT_EQ(UiConnect(), 0);
  }

  dvtest::Scope scope_;
  std::string rendered_;
};

TEST_F(EngineTest, MessageBoxOfEveryTypeAndButton) {
  const struct {
    uint32_t type;
    const char* button;
    int32_t code;
  } rows[] = {
      {0, "Ok", 1},     {1, "Ok", 1},     {1, "Cancel", 2},     {2, "Abort", 3},
      {2, "Retry", 4},  {2, "Ignore", 5}, {3, "Yes", 6},        {3, "No", 7},
      {3, "Cancel", 2}, {4, "Yes", 6},    {4, "No", 7},         {5, "Retry", 4},
      {5, "Cancel", 2}, {6, "Cancel", 2}, {6, "Try Again", 10}, {6, "Continue", 11},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.button) + " of type " + std::to_string(row.type));
    Start(std::string("expect-window Is it so?\npress ") + row.button + "\nexpect-closed\n");
    EXPECT_EQ(KdRendMessageBox(0, u"Dravik", u"Is it so?", u"Dravik", row.type), row.code);
    EXPECT_NE(rendered_.find(std::string("[") + row.button + "]"), std::string::npos) << rendered_;
    EXPECT_EQ(rendered_.find("FAILED"), std::string::npos) << rendered_;
  }
}

TEST_F(EngineTest, ClosingTheBoxWithoutAButton) {
  Start("close\n");
  EXPECT_EQ(KdRendMessageBox(0, u"Dravik", u"m", nullptr, 0), STATUS_UNSUCCESSFUL);
  EXPECT_NE(rendered_.find("Error"), std::string::npos) << rendered_;  // the default caption
}

struct Form {
  std::u16string text;
  int clicks = 0;
};

KD_STATUS ReadsTheTextBox(KD_UI_HANDLE, UiDispatcher* dispatcher, const WCHAR*, void* user) {
  Form* form = static_cast<Form*>(user);
  ++form->clicks;
  for (UiEventElement* e = dispatcher->current->elements; e != nullptr; e = e->next) {
    if (e->kind == UI_ELEMENT_TEXTBOX && std::u16string(e->id) == u"T") {
      form->text = e->text != nullptr ? e->text : u"";
    }
  }
  return 0;
}

// A window with a TextBox and a button, in which the script types and presses the button; the
// handler's event must carry `expected`.
void TypeAndPress(const std::u16string& expected) {
  const WCHAR* markup =
      u"<DockPanel><TextBox ID=\"T\" Dock=\"Fill\"></TextBox>"
      u"<Button ID=\"Go\" Dock=\"Bottom\">Go</Button></DockPanel>";
  KD_UI_HANDLE window = 0;
  ASSERT_EQ(KdUiCreateWindow(&window, markup, 0), 0);
  ASSERT_NE(window, 0u);
  UiDispatcher* dispatcher = nullptr;
  ASSERT_EQ(UiDispatcherCreate(window, &dispatcher), 0);
  ASSERT_EQ(UiDispatcherRegister(dispatcher, u"Go", ReadsTheTextBox), 0);
  KdUiSetWindowFlag(window, 0);
  Form form;
  KD_STATUS status = 0;
  while (status >= 0 && form.clicks == 0) {
    WCHAR* document = nullptr;
    ULONG length = 0;
    status = KdUiGetEvent(window, &document, &length);
    if (document != nullptr && status >= 0) {
      EXPECT_EQ(UiDispatcherDispatch(dispatcher, document, &form), 0);
    }
    if (document != nullptr) HeapFree(GetProcessHeap(), 0, document);
  }
  EXPECT_EQ(form.clicks, 1);
  EXPECT_EQ(form.text, expected);
  UiDispatcherDestroy(dispatcher);
  EXPECT_EQ(KdUiDestroyWindow(window), 0);
}

TEST_F(EngineTest, AwkwardTextRoundTrips) {
  std::u16string many;
  for (int i = 0; i < 1000; ++i) many += u"<&";
  const struct {
    const char* what;
    std::string typed;  // a quoted script word
    std::u16string expected;
  } rows[] = {
      {"markup characters", "\"<a href=\\\"x\\\">&amp; 'q' ]]> --\"",
       u"<a href=\"x\">&amp; 'q' ]]> --"},
      {"non-ASCII", "\"\\u00e9\\u4e2d\\u20ac\\uFFFD\"", u"\u00e9\u4e2d\u20ac\uFFFD"},
      {"line breaks and tabs", "\"a\\nb\\r\\n\\tc \"", u"a\nb\r\n\tc "},
      {"only spaces", "\"   \"", u"   "},
      {"2,000 characters", "\"<&\"*1000", many},
      {"nothing", "\"\"", u""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Start("type T " + row.typed + "\npress Go\n");
    TypeAndPress(row.expected);
    EXPECT_EQ(rendered_.find("FAILED"), std::string::npos) << rendered_;
    UiDisconnect();
  }
}

TEST_F(EngineTest, PropertiesRoundTrip) {
  Start("");
  KD_UI_HANDLE window = 0;
  ASSERT_EQ(KdUiCreateWindow(&window,
                             u"<FlowPanel><TextBox ID=\"T\"></TextBox>"
                             u"<CheckBox ID=\"C\">c</CheckBox></FlowPanel>",
                             0),
            0);
  const std::u16string awkward = u"<&>\"' \u00e9\n" + std::u16string(2000, u'z');
  EXPECT_EQ(KdUiSetProperty(window, u"T", nullptr, awkward.c_str()), 0);
  WCHAR* value = nullptr;
  EXPECT_EQ(KdUiGetProperty(window, u"T", nullptr, &value), 0);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::u16string(value), awkward);
  HeapFree(GetProcessHeap(), 0, value);
  value = nullptr;
  EXPECT_EQ(KdUiSetProperty(window, u"C", u"Checked", u"Indeterminate"), 0);
  EXPECT_EQ(KdUiGetProperty(window, u"C", u"Checked", &value), 0);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::u16string(value), u"Indeterminate");
  HeapFree(GetProcessHeap(), 0, value);
  // An element the window does not have is the engine's failure, passed through.
  value = nullptr;
  EXPECT_LT(KdUiGetProperty(window, u"Nope", nullptr, &value), 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(KdUiDestroyWindow(window), 0);
}

}  // namespace
}  // namespace uitest
