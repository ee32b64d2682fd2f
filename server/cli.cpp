#include "server/cli.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "server/store.h"
#include "server/text.h"

namespace dravik {

namespace {

// Reads the value of option `name` at args[i] ("--name VALUE" or "--name=VALUE"); advances i.
// Returns false when args[i] is not this option; sets `error` when its value is missing.
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, std::string& error) {
  const std::string& word = args[i];
  if (word == name) {
    if (i + 1 >= args.size()) {
      error = name + " needs a value";
      return true;
    }
    value = args[++i];
    return true;
  }
  if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
      word[name.size()] == '=') {
    value = word.substr(name.size() + 1);
    return true;
  }
  return false;
}

bool IsHelp(const std::string& word) {
  return word == "--help" || word == "-h";
}

// A whole number from 1 to `max`, in decimal digits only.
bool ParseCount(const std::string& text, long max, long& out) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  long value = std::stol(text);
  if (value < 1 || value > max) return false;
  out = value;
  return true;
}

std::unique_ptr<Store> OpenStore(const std::string& db, std::ostream& err) {
  std::string error;
  auto store = Store::Open(db, error);
  if (!store) err << "dravik-server: " << error << "\n";
  return store;
}

// Text given by an operator must be UTF-8, since it goes into the database and to the readers.
bool CheckUtf8(const std::string& text, const char* what, std::ostream& err) {
  if (Utf8ToUtf16(text)) return true;
  err << "dravik-server: the " << what << " is not valid UTF-8\n";
  return false;
}

const char* kAddEntryHelp =
    "Usage: dravik-server add-entry [--db FILE] --title TEXT (--body TEXT | --body-file FILE)\n"
    "Adds a blog entry, posted now. The text must be UTF-8; --body-file - reads standard "
    "input.\n"
    "  --db FILE        the database (default dravik.db; created with sample entries)\n";

const char* kListEntriesHelp =
    "Usage: dravik-server list-entries [--db FILE]\n"
    "Prints the blog entries, newest first, as the reader receives them.\n"
    "  --db FILE        the database (default dravik.db)\n";

const char* kListCommentsHelp =
    "Usage: dravik-server list-comments [--db FILE]\n"
    "Prints the stored comments, oldest first: number, time (UTC), the agent's identity,\n"
    "name and comment. Control characters are shown escaped.\n"
    "  --db FILE        the database (default dravik.db)\n";

const char* kVerifyHelp =
    "Usage: dravik-server verify [--endpoint subscriber|comment] [TRUST...] BODY-FILE\n"
    "       dravik-server verify --quote BLOB-FILE --nonce HEX|FILE [TRUST...]\n"
    "Checks a saved POST body (or a reader's 436-byte quote blob and its 20-byte nonce)\n"
    "exactly as the endpoints do, and prints each check with its verdict. Whether the nonce\n"
    "is outstanding cannot be told offline and is not checked. The exit status is 1 when any\n"
    "check fails, 2 on a usage error, else 0.\n"
    "  --endpoint E       subscriber (456-byte reader body) or comment; by default a body of\n"
    "                     456 bytes is taken as a reader's, any other as a comment\n"
    "  --trust-reader X   a trusted reader identity: 40 hex digits or an agent program\n"
    "  --trust-comment X  a trusted comment-agent identity, the same way (both repeatable)\n";

int AddEntry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string db = kDefaultDb, title, body, body_file, error;
  bool have_body = false, have_file = false;
  for (size_t i = 0; i < args.size() && error.empty(); ++i) {
    if (IsHelp(args[i])) {
      out << kAddEntryHelp;
      return kExitOk;
    }
    if (TakeValue(args, i, "--db", db, error)) continue;
    if (TakeValue(args, i, "--title", title, error)) continue;
    if (TakeValue(args, i, "--body", body, error)) {
      have_body = true;
      continue;
    }
    if (TakeValue(args, i, "--body-file", body_file, error)) {
      have_file = true;
      continue;
    }
    error = "unknown argument " + args[i];
  }
  if (error.empty() && title.empty()) error = "--title is required";
  if (error.empty() && have_body == have_file) error = "give one of --body and --body-file";
  if (!error.empty()) {
    err << "dravik-server add-entry: " << error << "\n" << kAddEntryHelp;
    return kExitUsage;
  }
  if (have_file) {
    if (body_file == "-") {
      body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      auto bytes = ReadFileBytes(body_file);
      if (!bytes) {
        err << "dravik-server: cannot read " << body_file << "\n";
        return kExitFailed;
      }
      body.assign(bytes->begin(), bytes->end());
    }
  }
  if (body.empty()) {
    err << "dravik-server: the entry's body is empty\n";
    return kExitFailed;
  }
  if (!CheckUtf8(title, "title", err) || !CheckUtf8(body, "body", err)) return kExitFailed;
  auto store = OpenStore(db, err);
  if (!store) return kExitFailed;
  int64_t id = 0;
  if (!store->AddEntry(title, body, error, &id)) {
    err << "dravik-server: entry not added: " << error << "\n";
    return kExitFailed;
  }
  out << "entry " << id << " added\n";
  return kExitOk;
}

