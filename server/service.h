// The Dravik endpoints, apart from the HTTP library: a request goes in as method, path and body,
// an answer comes out as status, content type and body, with one line for the log.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "server/nonces.h"
#include "server/refused.h"
#include "server/request.h"
#include "server/store.h"

namespace dravik {

// The reader's 16 KiB reply buffer also holds the status line and headers, so the entries text
// stays a little below the 8,191 characters its window can take.
inline constexpr size_t kEntriesMaxChars = 8000;

struct ServiceConfig {
  TrustSet reader;
  TrustSet comment;
  std::chrono::seconds nonce_ttl{120};
  size_t max_nonces = kDefaultMaxNonces;  // outstanding at once; a GET beyond it gets a 503
  size_t entries_max_chars = kEntriesMaxChars;
  // The clock of the nonce book; tests move it. Empty: the steady clock.
  std::function<NonceBook::Clock::time_point()> clock;
  // Where refused POST bodies are kept; none when null.
  RefusedArchive* refused = nullptr;
};

struct Reply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::string log;  // what happened, for the log line (never secrets or comment text)
};

// Nonces are kept in the store when it shares them between servers (PostgreSQL), else in a
// book of this process.
class Service {
 public:
  Service(Store& store, ServiceConfig config);
  Reply Handle(const std::string& method, const std::string& path, ByteView body);
  // True when Handle answers this request from memory and local reads alone, with no disk flush
  // and no database round trip (a nonce from this process's book, the entries of a local
  // store, a refusal): the HTTP front then runs it on the thread that read it.
  bool Quick(const std::string& method, const std::string& path) const;
  // True when requests wait on a database server (its nonces and its data).
  bool remote() const { return shared_ != nullptr || store_.remote(); }
  // The book of this process (empty while the store keeps the nonces).
  NonceBook& nonces() { return book_; }
  bool shared_nonces() const { return shared_ != nullptr; }

 private:
  Reply IssueNonce(Endpoint endpoint);
  Reply Post(Endpoint endpoint, ByteView body);
  Reply Refused(Endpoint endpoint, ByteView body, const Outcome& outcome);

  Store& store_;
  ServiceConfig config_;
  NonceBook book_;
  std::unique_ptr<NonceStore> shared_;
  NonceStore* nonces_;
  // The reader's answer body last built from the store's entries, and the stamp it holds for.
  std::mutex entries_mutex_;
  std::optional<uint64_t> entries_stamp_;
  std::string entries_body_;
};

}  // namespace dravik
