// A throwaway PostgreSQL cluster for the server's tests: initdb into a temporary directory,
// postgres on a free loopback port (run as an unprivileged user when the tests run as root),
// stopped by its pid when the test program ends. One per test program; each test takes a
// database of its own.
#pragma once

#include <optional>
#include <string>

#include "tests/support/scratch_dir.h"

namespace dvtest {

class PgCluster {
 public:
  // The program's cluster, started on first use; nullptr when PostgreSQL cannot run here,
  // with the reason in SkipReason().
  static PgCluster* Get();
  static const std::string& SkipReason();

  // A new, empty database; its connection URI, or "" on failure.
  std::string NewDatabase(const std::string& name);
  // Runs SQL on a database (for tests that set up old layouts); "" or the error.
  std::string Run(const std::string& uri, const std::string& sql);
  int port() const { return port_; }

  ~PgCluster();

 private:
  PgCluster() = default;
  bool Start(std::string& why);

  std::optional<ScratchDir> dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace dvtest

// In a test: the cluster, or a SKIP with the reason (a failure under CI=true, where
// PostgreSQL must be there).
#define DV_NEED_POSTGRES(cluster)                                                     \
  dvtest::PgCluster* cluster = dvtest::PgCluster::Get();                              \
  if (!cluster) {                                                                     \
    const char* ci = getenv("CI");                                                    \
    if (ci && std::string(ci) == "true")                                              \
      FAIL() << "PostgreSQL is needed under CI: " << dvtest::PgCluster::SkipReason(); \
    GTEST_SKIP() << "SKIP: " << dvtest::PgCluster::SkipReason();                      \
  }
