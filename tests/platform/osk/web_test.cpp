// The web frontend without a browser: its server on loopback driven with raw HTTP requests
// (the token, the Origin, the one driving page, the actions played on the engine), the
// reader of the page's action bodies, and the 16-bit rule of TextBox input in the web and
// terminal frontends, with the event documents read by the agents' own rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/osk/engine.h"
#include "platform/osk/text_input.h"
#include "platform/osk/web_action.h"
#include "platform/osk/web_frontend.h"
#include "platform/osk/web_server.h"
#include "tests/platform/osk/event_reader.h"
#include "tests/platform/osk/templates.h"
#include "tests/platform/osk/terminal/tmux.h"

namespace {

// A loopback connection to `port` with a receive timeout of 100 ms, or -1.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{0, 100000};  // deadlines are checked between reads
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends one HTTP/1.1 request and reads its answer into `out` until `until` appears in it (never,
// when empty), the connection ends or `ms` pass. False when the request could not be sent.
bool Exchange(int fd, int port, const std::string& head, const std::string& body,
              const std::string& until, int ms, std::string& out) {
  const std::string request = head + "Host: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
  char buffer[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end &&
         (until.empty() || out.find(until) == std::string::npos)) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// One HTTP/1.1 request on a fresh loopback connection; the answer as far as it came within
// `ms` (a push channel never ends by itself).
std::string Http(int port, const std::string& head, const std::string& body = "", int ms = 2000) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string out;
  if (!Exchange(fd, port, head, body, "", ms, out)) out.clear();
  close(fd);
  return out;
}

// A push channel held open: the answer so far, up to `until`, in `seen`; the caller closes the
// socket when the page is to go. -1 when it cannot connect.
int OpenChannel(int port, const std::string& head, const std::string& until, std::string& seen) {
  const int fd = ConnectLoopback(port);
  if (fd >= 0 && !Exchange(fd, port, head, "", until, 5000, seen)) {
    close(fd);
    return -1;
  }
  return fd;
}

int Status(const std::string& answer) {
  return answer.size() > 12 ? atoi(answer.c_str() + 9) : 0;
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = osk::WebServer::Start({}, error);
    ASSERT_TRUE(server_) << error;
    port_ = server_->port();
    origin_ = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
    query_ = "?token=" + server_->token();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  std::shared_ptr<osk::WebServer> server_;
  int port_ = 0;
  std::string origin_, query_;
};

TEST_F(WebServerTest, EveryRequestNeedsTheTokenAndThePagesOrigin) {
  const std::string own = origin_, other = "Origin: http://evil.example\r\n";
  const std::string bad_token = "?token=" + std::string(server_->token().size(), '0');
  const struct {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"page", "GET /" + query_ + " HTTP/1.1\r\n", 200},
      {"page, own origin", "GET /" + query_ + " HTTP/1.1\r\n" + own, 200},
      {"script", "GET /page.js" + query_ + " HTTP/1.1\r\n", 200},
      {"page without token", "GET / HTTP/1.1\r\n", 403},
      {"page, wrong token", "GET /" + bad_token + " HTTP/1.1\r\n", 403},
      {"page, token cut", "GET /" + query_.substr(0, query_.size() - 1) + " HTTP/1.1\r\n", 403},
      {"page from another origin", "GET /" + query_ + " HTTP/1.1\r\n" + other, 403},
      {"unknown path without token", "GET /x HTTP/1.1\r\n", 403},
      {"action without origin", "POST /action" + query_ + " HTTP/1.1\r\n", 403},
      {"action from another origin", "POST /action" + query_ + " HTTP/1.1\r\n" + other, 403},
      {"push channel without origin", "POST /events" + query_ + " HTTP/1.1\r\n", 403},
      {"push channel without token", "POST /events HTTP/1.1\r\n" + own, 403},
      {"action that does not parse", "POST /action" + query_ + " HTTP/1.1\r\n" + own, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = Http(port_, c.head);
    EXPECT_EQ(Status(answer), c.status) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  }
  const std::string page = Http(port_, "GET /" + query_ + " HTTP/1.1\r\n");
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "no inline script";
  EXPECT_NE(page.find("page.js?token=" + server_->token()), std::string::npos);
}

TEST_F(WebServerTest, OnePageAtATimeDrivesTheWindows) {
  auto frontend = osk::MakeWebFrontend(server_);
  osk::Engine engine(frontend.get());
  osk::Handle w = 0;
  ASSERT_EQ(engine.CreateWindow(osktest::kCommentForm, 0, w), osk::kOk);
  const std::string open = "POST /events" + query_ + " HTTP/1.1\r\n" + origin_;

  // The first page gets the hello and the state; a second one is told the windows are in use.
  std::string stream;
  const int first = OpenChannel(port_, open, "\"id\":\"Author\"", stream);
  ASSERT_GE(first, 0);
  const std::string second = Http(port_, open, "", 200);
  EXPECT_EQ(Status(second), 409) << second;
  EXPECT_NE(second.find("in use"), std::string::npos);
  close(first);
  ASSERT_NE(stream.find("text/event-stream"), std::string::npos) << stream;
  const size_t at = stream.find("\"driver\":\"");
  ASSERT_NE(at, std::string::npos) << stream;
  const std::string driver = stream.substr(at + 10, stream.find('"', at + 10) - at - 10);
  EXPECT_NE(stream.find("event: state"), std::string::npos);
  EXPECT_NE(stream.find("\"id\":\"Author\""), std::string::npos);

  // Once that page has gone (its channel closed), another takes the windows, and the first
  // page's actions are refused.
  std::string next;
  for (int i = 0; i < 40 && Status(next) != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    next = Http(port_, open, "", 200);
  }
  EXPECT_EQ(Status(next), 200) << next;
  const std::string action =
      "driver=" + driver + "&gen=1&seq=1&window=" + std::to_string(w) + "&op=press&id=Post";
  EXPECT_EQ(Status(Http(port_, "POST /action" + query_ + " HTTP/1.1\r\n" + origin_, action)), 409);
}

// A page's edit with a character beyond U+FFFF reaches the agent without it: the event
// document holds no surrogate, raw or as a reference, and the agents' rules read it.
TEST(WebFrontend, AnEditWithAnEmojiGivesADocumentTheAgentsRead) {
  std::string error;
  auto server = osk::WebServer::Start({}, error);
  ASSERT_TRUE(server) << error;
  const int port = server->port();
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string query = "?token=" + server->token();
  auto frontend = osk::MakeWebFrontend(server);
  osk::Engine engine(frontend.get());
  osk::Handle w = 0;
  ASSERT_EQ(engine.CreateWindow(osktest::kCommentForm, 0, w), osk::kOk);

  // The page: its channel stays open while the actions go in.
  std::promise<std::string> driver_id;
  std::thread page([&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::string request = "POST /events" + query +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                origin + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buffer[4096];
    bool told = false;
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
      const size_t at = in.find("\"driver\":\"");
      if (!told && at != std::string::npos && in.find('"', at + 10) != std::string::npos) {
        driver_id.set_value(in.substr(at + 10, in.find('"', at + 10) - at - 10));
        told = true;
      }
    }
    if (!told) driver_id.set_value("");
    close(fd);
  });
  const std::string driver = driver_id.get_future().get();
  ASSERT_FALSE(driver.empty());
  auto post = [&](int seq, const std::string& fields) {
    return Status(Http(port, "POST /action" + query + " HTTP/1.1\r\n" + origin,
                       "driver=" + driver + "&gen=1&seq=" + std::to_string(seq) +
                           "&window=" + std::to_string(w) + "&" + fields));
  };
  // "Ada 😀" in UTF-8, a lone surrogate's encoding is refused by the reader of bodies.
  EXPECT_EQ(post(1, "op=type&id=Author&text=Ada+%F0%9F%98%80"), 204);
  EXPECT_EQ(post(2, "op=type&id=Comment&text=caf%C3%A9+%F0%9F%8E%89+ok"), 204);
  EXPECT_EQ(post(2, "op=press&id=Post"), 409) << "an action out of order is refused";
  EXPECT_EQ(post(3, "op=type&id=Comment&text=%ED%A0%80"), 400) << "an encoded surrogate";
  EXPECT_EQ(post(4, "op=press&id=Post"), 204);

  std::u16string doc;
  ASSERT_EQ(engine.GetEvent(w, doc), osk::kOk);
  for (char16_t c : doc) EXPECT_FALSE(c >= 0xD800 && c < 0xE000) << osk::ToUtf8(doc);
  EXPECT_EQ(doc.find(u"&#xD"), std::u16string::npos) << osk::ToUtf8(doc);
  osktest::Event ev;
  ASSERT_TRUE(osktest::ReadEvent(doc, ev, error)) << error << ": " << osk::ToUtf8(doc);
  EXPECT_EQ(ev.id, u"Post");
  ASSERT_EQ(ev.state.size(), 2u);
  EXPECT_EQ(ev.state[0].value, u"Ada ");
  EXPECT_EQ(ev.state[1].value, u"caf\u00e9  ok");
  server->Stop();
  page.join();
}

TEST(WebAction, ReadsTheFieldsAndRefusesWhatIsNotAnAction) {
  const struct {
    const char* body;
    bool ok;
  } cases[] = {
      {"driver=d&gen=1&seq=2&window=3&op=type&id=Author&text=a+b%26c", true},
      {"driver=d&gen=1&seq=2&window=3&op=type&id=Author&text=", true},
      {"driver=d&gen=1&seq=2&window=3&op=check&id=C&check=Indeterminate", true},
      {"driver=d&gen=1&seq=2&window=3&op=press&id=Try+Again", true},
      {"driver=d&gen=1&seq=2&window=3&op=close", true},
      {"", false},
      {"driver=d&gen=1&seq=2&window=3", false},                         // no op
      {"driver=d&gen=1&seq=2&window=3&op=press", false},                // no id
      {"driver=d&gen=1&seq=2&window=3&op=press&id=", false},            // empty id
      {"driver=d&gen=1&seq=2&window=3&op=close&id=X", false},           // id on close
      {"driver=d&gen=1&seq=2&window=3&op=press&id=X&text=t", false},    // text on press
      {"driver=d&gen=1&seq=2&window=3&op=type&id=A", false},            // no text
      {"driver=d&gen=1&seq=2&window=3&op=check&id=C&check=On", false},  // bad state
      {"driver=d&gen=1&seq=2&window=3&op=jump&id=X", false},            // bad op
      {"driver=d&gen=1&seq=2&window=4294967296&op=close", false},       // handle too big
      {"driver=d&gen=1&seq=-2&window=3&op=close", false},               // not a number
      {"driver=d&gen=1&seq=99999999999999999999&window=3&op=close", false},
      {"driver=d&driver=e&gen=1&seq=2&window=3&op=close", false},            // twice
      {"driver=d&gen=1&seq=2&window=3&op=close&x=1", false},                 // unknown field
      {"driver=d&gen=1&seq=2&window=3&op=close&", false},                    // empty pair
      {"driver=d&gen=1&seq=2&window=3&op=type&id=A&text=%4", false},         // cut escape
      {"driver=d&gen=1&seq=2&window=3&op=type&id=A&text=%zz", false},        // bad escape
      {"driver=d&gen=1&seq=2&window=3&op=type&id=A&text=%C3", false},        // cut UTF-8
      {"driver=d&gen=1&seq=2&window=3&op=type&id=A&text=%ED%A0%80", false},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    osk::WebAction a;
    std::string error;
    EXPECT_EQ(osk::ParseWebAction(c.body, a, error), c.ok) << error;
  }
  osk::WebAction a;
  std::string error;
  ASSERT_TRUE(osk::ParseWebAction("driver=d&gen=1&seq=2&window=3&op=type&id=Author&text=a+b%26c", a,
                                  error));
  EXPECT_EQ(a.driver, "d");
  EXPECT_EQ(a.seq, 2u);
  EXPECT_EQ(a.window, 3u);
  EXPECT_EQ(a.id, u"Author");
  EXPECT_EQ(a.text, u"a b&c");
}

TEST(TextInput, OnlyTheSixteenBitRangeEntersATextBox) {
  EXPECT_TRUE(osk::TakesCharacter(U'a'));
  EXPECT_TRUE(osk::TakesCharacter(0xFFFD));
  EXPECT_FALSE(osk::TakesCharacter(0x1F600));
  EXPECT_FALSE(osk::TakesCharacter(0xD800));
  EXPECT_FALSE(osk::TakesCharacter(0xDFFF));
  EXPECT_FALSE(osk::TakesCharacter(0x10FFFF));
  std::u16string text =
      u"a\U0001F600b\xD800"
      u"c\xDC00";
  EXPECT_TRUE(osk::DropWideCharacters(text));
  EXPECT_EQ(text, u"abc");
  EXPECT_FALSE(osk::DropWideCharacters(text));
}

// The terminal: a key beyond U+FFFF is not taken into the field, the note stands beside it,
// and the next key clears it.
TEST(TerminalFrontend, AnEmojiKeyIsRefusedWithANote) {
  if (!tmuxtest::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  const char* agent = getenv("OSK_TERMINAL_AGENT");
  ASSERT_NE(agent, nullptr);
  tmuxtest::Tmux tmux(
      [&](const std::string& dir) { return std::string(agent) + " comment " + dir + "/result"; },
      "");
  ASSERT_TRUE(tmux.WaitFor("Your name:")) << tmux.Screen();
  tmux.Type("Ada \xF0\x9F\x98\x80");
  ASSERT_TRUE(tmux.WaitFor("beyond U+FFFF")) << tmux.Screen();
  tmux.Type("!");
  ASSERT_TRUE(tmux.WaitForGone("beyond U+FFFF")) << tmux.Screen();
  tmux.Keys("Tab Tab Enter");
  ASSERT_TRUE(tmux.WaitFor("post", tmux.Dir() + "/result")) << tmux.Screen();
  EXPECT_NE(tmuxtest::Slurp(tmux.Dir() + "/result").find("post Author=Ada ! Comment="),
            std::string::npos)
      << tmuxtest::Slurp(tmux.Dir() + "/result");
}

// ---- The web frontend's module ---------------------------------------------------------------

// Runs `command` (through sh) and returns what it wrote on standard output and error until it
// wrote `until` or ended; the process group is then stopped. `status` gets the exit code, or -1
// when it was stopped.
std::string RunUntil(const std::string& command, const std::string& until, int& status) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  bool stopped = false;
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (!until.empty() && text.find(until) != std::string::npos) {
      kill(-pid, SIGKILL);
      stopped = true;
      break;
    }
  }
  close(out[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  status = stopped || !WIFEXITED(wait_status) ? -1 : WEXITSTATUS(wait_status);
  return text;
}

// A copy of the reader in DIR/bin, run from DIR/cwd with the web frontend: the module is taken
// from DIR/lib/dravik beside the program, never from the current directory or
// LD_LIBRARY_PATH, each of which holds the real module here.
class WebModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_ = getenv("DVREADER") ? getenv("DVREADER") : "";
    module_ = getenv("WEB_MODULE") ? getenv("WEB_MODULE") : "";
    if (reader_.empty()) GTEST_SKIP() << "dvreader is not built";
    char dir[] = "/tmp/dv-web-module.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(system(("mkdir -p " + dir_ + "/bin " + dir_ + "/cwd && cp " + reader_ + " " +
                      module_ + " " + dir_ + "/bin/ && cp " + module_ + " " + dir_ + "/cwd/")
                         .c_str()),
              0);
    ::rename((dir_ + "/bin/libdv_osk_web.so").c_str(), (dir_ + "/bin/elsewhere.so").c_str());
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }
  std::string Run(int& status) {
    return RunUntil("cd " + dir_ + "/cwd && LD_LIBRARY_PATH=" + dir_ + "/cwd:" + dir_ +
                        "/bin KELD_OSK_FRONTEND=web KELD_DEBUG=" + dir_ +
                        "/keld.log KELD_HOST_DATA_DIR=" + dir_ + "/cwd timeout 20 " + dir_ +
                        "/bin/dvreader </dev/null",
                    "osk: windows at", status);
  }
  std::string PlaceModule(const std::string& from) {
    const std::string lib = dir_ + "/lib/dravik";
    EXPECT_EQ(
        system(("mkdir -p " + lib + " && cp " + from + " " + lib + "/libdv_osk_web.so").c_str()),
        0);
    return lib + "/libdv_osk_web.so";
  }
  std::string reader_, module_, dir_;
};

