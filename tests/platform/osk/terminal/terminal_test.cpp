// The terminal frontend under tmux: a stand-in agent shows the reader's window, the comment
// form and message boxes; keys go in with send-keys and the screen comes back with
// capture-pane. Skipped when tmux is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/keld/links.h"
#include "tests/platform/osk/requests.h"
#include "tests/platform/osk/templates.h"
#include "tests/platform/osk/terminal/tmux.h"
#include "tests/support/scratch_dir.h"

namespace {

using tmuxtest::Quote;
using tmuxtest::Slurp;

// A session that runs the stand-in agent with `args` and a result file in Dir(), or `program`
// when it is given.
class Tmux : public tmuxtest::Tmux {
 public:
  explicit Tmux(const std::string& args, const std::string& program = "",
                const std::string& term = "")
      : tmuxtest::Tmux(
            [&](const std::string& dir) {
              const char* agent = getenv("OSK_TERMINAL_AGENT");
              return program.empty() ? std::string(agent ? agent : "osk_terminal_agent") + " " +
                                           args + " " + dir + "/result"
                                     : program;
            },
            term) {}
  std::string Result() const { return Dir() + "/result"; }
};

TEST(TerminalFrontend, ReaderWindowShowsScrollsToTheEndAndCloses) {
  SKIP_WITHOUT_TMUX();
  Tmux tmux("reader");
  ASSERT_TRUE(tmux.WaitFor("Dravik: for subscribers only")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("Entry 1: subscribers read"), std::string::npos);
  EXPECT_EQ(tmux.Screen().find("THE END."), std::string::npos);
  EXPECT_NE(tmux.Screen().find("[ Close ]"), std::string::npos);
  // The arrows move through the lines and scroll once the caret passes the last row.
  for (int i = 0; i < 25; ++i) tmux.Keys("Down");
  ASSERT_TRUE(tmux.WaitFor("Entry 13: ")) << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("Entry 1: "), std::string::npos) << tmux.Screen();
  for (int i = 0; i < 25; ++i) tmux.Keys("Up");
  ASSERT_TRUE(tmux.WaitFor("Entry 1: ")) << tmux.Screen();
  for (int i = 0; i < 20; ++i) tmux.Keys("NPage");
  ASSERT_TRUE(tmux.WaitFor("THE END.")) << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("Entry 1: "), std::string::npos) << "scrolled away from the top";
  tmux.Keys("PPage");
  ASSERT_TRUE(tmux.WaitFor("Entry 10")) << tmux.Screen();

  // Tab leaves the text for the Close button; Enter presses it and the agent ends.
  tmux.Keys("Tab Enter");
  ASSERT_TRUE(tmux.WaitFor("closed", tmux.Result())) << tmux.Screen();
  EXPECT_EQ(Slurp(tmux.Result()), "event Close\nclosed\n");
  ASSERT_TRUE(tmux.WaitFor("exit=0", tmux.Dir() + "/exit"));
  ASSERT_TRUE(tmux.WaitFor("icanon", tmux.Dir() + "/stty"));
  const std::string stty = Slurp(tmux.Dir() + "/stty");
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
}

