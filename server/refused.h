// Refused POST bodies kept as files, so that the operator can feed them to `verify` and see
// every check. Each file is created new (never over another) under a generated name that says
// the endpoint, and the directory holds a bounded number of them.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "server/bytes.h"
#include "server/request.h"

namespace dravik {

inline constexpr size_t kDefaultMaxRefusedFiles = 1000;
// Names begin so; `verify` takes the endpoint from a name that does.
inline constexpr const char* kRefusedPrefix = "refused-";

class RefusedArchive {
 public:
  RefusedArchive() = default;
  ~RefusedArchive();
  RefusedArchive(const RefusedArchive&) = delete;
  RefusedArchive& operator=(const RefusedArchive&) = delete;

  // Uses `dir`, creating it (mode 0700) when missing; the files already in it count against
  // `max_files`. False with `error` set when it cannot be used.
  bool Open(const std::string& dir, size_t max_files, std::string& error);

  // Writes the body to a new file; its name, or nullopt with `why` set (the directory is
  // full, or the file could not be written). Safe from many threads.
  std::optional<std::string> Save(Endpoint endpoint, ByteView body, std::string& why);

  const std::string& dir() const { return dir_; }

 private:
  int dir_fd_ = -1;
  std::string dir_;
  size_t max_files_ = 0;
  std::atomic<size_t> files_{0};
};

// The endpoint a file name made by RefusedArchive says, if it is one.
std::optional<Endpoint> EndpointOfRefusedFile(const std::string& path);

}  // namespace dravik