TEST_F(WebModuleTest, MissingBesideTheProgramEndsTheStartNamingThePath) {
  int status = 0;
  const std::string out = Run(status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("dvreader: KELD_OSK_FRONTEND=web: web frontend not available: cannot load " +
                     dir_ + "/lib/dravik/libdv_osk_web.so: No such file or directory"),
            std::string::npos)
      << out;
}

TEST_F(WebModuleTest, AFileThatIsNoModuleIsReportedWithTheLoadersReason) {
  std::ofstream(dir_ + "/not-elf") << "not a shared object\n";
  const std::string path = PlaceModule(dir_ + "/not-elf");
  int status = 0;
  const std::string out = Run(status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("web frontend not available: cannot load " + path + ": "), std::string::npos)
      << out;
}

TEST_F(WebModuleTest, BesideTheProgramItServesThePage) {
  PlaceModule(module_);
  int status = 0;
  const std::string out = Run(status);
  EXPECT_NE(out.find("osk: windows at http://127.0.0.1:"), std::string::npos) << out;
}

// The agents load only what the script and terminal frontends need: no HTTP, TLS or
// compression library, whose initialisation would run at every start.
TEST(WebModule, TheReaderDoesNotLinkTheWebLibraries) {
  const char* reader = getenv("DVREADER");
  if (reader == nullptr) GTEST_SKIP() << "dvreader is not built";
  int status = 0;
  const std::string out = RunUntil(std::string("ldd ") + reader, "", status);
  ASSERT_EQ(status, 0) << out;
  for (const char* library : {"libcpp-httplib", "libssl", "libz.", "libbrotli"})
    EXPECT_EQ(out.find(library), std::string::npos) << library << " in\n" << out;
}

}  // namespace
