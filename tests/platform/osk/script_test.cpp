// The script frontend: its language, and runs against the engine with the agents' windows,
// the engine driven here as the agents drive it.
#include "platform/osk/script.h"

#include <gtest/gtest.h>

#include "platform/osk/engine.h"
#include "platform/osk/session.h"
#include "tests/platform/osk/requests.h"
#include "tests/platform/osk/templates.h"

namespace {

// Tests the script frontend on three levels: the parser alone, scripts run against a live engine,
// and the byte framing of a session. A parsed script goes into a ScriptRun, whose engine then
// takes its input from it: a wait for an event consumes lines until one produces an event, fails
// or ends the input. What the frontend writes collects in one string, which the tests compare with
// the expected renderings and reports. Ending the engine comes last, because lines still unread
// are checked then and the verdict is written.
std::vector<osk::ScriptLine> Parse(const std::string& script) {
  std::vector<osk::ScriptLine> lines;
  std::string error;
  EXPECT_TRUE(osk::ParseScript(script, lines, error)) << error;
  return lines;
}

TEST(OskScript, ParsesArgumentsAndEscapes) {
  const auto lines = Parse(
      "# comment\n\n  press Try Again\r\n"
      "type Comment \"a \\\"q\\\" \\\\ \\n\\t\\u00e9\\uD83D\\uDE00\" tail\n"
      "type Author\n"
      "type Long \"ab\"*1000\n"
      "check Box Indeterminate\n"
      "expect-window\n"
      "expect-value Author caf\xC3\xA9\n");
  // The comment and the blank line yield no entry but still count, so press is entry 0 with number
  // 3. The checks below index into the list, hence a fatal assertion on its size.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].number, 3);
  EXPECT_EQ(lines[0].op, osk::ScriptLine::Op::kPress);
  EXPECT_EQ(lines[0].id, u"Try Again");
  EXPECT_EQ(lines[1].id, u"Comment");
  // The surrogate pair D83D DE00 becomes the one character U+1F600, and the bare word after the
  // closing quote is appended together with its space.
  EXPECT_EQ(lines[1].text, u"a \"q\" \\ \n\t\u00e9\U0001F600 tail");
  // An ID with no text is valid and means empty text, whereas type without an ID is refused.
  EXPECT_EQ(lines[2].text, u"");
  EXPECT_EQ(lines[3].text.size(), 2000u);
  EXPECT_EQ(lines[4].check, osk::Check::kIndeterminate);
  EXPECT_FALSE(lines[5].has_text);
  EXPECT_EQ(lines[6].text, u"caf\u00e9");
}

TEST(OskScript, RefusesBadLinesWithTheirNumber) {
  // Messages must match in full, line number included; the first case has a good line ahead of the
  // bad one to prove the number. In the last case the count 600000 is itself allowed, but two
  // characters times 600000 make 1200000, over the limit of 1048576.
  const struct {
    const char* script;
    const char* error;
  } cases[] = {
      {"press Ok\nclick Ok\n", "line 2: unknown command \"click\""},
      {"press\n", "line 1: press needs the ID of a button"},
      {"type\n", "line 1: type needs an ID"},
      {"check A On\n", "line 1: the state is Checked, Unchecked or Indeterminate"},
      {"expect\n", "line 1: expect needs a text"},
      {"close now\n", "line 1: close takes no arguments"},
      {"type A \"open\n", "line 1: quoted text not closed"},
      {"type A \"\\q\"\n", "line 1: unknown escape \\q"},
      {"type A \"\\u12\"\n", "line 1: \\u needs four hexadecimal digits"},
      {"type A \"x\"*\n", "line 1: *N after quoted text needs a count below 10000000"},
      {"type A \"x\"y\n", "line 1: quoted text must be followed by a space"},
      {"type A \"xx\"*600000\n", "line 1: *N makes more than 1048576 characters"},
  };
  for (const auto& c : cases) {
    std::vector<osk::ScriptLine> lines;
    std::string error;
    EXPECT_FALSE(osk::ParseScript(c.script, lines, error)) << c.script;
    EXPECT_EQ(error, c.error);
  }
}

// The engine with a script frontend, and everything the frontend wrote.
struct ScriptRun {
  // Members are destroyed in reverse order: the engine goes while the frontend it points to still
  // exists, and the frontend while the string its callback appends to still exists. Keep this
  // order.
  std::string out;
  std::unique_ptr<osk::ScriptFrontend> frontend;
  std::unique_ptr<osk::Engine> engine;