// Parses the one option of the listing commands.
bool ListArgs(const std::vector<std::string>& args, const char* help, const char* name,
              std::string& db, std::ostream& out, std::ostream& err, int& status) {
  std::string error;
  for (size_t i = 0; i < args.size() && error.empty(); ++i) {
    if (IsHelp(args[i])) {
      out << help;
      status = kExitOk;
      return false;
    }
    if (TakeValue(args, i, "--db", db, error)) continue;
    error = "unknown argument " + args[i];
  }
  if (!error.empty()) {
    err << "dravik-server " << name << ": " << error << "\n" << help;
    status = kExitUsage;
    return false;
  }
  return true;
}

int ListEntries(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string db = kDefaultDb, error;
  int status = kExitOk;
  if (!ListArgs(args, kListEntriesHelp, "list-entries", db, out, err, status)) return status;
  auto store = OpenStore(db, err);
  if (!store) return kExitFailed;
  auto entries = store->Entries(error);
  if (!entries) {
    err << "dravik-server: " << error << "\n";
    return kExitFailed;
  }
  for (const Entry& e : *entries)
    out << "#" << e.id << "  " << e.posted_at << " UTC  " << ForTerminal(e.title) << "\n"
        << ForTerminal(e.body) << "\n\n";
  out << entries->size() << (entries->size() == 1 ? " entry\n" : " entries\n");
  return kExitOk;
}

int ListComments(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string db = kDefaultDb, error;
  int status = kExitOk;
  if (!ListArgs(args, kListCommentsHelp, "list-comments", db, out, err, status)) return status;
  auto store = OpenStore(db, err);
  if (!store) return kExitFailed;
  auto comments = store->Comments(error);
  if (!comments) {
    err << "dravik-server: " << error << "\n";
    return kExitFailed;
  }
  for (const StoredComment& c : *comments)
    out << "#" << c.id << "  " << c.received_at << " UTC  identity " << c.identity << "\n"
        << "name: " << ForTerminal(c.name) << "\n"
        << ForTerminal(c.comment) << "\n\n";
  out << comments->size() << (comments->size() == 1 ? " comment\n" : " comments\n");
  return kExitOk;
}

