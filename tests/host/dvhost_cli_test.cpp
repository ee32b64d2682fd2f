// dvhost's command line: help, and the errors that stop it before it serves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string output;
};

Outcome RunDvhost(const std::string& arguments) {
  const std::string command = std::string(DVHOST_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  Outcome run{-1, {}};
  if (pipe == nullptr) return run;
  std::array<char, 512> chunk;
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    run.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(DvhostCommandLine, HelpAndErrors) {
  Outcome help = RunDvhost("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("usage: dvhost --listen unix:PATH [--data-dir DIR]", 0), 0u)
      << help.output;
  EXPECT_NE(help.output.find("--map"), std::string::npos);

  const struct {
    const char* arguments;
    int status;
    const char* message;
  } cases[] = {
      {"", 2, "--listen unix:PATH is required"},
      {"--listen tcp:1", 2, "--listen unix:PATH is required"},
      {"--listen", 2, "--listen needs a value"},
      {"--frobnicate", 2, "unknown argument '--frobnicate'"},
      {"--listen unix:/tmp/x.sock --map 1.2.3.4", 2, "bad address map entry"},
      {"--listen unix:/tmp/dvhost-cli-test.sock --data-dir /nonexistent/dir", 1,
       "cannot open the data directory '/nonexistent/dir'"},
      {"--listen unix:/nonexistent/dir/host.sock", 1, "cannot bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    Outcome run = RunDvhost(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

}  // namespace