  explicit ScriptRun(const std::string& script) {
    // The callback holds this object's address, so a ScriptRun must stay where it was built.
    frontend = std::make_unique<osk::ScriptFrontend>(
        Parse(script), [this](std::string_view text) { out += text; });
    // The engine gets a plain pointer and ownership stays here, so the frontend can still be asked
    // for its verdict once the engine is gone.
    engine = std::make_unique<osk::Engine>(frontend.get());
  }
  osk::Handle Create(const std::u16string& markup, osk::Handle parent = 0) {
    osk::Handle w = 0;
    EXPECT_EQ(engine->CreateWindow(markup, parent, w), osk::kOk);
    return w;
  }
  // The ID of the next Click, or "" when the input ended.
  std::u16string NextClick(osk::Handle w) {
    std::u16string doc;
    if (engine->GetEvent(w, doc) != osk::kOk) return u"";
    // The first ID in the document must be that of the click, ahead of the fields' IDs. Adding 4
    // steps over the attribute name, equals sign and opening quote, so ID="Post" gives Post.
    const size_t at = doc.find(u"ID=\"") + 4;
    return doc.substr(at, doc.find(u'"', at) - at);
  }
  // Destroys the engine but keeps the frontend and its output. Call it before checking passed() or
  // the closing verdict, since leftover lines run here.
  void End() { engine.reset(); }
};

TEST(OskScript, ReaderWindowIsRenderedCheckedAndClosed) {
  ScriptRun run(
      "expect Dravik: for subscribers only\n"
      "expect-value Entries first line\\nsecond\n"  // bare words: no escapes
      "show\n");
  const osk::Handle w = run.Create(osktest::kReaderWindow);
  // The text is set after the window is created and still appears in the first rendering, so that
  // rendering is not made at creation.
  ASSERT_EQ(run.engine->SetProperty(w, u"Entries", nullptr, u"first line\nsecond"), 0u);
  EXPECT_EQ(run.NextClick(w), u"");
  EXPECT_EQ(run.out,
            "--- window 1 (appeared) ---\n"
            "Dravik: for subscribers only\n"
            "TextBox Entries:\n"
            "  | first line\n"
            "  | second\n"
            "[Close]\n"
            "--- end of window 1 ---\n"
            "script: line 2: FAILED: expect-value Entries first line\\nsecond: it holds "
            "\"first line\nsecond\"; window 1 showed:\n"
            "Dravik: for subscribers only\n"
            "TextBox Entries:\n"
            "  | first line\n"
            "  | second\n"
            "[Close]\n"
            "--- end of window 1 ---\n");
  EXPECT_TRUE(run.frontend->failed());
  run.End();
  EXPECT_NE(run.out.find("script: FAILED\n"), std::string::npos);
}

TEST(OskScript, CommentFormWithMessageBoxes) {
  ScriptRun run(
      "press Post\n"
      "expect-window Enter your name.\n"
      "press Ok\n"
      "expect-closed\n"
      "type Author Ada\n"
      "type Comment \"<b>&\\u00e9\"\n"
      "press Post\n"
      "expect-window Your comment was posted.\n"
      "press Ok\n"
      "expect-closed\n");
  const osk::Handle form = run.Create(osktest::kCommentForm);
  // The agent's loop: Post shows a message box and waits on it; the box ends on its button.
  auto box = [&](const std::u16string& message) {
    const osk::Handle b = run.Create(osktest::MessageBox(u"Dravik", message, {u"Ok"}), form);
    EXPECT_EQ(run.NextClick(b), u"Ok");
    // The box has to be gone before the form is waited on again, or the script's expect-closed
    // would fail.
    EXPECT_EQ(run.engine->DestroyWindow(b), 0u);
  };
  ASSERT_EQ(run.NextClick(form), u"Post");
  box(u"Enter your name.");
  ASSERT_EQ(run.NextClick(form), u"Post");
  std::u16string comment;
  // Markup characters typed into the box come back as plain characters, not as entities.
  EXPECT_EQ(run.engine->GetProperty(form, u"Comment", nullptr, comment), 0u);
  EXPECT_EQ(comment, u"<b>&\u00e9");
  box(u"Your comment was posted.");
  run.End();
  EXPECT_TRUE(run.frontend->passed()) << run.out;
  EXPECT_NE(run.out.find("--- window 2 over window 1 (appeared) ---\nDravik\nEnter your name.\n"
                         "[Ok]\n--- end of window 2 ---\n"),
            std::string::npos)
      << run.out;
  // The last expect-closed is still unread after the second box, so the count reaches 10 only
  // through End().
  EXPECT_NE(run.out.find("script: passed (10 lines)\n"), std::string::npos) << run.out;
}

TEST(OskScript, FailuresNameTheLineAndWhatTheWindowShowed) {
  const struct {
    const char* script;
    const char* report;
  } cases[] = {
      {"expect Welcome\n",
       "script: line 1: FAILED: expect Welcome: the text is not shown; window 1"},
      {"expect-absent Close\n", "script: line 1: FAILED: expect-absent Close: the text is shown"},
      {"press Entries\n", "FAILED: press Entries: element \"Entries\" is not a Button"},
      {"type Close x\n", "FAILED: type Close x: element \"Close\" is not a TextBox"},
      {"press Help\n", "FAILED: press Help: no element with ID \"Help\""},
      {"expect-value Entries x\n", "FAILED: expect-value Entries x: it holds \"\"; window 1"},
      {"expect-window Welcome\n", "FAILED: expect-window Welcome: the new window does not show"},
      {"expect-closed\n", "FAILED: expect-closed: no window was acted on yet"},
      {"\n\nend\n", "script: line 3: end: no more input"},
      {"", "script: end of script; no more input for window 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A failure ends a script's input for good, so each case needs a fresh engine and frontend.
    ScriptRun run(c.script);
    const osk::Handle w = run.Create(osktest::kReaderWindow);
    EXPECT_EQ(run.NextClick(w), u"") << "the wait ends without an event";
    EXPECT_NE(run.out.find(c.report), std::string::npos) << run.out;
    EXPECT_EQ(run.NextClick(w), u"") << "and so does every later wait";
  }
}

TEST(OskScript, CheckAndCloseReachTheEvents) {
  ScriptRun run(
      "check Agree Checked\nexpect I agree\npress Go\ncheck Agree Indeterminate\n"
      "close\n");
  const osk::Handle w = run.Create(
      u"<FlowPanel><CheckBox ID=\"Agree\">I agree</CheckBox><Button ID=\"Go\">Go</Button>"
      u"</FlowPanel>");
  std::u16string doc;
  // A check line makes no event of its own: this one wait runs check, expect and press, and the
  // new state travels in the document of the click on Go.
  ASSERT_EQ(run.engine->GetEvent(w, doc), osk::kOk);
  EXPECT_NE(doc.find(u"ID=\"Go\""), std::u16string::npos);
  EXPECT_NE(doc.find(u"<CheckBox ID=\"Agree\" Checked=\"Checked\"/>"), std::u16string::npos);
  ASSERT_EQ(run.engine->GetEvent(w, doc), osk::kOk);
  // The markup has no element called Close; the script's close command is delivered as a click
  // with that ID.
  EXPECT_NE(doc.find(u"Action Type=\"Click\" ID=\"Close\""), std::u16string::npos);
  EXPECT_NE(doc.find(u"Checked=\"Indeterminate\""), std::u16string::npos);
  run.End();
  EXPECT_TRUE(run.frontend->passed()) << run.out;
}

TEST(OskScript, LinesLeftWhenTheAgentEndsAreCheckedAgainstNoWindow) {
  {
    ScriptRun run("press Close\nexpect-closed\n");
    const osk::Handle w = run.Create(osktest::kReaderWindow);
    EXPECT_EQ(run.NextClick(w), u"Close");
    run.End();  // the agent destroys nothing itself: the engine's end closes the window
    EXPECT_TRUE(run.frontend->passed()) << run.out;
  }
  {
    // Here the leftover line needs a window to act on, so it fails, while expect-closed above is
    // satisfied by there being none.
    ScriptRun run("press Close\npress Close\n");
    const osk::Handle w = run.Create(osktest::kReaderWindow);
    EXPECT_EQ(run.NextClick(w), u"Close");
    run.End();
    EXPECT_NE(run.out.find("script: line 2: FAILED: press Close: the agent has ended; no window "
                           "is open\nscript: FAILED\n"),
              std::string::npos)
        << run.out;
  }
}

// Frames split anywhere are joined; each complete frame gets its reply frame at once.
TEST(OskSession, FramesAreJoinedAndAnsweredInOrder) {
  osk::Session session(nullptr);
  osktest::Bytes stream;
  auto frame = [&](const osktest::Bytes& m) {
    // The length goes first as four bytes, lowest first: a message of 300 bytes starts with 2C 01
    // 00 00.
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(m.size() >> (8 * i)));
    stream.insert(stream.end(), m.begin(), m.end());
  };
  frame(osktest::Request(0x1011).Placeholder().String(osktest::kReaderWindow).Value(0).Done());
  frame(osktest::Request(0x1019).Value(1).Value(0).Done());
  frame(osktest::Request(0x1012).Value(1).Done());
  std::vector<uint8_t> out;
  std::string error;
  // One byte per call is the finest split possible, cutting through lengths and bodies alike.
  // Replies are appended to the same buffer across calls.
  for (uint8_t byte : stream) ASSERT_TRUE(session.Feed(&byte, 1, out, error));
  size_t at = 0;
  std::vector<uint32_t> statuses;
  while (at + 4 <= out.size()) {
    const uint32_t n = osktest::ReadLittle32(&out[at]);
    ASSERT_LE(at + 4 + n, out.size());
    const osktest::Bytes reply(out.begin() + static_cast<long>(at) + 4,
                               out.begin() + static_cast<long>(at + 4 + n));
    std::vector<osktest::ReplyRecord> records;
    ASSERT_TRUE(osktest::ReadReply(reply, records, error)) << error;
    // The status is the last record of a reply, whatever values come before it.
    statuses.push_back(records.back().value);
    at += 4 + n;
  }
  // No bytes may be left over, which would mean a truncated or stray reply.
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 0, 0}));
  const uint8_t huge[4] = {0x01, 0x00, 0x00, 0x02};  // 32 MiB + 1
  // The length alone is enough for the refusal: no body byte has been fed.
  EXPECT_FALSE(session.Feed(huge, 4, out, error));
  EXPECT_NE(error.find("larger than"), std::string::npos);
}

}  // namespace
