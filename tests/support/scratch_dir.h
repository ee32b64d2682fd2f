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
  // `prefix` starts the directory's name (prefix-XXXXXX), so a leftover tells whose it was;
  // `parent` is where it is made. Throws std::runtime_error when no directory can be made.
  explicit ScratchDir(
      const std::string& prefix = "dravik-test",
      const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a scratch directory " + pattern);
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    if (kept_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Leaves the directory in place when the object goes, for someone to look at afterwards.
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace dvtest
