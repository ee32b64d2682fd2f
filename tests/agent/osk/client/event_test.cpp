// Event documents and their dispatch: the grammar as one table of documents and the event each
// must give, and the dispatcher's choice of handlers, its current event and its guard.
#include "tests/agent/osk/client/ui_fixture.h"

namespace uitest {
namespace {

std::string Ascii(const WCHAR* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    if (*text >= 0x20 && *text < 0x7F) {
      out += static_cast<char>(*text);
    } else {
      // A 16-bit unit needs seven bytes here: the backslash, the u, four hex digits and the
      // terminator.
      char buffer[12];
      snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(*text));
      out += buffer;
    }
  }
  return out;
}

// The leading # marks a failure: descriptions of events start with a digit or are "none", so
// ParseOutOfMemory can tell the two apart by the first character. The cast prints a negative
// status as its eight hex digits, -2147467259 as #80004005.
std::string Hex(int32_t status) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "#%08X", static_cast<unsigned>(status));
  return buffer;
}

// "type id | entries, newest first" where an entry is tb:ID'text', cb:ID=state or rb:ID=state
// (a missing id is -, a missing text is none).
std::string DescribeEvent(const UiEvent* event) {
  // A null event is a valid outcome, for a document with no Event element, and must read
  // differently from "0 -", an event that has no action.
  if (event == nullptr) return "none";
  std::string out = std::to_string(event->type) + " " + (event->id ? Ascii(event->id) : "-");
  if (event->elements != nullptr) out += " |";
  for (const UiEventElement* e = event->elements; e != nullptr; e = e->next) {
    std::string id = e->id ? Ascii(e->id) : "-";
    if (e->kind == UI_ELEMENT_TEXTBOX) {
      out += " tb:" + id + (e->text ? "'" + Ascii(e->text) + "'" : " none");
      // A text box should carry no state and a check box or radio button no text. A stray value
      // adds a mark that no expected string contains, so the comparison fails instead of hiding
      // it.
      if (e->state != 0) out += "!state";
    } else {
      out += (e->kind == UI_ELEMENT_CHECKBOX      ? " cb:"
              : e->kind == UI_ELEMENT_RADIOBUTTON ? " rb:"
                                                  : " ?:") +
             id + "=" + std::to_string(e->state);
      if (e->text != nullptr) out += "!text";
    }
  }
  return out;
}

// Runs one parse and reduces its whole outcome to a string. The out pointer starts as the non-null
// value 1, so a failing parse has to reset it to null itself; if it does not, " (event left)" is
// appended and no expected result matches.
std::string Parse(const std::u16string& document) {
  UiEvent* event = reinterpret_cast<UiEvent*>(1);
  KD_STATUS status = UiParseEventDocument(document.c_str(), &event);
  if (status != 0) return Hex(status) + (event != nullptr ? " (event left)" : "");
  std::string out = DescribeEvent(event);
  // The description holds its own copies of the identifiers and texts, so the event can be freed
  // before it is returned.
  UiEventFree(&event);
  return out;
}

// Must stay above kGrammar: the table's initialisers concatenate this string, and globals of one
// source file are initialised in the order they are defined.
const std::u16string kClick = u"<Action Type=\"Click\" ID=\"P\"/>";

// One row: the event field holds either a DescribeEvent string or the # form of the status that
// Parse must give.
struct GrammarCase {
  const char* what;
  std::u16string document;
  std::string event;
  std::string debug;  // what the parse printed
};