TEST(TerminalFrontend, CommentFormKeepsItsTextAcrossTheMessageBox) {
  SKIP_WITHOUT_TMUX();
  Tmux tmux("comment");
  ASSERT_TRUE(tmux.WaitFor("Your name:")) << tmux.Screen();
  // The focus starts in the name; editing keys work on the typed text.
  tmux.Type("xAda Lovelaxe");
  tmux.Keys("BSpace BSpace");
  tmux.Type("ce");
  tmux.Keys("Home DC");
  tmux.Type("Dr ");
  tmux.Keys("Left Left Left Right Right Right End Tab");
  tmux.Type("Hello <world> & caf\xC3\xA9, \"quoted\"");
  tmux.Keys("Enter");
  tmux.Type("second line");
  ASSERT_TRUE(tmux.WaitFor("second line")) << tmux.Screen();
  tmux.Keys("Tab Enter");  // Post
  ASSERT_TRUE(tmux.WaitFor("Your comment was posted.")) << tmux.Screen();
  const std::string with_box = tmux.Screen();
  EXPECT_NE(with_box.find("[ Ok ]"), std::string::npos) << with_box;
  EXPECT_NE(with_box.find("Your name:"), std::string::npos) << "the form stays behind the box";
  // The box takes the input: Tab stays inside it, and Enter presses its only button.
  tmux.Keys("Tab Enter");
  ASSERT_TRUE(tmux.WaitFor("box Ok", tmux.Result())) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("Dr Ada Lovelace")) << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("Your comment was posted."), std::string::npos);
  EXPECT_NE(tmux.Screen().find("Hello <world> & caf\xC3\xA9"), std::string::npos);
  EXPECT_EQ(Slurp(tmux.Result()),
            "post Author=Dr Ada Lovelace Comment=Hello <world> & caf\xC3\xA9, \"quoted\"\n"
            "second line\nbox Ok\n");
  tmux.Keys("Tab Enter");  // from Post to Cancel
  ASSERT_TRUE(tmux.WaitFor("cancelled", tmux.Result())) << tmux.Screen();
}

// Home and End keep to the row of a wrapped line: End stops after the row's last word instead
// of at the start of the next row, so what is typed next lands on the same row.
TEST(TerminalFrontend, HomeAndEndStayOnTheRowOfAWrappedLine) {
  SKIP_WITHOUT_TMUX();
  Tmux tmux("comment");
  ASSERT_TRUE(tmux.WaitFor("Your name:")) << tmux.Screen();
  tmux.Keys("Tab");
  // The comment box shows 49 columns of text: the words wrap after "theta".
  tmux.Type("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu");
  ASSERT_TRUE(tmux.WaitFor("lambda mu")) << tmux.Screen();
  tmux.Keys("Up End");
  tmux.Type("Z");
  tmux.Keys("Home");
  tmux.Type("H");
  ASSERT_TRUE(tmux.WaitFor("Halpha beta gamma delta epsilon zeta eta thetaZ\n")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find(" iota kappa lambda mu"), std::string::npos) << tmux.Screen();
  tmux.Keys("Tab Enter");
  ASSERT_TRUE(tmux.WaitFor("post", tmux.Result())) << tmux.Screen();
  EXPECT_NE(
      Slurp(tmux.Result())
          .find("Comment=Halpha beta gamma delta epsilon zeta eta thetaZ iota kappa lambda mu\n"),
      std::string::npos)
      << Slurp(tmux.Result());
}

// A TextBox of one row does not wrap: it scrolls sideways to the caret, and Home and End go to
// the ends of the whole text.
TEST(TerminalFrontend, OneRowTextBoxScrollsSideways) {
  SKIP_WITHOUT_TMUX();
  Tmux tmux("comment");
  ASSERT_TRUE(tmux.WaitFor("Your name:")) << tmux.Screen();
  // The name's box shows 30 columns of text.
  tmux.Type("Augusta Ada King, Countess of Lovelace");
  ASSERT_TRUE(
      tmux.WaitFor("Your name:                                        "
                   "Ada King, Countess of Lovelace\n"))
      << tmux.Screen();
  tmux.Keys("Home");
  tmux.Type("Lady ");
  ASSERT_TRUE(tmux.WaitFor("Lady Augusta Ada King, Countes\n")) << tmux.Screen();
  tmux.Keys("End");
  tmux.Type("!");
  ASSERT_TRUE(tmux.WaitFor("Countess of Lovelace!")) << tmux.Screen();
  tmux.Keys("Tab Tab Enter");
  ASSERT_TRUE(tmux.WaitFor("post", tmux.Result())) << tmux.Screen();
  EXPECT_NE(Slurp(tmux.Result()).find("Author=Lady Augusta Ada King, Countess of Lovelace! "),
            std::string::npos)
      << Slurp(tmux.Result());
}

