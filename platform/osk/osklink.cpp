// The links by which the Keld reaches the engine: the engine in the agent's own process, or an
// external engine (oskd) over a Unix stream socket, bytes passed unchanged.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/common/unix_socket.h"
#include "platform/keld/links.h"
#include "platform/osk/session.h"
#include "platform/osk/web_module.h"

namespace keld {
namespace {

// Requests are served as soon as their frame is complete, on the agent's own thread; the
// replies wait here until the agent reads them. A read with nothing to hand out would wait
// forever, so it reports the engine as gone.
class InProcessLink final : public OskLink {
 public:
  explicit InProcessLink(std::unique_ptr<osk::Frontend> frontend) : session_(std::move(frontend)) {}

  bool Write(const uint8_t* data, size_t length) override {
    if (broken_) return false;
    std::string error;
    if (!session_.Feed(data, length, replies_, error)) {
      broken_ = true;
      return false;
    }
    return true;
  }

  long Read(uint8_t* data, size_t length) override {
    const size_t available = replies_.size() - read_at_;
    if (available == 0 || length == 0) return available == 0 ? -1 : 0;
    const size_t n = std::min(available, length);
    memcpy(data, replies_.data() + read_at_, n);
    read_at_ += n;
    if (read_at_ == replies_.size()) {
      replies_.clear();
      read_at_ = 0;
    }
    return static_cast<long>(n);
  }

 private:
  osk::Session session_;
  std::vector<uint8_t> replies_;
  size_t read_at_ = 0;
  bool broken_ = false;
};

class SocketLink final : public OskLink {
 public:
  explicit SocketLink(int fd) : fd_(fd) {}
  ~SocketLink() override { close(fd_); }

  bool Write(const uint8_t* data, size_t length) override {
    while (length > 0) {
      const ssize_t n = send(fd_, data, length, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  long Read(uint8_t* data, size_t length) override {
    for (;;) {
      const ssize_t n = recv(fd_, data, length, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<long>(n) : -1;
    }
  }

 private:
  int fd_;
};

// The connection CheckOskLink made at start, kept for the first MakeOskLink of the same
// setting, so the engine sees one connection per agent and no probe.
struct HeldConnection {
  std::mutex mutex;
  std::string setting;
  int fd = -1;
};

HeldConnection& Held() {
  static HeldConnection* held = new HeldConnection;  // used until _exit
  return *held;
}

}  // namespace

bool CheckOskLink(const char* setting, std::string& error) {
  if (!setting || !*setting) {
    // The frontends MakeFrontend knows; the default is chosen when the engine opens.
    const std::string frontend = osk::SettingsFromEnvironment().frontend;
    if (frontend.empty() || frontend == "terminal" || frontend == "script") return true;
    if (frontend == "web") {
      // The web frontend is a module of its own; a missing one is said now, not at the window.
      std::string why;
      if (osk::WebModule(why)) return true;
      error = "KELD_OSK_FRONTEND=web: " + why;
      return false;
    }
    error = "KELD_OSK_FRONTEND: unknown frontend \"" + frontend + "\" (terminal, script or web)";
    return false;
  }
  const std::string path = unixsock::PathOfSetting(setting);
  if (path.empty()) {
    error = std::string("KELD_OSK: expected unix:PATH, got \"") + setting + "\"";
    return false;
  }
  std::string why;
  const int fd = unixsock::Connect(path, why);
  if (fd < 0) {
    error = "KELD_OSK: no OSK engine answers at " + path + " (" + why + ")";
    return false;
  }
  HeldConnection& held = Held();
  std::lock_guard lock(held.mutex);
  if (held.fd >= 0) close(held.fd);
  held.fd = fd;
  held.setting = setting;
  return true;
}

std::unique_ptr<OskLink> MakeOskLink(const char* setting, std::string& error) {
  if (!setting || !*setting) {
    auto frontend = osk::MakeFrontend(osk::SettingsFromEnvironment(), error);
    if (!frontend) return nullptr;
    return std::make_unique<InProcessLink>(std::move(frontend));
  }
  const std::string value = setting;
  if (unixsock::PathOfSetting(value).empty()) {
    error = "KELD_OSK must be unix:PATH, not \"" + value + "\"";
    return nullptr;
  }
  const std::string path = unixsock::PathOfSetting(value);
  {
    HeldConnection& held = Held();
    std::lock_guard lock(held.mutex);
    if (held.fd >= 0 && held.setting == value) {
      const int fd = held.fd;
      held.fd = -1;
      return std::make_unique<SocketLink>(fd);
    }
  }
  std::string why;
  const int fd = unixsock::Connect(path, why);
  if (fd < 0) {
    error = "cannot reach the OSK engine at " + path + ": " + why;
    return nullptr;
  }
  return std::make_unique<SocketLink>(fd);
}

}  // namespace keld
