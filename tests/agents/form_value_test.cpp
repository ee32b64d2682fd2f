// The comment form's value lookup: from the dispatcher's last event, else from the engine.
#include "agents/comment/form_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_keld.h"

namespace {

struct EngineAsk {
  KD_UI_HANDLE window;
  std::u16string id, property;
  bool property_given;
};
std::vector<EngineAsk> g_asks;

}  // namespace

// The engine's answer, faked at link level: records the question, answers "engine".
KD_STATUS KdUiGetProperty(KD_UI_HANDLE window, const WCHAR* element_id, const WCHAR* property_name,
                          WCHAR** value) {
  g_asks.push_back(
      {window, element_id, property_name ? property_name : u"", property_name != nullptr});
  static const char16_t kAnswer[] = u"engine";
  *value = static_cast<WCHAR*>(MemAlloc(sizeof(kAnswer)));
  for (size_t i = 0; i < sizeof(kAnswer) / 2; ++i) (*value)[i] = kAnswer[i];
  return 0;
}

namespace {

class FormValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_asks.clear();
    // Newest first, as the event parser builds the list: the later "Author" hides nothing,
    // the first match from the head wins.
    boxes_[0] = {&boxes_[1], id(u"Author"), UI_ELEMENT_TEXTBOX, 0, text(u"Ann")};
    boxes_[1] = {&boxes_[2], id(u"Author"), UI_ELEMENT_TEXTBOX, 0, text(u"older")};
    boxes_[2] = {&boxes_[3], id(u"Comment"), UI_ELEMENT_TEXTBOX, 0, nullptr};
    boxes_[3] = {&boxes_[4], id(u"Agree"), UI_ELEMENT_CHECKBOX, UI_CHECK_UNCHECKED, nullptr};
    boxes_[4] = {&boxes_[5], id(u"Plain"), UI_ELEMENT_CHECKBOX, UI_CHECK_NOT_GIVEN, nullptr};
    boxes_[5] = {nullptr, id(u"Pick"), UI_ELEMENT_RADIOBUTTON, UI_CHECK_INDETERMINATE, nullptr};
    event_ = {UI_EVENT_CLICK, id(u"Post"), &boxes_[0]};
    dispatcher_ = {0, 42, &event_, nullptr};
  }

  WCHAR* id(const char16_t* s) { return keep(s); }
  WCHAR* text(const char16_t* s) { return keep(s); }
  WCHAR* keep(const char16_t* s) {
    strings_.emplace_back(s);
    return reinterpret_cast<WCHAR*>(strings_.back().data());
  }

  std::u16string Get(const char16_t* element, const char16_t* property, KD_STATUS expected = 0) {
    WCHAR* value = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(UiDispatcherGetValue(&dispatcher_, element, property, &value), expected);
    if (value == nullptr) return u"<none>";
    std::u16string result(value);
    MemFree(value);
    return result;
  }

  dvtest::Scope scope_;
  std::vector<std::u16string> strings_{64};
  UiEventElement boxes_[6];
  UiEvent event_;
  UiDispatcher dispatcher_;
};

TEST_F(FormValueTest, AnswersFromTheLastEventOrAsksTheEngine) {
  struct Case {
    const char16_t* element;
    const char16_t* property;
    std::u16string value;
    bool engine_asked;
  } cases[] = {
      {u"Author", nullptr, u"Ann", false},
      {u"Author", u"", u"Ann", false},
      {u"Comment", nullptr, u"", false},  // no text: a new empty string
      {u"Agree", u"Checked", u"Unchecked", false},
      {u"Pick", u"Checked", u"Indeterminate", false},
      {u"Plain", u"Checked", u"engine", true},  // state not given in the event
      {u"Agree", nullptr, u"engine", true},     // a check box's text is the engine's
      {u"Author", u"Checked", u"engine", true},
      {u"author", nullptr, u"engine", true},  // identifiers match exactly
      {u"Missing", nullptr, u"engine", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element, c.element + std::char_traits<char16_t>::length(c.element)));
    g_asks.clear();
    EXPECT_EQ(Get(c.element, c.property), c.value);
    ASSERT_EQ(g_asks.size(), c.engine_asked ? 1u : 0u);
    if (c.engine_asked) {
      EXPECT_EQ(g_asks[0].window, 42u);
      EXPECT_EQ(g_asks[0].id, c.element);
      EXPECT_EQ(g_asks[0].property, c.property ? c.property : u"");
      EXPECT_EQ(g_asks[0].property_given, c.property != nullptr);
    }
  }
  dispatcher_.current = nullptr;
  EXPECT_EQ(Get(u"Author", nullptr), u"engine");
}

TEST_F(FormValueTest, ChecksItsArgumentsInOrder) {
  WCHAR* value = nullptr;
  EXPECT_EQ(UiDispatcherGetValue(nullptr, nullptr, nullptr, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(UiDispatcherGetValue(&dispatcher_, nullptr, nullptr, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UiDispatcherGetValue(&dispatcher_, u"", nullptr, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UiDispatcherGetValue(&dispatcher_, u"Author", nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  auto* all_ones = reinterpret_cast<UiDispatcher*>(~static_cast<uintptr_t>(0));
  EXPECT_EQ(UiDispatcherGetValue(all_ones, u"Author", nullptr, &value), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(g_asks.empty());
}

TEST_F(FormValueTest, NoMemoryGivesNoValue) {
  scope_.keld().SetPageCap(1);
  // Exhaust the heap's pages, then ask: the copy cannot be made.
  std::vector<void*> blocks;
  for (size_t size : {2000, 500, 100, 16}) {
    while (void* p = MemAlloc(size)) blocks.push_back(p);
  }
  EXPECT_EQ(Get(u"Author", nullptr, STATUS_INSUFFICIENT_RESOURCES), u"<none>");
  for (void* p : blocks) MemFree(p);
}

}  // namespace
