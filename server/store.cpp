#include "server/store.h"

#include <sqlite3.h>

#include "server/text.h"

namespace dravik {

namespace {

constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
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
INSERT INTO entries(posted_at, title, body) VALUES
  (strftime('%Y-%m-%d %H:%M:%S', 'now', '-3 days'), 'Welcome to Dravik',
   'This blog is for subscribers. Its entries reach you only through the Dravik reader, which proves to the server that it is the genuine agent before the server answers.'),
  (strftime('%Y-%m-%d %H:%M:%S', 'now', '-2 days'), 'Reading offline',
   'The reader keeps a sealed copy of the last entries it received. When the server does not answer, it shows that copy and says so at the top.'),
  (strftime('%Y-%m-%d %H:%M:%S', 'now', '-1 days'), 'Comments are open',
   'Use the Dravik comment form to leave a comment: a name of up to 100 characters and a comment of up to 2,000.');
)sql";

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::string Column(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            size_t(sqlite3_column_bytes(stmt, i)))
              : std::string();
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    error = "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Store> store(new Store(db));
  sqlite3_busy_timeout(db, 5000);
  if (!store->Exec("PRAGMA journal_mode=WAL", error)) {
    error = "cannot use database " + path + ": " + error;
    return nullptr;
  }
  // Create the schema in one write transaction, so two processes opening a new file at once
  // cannot both seed it.
  if (!store->Exec("BEGIN IMMEDIATE", error)) {
    error = "cannot use database " + path + ": " + error;
    return nullptr;
  }
  int version = -1;
  {
    Statement st;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st.stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(st.stmt) == SQLITE_ROW)
      version = sqlite3_column_int(st.stmt, 0);
  }
  std::string ignored;
  if (version < 0) {
    error = "cannot read database " + path + ": " + sqlite3_errmsg(db);
    store->Exec("ROLLBACK", ignored);
    return nullptr;
  }
  if (version == 0) {
    if (!store->Exec(kSchema, error) ||
        !store->Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), error)) {
      store->Exec("ROLLBACK", ignored);
      error = "cannot create the tables in " + path + ": " + error;
      return nullptr;
    }
    store->seeded_ = true;
  } else if (version != kSchemaVersion) {
    store->Exec("ROLLBACK", ignored);
    error = path + " has database layout " + std::to_string(version) + ", this server reads " +
            std::to_string(kSchemaVersion);
    return nullptr;
  }
  if (!store->Exec("COMMIT", error)) {
    error = "cannot use database " + path + ": " + error;
    return nullptr;
  }
  return store;
}

Store::~Store() {
  sqlite3_close(db_);
}

bool Store::Exec(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

bool Store::AddEntry(const std::string& title, const std::string& body, std::string& error,
                     int64_t* id) {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_, "INSERT INTO entries(title, body) VALUES(?1, ?2)", -1, &st.stmt,
                         nullptr) != SQLITE_OK ||
      sqlite3_bind_text(st.stmt, 1, title.data(), int(title.size()), SQLITE_TRANSIENT) ||
      sqlite3_bind_text(st.stmt, 2, body.data(), int(body.size()), SQLITE_TRANSIENT) ||
      sqlite3_step(st.stmt) != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  if (id) *id = sqlite3_last_insert_rowid(db_);
  return true;
}

bool Store::AddComment(const Digest& identity, const std::string& name, const std::string& comment,
                       ByteView quote, std::string& error, int64_t* id) {
  std::lock_guard lock(mutex_);
  std::string hex = Hex(identity);
  Statement st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO comments(identity, name, comment, quote) "
                         "VALUES(?1, ?2, ?3, ?4)",
                         -1, &st.stmt, nullptr) != SQLITE_OK ||
      sqlite3_bind_text(st.stmt, 1, hex.data(), int(hex.size()), SQLITE_TRANSIENT) ||
      sqlite3_bind_text(st.stmt, 2, name.data(), int(name.size()), SQLITE_TRANSIENT) ||
      sqlite3_bind_text(st.stmt, 3, comment.data(), int(comment.size()), SQLITE_TRANSIENT) ||
      sqlite3_bind_blob(st.stmt, 4, quote.data(), int(quote.size()), SQLITE_TRANSIENT) ||
      sqlite3_step(st.stmt) != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  if (id) *id = sqlite3_last_insert_rowid(db_);
  return true;
}

std::optional<std::vector<Entry>> Store::Entries(std::string& error) {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, posted_at, title, body FROM entries "
                         "ORDER BY posted_at DESC, id DESC",
                         -1, &st.stmt, nullptr) != SQLITE_OK) {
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

std::optional<std::vector<StoredComment>> Store::Comments(std::string& error) {
  std::lock_guard lock(mutex_);
  Statement st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, received_at, identity, name, comment, quote FROM comments "
                         "ORDER BY id",
                         -1, &st.stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  std::vector<StoredComment> out;
  int rc;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    StoredComment c{sqlite3_column_int64(st.stmt, 0),
                    Column(st.stmt, 1),
                    Column(st.stmt, 2),
                    Column(st.stmt, 3),
                    Column(st.stmt, 4),
                    {}};
    auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st.stmt, 5));
    if (blob) c.quote.assign(blob, blob + sqlite3_column_bytes(st.stmt, 5));
    out.push_back(std::move(c));
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  return out;
}

std::u16string EntriesText(const std::vector<Entry>& entries, size_t max_chars) {
  std::u16string text;
  if (entries.empty()) {
    text = u"No entries yet.";
  }
  for (const Entry& e : entries) {
    std::string block =
        (text.empty() ? "" : "\n\n") + e.title + "\n" + e.posted_at + " UTC\n\n" + e.body;
    // Stored text went through UTF-8 checks on the way in; anything else is shown as '?'.
    auto units = Utf8ToUtf16(block);
    std::u16string piece = units ? *units : std::u16string(u"?");
    if (text.size() + piece.size() > max_chars) {
      if (text.empty()) {
        piece.resize(max_chars);
        // Do not leave half of a surrogate pair at the cut.
        if (!piece.empty() && piece.back() >= 0xD800 && piece.back() <= 0xDBFF) piece.pop_back();
        text = piece;
      }
      break;
    }
    text += piece;
  }
  if (text.size() > max_chars) text.resize(max_chars);
  return text;
}

}  // namespace dravik