int Verify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string endpoint_name, quote_file, nonce_text, body_file, error, value;
  std::vector<std::string> trust_reader, trust_comment;
  for (size_t i = 0; i < args.size() && error.empty(); ++i) {
    if (IsHelp(args[i])) {
      out << kVerifyHelp;
      return kExitOk;
    }
    if (TakeValue(args, i, "--endpoint", endpoint_name, error)) continue;
    if (TakeValue(args, i, "--quote", quote_file, error)) continue;
    if (TakeValue(args, i, "--nonce", nonce_text, error)) continue;
    if (TakeValue(args, i, "--trust-reader", value, error)) {
      trust_reader.push_back(value);
      continue;
    }
    if (TakeValue(args, i, "--trust-comment", value, error)) {
      trust_comment.push_back(value);
      continue;
    }
    if (args[i].size() > 1 && args[i][0] == '-') {
      error = "unknown option " + args[i];
    } else if (body_file.empty()) {
      body_file = args[i];
    } else {
      error = "more than one body file";
    }
  }
  if (error.empty()) {
    if (quote_file.empty() != nonce_text.empty())
      error = "--quote and --nonce go together";
    else if (quote_file.empty() == body_file.empty())
      error = "give either a body file or --quote and --nonce";
    else if (!quote_file.empty() && !endpoint_name.empty() && endpoint_name != "subscriber")
      error = "a quote blob with its nonce is a reader's; --endpoint must be subscriber";
    else if (!endpoint_name.empty() && endpoint_name != "subscriber" && endpoint_name != "comment")
      error = "--endpoint is subscriber or comment";
  }
  if (!error.empty()) {
    err << "dravik-server verify: " << error << "\n" << kVerifyHelp;
    return kExitUsage;
  }

  Bytes body;
  if (!quote_file.empty()) {
    auto blob = ReadFileBytes(quote_file);
    if (!blob) {
      err << "dravik-server: cannot read " << quote_file << "\n";
      return kExitFailed;
    }
    std::optional<Bytes> nonce = ParseHex(nonce_text);
    if (!nonce || nonce->size() != kNonceBytes) nonce = ReadFileBytes(nonce_text);
    if (!nonce || nonce->size() != kNonceBytes) {
      err << "dravik-server: --nonce is neither 40 hex digits nor a file of 20 bytes\n";
      return kExitFailed;
    }
    // The body the reader would have sent with them.
    body = *blob;
    body.insert(body.end(), nonce->begin(), nonce->end());
    endpoint_name = "subscriber";
  } else {
    auto bytes = ReadFileBytes(body_file);
    if (!bytes) {
      err << "dravik-server: cannot read " << body_file << "\n";
      return kExitFailed;
    }
    body = std::move(*bytes);
  }
  if (endpoint_name.empty())
    endpoint_name = body.size() == kReaderBodyBytes ? "subscriber" : "comment";
  Endpoint endpoint = endpoint_name == "subscriber" ? Endpoint::kSubscriber : Endpoint::kComment;

  TrustSet trust;
  std::vector<std::string> described;
  if (!LoadTrust(endpoint == Endpoint::kSubscriber ? trust_reader : trust_comment, trust, described,
                 error)) {
    err << "dravik-server: " << error << "\n";
    return kExitUsage;
  }
  out << "body: " << body.size() << " bytes for " << EndpointPath(endpoint) << "\n";
  Outcome outcome = VerifyRequest(endpoint, body, trust, nullptr);
  return PrintOutcome(outcome, out);
}

}  // namespace

bool ParseServeOptions(const std::vector<std::string>& args, ServeOptions& options,
                       std::string& error) {
  std::string value;
  for (size_t i = 0; i < args.size() && error.empty(); ++i) {
    if (IsHelp(args[i])) {
      options.help = true;
      return true;
    }
    if (TakeValue(args, i, "--listen", value, error)) {
      if (error.empty()) {
        auto colon = value.rfind(':');
        std::string digits = colon == std::string::npos ? "" : value.substr(colon + 1);
        bool ok = colon != std::string::npos && colon > 0 && !digits.empty() &&
                  digits.size() <= 5 &&
                  std::all_of(digits.begin(), digits.end(),
                              [](char c) { return c >= '0' && c <= '9'; }) &&
                  std::stoi(digits) <= 65535;
        if (!ok) {
          error = "--listen wants HOST:PORT, not " + value;
        } else {
          options.host = value.substr(0, colon);
          options.port = std::stoi(digits);
        }
      }
      continue;
    }
    if (TakeValue(args, i, "--db", options.db, error)) continue;
    if (TakeValue(args, i, "--trust-reader", value, error)) {
      if (error.empty()) options.trust_reader.push_back(value);
      continue;
    }
    if (TakeValue(args, i, "--trust-comment", value, error)) {
      if (error.empty()) options.trust_comment.push_back(value);
      continue;
    }
    if (TakeValue(args, i, "--nonce-ttl", value, error)) {
      long seconds = 0;
      if (error.empty() && !ParseCount(value, kMaxNonceTtlSeconds, seconds))
        error = "--nonce-ttl wants whole seconds from 1 to " + std::to_string(kMaxNonceTtlSeconds) +
                ", not " + value;
      if (error.empty()) options.nonce_ttl = std::chrono::seconds(seconds);
      continue;
    }
    if (TakeValue(args, i, "--max-nonces", value, error)) {
      long count = 0;
      if (error.empty() && !ParseCount(value, kMaxMaxNonces, count))
        error = "--max-nonces wants a whole number from 1 to " + std::to_string(kMaxMaxNonces) +
                ", not " + value;
      if (error.empty()) options.max_nonces = size_t(count);
      continue;
    }
    error = "unknown argument " + args[i];
  }
  return error.empty();
}

