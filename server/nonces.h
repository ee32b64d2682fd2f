// One-time nonces of the handshake: issued by a GET, consumed by the POST that presents them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/request.h"

namespace dravik {

struct Entry;

inline constexpr size_t kDefaultMaxNonces = 100000;

// Why Issue gave no nonce.
enum class IssueFailure { kNone, kRandomSource, kFull, kStore };

// Where the nonces live: in this process (NonceBook), or in a database that several servers
// share. Both are safe from many threads.
class NonceStore {
 public:
  virtual ~NonceStore() = default;
  // A fresh nonce from the system's secure random source, remembered for the endpoint until it
  // expires. nullopt, with `why` set, if the random source fails, the store is full of nonces
  // that have not expired yet, or the store cannot be reached.
  virtual std::optional<Digest> Issue(Endpoint endpoint, IssueFailure* why = nullptr) = 0;
  // Removes the nonce, whatever it was, and tells what it was for this endpoint. Of several
  // consumers of one nonce at once, only one hears kOutstanding.
  virtual NonceState Consume(Endpoint endpoint, const Digest& nonce) = 0;
  // Consume for the reader's endpoint; a store that can read the entries in the same round trip
  // puts them in `entries` when the nonce was outstanding. Otherwise `entries` stays empty and
  // the caller reads them itself.
  virtual NonceState ConsumeForReader(const Digest& nonce,
                                      std::optional<std::vector<Entry>>& entries) {
    (void)entries;
    return Consume(Endpoint::kSubscriber, nonce);
  }
  // A short note on the last failure of the store (for the log), or empty.
  virtual std::string LastError() { return {}; }
};

// Fresh random nonce bytes; false when the random source fails.
bool RandomNonce(Digest& nonce);

class NonceBook : public NonceStore {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` lets tests move time; by default the steady clock. At most `max_entries` nonces are
  // remembered at once, so a flood of GETs cannot grow the book without bound.
  explicit NonceBook(std::chrono::seconds ttl, std::function<Clock::time_point()> now = nullptr,
                     size_t max_entries = kDefaultMaxNonces);

  std::optional<Digest> Issue(Endpoint endpoint, IssueFailure* why = nullptr) override;
  NonceState Consume(Endpoint endpoint, const Digest& nonce) override;

  size_t Outstanding();

 private:
  using Order = std::multimap<Clock::time_point, Digest>;
  struct Entry {
    Endpoint endpoint;
    Clock::time_point expiry;
    Order::iterator order;  // this nonce's place in by_expiry_
  };
  struct Hash {
    size_t operator()(const Digest& d) const;
  };
  // Drops every nonce whose expiry lies at or before `limit`, oldest first.
  void DropUntilLocked(Clock::time_point limit);

  std::chrono::seconds ttl_;
  std::function<Clock::time_point()> now_;
  size_t max_entries_;
  std::mutex mutex_;
  std::unordered_map<Digest, Entry, Hash> entries_;
  Order by_expiry_;
};

}  // namespace dravik
