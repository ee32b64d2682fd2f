// The Keld's link to the host: the executor in the agent's own process, or dvhost over a Unix
// stream socket (KELD_HOST=unix:PATH).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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
    std::vector<uint8_t> out(envelope.begin(), envelope.end());
    if (!host::WriteFrame(fd_, out) || !host::ReadFrame(fd_, answer)) {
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
    if (executor == nullptr) return nullptr;
    return std::make_unique<InProcessHost>(std::move(executor));
  }
  const std::string path = host::UnixPath(setting);
  if (path.empty()) {
    error = std::string("KELD_HOST: unsupported setting '") + setting + "' (expected unix:PATH)";
    return nullptr;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "KELD_HOST: socket path too long: " + path;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "KELD_HOST: cannot connect to " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<UnixHost>(fd);
}

}  // namespace keld
