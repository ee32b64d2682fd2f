// dvreader and dvcomment in the terminal frontend under tmux, against a real dravik-server on a
// free port (the host maps the agents' 127.0.0.1:8080 to it). Skipped when tmux is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/platform/osk/terminal/tmux.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::BinDir;
using tmuxtest::Quote;
using tmuxtest::Tmux;

const char kReaderTitle[] = "Dravik: for subscribers only";
const char kOfflinePrefix[] = "[Offline copy: the Dravik server did not answer.]";
// The end of the oldest sample entry, so the end of the reader's text.
const char kLastWords[] = "before the server answers.";

std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = screen.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(screen.substr(start, end - start));
  return lines;
}

class AgentsInTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmuxtest::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(host_dir());
  }

  std::string host_dir() const { return dir_.File("host"); }
  std::string debug_log() const { return dir_.File("debug.log"); }

  void StartServer() {
    server_ = std::make_unique<e2e::Server>(dir_.path(), std::vector<std::string>{"--samples"});
    port_ = server_->port();
  }

  std::map<std::string, std::string> Settings(const std::string& frontend) const {
    return {{"KELD_HOST_MAP", "127.0.0.1:8080=127.0.0.1:" + std::to_string(port_)},
            {"KELD_HOST_DATA_DIR", host_dir()},
            {"KELD_DEBUG_LOG", debug_log()},
            {"KELD_OSK_FRONTEND", frontend}};
  }

  // The agent in a tmux session of its own, with the terminal frontend. The shell outlives a
  // Ctrl-C that ends the agent, to record how it ended.
  std::unique_ptr<Tmux> Start(const std::string& program) const {
    std::string command = "trap : INT; cd " + Quote(dir_.path()) + " &&";
    for (const auto& [key, value] : Settings("terminal")) command += " " + key + "=" + Quote(value);
    return std::make_unique<Tmux>(command + " " + Quote(BinDir() + "/" + program));
  }

  std::string Server(const std::vector<std::string>& args) const {
    std::vector<std::string> with_db = args;
    with_db.insert(with_db.begin() + 1, {"--db", server_->db()});
    const e2e::Result r = e2e::Run(BinDir() + "/dravik-server", with_db, {}, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  }

  // The agent ended with 0 and gave the terminal back: cooked mode with echo, and the screen
  // it drew gone with the alternate screen.
  void ExpectEndedAndRestored(const Tmux& tmux, const std::string& exit_line = "exit=0") const {
    EXPECT_EQ(tmux.ExitLine(), exit_line) << tmux.Screen() << e2e::ReadFile(debug_log());
    const std::string stty = tmux.Stty();
    EXPECT_NE(stty.find("icanon"), std::string::npos) << stty;
    EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
    EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
    EXPECT_TRUE(tmux.WaitForGone("Tab: next")) << tmux.Screen();
  }

  dvtest::ScratchDir dir_{"dravik-e2e"};
  std::unique_ptr<e2e::Server> server_;
  int port_ = 1;  // nothing listens there
};

// The rows of the reader's text box on `screen`: between the title and the Close button, from
// the title's column on, without the scroll mark in the box's last column.
std::vector<std::string> TextBoxRows(const std::string& screen) {
  std::vector<std::string> rows;
  size_t column = std::string::npos;
  for (const std::string& line : Lines(screen)) {
    if (line.find("[ Close ]") != std::string::npos) break;
    if (column != std::string::npos) {
      std::string row = line.size() > column ? line.substr(column) : "";
      while (!row.empty() && (row.back() == ' ' || row.back() == '|' || row.back() == '#'))
        row.pop_back();
      rows.push_back(row);
    }
    if (column == std::string::npos) column = line.find(kReaderTitle);
  }
  return rows;
}

// Words wrap whole: no row of the text box starts with a space or holds a piece of a word of
// the long entry ("w<number>" followed by x's and an "e").
void ExpectWholeWords(const std::string& screen) {
  static const std::regex kWord("w[0-9]+x*e");
  static const std::regex kPiece("[wxe0-9]*[0-9][wxe0-9]*");
  for (const std::string& row : TextBoxRows(screen)) {
    EXPECT_TRUE(row.empty() || row[0] != ' ') << "row starts with a space: [" << row << "]\n"
                                              << screen;
    size_t start = 0;
    while (start < row.size()) {
      size_t end = row.find(' ', start);
      if (end == std::string::npos) end = row.size();
      const std::string word = row.substr(start, end - start);
      if (std::regex_match(word, kPiece) && word.find_first_of("wxe") != std::string::npos) {
        EXPECT_TRUE(std::regex_match(word, kWord))
            << "a word cut: [" << word << "] in [" << row << "]\n"
            << screen;
      }
      start = end + 1;
    }
  }
}

