#include "server/nonces.h"

#include <openssl/rand.h>

#include <cstring>

namespace dravik {

NonceBook::NonceBook(std::chrono::seconds ttl, std::function<Clock::time_point()> now,
                     size_t max_entries)
    : ttl_(ttl),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      max_entries_(max_entries) {}

size_t NonceBook::Hash::operator()(const Digest& d) const {
  // Nonces are uniformly random, so their first bytes are a good hash.
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

bool RandomNonce(Digest& nonce) {
  return RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
}

// Nonces that were fetched and never used are dropped once they have been expired for a whole
// lifetime (until then a late POST still hears "nonce expired"). When the book is full, expired
// nonces go at once, before a GET is turned away.
std::optional<Digest> NonceBook::Issue(Endpoint endpoint, IssueFailure* why) {
  if (why) *why = IssueFailure::kNone;
  Digest nonce;
  if (!RandomNonce(nonce)) {
    if (why) *why = IssueFailure::kRandomSource;
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  auto now = now_();
  DropUntilLocked(now - ttl_);
  if (entries_.size() >= max_entries_) DropUntilLocked(now);
  if (entries_.size() >= max_entries_) {
    if (why) *why = IssueFailure::kFull;
    return std::nullopt;
  }
  auto [it, fresh] = entries_.try_emplace(nonce, Entry{endpoint, now + ttl_, {}});
  if (!fresh) {
    // 160 random bits colliding with an outstanding nonce means the random source is broken.
    if (why) *why = IssueFailure::kRandomSource;
    return std::nullopt;
  }
  it->second.order = by_expiry_.emplace(it->second.expiry, nonce);
  return nonce;
}

NonceState NonceBook::Consume(Endpoint endpoint, const Digest& nonce) {
  std::lock_guard lock(mutex_);
  auto now = now_();
  auto it = entries_.find(nonce);
  if (it == entries_.end()) return NonceState::kUnknown;
  Entry entry = it->second;
  by_expiry_.erase(entry.order);
  entries_.erase(it);
  if (entry.endpoint != endpoint) return NonceState::kOtherEndpoint;
  if (now >= entry.expiry) return NonceState::kExpired;
  return NonceState::kOutstanding;
}

size_t NonceBook::Outstanding() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void NonceBook::DropUntilLocked(Clock::time_point limit) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= limit) {
    entries_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
}

}  // namespace dravik
