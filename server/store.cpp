#include "server/store.h"

#include "server/store_backends.h"
#include "server/text.h"

namespace dravik {

bool IsPostgresUri(const std::string& where) {
  return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::string RedactUri(const std::string& where) {
  if (!IsPostgresUri(where)) return where;
  // scheme://[user[:password]@]host...: the password sits between the first ':' after the
  // scheme and the last '@' of the authority.
  size_t start = where.find("://") + 3;
  size_t end = where.find_first_of("/?", start);
  std::string authority = where.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string::npos) return where;
  size_t colon = authority.find(':');
  if (colon == std::string::npos || colon > at) return where;
  return where.substr(0, start + colon + 1) + "***" + where.substr(start + at);
}

std::unique_ptr<Store> Store::Open(const std::string& where, const StoreOptions& options,
                                   std::string& error) {
  if (IsPostgresUri(where)) return OpenPostgresStore(where, options, error);
  return OpenSqliteStore(where, options, error);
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
