#include "server/service.h"

#include "server/text.h"

namespace dravik {

namespace {

Reply Message(int status, std::string text, std::string log = "") {
  Reply r;
  r.status = status;
  r.log = log.empty() ? text : log;
  r.body = std::move(text);
  return r;
}

}  // namespace

Service::Service(Store& store, ServiceConfig config)
    : store_(store),
      config_(std::move(config)),
      book_(config_.nonce_ttl, config_.clock, config_.max_nonces) {
  std::string ignored;
  shared_ = store_.SharedNonces(config_.nonce_ttl, config_.max_nonces, ignored);
  nonces_ = shared_ ? shared_.get() : &book_;
}

Reply Service::Handle(const std::string& method, const std::string& path, ByteView body) {
  Endpoint endpoint;
  if (path == EndpointPath(Endpoint::kSubscriber)) {
    endpoint = Endpoint::kSubscriber;
  } else if (path == EndpointPath(Endpoint::kComment)) {
    endpoint = Endpoint::kComment;
  } else {
    return Message(404, "not found");
  }
  if (method == "GET") return IssueNonce(endpoint);
  if (method == "POST") return Post(endpoint, body);
  return Message(405, "method not allowed");
}

bool Service::Quick(const std::string& method, const std::string& path) const {
  const bool reader = path == EndpointPath(Endpoint::kSubscriber);
  if (!reader && path != EndpointPath(Endpoint::kComment)) return true;
  if (method != "GET" && method != "POST") return true;
  if (shared_ || store_.remote()) return false;
  if (method == "GET") return true;
  // A comment waits for its commit; a refused body may be written to a file.
  return reader && !config_.refused;
}

Reply Service::IssueNonce(Endpoint endpoint) {
  IssueFailure why = IssueFailure::kNone;
  auto nonce = nonces_->Issue(endpoint, &why);
  if (!nonce && why == IssueFailure::kFull)
    return Message(503, "too many nonces outstanding; try again later", "nonce book full");
  if (!nonce && why == IssueFailure::kStore)
    return Message(503, "no nonce available", "database: " + nonces_->LastError());
  if (!nonce) return Message(503, "no nonce available", "random source failed");
  Reply r;
  r.content_type = "application/octet-stream";
  r.body.assign(nonce->begin(), nonce->end());
  r.log = "nonce issued";
  return r;
}

// The answer names the first failed check only; the log line also names the check and the
// identity the body claims (from the outside, so only as hex), and where the body was kept.
Reply Service::Refused(Endpoint endpoint, ByteView body, const Outcome& outcome) {
  std::string check = "?", identity = "unknown";
  for (const Check& c : outcome.checks) {
    if (c.verdict == Verdict::kFail && check == "?") check = c.name;
    if (c.name == "agent identity" && c.verdict != Verdict::kNotRun)
      identity = Hex(outcome.identity);
  }
  std::string log = outcome.reason + " (check: " + check + "; identity " + identity;
  if (outcome.http_status == 503) log += "; database: " + nonces_->LastError();
  if (config_.refused) {
    std::string why;
    auto name = config_.refused->Save(endpoint, body, why);
    log += name ? "; body saved as " + *name : "; body not saved: " + why;
  }
  return Message(outcome.http_status, outcome.reason, log + ")");
}

Reply Service::Post(Endpoint endpoint, ByteView body) {
  const bool reader = endpoint == Endpoint::kSubscriber;
  // A reader's entries come with the nonce where the nonces live in the database.
  std::optional<std::vector<Entry>> entries;
  NonceLookup lookup = [&](const Digest& n) {
    return reader ? nonces_->ConsumeForReader(n, entries) : nonces_->Consume(endpoint, n);
  };
  Outcome outcome =
      VerifyRequest(endpoint, body, reader ? config_.reader : config_.comment, &lookup);
  if (!outcome.accepted) return Refused(endpoint, body, outcome);

  std::string who = "identity " + Hex(outcome.identity).substr(0, 12);
  std::string error;
  if (reader) {
    Reply r;
    r.content_type = "text/plain; charset=utf-16le";
    r.log = "entries sent to " + who;
    // Entries that came with the nonce are fresh; otherwise the answer last built serves as
    // long as the store's stamp, read before the entries were, has not moved.
    std::optional<uint64_t> stamp;
    if (!entries) {
      stamp = store_.EntriesStamp();
      if (stamp) {
        std::lock_guard lock(entries_mutex_);
        if (entries_stamp_ == stamp) {
          r.body = entries_body_;
          return r;
        }
      }
      entries = store_.Entries(error);
    }
    if (!entries) return Message(500, "entries could not be read", "database: " + error);
    Bytes text = Utf16ToLeBytes(EntriesText(*entries, config_.entries_max_chars));
    r.body.assign(text.begin(), text.end());
    if (stamp) {
      std::lock_guard lock(entries_mutex_);
      entries_stamp_ = stamp;
      entries_body_ = r.body;
    }
    return r;
  }
  int64_t id = 0;
  StoreFailure why = StoreFailure::kNone;
  if (!store_.AddComment(outcome.identity, outcome.name, outcome.comment,
                         body.subspan(0, kBlobBytes), outcome.nonce, error, &id, &why)) {
    // The nonce was consumed, so this cannot happen short of two books sharing one database;
    // the comment is there already either way.
    if (why == StoreFailure::kDuplicateNonce)
      return Message(403, "nonce unknown or used",
                     "comment not stored: its nonce carries a stored comment already");
    return Message(500, "comment could not be stored", "database: " + error);
  }
  return Message(200, "comment posted", "comment " + std::to_string(id) + " stored from " + who);
}

}  // namespace dravik