std::string ServeHelp() {
  return "Usage: dravik-server [--listen HOST:PORT] [--db FILE] [--trust-reader HEX|PROGRAM]...\n"
         "                     [--trust-comment HEX|PROGRAM]... [--nonce-ttl SECONDS]\n"
         "                     [--max-nonces N]\n"
         "       dravik-server add-entry|list-entries|list-comments|verify [--help] ...\n"
         "Serves the Dravik blog to its agents over HTTP: GET /Subscriber.ashx and\n"
         "GET /Comment.ashx issue a one-time 20-byte nonce; POST to them with a quote over it\n"
         "fetches the entries (UTF-16LE text) or stores a comment. Every refusal is a 4xx\n"
         "(or 503) answer with a short message, and a line on standard error.\n"
         "  --listen HOST:PORT       where to listen (default 127.0.0.1:8080; port 0 takes\n"
         "                           any free port, which the ready line names)\n"
         "  --db FILE                SQLite database (default dravik.db; created with sample\n"
         "                           entries when missing)\n"
         "  --trust-reader X         a reader identity to accept: 40 hex digits, or the path of\n"
         "                           an agent program, whose identity is the SHA-1 of its file\n"
         "  --trust-comment X        the same for the comment agent; both repeatable. Without\n"
         "                           them no agent is trusted and every POST is refused\n"
         "  --nonce-ttl SECONDS      how long a nonce stays valid (default 120, at most 3600)\n"
         "  --max-nonces N           nonces outstanding at once (default 100000); when they\n"
         "                           are all taken and none has expired, a GET gets a 503\n"
         "Limits: a request head of 8 KiB (431 beyond, 414 for the request line), a body of\n"
         "64 KiB, chunked or not (413); 10 s for a whole request to arrive, 5 s for its first\n"
         "byte (408 or a close), 10 s for its answer to leave; 1024 connections at once (503\n"
         "beyond).\n"
         "Subcommands:\n"
         "  add-entry      add a blog entry\n"
         "  list-entries   print the entries\n"
         "  list-comments  print the stored comments\n"
         "  verify         check a saved request body offline, printing every check\n"
         "When it is ready the server prints \"dravik-server: listening on HOST:PORT\" on\n"
         "standard output. SIGTERM or SIGINT stops it.\n";
}

bool LoadTrust(const std::vector<std::string>& settings, TrustSet& set,
               std::vector<std::string>& described, std::string& error) {
  for (const std::string& setting : settings) {
    auto id = ParseTrust(setting, error);
    if (!id) return false;
    if (!set.Contains(id->value)) set.identities.push_back(id->value);
    described.push_back(Hex(id->value) + (id->source.empty() ? "" : " (" + id->source + ")"));
  }
  return true;
}

bool IsSubcommand(const std::string& word) {
  return word == "add-entry" || word == "list-entries" || word == "list-comments" ||
         word == "verify";
}

int RunSubcommand(const std::string& name, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err) {
  if (name == "add-entry") return AddEntry(args, out, err);
  if (name == "list-entries") return ListEntries(args, out, err);
  if (name == "list-comments") return ListComments(args, out, err);
  if (name == "verify") return Verify(args, out, err);
  err << "dravik-server: unknown subcommand " << name << "\n";
  return kExitUsage;
}

int PrintOutcome(const Outcome& outcome, std::ostream& out) {
  bool failed = false;
  for (const Check& c : outcome.checks) {
    const char* verdict = c.verdict == Verdict::kPass   ? "pass   "
                          : c.verdict == Verdict::kFail ? "FAIL   "
                                                        : "not run";
    out << "  " << verdict << "  " << c.name;
    if (!c.reason.empty()) out << ": " << c.reason;
    out << "\n";
    failed |= c.verdict == Verdict::kFail;
  }
  if (failed) {
    out << "refused (" << outcome.http_status << "): " << outcome.reason << "\n";
    return kExitFailed;
  }
  out << "every check passed; identity " << Hex(outcome.identity) << "\n";
  return kExitOk;
}

}  // namespace dravik