// Entries are expected in reverse document order: boxes A, C, R, B in the markup read B, R, C, A.
// States are 1 for Checked, 2 for Unchecked, 3 for Indeterminate and 0 when the attribute is
// absent. Documents that break the grammar give #C0001000, and those the XML reader cannot read
// give #80004005. An element name outside the grammar is also printed, while a known element in
// the wrong place fails silently.
const GrammarCase kGrammar[] = {
    {"click", u"<Event><Action Type=\"Click\" ID=\"Close\"/></Event>", "1 Close", ""},
    {"elapsed", u"<Event><Action ID=\"Tick\" Type=\"Elapsed\"></Action></Event>", "2 Tick", ""},
    {"declaration, comments and instructions are skipped",
     u"<?xml version=\"1.0\"?><Event><!--c--><?pi x?>" + kClick + u"</Event><!--d-->", "1 P", ""},
    {"no Event element", u"<?xml version=\"1.0\"?>", "none", ""},
    {"Event without Action", u"<Event/>", "0 -", ""},
    {"attributes of Event are ignored", u"<Event Any=\"x\">" + kClick + u"</Event>", "1 P", ""},
    {"second Event", u"<Event><Event/></Event>", "#C0001000", ""},
    {"Action before Event", u"<Action Type=\"Click\" ID=\"P\"/>", "#C0001000", ""},
    {"second Action", u"<Event>" + kClick + kClick + u"</Event>", "#C0001000", ""},
    {"Type of another value", u"<Event><Action Type=\"Press\" ID=\"P\"/></Event>", "#C0001000", ""},
    {"Type in another case", u"<Event><Action Type=\"click\" ID=\"P\"/></Event>", "#C0001000", ""},
    {"missing ID", u"<Event><Action Type=\"Click\"/></Event>", "#C0001000", ""},
    {"missing Type", u"<Event><Action ID=\"P\"/></Event>", "#C0001000", ""},
    {"other attribute", u"<Event><Action Type=\"Click\" ID=\"P\" X=\"1\"/></Event>", "#C0001000",
     ""},
    {"repeated attributes replace",
     u"<Event><Action Type=\"Elapsed\" ID=\"a\" Type=\"Click\" ID=\"b\"/></Event>", "1 b", ""},
    {"empty ID", u"<Event><Action Type=\"Click\" ID=\"\"/></Event>", "1 ", ""},
    {"State before Action", u"<Event><State/></Event>", "#C0001000", ""},
    {"second State", u"<Event>" + kClick + u"<State/><State/></Event>", "#C0001000", ""},
    {"TextBox with a reference",
     u"<Event>" + kClick + u"<State><TextBox ID=\"T\">rock&amp;roll</TextBox></State></Event>",
     "1 P | tb:T'rock&roll'", ""},
    {"entries newest first, whitespace between them dropped",
     u"<Event>" + kClick +
         u"\n <State>\n  <TextBox ID=\"A\">x</TextBox>\n  <CheckBox ID=\"C\" Checked=\"Checked\"/>"
         u"\n  <RadioButton ID=\"R\" Checked=\"Unchecked\"></RadioButton>\n  <TextBox ID=\"B\"> "
         u"y\tz </TextBox>\n </State>\n</Event>\n",
     "1 P | tb:B' y\\u0009z ' rb:R=2 cb:C=1 tb:A'x'", ""},
    {"Indeterminate",
     u"<Event>" + kClick + u"<State><CheckBox ID=\"C\" Checked=\"Indeterminate\"/></State></Event>",
     "1 P | cb:C=3", ""},
    {"check box without Checked",
     u"<Event>" + kClick + u"<State><CheckBox ID=\"C\"/></State></Event>", "1 P | cb:C=0", ""},
    {"Checked of another value",
     u"<Event>" + kClick + u"<State><RadioButton ID=\"R\" Checked=\"yes\"/></State></Event>",
     "#C0001000", ""},
    {"Checked on a TextBox",
     u"<Event>" + kClick + u"<State><TextBox ID=\"T\" Checked=\"Checked\"/></State></Event>",
     "#C0001000", ""},
    {"other attribute on a TextBox",
     u"<Event>" + kClick + u"<State><TextBox ID=\"T\" Text=\"x\"/></State></Event>", "#C0001000",
     ""},
    {"entry without ID", u"<Event>" + kClick + u"<State><TextBox>x</TextBox></State></Event>",
     "1 P | tb:-'x'", ""},
    {"empty TextBoxes",
     u"<Event>" + kClick +
         u"<State><TextBox ID=\"A\"></TextBox><TextBox ID=\"B\"/>\n</State></Event>",
     "1 P | tb:B none tb:A none", ""},
    {"whitespace-only TextBox",
     u"<Event>" + kClick + u"<State><TextBox ID=\"A\"> \n</TextBox></State></Event>",
     "1 P | tb:A' \\u000A'", ""},
    {"TextBox outside State", u"<Event>" + kClick + u"<TextBox ID=\"A\"/></Event>", "#C0001000",
     ""},
    {"text directly inside State",
     u"<Event>" + kClick + u"<State>x<TextBox ID=\"A\"/></State></Event>", "#C0001000", ""},
    {"text before the Action", u"<Event>x" + kClick + u"</Event>", "#C0001000", ""},
    {"text after a check box",
     u"<Event>" + kClick + u"<State><CheckBox ID=\"C\"/>x</State></Event>", "#C0001000", ""},
    {"text after a TextBox's end tag joins it",
     u"<Event>" + kClick + u"<State><TextBox ID=\"A\">x</TextBox>y</State></Event>",
     "1 P | tb:A'xy'", ""},
    {"CDATA and comments inside a TextBox are skipped",
     u"<Event>" + kClick +
         u"<State><TextBox ID=\"A\">x<![CDATA[c]]><!--m-->z</TextBox></State></Event>",
     "1 P | tb:A'xz'", ""},
    {"the state list stays open after State",
     u"<Event>" + kClick + u"<State></State><CheckBox ID=\"C\"/></Event>", "1 P | cb:C=0", ""},
    {"awkward text",
     u"<Event>" + kClick +
         u"<State><TextBox ID=\"T\">&lt;a href=&quot;x&quot;&gt; &apos;&#233;&#x4E2D;"
         u"\u00fc\uFFFD</TextBox></State></Event>",
     "1 P | tb:T'<a href=\"x\"> '\\u00E9\\u4E2D\\u00FC\\uFFFD'", ""},
    {"element outside the grammar", u"<Event><Button ID=\"x\"/></Event>", "#C0001000",
     "Unknown Element <Button> in Event document\n"},
    {"names are case-sensitive", u"<event/>", "#C0001000",
     "Unknown Element <event> in Event document\n"},
    {"malformed XML", u"<Event>", "#80004005", ""},
    {"undecodable reference",
     u"<Event>" + kClick + u"<State><TextBox ID=\"T\">&nbsp;</TextBox></State></Event>",
     "#80004005", ""},
    {"empty document", u"", "#80004005", ""},
};

