#include "server/nonces.h"

#include <openssl/rand.h>

#include <cstring>

namespace dravik {

NonceBook::NonceBook(std::chrono::seconds ttl, std::function<Clock::time_point()> now)
    : ttl_(ttl), now_(now ? std::move(now) : [] { return Clock::now(); }) {
  next_sweep_ = now_() + ttl_;
}

size_t NonceBook::Hash::operator()(const Digest& d) const {
  // Nonces are uniformly random, so their first bytes are a good hash.
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::optional<Digest> NonceBook::Issue(Endpoint endpoint) {
  Digest nonce;
  if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto now = now_();
  SweepLocked(now);
  entries_[nonce] = Entry{endpoint, now + ttl_};
  return nonce;
}

NonceState NonceBook::Consume(Endpoint endpoint, const Digest& nonce) {
  std::lock_guard lock(mutex_);
  auto now = now_();
  auto it = entries_.find(nonce);
  if (it == entries_.end()) return NonceState::kUnknown;
  Entry entry = it->second;
  entries_.erase(it);
  if (entry.endpoint != endpoint) return NonceState::kOtherEndpoint;
  if (now >= entry.expiry) return NonceState::kExpired;
  return NonceState::kOutstanding;
}

size_t NonceBook::Outstanding() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Nonces that were fetched and never used are dropped once they have been expired for a whole
// lifetime (until then a late POST still hears "nonce expired"), so the book holds about two
// lifetimes' worth of GETs.
void NonceBook::SweepLocked(Clock::time_point now) {
  if (now < next_sweep_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = now >= it->second.expiry + ttl_ ? entries_.erase(it) : std::next(it);
  }
  next_sweep_ = now + ttl_;
}

}  // namespace dravik