TEST_F(AgentsInTerminal, ReaderShowsTheEntriesScrollsToTheEndAndCloses) {
  StartServer();
  // The box shows 59 columns of text: first a word as long as a line, then six words of 9
  // letters that fill one, then words of 3 to 12 letters, so lines end at every place in a
  // word.
  std::string body = "w1" + std::string(56, 'x') + "e ";
  for (int i = 10; i < 16; ++i) body += "w" + std::to_string(i) + "xxxxxe ";
  for (int i = 16; body.size() < 3000; ++i)
    body += "w" + std::to_string(i) + std::string(static_cast<size_t>(i % 7), 'x') + "e ";
  body += "w0e";
  Server({"add-entry", "--title", "A long entry", "--body", body});

  const auto tmux = Start("dvreader");
  ASSERT_TRUE(tmux->WaitFor(kReaderTitle)) << tmux->Screen() << e2e::ReadFile(debug_log());
  ASSERT_TRUE(tmux->WaitFor("A long entry")) << tmux->Screen();
  std::string screen = tmux->Screen();
  EXPECT_NE(screen.find("w10xxxxxe w11xxxxxe"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[ Close ]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(kLastWords), std::string::npos) << screen;
  ExpectWholeWords(screen);

  // Down moves the caret a line at a time and scrolls once it passes the last row; Up comes
  // back to the top.
  for (int i = 0; i < 25; ++i) tmux->Keys("Down");
  ASSERT_TRUE(tmux->WaitForGone("A long entry")) << tmux->Screen();
  ExpectWholeWords(tmux->Screen());
  for (int i = 0; i < 25; ++i) tmux->Keys("Up");
  ASSERT_TRUE(tmux->WaitFor("A long entry")) << tmux->Screen();

  // Page Down a page at a time through every word to the end of the text.
  for (int page = 0; page < 20 && tmux->Screen().find(kLastWords) == std::string::npos; ++page) {
    const std::string before = tmux->Screen();
    tmux->Keys("NPage");
    for (int i = 0; i < 100 && tmux->Screen() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ExpectWholeWords(tmux->Screen());
  }
  ASSERT_TRUE(tmux->WaitFor(kLastWords)) << tmux->Screen();
  screen = tmux->Screen();
  EXPECT_EQ(screen.find("A long entry"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Welcome to Dravik"), std::string::npos) << screen;
  tmux->Keys("NPage");  // already at the end: nothing moves
  EXPECT_TRUE(tmux->WaitFor(kLastWords)) << tmux->Screen();

  // Tab leaves the text for Close; Enter presses it.
  tmux->Keys("Tab Enter");
  ExpectEndedAndRestored(*tmux);
}

TEST_F(AgentsInTerminal, CommentFormKeepsTheTextAcrossTheMessageBoxAndPosts) {
  StartServer();
  const auto tmux = Start("dvcomment");
  ASSERT_TRUE(tmux->WaitFor("Your name:")) << tmux->Screen() << e2e::ReadFile(debug_log());
  // The focus starts in the name: Tab goes to the comment, which takes several lines.
  tmux->Keys("Tab");
  tmux->Type("Hello <world> & caf\xC3\xA9, \"quoted\"");
  tmux->Keys("Enter");
  tmux->Type("second line");
  ASSERT_TRUE(tmux->WaitFor("second line")) << tmux->Screen();
  tmux->Keys("Tab Enter");  // Post, with no name
  ASSERT_TRUE(tmux->WaitFor("Enter your name.")) << tmux->Screen();
  std::string screen = tmux->Screen();
  EXPECT_NE(screen.find("[ Ok ]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Your name:"), std::string::npos) << "the form stays behind the box";
  EXPECT_NE(screen.find("[ Post comment ][ Cancel ]"), std::string::npos) << screen;
  // The box is drawn over the form: its frame lies between the form's first and last rows.
  const std::vector<std::string> lines = Lines(screen);
  size_t form_top = 0, frame = 0, form_bottom = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Your name:") != std::string::npos) form_top = i;
    if (!frame && lines[i].find("+---") != std::string::npos) frame = i;
    if (lines[i].find("[ Post comment ]") != std::string::npos) form_bottom = i;
  }
  EXPECT_LT(form_top, frame) << screen;
  EXPECT_LT(frame, form_bottom) << screen;

  // Ok closes the box; the form is back with the comment as typed.
  tmux->Keys("Enter");
  ASSERT_TRUE(tmux->WaitForGone("Enter your name.")) << tmux->Screen();
  screen = tmux->Screen();
  EXPECT_NE(screen.find("Hello <world> & caf\xC3\xA9"), std::string::npos) << screen;
  EXPECT_NE(screen.find("second line"), std::string::npos) << screen;

  // The focus is still on Post: back to the name, type it, and post.
  tmux->Keys("BTab BTab");
  tmux->Type("Ada Lovelace");
  ASSERT_TRUE(tmux->WaitFor("Ada Lovelace")) << tmux->Screen();
  tmux->Keys("Tab Tab Enter");
  ASSERT_TRUE(tmux->WaitFor("Your comment was posted."))
      << tmux->Screen() << e2e::ReadFile(debug_log());
  EXPECT_NE(tmux->Screen().find("Your name:"), std::string::npos) << tmux->Screen();
  tmux->Keys("Enter");
  ExpectEndedAndRestored(*tmux);

  const std::string comments = Server({"list-comments"});
  const std::string posted =
      "name: Ada Lovelace\nHello <world> & caf\xC3\xA9, \"quoted\"\nsecond line\n";
  EXPECT_NE(comments.find(posted), std::string::npos) << comments;
  EXPECT_NE(comments.find("1 comment"), std::string::npos) << comments;
}

TEST_F(AgentsInTerminal, ReaderWithTheServerStoppedShowsTheOfflineCopy) {
  StartServer();
  Server({"add-entry", "--title", "Saved", "--body", "Read this on the train.\tA tab is a space."});
  // A first run, with the script frontend, leaves the sealed copy.
  std::map<std::string, std::string> settings = Settings("script");
  settings["KELD_OSK_SCRIPT"] = dir_.File("script");
  settings["KELD_OSK_RENDER"] = dir_.File("render");
  e2e::WriteFile(dir_.File("script"), "expect Saved\npress Close\n");
  const e2e::Result first = e2e::Run(BinDir() + "/dvreader", {}, settings, dir_.path());
  const std::string render = e2e::ReadFile(dir_.File("render"));
  ASSERT_EQ(first.exit_code, 0) << first.output << render;
  ASSERT_NE(render.find("script: passed"), std::string::npos) << render;
  ASSERT_TRUE(e2e::FileExists(host_dir() + "/dvreader.dat"));
  server_->Stop();

  const auto tmux = Start("dvreader");
  ASSERT_TRUE(tmux->WaitFor(kOfflinePrefix)) << tmux->Screen() << e2e::ReadFile(debug_log());
  const std::string screen = tmux->Screen();
  EXPECT_NE(screen.find("Saved"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Read this on the train. A tab is a space."), std::string::npos) << screen;
  // The prefix comes first in the box.
  const std::vector<std::string> rows = TextBoxRows(screen);
  ASSERT_FALSE(rows.empty()) << screen;
  EXPECT_EQ(rows[0].rfind(kOfflinePrefix, 0), 0u) << screen;
  tmux->Keys("Tab Enter");
  ExpectEndedAndRestored(*tmux);
}

// No server and no copy: the reader says so; Ctrl-C ends it by the signal and the terminal
// comes back.
TEST_F(AgentsInTerminal, ReaderWithoutServerOrCopyGivesTheTerminalBackOnCtrlC) {
  const auto tmux = Start("dvreader");
  ASSERT_TRUE(tmux->WaitFor("The Dravik server did not answer."))
      << tmux->Screen() << e2e::ReadFile(debug_log());
  EXPECT_EQ(tmux->Screen().find("Offline copy"), std::string::npos) << tmux->Screen();
  tmux->Keys("C-c");
  ExpectEndedAndRestored(*tmux, "exit=130");
}

}  // namespace
