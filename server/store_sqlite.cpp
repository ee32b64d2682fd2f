// The store in a SQLite file: one connection, guarded by a mutex (the file itself may be shared
// with other processes; WAL lets readers go on beside one writer). The statements of the
// serving calls are prepared once, at their first use, and reused.
#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>

#include "server/store_backends.h"

namespace dravik {

namespace {

// Layout changes, oldest first: step i brings a database from layout i to layout i + 1.
// Layout 1 was kept in PRAGMA user_version alone; from layout 2 on the version lives in
// schema_version (and user_version follows it, for the sqlite3 shell).
constexpr const char* kMigrations[] = {
    // 0 -> 1: the entries and the comments.
    R"sql(
CREATE TABLE entries(
  id INTEGER PRIMARY KEY,
  posted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%S', 'now')),
  title TEXT NOT NULL,
  body TEXT NOT NULL);
CREATE TABLE comments(
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%S', 'now')),
  identity TEXT NOT NULL,
  name TEXT NOT NULL,
  comment TEXT NOT NULL,
  quote BLOB NOT NULL);
)sql",
    // 1 -> 2: each comment keeps its nonce, and a nonce carries one comment at most. Older
    // comments have none (NULLs do not collide in a unique index).
    R"sql(
ALTER TABLE comments ADD COLUMN nonce BLOB;
CREATE UNIQUE INDEX comments_nonce ON comments(nonce);
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// A kept statement in use: reset, and its values let go, when the call is done with it.
struct InUse {
  sqlite3_stmt* stmt;
  ~InUse() {
    if (stmt) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
};

// The statements kept for the life of the connection.
enum Kept { kAddEntry, kAddComment, kEntries, kComments, kDataVersion, kKeptCount };
constexpr const char* kKeptSql[kKeptCount] = {
    "INSERT INTO entries(title, body) VALUES(?1, ?2)",
    "INSERT INTO comments(identity, name, comment, quote, nonce) VALUES(?1, ?2, ?3, ?4, ?5)",
    "SELECT id, posted_at, title, body FROM entries ORDER BY posted_at DESC, id DESC",
    "SELECT id, received_at, identity, name, comment, quote, nonce FROM comments ORDER BY id",
    "PRAGMA data_version",
};

std::string Column(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
              : std::string();
}

Bytes BlobColumn(sqlite3_stmt* stmt, int i) {
  auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
  return blob ? Bytes(blob, blob + sqlite3_column_bytes(stmt, i)) : Bytes();
}

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* db, const std::string& path) : db_(db) { where_ = path; }
  ~SqliteStore() override {
    for (sqlite3_stmt* st : kept_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  bool Prepare(const StoreOptions& options, std::string& error);

  bool AddEntry(const std::string& title, const std::string& body, std::string& error,
                int64_t* id) override {
    std::lock_guard lock(mutex_);
    InUse st{Use(kAddEntry)};
    if (!st.stmt ||
        sqlite3_bind_text(st.stmt, 1, title.data(), static_cast<int>(title.size()),
                          SQLITE_TRANSIENT) ||
        sqlite3_bind_text(st.stmt, 2, body.data(), static_cast<int>(body.size()),
                          SQLITE_TRANSIENT) ||
        sqlite3_step(st.stmt) != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    if (id) *id = sqlite3_last_insert_rowid(db_);
    ++generation_;  // PRAGMA data_version does not count this connection's own commits
    return true;
  }

  // The stamp moves on when PRAGMA data_version tells of a commit by another connection or
  // process (dravik-server add-entry), or when this connection added an entry. Comments leave
  // the entries as they are, but a commit of theirs by another process moves the stamp too.
  std::optional<uint64_t> EntriesStamp() override {
    std::lock_guard lock(mutex_);
    InUse st{Use(kDataVersion)};
    if (!st.stmt || sqlite3_step(st.stmt) != SQLITE_ROW) return std::nullopt;
    const sqlite3_int64 version = sqlite3_column_int64(st.stmt, 0);
    if (version != data_version_) {
      data_version_ = version;
      ++generation_;
    }
    return generation_;
  }

  bool StoreComment(const Digest& identity, const std::string& name, const std::string& comment,
                    ByteView quote, const Digest* nonce, std::string& error, int64_t* id,
                    StoreFailure* why) override {
    if (why) *why = StoreFailure::kNone;
    std::lock_guard lock(mutex_);
    std::string hex = Hex(identity);
    InUse st{Use(kAddComment)};
    int rc = st.stmt ? SQLITE_OK : SQLITE_ERROR;
    if (rc == SQLITE_OK)
      rc = sqlite3_bind_text(st.stmt, 1, hex.data(), static_cast<int>(hex.size()),
                             SQLITE_TRANSIENT) ||
                   sqlite3_bind_text(st.stmt, 2, name.data(), static_cast<int>(name.size()),
                                     SQLITE_TRANSIENT) ||
                   sqlite3_bind_text(st.stmt, 3, comment.data(), static_cast<int>(comment.size()),
                                     SQLITE_TRANSIENT) ||
                   sqlite3_bind_blob(st.stmt, 4, quote.data(), static_cast<int>(quote.size()),
                                     SQLITE_TRANSIENT) ||
                   (nonce ? sqlite3_bind_blob(st.stmt, 5, nonce->data(),
                                              static_cast<int>(nonce->size()), SQLITE_TRANSIENT)
                          : sqlite3_bind_null(st.stmt, 5))
               ? SQLITE_ERROR
               : sqlite3_step(st.stmt);
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      if (why)
        *why = sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE
                   ? StoreFailure::kDuplicateNonce
                   : StoreFailure::kDatabase;
      return false;
    }
    if (id) *id = sqlite3_last_insert_rowid(db_);
    return true;
  }

  std::optional<std::vector<Entry>> Entries(std::string& error) override {
    std::lock_guard lock(mutex_);
    InUse st{Use(kEntries)};
    if (!st.stmt) {
      error = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    std::vector<Entry> out;
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW)
      out.push_back({sqlite3_column_int64(st.stmt, 0), Column(st.stmt, 1), Column(st.stmt, 2),
                     Column(st.stmt, 3)});
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    return out;
  }

  std::optional<std::vector<StoredComment>> Comments(std::string& error) override {
    std::lock_guard lock(mutex_);
    InUse st{Use(kComments)};
    if (!st.stmt) {
      error = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    std::vector<StoredComment> out;
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW)
      out.push_back({sqlite3_column_int64(st.stmt, 0), Column(st.stmt, 1), Column(st.stmt, 2),
                     Column(st.stmt, 3), Column(st.stmt, 4), BlobColumn(st.stmt, 5),
                     BlobColumn(st.stmt, 6)});
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    return out;
  }

 private:
  // The kept statement, prepared at its first use; nullptr when it cannot be prepared (the
  // connection's error says why). With the mutex held.
  sqlite3_stmt* Use(Kept which) {
    sqlite3_stmt*& st = kept_[which];
    if (!st && sqlite3_prepare_v3(db_, kKeptSql[which], -1, SQLITE_PREPARE_PERSISTENT, &st,
                                  nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      st = nullptr;
    }
    return st;
  }
  bool Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  // The layout version: from schema_version, else from user_version (layout 1, or 0 for a
  // database without tables); -1 when it cannot be read.
  int Version() {
    Statement st;
    if (sqlite3_prepare_v2(db_, "SELECT version FROM schema_version", -1, &st.stmt, nullptr) ==
        SQLITE_OK)
      return sqlite3_step(st.stmt) == SQLITE_ROW ? sqlite3_column_int(st.stmt, 0) : -1;
    Statement uv;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &uv.stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(uv.stmt) == SQLITE_ROW)
      return sqlite3_column_int(uv.stmt, 0);
    return -1;
  }
  bool Seed(std::string& error) {
    for (const SampleEntry& e : kSampleEntries) {
      Statement st;
      std::string ago = "-" + std::to_string(e.days_ago) + " days";
      if (sqlite3_prepare_v2(db_,
                             "INSERT INTO entries(posted_at, title, body) VALUES("
                             "strftime('%Y-%m-%d %H:%M:%S', 'now', ?1), ?2, ?3)",
                             -1, &st.stmt, nullptr) != SQLITE_OK ||
          sqlite3_bind_text(st.stmt, 1, ago.data(), static_cast<int>(ago.size()),
                            SQLITE_TRANSIENT) ||
          sqlite3_bind_text(st.stmt, 2, e.title, -1, SQLITE_STATIC) ||
          sqlite3_bind_text(st.stmt, 3, e.body, -1, SQLITE_STATIC) ||
          sqlite3_step(st.stmt) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
      }
    }
    return true;
  }

  sqlite3* db_;
  std::mutex mutex_;
  sqlite3_stmt* kept_[kKeptCount] = {};
  // For EntriesStamp: the data_version last seen (-1: none yet), and the stamp.
  sqlite3_int64 data_version_ = -1;
  uint64_t generation_ = 0;
};

bool SqliteStore::Prepare(const StoreOptions& options, std::string& error) {
  const std::string& path = where_;
  sqlite3_busy_timeout(db_, 5000);
  // A file without tables stays as it is when nothing may be created: even the switch to WAL
  // would write its header.
  if (!options.create && Version() == 0) {
    error = path + " holds no Dravik database (nothing was changed)";
    return false;
  }
  if (!Exec("PRAGMA journal_mode=WAL", error)) {
    error = "cannot use database " + path + ": " + error;
    return false;
  }
  // Create or migrate in one write transaction, so two processes opening a new file at once
  // cannot both build it, and a failed step leaves the old layout whole.
  if (!Exec("BEGIN IMMEDIATE", error)) {
    error = "cannot use database " + path + ": " + error;
    return false;
  }
  std::string ignored;
  auto fail = [&](std::string message) {
    Exec("ROLLBACK", ignored);
    error = std::move(message);
    return false;
  };
  int version = Version();
  if (version < 0) return fail("cannot read database " + path + ": " + sqlite3_errmsg(db_));
  if (version > kSchemaVersion)
    return fail(path + " has database layout " + std::to_string(version) +
                ", this server reads layouts up to " + std::to_string(kSchemaVersion));
  if (version == 0 && !options.create)
    return fail(path + " holds no Dravik database (nothing was changed)");
  if (version < kSchemaVersion) {
    for (int step = version; step < kSchemaVersion; ++step)
      if (!Exec(kMigrations[step], error))
        return fail("cannot bring " + path + " to layout " + std::to_string(step + 1) + ": " +
                    error);
    std::string record =
        "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL);"
        "DELETE FROM schema_version;"
        "INSERT INTO schema_version VALUES(" +
        std::to_string(kSchemaVersion) + ");PRAGMA user_version=" + std::to_string(kSchemaVersion) +
        ";";
    if (!Exec(record.c_str(), error))
      return fail("cannot record the layout of " + path + ": " + error);
    if (version == 0 && options.samples && !Seed(error))
      return fail("cannot add the sample entries to " + path + ": " + error);
    created_ = version == 0;
    seeded_ = created_ && options.samples;
    migrated_from_ = version;
  }
  if (!Exec("COMMIT", error)) {
    error = "cannot use database " + path + ": " + error;
    created_ = seeded_ = false;
    migrated_from_ = 0;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, const StoreOptions& options,
                                       std::string& error) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (options.create) {
    flags |= SQLITE_OPEN_CREATE;
  } else if (struct stat st{}; path != ":memory:" && stat(path.c_str(), &st) != 0) {
    error = "no database at " + path + " (nothing was created)";
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  auto store = std::make_unique<SqliteStore>(db, path);
  if (!store->Prepare(options, error)) return nullptr;
  return store;
}

}  // namespace dravik
