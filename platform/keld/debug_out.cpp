// The Keld's debug channel and the end-of-process hooks. Text is written with write(2) as it
// arrives, so nothing is lost when the process ends through _exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/keld/core.h"

namespace keld {
namespace {

struct Channel {
  std::mutex mutex;
  DebugWriter writer;  // set by a test Keld; otherwise the file/stderr policy below
  int file = -1;       // the debug log (KELD_DEBUG or the default), opened once
  std::string file_path;
  bool screen_owned = false;
  int screen_log = -1;  // used while the screen is owned and no file was named
  std::string screen_log_path;
  bool screen_log_used = false;
  std::vector<std::function<void()>> end_hooks;
};

Channel& TheChannel() {
  static Channel* channel = new Channel;  // used until _exit
  return *channel;
}

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

int ScreenLog(Channel& channel) {
  if (channel.screen_log >= 0) return channel.screen_log;
  const char* dir = std::getenv("TMPDIR");
  // A fresh file of our own (mkstemps: O_EXCL, mode 0600), never one that someone placed there.
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/keld-debug-" +
                     std::to_string(static_cast<long>(getpid())) + "-XXXXXX.log";
  std::vector<char> name(path.begin(), path.end());
  name.push_back(0);
  channel.screen_log = mkstemps(name.data(), 4);
  if (channel.screen_log >= 0) {
    fcntl(channel.screen_log, F_SETFD, FD_CLOEXEC);
    channel.screen_log_path = name.data();
  }
  return channel.screen_log;
}

}  // namespace

void SetDebugWriter(DebugWriter writer) {
  Channel& channel = TheChannel();
  std::lock_guard<std::mutex> hold(channel.mutex);
  channel.writer = std::move(writer);
}

void WriteDebug(const char* text, size_t length) {
  Channel& channel = TheChannel();
  DebugWriter writer;
  {
    std::lock_guard<std::mutex> hold(channel.mutex);
    if (!channel.writer) {
      int fd = 2;
      if (channel.file >= 0) {
        fd = channel.file;
      } else if (channel.screen_owned) {
        fd = ScreenLog(channel);
        channel.screen_log_used = true;
      }
      if (fd >= 0) WriteAll(fd, text, length);
      return;
    }
    writer = channel.writer;
  }
  writer(text, length);
}

void WriteDebug(const std::string& text) {
  WriteDebug(text.data(), text.size());
}

void UseDebugFile(const char* path) {
  Channel& channel = TheChannel();
  std::lock_guard<std::mutex> hold(channel.mutex);
  if (channel.file >= 0) ::close(channel.file);
  channel.file = -1;
  channel.file_path.clear();
  if (path == nullptr || *path == 0) return;
  channel.file = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (channel.file >= 0) {
    channel.file_path = path;
  } else {
    std::string line = std::string("keld: cannot open the debug log ") + path +
                       "; debug output goes to standard error\n";
    WriteAll(2, line.data(), line.size());
  }
}

namespace {

// Makes the missing directories above `path`, for this user alone.
void MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);  // an existing one stays as it is
  }
}

}  // namespace

void ChooseDebugOutput(const std::string& setting, const std::string& default_log) {
  if (setting == "stderr" || (setting.empty() && default_log.empty())) {
    UseDebugFile(nullptr);
    return;
  }
  if (!setting.empty()) {
    UseDebugFile(setting.c_str());
    return;
  }
  // The default log: made private to this user, appended to by every run.
  MakeParents(default_log);
  Channel& channel = TheChannel();
  std::lock_guard<std::mutex> hold(channel.mutex);
  if (channel.file >= 0) ::close(channel.file);
  channel.file =
      ::open(default_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  channel.file_path = channel.file >= 0 ? default_log : "";
  if (channel.file < 0) {
    std::string line = "keld: cannot open the debug log " + default_log + " (" +
                       std::strerror(errno) +
                       "); debug output goes to standard error (KELD_DEBUG names another)\n";
    WriteAll(2, line.data(), line.size());
  }
}

// Called on every way out of the process. Nothing waits in a buffer here: each line went out
// with write(2) as it came, so the kernel holds it whatever the process does next. The log is
// not synced to the disk: a debug log need not outlive a crash of the machine, and an fsync at
// every exit cost milliseconds of each run.
void FlushDebug() {}

bool DebugOnStandardError() {
  Channel& channel = TheChannel();
  std::lock_guard<std::mutex> hold(channel.mutex);
  return !channel.writer && channel.file < 0 && !channel.screen_owned;
}

void TellFatal(const std::string& line) {
  bool repeat;
  {
    Channel& channel = TheChannel();
    std::lock_guard<std::mutex> hold(channel.mutex);
    repeat = !channel.writer && (channel.file >= 0 || channel.screen_owned);
  }
  RunProcessEndHooks();
  if (repeat) WriteAll(2, line.data(), line.size());
}

void SetScreenOwned(bool owned) {
  Channel& channel = TheChannel();
  std::lock_guard<std::mutex> hold(channel.mutex);
  channel.screen_owned = owned;
  if (!owned && channel.screen_log_used) {
    // Tell once where the lines went while a window covered the terminal.
    std::string line = "keld: debug output of this run is in " + channel.screen_log_path + "\n";
    WriteAll(2, line.data(), line.size());
    channel.screen_log_used = false;
  }
}

void AtProcessEnd(std::function<void()> hook) {
  Channel& channel = TheChannel();
  std::lock_guard<std::mutex> hold(channel.mutex);
  channel.end_hooks.push_back(std::move(hook));
}

void RunProcessEndHooks() {
  Channel& channel = TheChannel();
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> hold(channel.mutex);
      if (channel.end_hooks.empty()) return;
      hook = std::move(channel.end_hooks.back());
      channel.end_hooks.pop_back();
    }
    if (hook) hook();
  }
}

}  // namespace keld
