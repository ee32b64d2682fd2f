// The Keld's link to the host: the executor in the agent's own process, or dvhost over a Unix
// stream socket (KELD_HOST=unix:PATH).
#include <unistd.h>

#include <mutex>

#include "platform/common/unix_socket.h"
#include "platform/host/executor.h"
#include "platform/host/server.h"
#include "platform/keld/links.h"

namespace keld {
namespace {

class InProcessHost : public HostLink {
 public:
  explicit InProcessHost(std::unique_ptr<host::Executor> executor)
      : executor_(std::move(executor)) {}
  bool Call(std::span<const uint8_t> envelope, std::vector<uint8_t>& answer) override {
    std::lock_guard lock(mutex_);
    answer = executor_->Answer(envelope);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<host::Executor> executor_;
};

class UnixHost : public HostLink {
 public:
  explicit UnixHost(int fd) : fd_(fd) {}
  ~UnixHost() override { ::close(fd_); }
  bool Call(std::span<const uint8_t> envelope, std::vector<uint8_t>& answer) override {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    // No time limit on the answer: a call such as recv may wait on the network for a while.
    if (!unixsock::WriteFrame(fd_, envelope) ||
        unixsock::ReadFrame(fd_, answer, host::kMaxFrame, -1) != unixsock::ReadStatus::kFrame) {
      broken_ = true;  // a half-read answer would desynchronise every later call
      return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<HostLink> MakeHostLink(const char* setting, std::string& error) {
  if (setting == nullptr || *setting == '\0') {
    auto settings = host::SettingsFromEnvironment(&error);
    if (!settings) return nullptr;
    auto executor = host::Executor::Create(*settings, &error);
    if (executor == nullptr) {
      if (!settings->dataDirectory.empty()) error = "KELD_HOST_DATA_DIR: " + error;
      return nullptr;
    }
    return std::make_unique<InProcessHost>(std::move(executor));
  }
  const std::string path = unixsock::PathOfSetting(setting);
  if (path.empty()) {
    error = std::string("KELD_HOST: unsupported setting '") + setting + "' (expected unix:PATH)";
    return nullptr;
  }
  std::string why;
  const int fd = unixsock::Connect(path, why);
  if (fd < 0) {
    error = "KELD_HOST: cannot connect to " + path + ": " + why;
    return nullptr;
  }
  return std::make_unique<UnixHost>(fd);
}

}  // namespace keld