using EventTest = UiTest;

TEST_F(EventTest, ReadsTheGrammarAndNamesWhatFallsOutsideIt) {
  for (const GrammarCase& c : kGrammar) {
    SCOPED_TRACE(c.what);
    // Debug output accumulates, so it is cleared for each row; otherwise the message of one
    // unknown element would show up in the rows after it.
    keld().ClearDebug();
    EXPECT_EQ(Parse(c.document), c.event);
    EXPECT_EQ(Debug(), c.debug);
  }
}

// The reference splits the text into pieces that the parser has to join into one string of 2000 +
// 1 + 2000 = 4001 characters.
TEST_F(EventTest, KeepsLongTextWholeAcrossAnEntity) {
  std::u16string text;
  // The letters cycle through the alphabet, so a piece that is lost, repeated or moved shifts the
  // pattern and shows in the comparison. The run ends in x, since 1999 % 26 is 23.
  for (int i = 0; i < 2000; ++i) text += static_cast<char16_t>(u'a' + i % 26);
  std::u16string document = u"<Event>" + kClick + u"<State><TextBox ID=\"T\">" + text + u"&amp;" +
                            text + u"</TextBox></State></Event>";
  UiEvent* event = nullptr;
  ASSERT_EQ(UiParseEventDocument(document.c_str(), &event), 0);
  ASSERT_NE(event->elements, nullptr);
  EXPECT_EQ(std::u16string(event->elements->text), text + u"&" + text);
  UiEventFree(&event);
  // The free also clears the caller's pointer, which is what makes the second call below harmless.
  EXPECT_EQ(event, nullptr);
  UiEventFree(&event);  // null is ignored
  UiEventFree(nullptr);
}

