// dravik-server: the relying party of the Dravik agents, and its operator's subcommands.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/cli.h"
#include "server/http_server.h"
#include "server/refused.h"
#include "server/service.h"
#include "server/store.h"

namespace {

std::mutex log_mutex;

// One write per line (standard error is unbuffered), so lines of many threads never mix.
void LogLine(const std::string& line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::lock_guard lock(log_mutex);
  std::cerr << text;
}

// Lines that end in line feeds already (the HTTP front's, a turn of a loop at a time), in one
// write.
void LogLines(const std::string& lines) {
  std::lock_guard lock(log_mutex);
  std::cerr << lines;
}

int Serve(const std::vector<std::string>& args) {
  using namespace dravik;
  ServeOptions options;
  std::string error;
  if (!ParseServeOptions(args, options, error)) {
    // The synopsis alone, as the other programs print on a usage error; --help has the rest.
    const std::string help = ServeHelp();
    std::cerr << "dravik-server: " << error << "\n"
              << help.substr(0, help.find("Serves the Dravik"))
              << "(dravik-server --help tells more)\n";
    return kExitUsage;
  }
  if (options.help) {
    std::cout << ServeHelp();
    return kExitOk;
  }
  if (options.version) {
    std::cout << VersionText() << "\n";
    return kExitOk;
  }

  ServiceConfig config;
  config.nonce_ttl = options.nonce_ttl;
  config.max_nonces = options.max_nonces;
  std::vector<std::string> reader_ids, comment_ids;
  if (!LoadTrust(options.trust_reader, config.reader, reader_ids, error) ||
      !LoadTrust(options.trust_comment, config.comment, comment_ids, error)) {
    std::cerr << "dravik-server: " << error << "\n";
    return kExitUsage;
  }
  auto announce = [](const char* path, const std::vector<std::string>& ids, const char* option) {
    if (ids.empty()) {
      LogLine(std::string("dravik-server: no agent is trusted for ") + path + " (no " + option +
              " given); every POST there is refused");
    }
    for (const auto& id : ids) LogLine(std::string("dravik-server: ") + path + " trusts " + id);
  };
  announce(EndpointPath(Endpoint::kSubscriber), reader_ids, "--trust-reader");
  announce(EndpointPath(Endpoint::kComment), comment_ids, "--trust-comment");

  // SIGTERM and SIGINT are taken by one thread with sigwait, blocked everywhere else (the
  // HTTP worker threads and the store's threads inherit the mask).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The port first: a server that cannot listen must not leave a new database behind. The
  // socket waits (connections queue on it) until the front adopts it.
  int listener = BindListener(options.host, options.port, error);
  if (listener < 0) {
    std::cerr << "dravik-server: " << error << "\n";
    return kExitFailed;
  }

  auto store = Store::Open(options.db, StoreOptions{true, options.samples}, error);
  if (!store) {
    std::cerr << "dravik-server: " << error << "\n";
    close(listener);
    return kExitFailed;
  }
  if (store->created())
    LogLine("dravik-server: created " + store->where() +
            (store->seeded() ? " with the sample entries" : ", empty (no entries yet)"));
  else if (store->migrated_from() > 0)
    LogLine("dravik-server: brought " + store->where() + " from layout " +
            std::to_string(store->migrated_from()) + " to " + std::to_string(kSchemaVersion));

  RefusedArchive refused;
  if (!options.save_refused.empty()) {
    if (!refused.Open(options.save_refused, kDefaultMaxRefusedFiles, error)) {
      std::cerr << "dravik-server: " << error << "\n";
      return kExitFailed;
    }
    config.refused = &refused;
    LogLine("dravik-server: refused bodies are kept in " + options.save_refused);
  }

  Service service(*store, config);
  if (service.shared_nonces())
    LogLine("dravik-server: nonces are kept in " + store->where() + ", shared by its servers");
  auto http = std::make_unique<HttpServer>(service, LogLine);
  http->BatchLog(LogLines);
  http->Adopt(listener);

  std::atomic<bool> finished{false};
  std::atomic<int> stopped_by{0};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopped_by = sig;
    // Stop() does nothing until the listener runs, so repeat it until Run() has returned.
    while (!finished) {
      http->Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::cout << "dravik-server: listening on " << options.host << ":" << http->port() << std::endl;
  bool ok = http->Run();
  finished = true;
  if (stopped_by == 0) pthread_kill(stopper.native_handle(), SIGTERM);  // wake the waiter
  stopper.join();
  if (stopped_by != 0) {
    LogLine(std::string("dravik-server: stopped by ") +
            (stopped_by == SIGINT ? "SIGINT" : "SIGTERM"));
    return kExitOk;
  }
  if (!ok) LogLine("dravik-server: the listener failed");
  return ok ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && dravik::IsSubcommand(args[0])) {
    std::string name = args[0];
    args.erase(args.begin());
    return dravik::RunSubcommand(name, args, std::cout, std::cerr);
  }
  return Serve(args);
}
