/*
 * Keeps refused request bodies as files in one directory, up to a bound, and reads the endpoint
 * back from such a file's name. Open must succeed before Save can write, and it must finish before
 * threads start saving, since only the file count is atomic. Save takes a place in that count,
 * creates the file and writes it, giving the place back on each failure.
 */
#include "server/refused.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "server/nonces.h"

namespace dravik {

namespace {

// These words become part of the file name, so EndpointOfRefusedFile must look for the same ones.
const char* EndpointWord(Endpoint endpoint) {
  return endpoint == Endpoint::kSubscriber ? "subscriber" : "comment";
}

}  // namespace

RefusedArchive::~RefusedArchive() {
  if (dir_fd_ >= 0) close(dir_fd_);
}

bool RefusedArchive::Open(const std::string& dir, size_t max_files, std::string& error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot use " + dir + " for refused bodies: " + std::strerror(errno);
    return false;
  }
  if (faccessat(fd, ".", W_OK, 0) != 0) {
    error = "cannot write refused bodies into " + dir + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  size_t files = 0;
  // closedir also closes the descriptor it was given, so the listing runs on a duplicate and fd
  // stays open for Save.
  if (DIR* d = fdopendir(dup(fd))) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, kRefusedPrefix, std::strlen(kRefusedPrefix)) == 0) ++files;
    closedir(d);
  }
  // The old directory is let go only here, so a failed Open leaves an earlier one in use.
  if (dir_fd_ >= 0) close(dir_fd_);
  dir_fd_ = fd;
  dir_ = dir;
  max_files_ = max_files;
  files_ = files;
  return true;
}

std::optional<std::string> RefusedArchive::Save(Endpoint endpoint, ByteView body,
                                                std::string& why) {
  if (dir_fd_ < 0) {
    why = "no directory for refused bodies";
    return std::nullopt;
  }
  // Take a place first, so that threads saving at once cannot pass the bound together.
  if (files_.fetch_add(1) >= max_files_) {
    // With max_files_ 2 and two files kept, fetch_add returns 2, the save is refused and the count
    // goes back to 2.
    files_.fetch_sub(1);
    why = dir_ + " already holds " + std::to_string(max_files_) + " refused bodies";
    return std::nullopt;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  Digest random;
  if (!RandomNonce(random)) {
    files_.fetch_sub(1);
    why = "random source failed";
    return std::nullopt;
  }
  std::string name = std::string(kRefusedPrefix) + EndpointWord(endpoint) + "-" + stamp + "-" +
                     Hex(ByteView(random.data(), 8)) + ".bin";
  int fd =
      openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    files_.fetch_sub(1);
    why = "cannot create " + name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  size_t at = 0;
  while (at < body.size()) {
    ssize_t n = write(fd, body.data() + at, body.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  // close runs here only after a full write, so the failure branch closes the descriptor only
  // after a short one, never twice.
  bool ok = at == body.size() && close(fd) == 0;
  if (!ok) {
    if (at != body.size()) close(fd);
    unlinkat(dir_fd_, name.c_str(), 0);
    files_.fetch_sub(1);
    why = "cannot write " + name;
    return std::nullopt;
  }
  return name;
}

std::optional<Endpoint> EndpointOfRefusedFile(const std::string& path) {
  // For "kept/refused-comment-x.bin" the base is "refused-comment-x.bin", which gives kComment; a
  // path without a slash is taken whole.
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string prefix = kRefusedPrefix;
  if (base.rfind(prefix + "subscriber-", 0) == 0) return Endpoint::kSubscriber;
  if (base.rfind(prefix + "comment-", 0) == 0) return Endpoint::kComment;
  return std::nullopt;
}

}  // namespace dravik
