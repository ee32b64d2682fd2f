// The server's database: blog entries and the comments the agents posted.
//
// One interface, two implementations: SQLite in a file (the embedded default) and PostgreSQL
// through libpq (named by a postgresql:// or postgres:// connection URI), with the same tables.
// Each database carries its layout version in a table of its own; opening one brings an older
// layout up to date, in one transaction, before anything else reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/bytes.h"
#include "server/nonces.h"

namespace dravik {

struct Entry {
  int64_t id = 0;
  std::string posted_at;  // "YYYY-MM-DD HH:MM:SS", UTC
  std::string title;      // UTF-8
  std::string body;
};

struct StoredComment {
  int64_t id = 0;
  std::string received_at;  // "YYYY-MM-DD HH:MM:SS", UTC
  std::string identity;     // hex of the agent's identity value
  std::string name;         // UTF-8
  std::string comment;
  Bytes quote;  // the quote blob that came with it
  Bytes nonce;  // the nonce it was posted over; empty for comments stored before it was kept
};

// The layout this server writes; older ones are migrated when opened.
inline constexpr int kSchemaVersion = 2;

struct StoreOptions {
  // Create the database (a missing SQLite file, or the tables of an empty PostgreSQL database).
  // Without it, a missing or empty database is an error and nothing is created.
  bool create = true;
  // Put the sample entries into a database this Open creates.
  bool samples = false;
};

// Why AddComment failed.
enum class StoreFailure { kNone, kDatabase, kDuplicateNonce };

class Store {
 public:
  // Opens `where`: a postgresql:// or postgres:// URI, else the path of a SQLite file. nullptr
  // with `error` set on failure; errors never show a password of the URI.
  static std::unique_ptr<Store> Open(const std::string& where, const StoreOptions& options,
                                     std::string& error);
  // A new database gets the sample entries: for tests and tools that want a ready blog.
  static std::unique_ptr<Store> Open(const std::string& where, std::string& error) {
    return Open(where, StoreOptions{true, true}, error);
  }
  virtual ~Store() = default;

  // Each returns false with `error` set when the database refuses. Safe from many threads.
  virtual bool AddEntry(const std::string& title, const std::string& body, std::string& error,
                        int64_t* id = nullptr) = 0;
  // Stores the comment with the nonce it came over; a nonce already stored with a comment is
  // refused (kDuplicateNonce), so no comment is stored twice. True only once it is committed.
  bool AddComment(const Digest& identity, const std::string& name, const std::string& comment,
                  ByteView quote, const Digest& nonce, std::string& error, int64_t* id = nullptr,
                  StoreFailure* why = nullptr) {
    return StoreComment(identity, name, comment, quote, &nonce, error, id, why);
  }
  // A comment without its nonce (for tools that store what they checked offline).
  bool AddComment(const Digest& identity, const std::string& name, const std::string& comment,
                  ByteView quote, std::string& error, int64_t* id = nullptr) {
    return StoreComment(identity, name, comment, quote, nullptr, error, id, nullptr);
  }
  // Newest first.
  virtual std::optional<std::vector<Entry>> Entries(std::string& error) = 0;
  // A number that changes whenever the entries may have changed, by this store or any other
  // connection to the database, cheaper to ask for than the entries themselves: an answer built
  // from Entries() called after a stamp was read holds as long as the stamp stays the same.
  // nullopt when the store cannot tell (then every answer reads the entries).
  virtual std::optional<uint64_t> EntriesStamp() { return std::nullopt; }
  // Oldest first.
  virtual std::optional<std::vector<StoredComment>> Comments(std::string& error) = 0;

  // Nonces kept in the database, so that every server on it accepts each nonce once; nullptr
  // when this kind of store keeps none (each server then keeps its own in memory).
  virtual std::unique_ptr<NonceStore> SharedNonces(std::chrono::seconds ttl, size_t max_entries,
                                                   std::string& error) {
    (void)ttl, (void)max_entries, (void)error;
    return nullptr;
  }

  // True when every call is a round trip to a database server (rather than reads of a local
  // file that need no wait).
  virtual bool remote() const { return false; }

  bool created() const { return created_; }             // this Open created the database
  bool seeded() const { return seeded_; }               // and put the sample entries into it
  int migrated_from() const { return migrated_from_; }  // the older layout it had, or 0
  const std::string& where() const { return where_; }   // for messages: no password

 protected:
  // `nonce` may be null: the comment is stored without one.
  virtual bool StoreComment(const Digest& identity, const std::string& name,
                            const std::string& comment, ByteView quote, const Digest* nonce,
                            std::string& error, int64_t* id, StoreFailure* why) = 0;

  bool created_ = false, seeded_ = false;
  int migrated_from_ = 0;
  std::string where_;
};

// True for the connection URIs that name a PostgreSQL database.
bool IsPostgresUri(const std::string& where);
// The URI with a password in it replaced by "***", for messages and logs.
std::string RedactUri(const std::string& where);

// The reader's answer: the entries, newest first, as UTF-16 text of at most `max_chars`
// characters. Entries are taken whole while they fit; the first is cut if it alone is longer.
std::u16string EntriesText(const std::vector<Entry>& entries, size_t max_chars);

}  // namespace dravik