TEST_F(EventTest, ParseArguments) {
  UiEvent* event = nullptr;
  EXPECT_EQ(UiParseEventDocument(nullptr, &event), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UiParseEventDocument(u"<Event/>", nullptr), STATUS_INVALID_PARAMETER);
}

// Every allocation of a parse can fail: each failure is a clean status with nothing kept.
TEST_F(EventTest, ParseOutOfMemory) {
  // The document mixes a text box whose text is joined around a reference with a check box, so
  // allocations for the action, the entries and growing text all get their turn to fail.
  const std::u16string document = u"<Event>" + kClick +
                                  u"<State><TextBox ID=\"A\">one&amp;two</TextBox>"
                                  u"<CheckBox ID=\"C\" Checked=\"Checked\"/></State></Event>";
  std::vector<void*> fillers = {HeapAlloc(GetProcessHeap(), 0, 8, nullptr)};
  // Capping the heap at the pages it already holds stops it from growing, so the small blocks
  // taken next use up what is left and HeapAlloc returns null.
  keld().SetPageCap(keld().PagesOut());
  // Takes 8-byte blocks until none is left and returns how many it got. That count doubles as the
  // leak check after each parse.
  auto fill = [&] {
    size_t n = 0;
    while (void* block = HeapAlloc(GetProcessHeap(), 0, 8, nullptr)) {
      fillers.push_back(block);
      ++n;
    }
    return n;
  };
  fill();
  bool finished = false;
  // Round k gives the parse exactly k free blocks, so the point of failure moves further into the
  // parse as k grows. The limit of 300 ends the loop if no round ever succeeds.
  for (size_t k = 0; k < 300 && !finished; ++k) {
    SCOPED_TRACE(k);
    for (size_t i = 0; i < k; ++i) {
      HeapFree(GetProcessHeap(), 0, fillers.back());
      fillers.pop_back();
    }
    std::string result = Parse(document);
    // Parse does not return an empty string, so the first character can be read without a check.
    if (result[0] != '#') {
      EXPECT_EQ(result, "1 P | cb:C=1 tb:A'one&two'");
      finished = true;
    } else {
      // Memory can run out in the parser's own allocations or in the XML reader, hence two
      // accepted codes. Comparing the whole string also rejects a result with " (event left)".
      EXPECT_TRUE(result == "#C000009A" || result == "#8007000E") << result;
    }
    // After freeing k blocks and parsing, exactly k must fit again. Fewer means the parse kept
    // memory, on success as well as on failure. The call also refills the heap for the next round.
    EXPECT_EQ(fill(), k);
  }
  // Without this, a parse that failed in every round would pass the test.
  EXPECT_TRUE(finished);
  for (void* block : fillers) HeapFree(GetProcessHeap(), 0, block);
  keld().SetPageCap(0);
}

// ---- Dispatch ----------------------------------------------------------------------------

struct Call {
  KD_UI_HANDLE window;
  UiDispatcher* dispatcher;
  std::string id;
  void* user;
  // First and Second log to the same list; this label tells which of them ran.
  std::string handler;
};
// The handlers are plain functions and the user pointer is itself under test, so they record their
// calls and take their answers through globals, which SetUp resets.
std::vector<Call> g_calls;
KD_STATUS g_answer_first = 0;
KD_STATUS g_answer_second = 0;

