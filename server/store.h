// The server's database: blog entries and the comments the agents posted, in SQLite.
//
// One connection, guarded by a mutex; the schema is created, with a few sample entries, the
// first time a database file is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/bytes.h"

struct sqlite3;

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
};

class Store {
 public:
  // Opens (creating when needed) the database; nullptr with `error` set on failure.
  static std::unique_ptr<Store> Open(const std::string& path, std::string& error);
  ~Store();

  // Each returns false with `error` set when the database refuses.
  bool AddEntry(const std::string& title, const std::string& body, std::string& error,
                int64_t* id = nullptr);
  bool AddComment(const Digest& identity, const std::string& name, const std::string& comment,
                  ByteView quote, std::string& error, int64_t* id = nullptr);
  // Newest first.
  std::optional<std::vector<Entry>> Entries(std::string& error);
  // Oldest first.
  std::optional<std::vector<StoredComment>> Comments(std::string& error);

  bool seeded() const { return seeded_; }  // the samples were added by this Open

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  bool Exec(const char* sql, std::string& error);

  sqlite3* db_;
  bool seeded_ = false;
  std::mutex mutex_;
};

// The reader's answer: the entries, newest first, as UTF-16 text of at most `max_chars`
// characters. Entries are taken whole while they fit; the first is cut if it alone is longer.
std::u16string EntriesText(const std::vector<Entry>& entries, size_t max_chars);

}  // namespace dravik
