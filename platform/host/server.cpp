// dvhost's listening side: one executor session per connection.
#include "platform/host/server.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

namespace host {
namespace {

int Milliseconds(std::chrono::milliseconds t) {
  return static_cast<int>(std::min<long long>(t.count(), 1 << 30));
}

}  // namespace

std::string ServeConnection(int fd, Executor& executor, const ServerOptions& options) {
  const int timeout = options.frameTimeout.count() > 0 ? Milliseconds(options.frameTimeout) : -1;
  unixsock::SetSendTimeout(fd, timeout);
  std::vector<uint8_t> envelope;
  for (;;) {
    uint32_t announced = 0;
    switch (unixsock::ReadFrame(fd, envelope, options.maxFrame, timeout, &announced)) {
      case unixsock::ReadStatus::kFrame:
        break;
      case unixsock::ReadStatus::kClosed:
        return {};
      case unixsock::ReadStatus::kCut:
        return "a request frame was cut off";
      case unixsock::ReadStatus::kTooLarge:
        return "a request frame of " + std::to_string(announced) + " bytes is larger than " +
               std::to_string(options.maxFrame);
      case unixsock::ReadStatus::kTimedOut:
        return "a request frame did not arrive within " +
               std::to_string(options.frameTimeout.count()) + " ms";
    }
    if (!unixsock::WriteFrame(fd, executor.Answer(envelope)))
      return "the agent did not take its answer";
  }
}

struct Server::State {
  Settings settings;
  ServerOptions options;
  std::shared_ptr<ShareRegistry> shares = MakeShareRegistry();
  // An episode of sessions that could not start: logged at its first failure and when sessions
  // start again a calm second after its last, so running out of descriptors, where failures and
  // starts alternate as others' descriptors come and go, does not flood the log.
  std::mutex startMutex;
  bool startsFailing = false;
  uint64_t failedStarts = 0;
  std::chrono::steady_clock::time_point lastFailedStart;

  void Log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "dvhost: %s\n", line.c_str());
    }
  }

  void Serve(int fd) {
    std::string error;
    auto executor = Executor::Create(settings, &error, shares);
    {
      std::lock_guard hold(startMutex);
      const auto now = std::chrono::steady_clock::now();
      if (executor == nullptr) {
        ++failedStarts;
        lastFailedStart = now;
        if (!startsFailing) {
          startsFailing = true;
          Log("cannot start a session: " + error + "; connection closed");
        }
        return;
      }
      if (startsFailing && now - lastFailedStart > std::chrono::seconds(1)) {
        Log("sessions start again after " + std::to_string(failedStarts) + " that could not");
        startsFailing = false;
        failedStarts = 0;
      }
    }
    const std::string ended = ServeConnection(fd, *executor, options);
    if (!ended.empty()) Log(ended + "; connection closed");
    // The executor goes here and closes what the agent left open.
  }
};

std::unique_ptr<Server> Server::Listen(const std::string& path, const Settings& settings,
                                       std::string* error) {
  return Listen(path, settings, ServerOptions{}, error);
}

std::unique_ptr<Server> Server::Listen(const std::string& path, const Settings& settings,
                                       const ServerOptions& options, std::string* error) {
  // Verify the data directory now, so a bad --data-dir fails at start and not per call.
  std::string dirError;
  if (Executor::Create(settings, &dirError) == nullptr) {
    if (error != nullptr) *error = dirError;
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->settings = settings;
  state->options = options;
  unixsock::ServerOptions serving;
  serving.name = "dvhost";
  serving.maxSessions = options.maxSessions;
  serving.log = [state](const std::string& line) { state->Log(line); };
  serving.startThread = options.startThread;
  unixsock::ListenError why;
  auto listening = unixsock::Server::Listen(path, std::move(serving), &why);
  if (listening == nullptr) {
    if (error != nullptr) {
      *error = why.failure == unixsock::ListenFailure::kLive
                   ? "another host already serves '" + path + "'"
                   : unixsock::Describe(why, path);
    }
    return nullptr;
  }
  std::unique_ptr<Server> server(new Server());
  server->state_ = std::move(state);
  server->server_ = std::move(listening);
  return server;
}

bool Server::Run() {
  auto state = state_;
  return server_->Run([state](int fd) { state->Serve(fd); });
}

void Server::Stop() {
  if (server_ != nullptr) server_->Stop();
}

unixsock::Server::Counts Server::counts() const {
  return server_->counts();
}

Server::~Server() {
  server_.reset();  // ends and joins every session before the state they use goes
}

}  // namespace host