// Logs the call before answering, so a handler that returns a failure still appears in the list.
// The identifier is copied because the event that owns it is replaced by a later dispatch.
KD_STATUS First(KD_UI_HANDLE window, UiDispatcher* dispatcher, const WCHAR* id, void* user) {
  g_calls.push_back({window, dispatcher, Ascii(id), user, "first"});
  return g_answer_first;
}

KD_STATUS Second(KD_UI_HANDLE window, UiDispatcher* dispatcher, const WCHAR* id, void* user) {
  g_calls.push_back({window, dispatcher, Ascii(id), user, "second"});
  return g_answer_second;
}

// The identifier goes into the markup unescaped, so it must not contain quotes, ampersands or
// angle brackets.
std::u16string Click(const std::u16string& id, const char16_t* type = u"Click") {
  return u"<Event><Action Type=\"" + std::u16string(type) + u"\" ID=\"" + id + u"\"/></Event>";
}

class DispatchTest : public UiTest {
 protected:
  // The globals outlive each test, so calls and answers left by the previous one are cleared
  // before the dispatcher is created.
  void SetUp() override {
    UiTest::SetUp();
    g_calls.clear();
    g_answer_first = g_answer_second = 0;
    ASSERT_EQ(UiDispatcherCreate(0x31, &dispatcher_), 0);
  }
  void TearDown() override {
    // Also correct when creation failed in SetUp: the pointer is then null, which the destroy call
    // ignores.
    UiDispatcherDestroy(dispatcher_);
    UiTest::TearDown();
  }
  // Lists the calls in the order they were made, with a space after each one, the last included.
  std::string Calls() {
    std::string out;
    for (const Call& c : g_calls) out += c.handler + ":" + c.id + " ";
    return out;
  }
  UiDispatcher* dispatcher_ = nullptr;
};

// A zero window or a null dispatcher is reported as an invalid handle, while a missing out
// pointer, identifier or handler is an invalid parameter.
TEST_F(DispatchTest, CreateAndRegisterArguments) {
  UiDispatcher* other = reinterpret_cast<UiDispatcher*>(1);
  EXPECT_EQ(UiDispatcherCreate(0, &other), STATUS_INVALID_HANDLE);
  EXPECT_EQ(UiDispatcherCreate(5, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UiDispatcherRegister(nullptr, u"a", First), STATUS_INVALID_HANDLE);
  EXPECT_EQ(UiDispatcherRegister(dispatcher_, nullptr, First), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UiDispatcherRegister(dispatcher_, u"a", nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UiDispatcherDispatch(nullptr, Click(u"a").c_str(), nullptr), STATUS_INVALID_HANDLE);
  UiDispatcherDestroy(nullptr);
}

TEST_F(DispatchTest, EveryHandlerOfTheIdNewestFirst) {
  ASSERT_EQ(UiDispatcherRegister(dispatcher_, u"Go", First), 0);
  // Sits between the two Go entries, so the walk has to pass over a handler that does not match
  // and still reach the older one.
  ASSERT_EQ(UiDispatcherRegister(dispatcher_, u"Other", First), 0);
  ASSERT_EQ(UiDispatcherRegister(dispatcher_, u"Go", Second), 0);
  int user = 0;
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"Go").c_str(), &user), 0);
  EXPECT_EQ(Calls(), "second:Go first:Go ");
  // Stops the test before the indexing below if no calls were recorded.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].window, 0x31u);
  EXPECT_EQ(g_calls[0].dispatcher, dispatcher_);
  EXPECT_EQ(g_calls[0].user, &user);
  // Elapsed chooses the same handlers; the type plays no part.
  g_calls.clear();
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"Go", u"Elapsed").c_str(), nullptr), 0);
  EXPECT_EQ(Calls(), "second:Go first:Go ");
  // Identifiers are compared exactly.
  g_calls.clear();
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"go").c_str(), nullptr), 0);
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"Go ").c_str(), nullptr), 0);
  EXPECT_EQ(Calls(), "");
}

