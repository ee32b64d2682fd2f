// One-time nonces of the handshake: issued by a GET, consumed by the POST that presents them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "server/request.h"

namespace dravik {

inline constexpr size_t kDefaultMaxNonces = 100000;

// Why Issue gave no nonce.
enum class IssueFailure { kNone, kRandomSource, kFull };

class NonceBook {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` lets tests move time; by default the steady clock. At most `max_entries` nonces are
  // remembered at once, so a flood of GETs cannot grow the book without bound.
  explicit NonceBook(std::chrono::seconds ttl, std::function<Clock::time_point()> now = nullptr,
                     size_t max_entries = kDefaultMaxNonces);

  // A fresh nonce from the system's secure random source, remembered for the endpoint until it
  // expires. nullopt, with `why` set, if the random source fails or the book is full of nonces
  // that have not expired yet.
  std::optional<Digest> Issue(Endpoint endpoint, IssueFailure* why = nullptr);

  // Removes the nonce, whatever it was, and tells what it was for this endpoint.
  NonceState Consume(Endpoint endpoint, const Digest& nonce);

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
