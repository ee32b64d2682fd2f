// The Keld's settings: environment first, options win, bad values refused with a message.
#include "platform/keld/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace {

std::map<std::string, std::string> g_env;
const char* FakeEnv(const char* name) {
  auto found = g_env.find(name);
  return found == g_env.end() ? nullptr : found->second.c_str();
}

TEST(KeldSettings, EnvironmentThenOptions) {
  g_env = {{"KELD_DEBUG_LOG", "/tmp/a"},
           {"KELD_PAGE_CAP", "12"},
           {"KELD_DEBUGGER", "1"},
           {"KELD_OSK", "unix:/run/osk"},
           {"KELD_PAGE_GUARD", "0"}};
  keld::Settings s;
  std::string error;
  ASSERT_TRUE(keld::ReadSettings({"--keld-page-cap=30", "--keld-host", "unix:/run/host",
                                  "--keld-fail-kcaid", "zero", "--identity", "--keld-page-guard"},
                                 &FakeEnv, s, error))
      << error;
  EXPECT_EQ(s.debug_log, "/tmp/a");
  EXPECT_EQ(s.page_cap, 30u);
  EXPECT_TRUE(s.debugger);
  EXPECT_TRUE(s.page_guard);
  EXPECT_EQ(s.host, "unix:/run/host");
  EXPECT_EQ(s.osk, "unix:/run/osk");
  EXPECT_EQ(s.kcaid_fault, keld::KcaidFault::kZero);
  EXPECT_TRUE(s.show_identity);
  EXPECT_FALSE(s.show_help);
}

TEST(KeldSettings, DebugDestination) {
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{}, {}, ""},
      {{{"KELD_DEBUG_LOG", "/tmp/old"}}, {}, "/tmp/old"},
      {{{"KELD_DEBUG_LOG", "/tmp/old"}, {"KELD_DEBUG", "stderr"}}, {}, "stderr"},
      {{{"KELD_DEBUG", "stderr"}}, {"--keld-debug=/tmp/new"}, "/tmp/new"},
      {{}, {"--keld-debug", "stderr"}, "stderr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    g_env = c.env;
    keld::Settings s;
    std::string error;
    ASSERT_TRUE(keld::ReadSettings(c.args, &FakeEnv, s, error)) << error;
    EXPECT_EQ(s.debug_log, c.expected);
  }
  g_env = {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}};
  EXPECT_EQ(keld::DefaultDebugLog("dvreader", &FakeEnv), "/s/dravik/dvreader.log");
  g_env = {{"XDG_STATE_HOME", "s"}, {"HOME", "/h"}};
  EXPECT_EQ(keld::DefaultDebugLog("dvreader", &FakeEnv), "/h/.local/state/dravik/dvreader.log");
  g_env = {};
  EXPECT_EQ(keld::DefaultDebugLog("dvreader", &FakeEnv), "");
}

// A bad environment does not stop --help, --version or --identity, and an option that sets the
// same setting replaces the bad value; anything else still fails.
TEST(KeldSettings, BadEnvironmentAndOptionsThatNeedNoRun) {
  g_env = {{"KELD_HOST", "tcp:1"}};
  for (const char* option : {"--help", "--version", "--identity"}) {
    keld::Settings s;
    std::string error;
    EXPECT_TRUE(keld::ReadSettings({option}, &FakeEnv, s, error)) << option << ": " << error;
  }
  keld::Settings s;
  std::string error;
  EXPECT_TRUE(keld::ReadSettings({"--keld-host=unix:/run/h"}, &FakeEnv, s, error)) << error;
  EXPECT_EQ(s.host, "unix:/run/h");
  EXPECT_FALSE(keld::ReadSettings({"--keld-trace"}, &FakeEnv, s, error));
  EXPECT_NE(error.find("KELD_HOST must be unix:PATH"), std::string::npos) << error;
}

TEST(KeldSettings, BadValuesAreRefused) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{{"KELD_PAGE_CAP", "12x"}}, {}, "KELD_PAGE_CAP must be a count of pages"},
      {{{"KELD_PAGE_CAP", "-1"}}, {}, "KELD_PAGE_CAP must be a count of pages"},
      {{{"KELD_PAGE_CAP", "4294967296"}}, {}, "KELD_PAGE_CAP must be a count of pages"},
      {{{"KELD_DEBUGGER", "maybe"}}, {}, "KELD_DEBUGGER must be 1 or 0"},
      {{{"KELD_HOST", "unix:"}}, {}, "KELD_HOST must be unix:PATH"},
      {{}, {"--keld-osk", "/run/osk"}, "KELD_OSK must be unix:PATH"},
      {{}, {"--keld-fail-kcaid=sometimes"}, "must be status, zero or second"},
      {{}, {"--keld-debug-log"}, "--keld-debug-log needs a value"},
      {{}, {"extra"}, "unknown option \"extra\""},
  };
  for (const Case& c : cases) {
    g_env = c.env;
    keld::Settings s;
    std::string error;
    EXPECT_FALSE(keld::ReadSettings(c.args, &FakeEnv, s, error)) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