// Second is registered last and therefore runs first, so g_answer_second decides whether the walk
// goes on to First.
TEST_F(DispatchTest, StatusOfTheLastHandlerCalled) {
  ASSERT_EQ(UiDispatcherRegister(dispatcher_, u"Go", First), 0);
  ASSERT_EQ(UiDispatcherRegister(dispatcher_, u"Go", Second), 0);
  // A warning does not stop the walk; the last handler's status is returned.
  g_answer_second = 0x40000001;
  // 0x40000001 is positive as a signed status, so the walk continues and First's 7 replaces it as
  // the result.
  g_answer_first = 7;
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"Go").c_str(), nullptr), 7);
  EXPECT_EQ(Calls(), "second:Go first:Go ");
  // A failure stops it.
  g_calls.clear();
  // As a signed value this is negative, which ends the walk: First, still set to answer 7, is not
  // called.
  g_answer_second = static_cast<KD_STATUS>(0xC0000001);
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"Go").c_str(), nullptr),
            (KD_STATUS)0xC0000001);
  EXPECT_EQ(Calls(), "second:Go ");
  // No handler for the ID, or no action at all: 0, nobody called.
  g_calls.clear();
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"Nobody").c_str(), nullptr), 0);
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, u"<Event/>", nullptr), 0);
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, u"<?xml version=\"1.0\"?>", nullptr), 0);
  EXPECT_EQ(Calls(), "");
}

TEST_F(DispatchTest, CurrentEventLastsUntilTheNextGoodDocument) {
  ASSERT_EQ(UiDispatcherRegister(dispatcher_, u"Go", First), 0);
  const std::u16string first =
      u"<Event><Action Type=\"Click\" ID=\"Go\"/><State><TextBox ID=\"N\">"
      u"Ann</TextBox></State></Event>";
  ASSERT_EQ(UiDispatcherDispatch(dispatcher_, first.c_str(), nullptr), 0);
  EXPECT_EQ(DescribeEvent(dispatcher_->current), "1 Go | tb:N'Ann'");
  // A document that does not parse leaves the current event as it was.
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, u"<Event><Button/></Event>", nullptr),
            STATUS_UI_BAD_EVENT);
  // The previous document was well-formed but outside the grammar; this one is not XML at all.
  // Both kinds of failure must keep the old event.
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, u"<Event", nullptr), E_FAIL_STATUS);
  EXPECT_EQ(DescribeEvent(dispatcher_->current), "1 Go | tb:N'Ann'");
  // A guard left up by a failed parse would make the dispatcher refuse the next document.
  EXPECT_EQ(dispatcher_->busy, 0u);
  // The next good one replaces it, even one without an action.
  ASSERT_EQ(UiDispatcherDispatch(dispatcher_, u"<Event/>", nullptr), 0);
  EXPECT_EQ(DescribeEvent(dispatcher_->current), "0 -");
  ASSERT_EQ(UiDispatcherDispatch(dispatcher_, u"<?xml version=\"1.0\"?>", nullptr), 0);
  // A good document can leave no current event at all, so code that reads it outside a handler
  // must allow for null.
  EXPECT_EQ(dispatcher_->current, nullptr);
}

// Handlers see the event they were called for as the current one.
KD_STATUS ReadsCurrent(KD_UI_HANDLE, UiDispatcher* dispatcher, const WCHAR*, void* user) {
  *static_cast<std::string*>(user) = DescribeEvent(dispatcher->current);
  return 0;
}

TEST_F(DispatchTest, HandlersSeeTheirEvent) {
  ASSERT_EQ(UiDispatcherRegister(dispatcher_, u"Go", ReadsCurrent), 0);
  std::string seen;
  ASSERT_EQ(
      UiDispatcherDispatch(
          dispatcher_,
          u"<Event><Action Type=\"Click\" ID=\"Go\"/><State><CheckBox ID=\"c\"/></State></Event>",
          &seen),
      0);
  EXPECT_EQ(seen, "1 Go | cb:c=0");
}

