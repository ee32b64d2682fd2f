// The real Keld's debug channel and end-of-process hooks (no test Keld here: the file and
// terminal policy is what is under test).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/keld/core.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class KeldDebugOutput : public ::testing::Test {
 protected:
  // The Keld's own log goes under TMPDIR: this test's directory while the test runs.
  void SetUp() override {
    const char* tmpdir = getenv("TMPDIR");
    if (tmpdir != nullptr) saved_tmpdir_ = tmpdir;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    keld::UseDebugFile(nullptr);
    keld::SetScreenOwned(false);
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  dvtest::ScratchDir scratch_{"keld-debug-test"};
  const std::string dir_ = scratch_.path();
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(KeldDebugOutput, NamedFileTakesEverythingEvenWhileTheScreenIsOwned) {
  std::string log = dir_ + "/debug.log";
  keld::UseDebugFile(log.c_str());
  keld::WriteDebug("one\n");
  keld::SetScreenOwned(true);
  keld::WriteDebug("two\n");
  keld::SetScreenOwned(false);
  EXPECT_EQ(Slurp(log), "one\ntwo\n");
}

TEST_F(KeldDebugOutput, OwnedScreenSendsLinesToALogFileAndSaysWhere) {
  keld::SetScreenOwned(true);
  keld::WriteDebug("behind the window\n");
  testing::internal::CaptureStderr();
  keld::SetScreenOwned(false);
  std::string notice = testing::internal::GetCapturedStderr();
  const std::string prefix = "keld: debug output of this run is in ";
  ASSERT_EQ(notice.rfind(prefix, 0), 0u) << notice;
  std::string log = notice.substr(prefix.size(), notice.size() - prefix.size() - 1);
  EXPECT_EQ(log.rfind(dir_ + "/keld-debug-" + std::to_string(getpid()) + "-", 0), 0u) << log;
  EXPECT_EQ(Slurp(log), "behind the window\n");
  struct stat info = {};
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(KeldProcessEnd, HooksRunLastInFirstOutAndOnce) {
  std::vector<int> order;
  keld::AtProcessEnd([&] { order.push_back(1); });
  keld::AtProcessEnd([&] {
    order.push_back(2);
    keld::AtProcessEnd([&] { order.push_back(3); });  // added while ending: still run
  });
  keld::RunProcessEndHooks();
  keld::RunProcessEndHooks();
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
}

}  // namespace
