// The real programs on loopback: dravik-server on a free port (the host maps the agents'
// 127.0.0.1:8080 to it), dvreader and dvcomment on the simulated Keld, driven by the OSK
// engine's script frontend.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::BinDir;
using e2e::ReadFile;

const char kNoAnswer[] = "The Dravik server did not answer.";
const char kOfflinePrefix[] = "[Offline copy: the Dravik server did not answer.]";

struct AgentRun {
  int exit_code;
  std::string render;  // the script frontend's renderings and report
  std::string output;  // the program's standard output and error
  std::string debug;   // the Keld's debug output
};

uint32_t Le32At(const std::string& bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
         static_cast<uint8_t>(bytes[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(host_dir());
    port_ = e2e::FreePort();
  }

  std::string host_dir() const { return dir_.File("host"); }
  std::string offline_file() const { return host_dir() + "/dvreader.dat"; }

  void StartServer(const std::vector<std::string>& extra = {}) {
    server_ = std::make_unique<e2e::Server>(dir_.path(), extra);
    port_ = server_->port();
  }
  void StopServer() {
    if (server_) server_->Stop();  // the port stays mapped: connections are refused
  }

  AgentRun RunAgent(const std::string& program, const std::string& script,
                    std::map<std::string, std::string> env = {}, int seconds = 120) {
    const std::string script_file = dir_.File("script");
    const std::string render_file = dir_.File("render");
    const std::string debug_file = dir_.File("debug.log");
    e2e::WriteFile(script_file, script);
    fs::remove(render_file);
    fs::remove(debug_file);
    env.insert({"KELD_HOST_DATA_DIR", host_dir()});
    env.insert({"KELD_HOST_MAP", "127.0.0.1:8080=127.0.0.1:" + std::to_string(port_)});
    env.insert({"KELD_OSK_FRONTEND", "script"});
    env.insert({"KELD_OSK_SCRIPT", script_file});
    env.insert({"KELD_OSK_RENDER", render_file});
    env.insert({"KELD_DEBUG_LOG", debug_file});
    e2e::Result result = e2e::Run(program, {}, env, dir_.path(), seconds);
    return {result.exit_code, ReadFile(render_file), result.output, ReadFile(debug_file)};
  }

  AgentRun Reader(const std::string& script = "press Close\n") {
    return RunAgent(BinDir() + "/dvreader", script);
  }
  AgentRun Comment(const std::string& script) { return RunAgent(BinDir() + "/dvcomment", script); }

  std::string Comments() {
    return e2e::Run(BinDir() + "/dravik-server", {"list-comments", "--db", server_->db()}, {},
                    dir_.path())
        .output;
  }

  dvtest::ScratchDir dir_{"dravik-e2e"};
  std::unique_ptr<e2e::Server> server_;
  int port_ = 0;
};

// The agent ended normally and every line of its script passed.
void ExpectPassed(const AgentRun& run, const std::string& what = "") {
  SCOPED_TRACE(what);
  EXPECT_EQ(run.exit_code, 0) << run.output << run.debug;
  EXPECT_NE(run.render.find("script: passed"), std::string::npos) << run.render << run.debug;
}

TEST_F(EndToEnd, ReaderShowsTheEntriesAndKeepsASealedCopy) {
  StartServer();
  ASSERT_EQ(e2e::Run(BinDir() + "/dravik-server",
                     {"add-entry", "--db", server_->db(), "--title", "A fresh entry", "--body",
                      "Only for subscribers & friends <3"},
                     {}, dir_.path())
                .exit_code,
            0);
  AgentRun run = Reader(
      "expect-window Dravik: for subscribers only\n"
      "expect A fresh entry\n"
      "expect Only for subscribers & friends <3\n"
      "press Close\n"
      "expect-closed\n");
  ExpectPassed(run);

  // The copy: [S][sealed key][P][ciphertext], S = 96, C = 16 * (P / 16 + 1).
  const std::string file = ReadFile(offline_file());
  ASSERT_GE(file.size(), 104u);
  EXPECT_EQ(Le32At(file, 0), 96u);
  const uint32_t p = Le32At(file, 100);
  EXPECT_EQ(p % 2, 0u);
  EXPECT_GT(p, 0u);
  EXPECT_EQ(file.size(), 8 + 96 + 16 * (p / 16 + 1));
  const std::string title_utf16 = {'A', 0, ' ', 0, 'f', 0, 'r', 0, 'e', 0, 's', 0, 'h', 0};
  EXPECT_EQ(file.find(title_utf16), std::string::npos) << "the copy must not be plain text";

  // The server goes away: the same text comes back behind the prefix.
  StopServer();
  AgentRun offline = Reader("expect " + std::string(kOfflinePrefix) +
                            "\n"
                            "expect A fresh entry\n"
                            "press Close\n");
  ExpectPassed(offline);
}

TEST_F(EndToEnd, ReaderWithoutServerOrCopySaysSo) {
  AgentRun run = Reader("expect " + std::string(kNoAnswer) + "\n" +
                        "expect-absent Offline copy\npress Close\n");
  ExpectPassed(run);
  EXPECT_FALSE(e2e::FileExists(offline_file()));
}

// A server that accepts and never answers: the host's timeout ends the exchange, and the reader
// says the server did not answer instead of waiting without a window.
TEST_F(EndToEnd, ReaderGivesUpOnAServerThatNeverAnswers) {
  e2e::SilentServer silent;
  port_ = silent.port();
  const std::string script = "expect-window Dravik: for subscribers only\nexpect " +
                             std::string(kNoAnswer) +
                             "\nexpect-absent Offline copy\npress Close\nexpect-closed\n";
  AgentRun run = RunAgent(BinDir() + "/dvreader", script, {{"KELD_HOST_TIMEOUT", "1"}}, 30);
  EXPECT_EQ(run.output.find("[killed: time limit]"), std::string::npos) << run.output;
  ExpectPassed(run);
  EXPECT_FALSE(e2e::FileExists(offline_file()));

  // The same through dvhost, whose own option sets the timeout.
  const std::string socket = dir_.File("host.sock");
  e2e::Background dvhost(BinDir() + "/dvhost",
                         {"--listen", "unix:" + socket, "--data-dir", host_dir(), "--map",
                          "127.0.0.1:8080=127.0.0.1:" + std::to_string(port_), "--timeout", "1"},
                         {}, dir_.path(), dir_.File("dvhost.log"));
  for (int i = 0; i < 3000 && !fs::exists(socket) && dvhost.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(socket)) << ReadFile(dir_.File("dvhost.log"));
  AgentRun served = RunAgent(BinDir() + "/dvreader", script, {{"KELD_HOST", "unix:" + socket}}, 30);
  EXPECT_EQ(served.output.find("[killed: time limit]"), std::string::npos) << served.output;
  ExpectPassed(served, "through dvhost");
}

// An offline copy planted as a link to another file: the reader still shows the entries, and
// the host neither writes through the link nor replaces it.
TEST_F(EndToEnd, ReaderDoesNotWriteThroughAPlantedLink) {
  StartServer();
  const std::string precious = dir_.File("precious");
  e2e::WriteFile(precious, "not the reader's");
  fs::create_symlink(precious, offline_file());
  ExpectPassed(Reader("expect-window Dravik: for subscribers only\nexpect-absent " +
                      std::string(kNoAnswer) + "\npress Close\n"));
  EXPECT_EQ(ReadFile(precious), "not the reader's");
  EXPECT_TRUE(fs::is_symlink(offline_file()));
}

TEST_F(EndToEnd, DamagedOrForeignCopiesAreNotShown) {
  StartServer();
  ExpectPassed(Reader());
  const std::string good = ReadFile(offline_file());
  ASSERT_FALSE(good.empty());
  StopServer();

  const std::string shows_no_answer =
      "expect " + std::string(kNoAnswer) + "\nexpect-absent Offline copy\npress Close\n";
  std::string changed = good;
  changed[50] = static_cast<char>(changed[50] ^ 0x01);
  e2e::WriteFile(offline_file(), changed);
  ExpectPassed(Reader(shows_no_answer), "a changed byte of the sealed key");

  e2e::WriteFile(offline_file(), good.substr(0, good.size() - 5));
  ExpectPassed(Reader(shows_no_answer), "a truncated file");

  // The same code with one byte appended is another agent: it cannot unseal the copy.
  const std::string other = dir_.File("dvreader-copy");
  e2e::WriteFile(other, ReadFile(BinDir() + "/dvreader") + std::string(1, '\0'));
  fs::permissions(other, fs::perms::owner_all);
  e2e::WriteFile(offline_file(), good);
  ExpectPassed(RunAgent(other, shows_no_answer));

  // And the server does not trust it.
  StartServer();
  AgentRun refused =
      RunAgent(other, "expect-absent " + std::string(kNoAnswer) +
                          "\nexpect-absent Offline copy\nexpect identity\npress Close\n");
  ExpectPassed(refused);
  EXPECT_EQ(ReadFile(offline_file()), good) << "a refusal must not replace the copy";
}

TEST_F(EndToEnd, ServerRefusalIsShownInPlaceOfTheEntries) {
  StartServer({"--trust-reader", std::string(40, '0'), "--trust-comment", std::string(40, '0')});
  AgentRun run =
      Reader("expect identity\nexpect-absent " + std::string(kNoAnswer) + "\npress Close\n");
  ExpectPassed(run);
  EXPECT_FALSE(e2e::FileExists(offline_file()));
}

TEST_F(EndToEnd, CommentFormChecksItsFieldsAndPostsOnce) {
  StartServer();
  AgentRun run = Comment(
      "expect-window Your name:\n"
      "press Post\n"
      "expect-window Enter your name.\n"
      "press Ok\n"
      "type Author \"n\"*101\n"
      "type Comment Hello\n"
      "press Post\n"
      "expect-window Enter your name.\n"
      "press Ok\n"
      "type Author Ada\n"
      "type Comment \"\"\n"
      "press Post\n"
      "expect-window Enter a comment.\n"
      "press Ok\n"
      "type Comment \"c\"*2001\n"
      "press Post\n"
      "expect-window Enter a comment.\n"
      "press Ok\n"
      "expect-value Author Ada\n"
      "type Comment \"Hello & <welcome> \\u00e9\"\n"
      "press Post\n"
      "expect-window Your comment was posted.\n"
      "press Ok\n"
      "expect-closed\n");
  ExpectPassed(run);
  const std::string comments = Comments();
  EXPECT_NE(comments.find("Ada"), std::string::npos) << comments;
  EXPECT_EQ(comments.find("Ada"), comments.rfind("Ada")) << "posted more than once: " << comments;
  EXPECT_NE(comments.find("Hello & <welcome>"), std::string::npos) << comments;
}

TEST_F(EndToEnd, CommentLimitsAreInclusive) {
  StartServer();
  AgentRun run = Comment(
      "type Author \"n\"*100\n"
      "type Comment \"c\"*2000\n"
      "press Post\n"
      "expect-window Your comment was posted.\n"
      "press Ok\n");
  ExpectPassed(run);
  EXPECT_NE(Comments().find(std::string(100, 'n')), std::string::npos);
}

TEST_F(EndToEnd, CommentCancelAndUnansweredPost) {
  // Cancel ends the agent without a word to the server.
  StartServer();
  AgentRun cancel = Comment("type Author Ada\npress Cancel\nexpect-closed\n");
  ExpectPassed(cancel);
  EXPECT_EQ(server_->log().find("GET /Comment.ashx"), std::string::npos) << server_->log();

  // Post with the server gone: the form stays, with what was typed.
  StopServer();
  AgentRun post = Comment(
      "type Author Ada\ntype Comment Hello\npress Post\n"
      "expect-window " +
      std::string(kNoAnswer) +
      "\npress Ok\n"
      "expect-value Author Ada\npress Cancel\n");
  ExpectPassed(post);
}

// An engine socket where nothing answers is a bad setting: told at start, and the agent never
// runs.
TEST_F(EndToEnd, NoEngineIsABadSetting) {
  StartServer();
  for (const char* program : {"dvreader", "dvcomment"}) {
    SCOPED_TRACE(program);
    AgentRun run = RunAgent(BinDir() + "/" + program, "",
                            {{"KELD_OSK", "unix:" + dir_.File("no-engine.sock")}});
    EXPECT_EQ(run.exit_code, 2) << run.output << run.debug;
    EXPECT_NE(run.output.find(std::string(program) + ": KELD_OSK: no OSK engine answers at "),
              std::string::npos)
        << run.output;
  }
  EXPECT_EQ(server_->log().find("GET /"), std::string::npos) << "the server was contacted";
}

TEST_F(EndToEnd, ReaderEndsCleanlyWhenTheEngineStopsGivingEvents) {
  // The script ends without pressing Close: the event call fails, the agent tears down and
  // returns 0.
  StartServer();
  AgentRun run = Reader("expect-window\nend\n");
  EXPECT_EQ(run.exit_code, 0) << run.output << run.debug;
  EXPECT_NE(run.render.find("--- window 1"), std::string::npos) << run.render;
  AgentRun comment = Comment("expect-window Your name:\n");
  EXPECT_EQ(comment.exit_code, 0) << comment.output << comment.debug;
}

}  // namespace
