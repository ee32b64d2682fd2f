// One-time nonces of the handshake: issued by a GET, consumed by the POST that presents them.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "server/request.h"

namespace dravik {

class NonceBook {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` lets tests move time; by default the steady clock.
  explicit NonceBook(std::chrono::seconds ttl, std::function<Clock::time_point()> now = nullptr);

  // A fresh nonce from the system's secure random source, remembered for the endpoint until it
  // expires. nullopt if the random source fails.
  std::optional<Digest> Issue(Endpoint endpoint);

  // Removes the nonce, whatever it was, and tells what it was for this endpoint.
  NonceState Consume(Endpoint endpoint, const Digest& nonce);

  size_t Outstanding();

 private:
  struct Entry {
    Endpoint endpoint;
    Clock::time_point expiry;
  };
  struct Hash {
    size_t operator()(const Digest& d) const;
  };
  void SweepLocked(Clock::time_point now);

  std::chrono::seconds ttl_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::unordered_map<Digest, Entry, Hash> entries_;
  Clock::time_point next_sweep_;
};

}  // namespace dravik