// Each status starts at a value the test does not expect, 0 where a refusal is due and -1 where 0
// is due, so a handler that did not run cannot pass.
struct Nested {
  UiDispatcher* other;
  KD_STATUS own = 0;
  KD_STATUS other_status = -1;
};

KD_STATUS DispatchesAgain(KD_UI_HANDLE, UiDispatcher* dispatcher, const WCHAR*, void* user) {
  Nested* nested = static_cast<Nested*>(user);
  nested->own = UiDispatcherDispatch(dispatcher, Click(u"Inner").c_str(), nullptr);
  nested->other_status = UiDispatcherDispatch(nested->other, Click(u"Inner").c_str(), nullptr);
  // Returns 0 whatever the inner dispatches gave, so the outer status shows that a refused nested
  // call does not fail the dispatch around it.
  return 0;
}

TEST_F(DispatchTest, NestedDispatchIsRefusedOnlyOnTheSameDispatcher) {
  UiDispatcher* other = nullptr;
  ASSERT_EQ(UiDispatcherCreate(0x32, &other), 0);
  ASSERT_EQ(UiDispatcherRegister(other, u"Inner", First), 0);
  // Both dispatchers know Inner but with different handlers, so the log shows which one accepted
  // the nested document.
  ASSERT_EQ(UiDispatcherRegister(dispatcher_, u"Inner", Second), 0);
  ASSERT_EQ(UiDispatcherRegister(dispatcher_, u"Outer", DispatchesAgain), 0);
  Nested nested{other};
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"Outer").c_str(), &nested), 0);
  EXPECT_EQ(nested.own, STATUS_UI_BAD_EVENT);
  EXPECT_EQ(nested.other_status, 0);
  EXPECT_EQ(Calls(), "first:Inner ");  // the other window's handler, not our own
  // The guard is down again after the dispatch.
  g_calls.clear();
  // This is the same document that was refused from inside the handler; now it reaches Second.
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"Inner").c_str(), nullptr), 0);
  EXPECT_EQ(Calls(), "second:Inner ");
  UiDispatcherDestroy(other);
}

TEST_F(DispatchTest, RegisterOutOfMemoryAddsNothing) {
  std::vector<void*> fillers = {HeapAlloc(GetProcessHeap(), 0, 8, nullptr)};
  keld().SetPageCap(keld().PagesOut());
  while (void* block = HeapAlloc(GetProcessHeap(), 0, 8, nullptr)) fillers.push_back(block);
  // With the heap full, not even the entry can be allocated.
  EXPECT_EQ(UiDispatcherRegister(dispatcher_, u"Go", First), STATUS_INSUFFICIENT_RESOURCES);
  UiDispatcher* other = nullptr;
  EXPECT_EQ(UiDispatcherCreate(3, &other), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(other, nullptr);
  // Room for the entry but not for the copy of its identifier.
  HeapFree(GetProcessHeap(), 0, fillers.back());
  fillers.pop_back();
  HeapFree(GetProcessHeap(), 0, fillers.back());
  fillers.pop_back();
  // The 17 characters and their terminator take 36 bytes, more than the two freed 8-byte blocks
  // ask for together, so the copy is the allocation that fails and the entry must not be linked
  // in.
  EXPECT_EQ(UiDispatcherRegister(dispatcher_, u"A long identifier", First),
            STATUS_INSUFFICIENT_RESOURCES);
  for (void* block : fillers) HeapFree(GetProcessHeap(), 0, block);
  keld().SetPageCap(0);
  // Neither failed registration may leave an entry behind; one without a valid identifier would be
  // compared in the dispatch below.
  EXPECT_EQ(dispatcher_->handlers, nullptr);
  EXPECT_EQ(UiDispatcherDispatch(dispatcher_, Click(u"Go").c_str(), nullptr), 0);
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace uitest
