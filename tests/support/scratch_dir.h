// A scratch directory for a test, a fuzz target or a tool: made fresh under $TMPDIR (else /tmp)
// and removed with everything in it when the object goes, whichever way the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dvtest {

class ScratchDir {
 public:
  // `prefix` starts the directory's name (prefix-XXXXXX), so a leftover tells whose it was.
  // Throws std::runtime_error when no directory can be made.
  explicit ScratchDir(const std::string& prefix = "dravik-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a scratch directory " + pattern);
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace dvtest