TEST(TerminalFrontend, MessageBoxButtonsByTab) {
  SKIP_WITHOUT_TMUX();
  const struct {
    const char* type;
    const char* keys;
    const char* shown;
    const char* result;
  } cases[] = {
      {"3", "Tab Enter", "[ Yes ][ No ][ Cancel ]", "box No\n"},
      {"6", "Tab Tab Space", "[ Cancel ][ Try Again ][ Continue ]", "box Continue\n"},
      {"2", "BTab Enter", "[ Abort ][ Retry ][ Ignore ]", "box Ignore\n"},
      {"1", "Escape", "[ Ok ][ Cancel ]", "box Close\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Tmux tmux(std::string("box ") + c.type);
    ASSERT_TRUE(tmux.WaitFor(c.shown)) << tmux.Screen();
    tmux.Keys(c.keys);
    ASSERT_TRUE(tmux.WaitFor("box", tmux.Result())) << tmux.Screen();
    EXPECT_EQ(Slurp(tmux.Result()), c.result);
  }
}

// The markup's colours, by name and #RRGGBB, in the terminal's palette: the form's beige, the
// box's black caption bar with white text and its pale message line. Text without a colour
// of its own is black on the beige (and white on black), whatever the terminal's default is.
TEST(TerminalFrontend, ColoursComeFromTheMarkup) {
  SKIP_WITHOUT_TMUX();
  const struct {
    const char* term;
    const char* form;
    const char* caption;
    const char* message;
  } cases[] = {
      {"tmux-256color", "\x1b[38;5;16m\x1b[48;5;254mYour name:",
       "\x1b[38;5;231m\x1b[48;5;16m Dravik", "\x1b[38;5;16m\x1b[48;5;231mChoose a button."},
      {"screen", "\x1b[30m\x1b[47mYour name:", "\x1b[37m\x1b[40m Dravik",
       "\x1b[30m\x1b[47mChoose a button."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    Tmux tmux("box 0", "", c.term);
    ASSERT_TRUE(tmux.WaitFor("Choose a button.")) << tmux.Screen();
    const std::string screen = tmux.ColouredScreen();
    EXPECT_NE(screen.find(c.form), std::string::npos) << screen;
    EXPECT_NE(screen.find(c.caption), std::string::npos) << screen;
    EXPECT_NE(screen.find(c.message), std::string::npos) << screen;
  }
}

// The reader's window, and a box that fits over a comment form that does not.
TEST(TerminalFrontend, ResizeRedrawsAndASmallTerminalSaysSo) {
  SKIP_WITHOUT_TMUX();
  const struct {
    const char* args;
    const char* shown;
    const char* whole;
  } cases[] = {
      {"reader", "Dravik: for subscribers only", "[ Close ]"},
      {"box 0", "Choose a button.", "[ Post comment ][ Cancel ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Tmux tmux(c.args);
    ASSERT_TRUE(tmux.WaitFor(c.shown)) << tmux.Screen();
    tmux.Run("resize-window -t t -x 40 -y 12");
    ASSERT_TRUE(tmux.WaitFor("Too small for the window")) << tmux.Screen();
    EXPECT_NE(tmux.Screen().find(c.shown), std::string::npos) << "what fits is still shown";
    tmux.Run("resize-window -t t -x 100 -y 40");
    ASSERT_TRUE(tmux.WaitFor(c.whole)) << tmux.Screen();
    EXPECT_EQ(tmux.Screen().find("Too small"), std::string::npos);
  }
}

TEST(TerminalFrontend, TerminalIsRestoredWhenTheAgentIsKilled) {
  SKIP_WITHOUT_TMUX();
  Tmux tmux("reader");
  ASSERT_TRUE(tmux.WaitFor("Dravik: for subscribers only")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("\n", tmux.Result() + ".pid"));
  const pid_t pid = static_cast<pid_t>(std::stol(Slurp(tmux.Result() + ".pid")));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(tmux.WaitFor("exit=", tmux.Dir() + "/exit"));
  EXPECT_EQ(Slurp(tmux.Dir() + "/exit"), "exit=143\n");
  ASSERT_TRUE(tmux.WaitFor("icanon", tmux.Dir() + "/stty"));
  const std::string stty = Slurp(tmux.Dir() + "/stty");
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
}

// oskd with the terminal frontend serves one agent after another on the same screen, and a
// fatal signal gives the terminal back before it ends.
TEST(TerminalFrontend, OskdServesSessionAfterSessionAndRestoresOnSignal) {
  SKIP_WITHOUT_TMUX();
  const dvtest::ScratchDir dir("oskdterm");
  const std::string socket = dir.File("osk.sock");
  const char* oskd = getenv("OSKD");
  // oskd takes the shell's place, so its process id is known and the terminal is its own.
  Tmux tmux("",
            "sh -c " + Quote("echo $$ > " + dir.File("pid") + "; exec " + (oskd ? oskd : "oskd") +
                             " --listen unix:" + socket + " --frontend terminal"));
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    std::unique_ptr<keld::OskLink> link;
    std::string error;
    for (int i = 0; i < 200 && !link; ++i) {
      link = keld::MakeOskLink(("unix:" + socket).c_str(), error);
      if (!link) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(link) << error;
    auto call = [&](const osktest::Bytes& m) {
      uint8_t count[4] = {static_cast<uint8_t>(m.size()), static_cast<uint8_t>(m.size() >> 8),
                          static_cast<uint8_t>(m.size() >> 16),
                          static_cast<uint8_t>(m.size() >> 24)};
      EXPECT_TRUE(link->Write(count, 4) && link->Write(m.data(), m.size()));
      osktest::Bytes in;
      uint8_t buffer[4096];
      size_t want = 4;
      while (in.size() < want) {
        const long n = link->Read(buffer, sizeof buffer);
        if (n <= 0) break;
        in.insert(in.end(), buffer, buffer + n);
        if (in.size() >= 4) want = 4 + osktest::ReadLittle32(in.data());
      }
      std::vector<osktest::ReplyRecord> records;
      EXPECT_TRUE(osktest::ReadReply(osktest::Bytes(in.begin() + 4, in.end()), records, error))
          << error;
      return records;
    };
    auto r =
        call(osktest::Request(0x1011).Placeholder().String(osktest::kReaderWindow).Value(0).Done());
    ASSERT_EQ(r.size(), 2u);
    const uint32_t w = r[0].value;
    call(osktest::Request(0x1014)
             .Value(w)
             .String(u"Entries")
             .Null()
             .String(u"session " + std::u16string(1, static_cast<char16_t>(u'1' + session)))
             .Done());
    ASSERT_TRUE(tmux.WaitFor(session ? "session 2" : "session 1")) << tmux.Screen();
    std::thread press([&] {
      tmux.WaitFor("Dravik");
      tmux.Keys("Tab Enter");
    });
    r = call(osktest::Request(0x1013).Value(w).Placeholder().Done());
    press.join();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NE(r[0].text.find(u"ID=\"Close\""), std::u16string::npos);
    call(osktest::Request(0x1012).Value(w).Done());
  }
  // A window is up again when the signal comes.
  std::unique_ptr<keld::OskLink> link;
  std::string error;
  link = keld::MakeOskLink(("unix:" + socket).c_str(), error);
  ASSERT_TRUE(link) << error;
  const osktest::Bytes create =
      osktest::Request(0x1011).Placeholder().String(osktest::kReaderWindow).Value(0).Done();
  uint8_t count[4] = {static_cast<uint8_t>(create.size()), static_cast<uint8_t>(create.size() >> 8),
                      0, 0};
  ASSERT_TRUE(link->Write(count, 4) && link->Write(create.data(), create.size()));
  ASSERT_TRUE(tmux.WaitFor("Dravik")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("\n", dir.File("pid")));
  ASSERT_EQ(kill(pid_t(std::stol(Slurp(dir.File("pid")))), SIGTERM), 0);
  ASSERT_TRUE(tmux.WaitFor("exit=", tmux.Dir() + "/exit"));
  EXPECT_EQ(Slurp(tmux.Dir() + "/exit"), "exit=143\n");
  ASSERT_TRUE(tmux.WaitFor("icanon", tmux.Dir() + "/stty"));
  const std::string stty = Slurp(tmux.Dir() + "/stty");
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
}

}  // namespace
