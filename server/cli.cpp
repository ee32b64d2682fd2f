/*
 * Turns the words of the server's command line into settings for serving, or carries out one of
 * four subcommands that add, list or check stored data. Parsing goes through GetOptions, which
 * hands each option to a lambda of the caller. A subcommand then checks how its options combine,
 * lets Usage print the help or the error, and touches files or the database only after that.
 * Verify reduces its three kinds of input to one request body, which VerifyRequest judges and
 * PrintOutcome turns into an exit status. Results go to `out`, errors and notices to `err`.
 */
#include "server/cli.h"

#include <getopt.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/common/version.h"
#include "server/refused.h"
#include "server/store.h"
#include "server/text.h"

namespace dravik {

namespace {

// Codes of the long options, beyond any character.
enum Option : int {
  // Must stay the lowest of these codes: GetOptions compares with it to tell a long option from a
  // plain character such as 'h'. New codes go after it.
  kOptDb = 256,
  kOptTitle,
  kOptBody,
  kOptBodyFile,
  kOptEndpoint,
  kOptQuote,
  kOptNonce,
  kOptComment,
  kOptTrustReader,
  kOptTrustComment,
  kOptListen,
  kOptNonceTtl,
  kOptMaxNonces,
  kOptSamples,
  kOptSaveRefused,
  kOptVersion,
};

// Runs getopt_long over `args` (the words after the command's name): "--name VALUE" and
// "--name=VALUE" alike, words that are no option into `positional`. `on` takes each option with
// its value and returns false (with `error` set) to stop. False with `error` set on a usage
// error. getopt keeps its state in globals; the commands run one at a time.
bool GetOptions(const std::vector<std::string>& args, const option* longs,
                const std::function<bool(int, const char*)>& on,
                std::vector<std::string>& positional, std::string& error) {
  std::vector<std::string> words = {"dravik-server"};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of `words`, which must not change or grow while getopt
  // runs. getopt may reorder the pointers, so from here on the words are read through `argv`.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Looks a code up in the table, whose last row has a null name, so that messages show the long
  // spelling: kOptDb gives "--db". A code that is not in the table is shown as a single character.
  auto name_of = [&](int code) {
    for (const option* o = longs; o->name; ++o)
      if (o->val == code) return std::string("--") + o->name;
    return std::string("-") + static_cast<char>(code);
  };
  // With glibc, 0 rather than 1 also resets the hidden scan position, which a run that stopped
  // early on an error could have left in the middle of a word.
  optind = 0;  // start afresh
  opterr = 0;  // the messages are ours
  int code;
  // The leading colon in ":h" makes getopt answer ':' for a missing value, which would otherwise
  // come back as '?' like an unknown option. The 'h' lets -h work beside --help.
  while ((code = getopt_long(static_cast<int>(words.size()), argv.data(), ":h", longs, nullptr)) !=
         -1) {
    if (code == ':') {
      error = name_of(optopt) + " needs a value";
      return false;
    }
    if (code == '?') {
      // getopt has already moved past a bad long option, so the word just before optind is the one
      // to name. It is used only when optopt is 0, as for "--bogus", where getopt has no code to
      // report.
      const char* word = argv[static_cast<size_t>(optind) - 1];
      // A known long option reaches this branch when it was given a value it does not take:
      // "--samples=1" leaves kOptSamples in optopt.
      if (optopt >= kOptDb)
        error = name_of(optopt) + " takes no value";
      else if (optopt != 0)
        error = std::string("unknown option -") + static_cast<char>(optopt);
      else
        error = std::string("unknown option ") + (word ? word : "?");
      return false;
    }
    // The callback has set `error` by now. Options handled before this one keep their effect,
    // since nothing is rolled back.
    if (!on(code, optarg)) return false;
  }
  // By the end getopt has moved the words that are no option behind the options, so they run from
  // optind to the end in the order given. Words after a bare "--" land here too, even when they
  // start with a dash.
  for (int i = optind; i < static_cast<int>(words.size()); ++i)
    positional.push_back(argv[static_cast<size_t>(i)]);
  return true;
}

// A whole number from 1 to `max`, in decimal digits only.
bool ParseCount(const std::string& text, long max, long& out) {
  // At most nine digits are let through, so the largest value is 999999999, which fits even a
  // 32-bit long and keeps std::stol from throwing. Leading zeros count towards the nine: "007"
  // gives 7, but ten digits are refused whatever their value.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  long value = std::stol(text);
  // `out` is written only after this test, so a refused number leaves the caller's value as it
  // was.
  if (value < 1 || value > max) return false;
  out = value;
  return true;
}

// Prints the reason itself when the store cannot be opened, so a caller that gets null only has to
// return its failure status.
std::unique_ptr<Store> OpenStore(const std::string& db, const StoreOptions& options,
                                 std::ostream& err) {
  std::string error;
  auto store = Store::Open(db, options, error);
  if (!store) err << "dravik-server: " << error << "\n";
  return store;
}

// Text given by an operator must be UTF-8, since it goes into the database and to the readers.
bool CheckUtf8(const std::string& text, const char* what, std::ostream& err) {
  // The converted text is thrown away; only whether the conversion succeeded matters here.
  if (Utf8ToUtf16(text)) return true;
  err << "dravik-server: the " << what << " is not valid UTF-8\n";
  return false;
}

// Usage prints this text alone on `out` for --help, and below the error message on `err` for a
// usage error. The default database is written out by hand, so it has to be kept in step with
// kDefaultDb.
const char* kAddEntryHelp =
    "Usage: dravik-server add-entry [--db FILE|URI] --title TEXT (--body TEXT | --body-file FILE)\n"
    "Adds a blog entry, posted now. The text must be UTF-8; --body-file - reads standard "
    "input.\n"
    "  --db FILE|URI    the database (default dravik.db); a missing SQLite file is created\n"
    "                   empty, and so are the tables of an empty PostgreSQL database\n";

const char* kListEntriesHelp =
    "Usage: dravik-server list-entries [--db FILE|URI]\n"
    "Prints the blog entries, newest first, as the reader receives them.\n"
    "  --db FILE|URI    the database (default dravik.db); it must exist: nothing is created\n";

const char* kListCommentsHelp =
    "Usage: dravik-server list-comments [--db FILE|URI]\n"
    "Prints the stored comments, oldest first: number, time (UTC), the agent's identity,\n"
    "name and comment. Control characters are shown escaped.\n"
    "  --db FILE|URI    the database (default dravik.db); it must exist: nothing is created\n";

const char* kVerifyHelp =
    "Usage: dravik-server verify [--endpoint subscriber|comment] [TRUST...] BODY-FILE\n"
    "       dravik-server verify --quote BLOB-FILE --nonce HEX|FILE [TRUST...]\n"
    "       dravik-server verify --db FILE|URI --comment N [TRUST...]\n"
    "Checks a saved POST body (a file that --save-refused kept, or any other), a reader's\n"
    "436-byte quote blob with its 20-byte nonce, or a stored comment rebuilt from the\n"
    "database, exactly as the endpoints do, and prints each check with its verdict. Whether\n"
    "the nonce is outstanding cannot be told offline and is not checked. The exit status is 1\n"
    "when any check fails, 2 on a usage error, else 0.\n"
    "  --endpoint E       subscriber (456-byte reader body) or comment; by default taken from\n"
    "                     the name of a kept file, else a body of 456 bytes is a reader's\n"
    "  --db FILE|URI      the database of --comment; it must exist: nothing is created\n"
    "  --comment N        the stored comment number N (as list-comments shows it)\n"
    "  --trust-reader X   a trusted reader identity: 40 hex digits or an agent program\n"
    "  --trust-comment X  a trusted comment-agent identity, the same way (both repeatable)\n";

// Prints help or a usage error for a subcommand's parse; true when the command goes on.
bool Usage(bool parsed, bool help, const std::string& error, const char* name, const char* text,
           std::ostream& out, std::ostream& err, int& status) {
  // Help counts only when the whole line parsed: "--help --bogus" is still a usage error. In the
  // subcommands "--help extra" prints the help, because they skip their own checks once help is
  // asked for.
  if (parsed && help) {
    out << text;
    status = kExitOk;
    return false;
  }
  if (!parsed) {
    err << "dravik-server " << name << ": " << error << "\n" << text;
    status = kExitUsage;
    return false;
  }
  return true;
}

// Works from the cheapest check to the lasting effect: options, then the body's source, then
// emptiness and UTF-8, and the database last. Opening may create a database, so a rejected entry
// must be found out before that.
int AddEntry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string db = kDefaultDb, title, body, body_file, error;
  bool have_body = false, have_file = false, help = false;
  const option longs[] = {{"db", required_argument, nullptr, kOptDb},
                          {"title", required_argument, nullptr, kOptTitle},
                          {"body", required_argument, nullptr, kOptBody},
                          {"body-file", required_argument, nullptr, kOptBodyFile},
                          {"help", no_argument, nullptr, 'h'},
                          {}};
  std::vector<std::string> positional;
  bool parsed = GetOptions(
      args, longs,
      [&](int code, const char* value) {
        switch (code) {
          case kOptDb:
            db = value;
            break;
          case kOptTitle:
            title = value;
            break;
          case kOptBody:
            // The flag records that the option was given, whatever its value. `--body ""`
            // therefore passes the option checks and is stopped later by the test for an empty
            // body, with kExitFailed instead of kExitUsage.
            body = value, have_body = true;
            break;
          case kOptBodyFile:
            body_file = value, have_file = true;
            break;
          default:
            help = true;
        }
        return true;
      },
      positional, error);
  // The chain reports the first problem only. `have_body == have_file` is true both when neither
  // option was given and when both were, so one test covers the two mistakes.
  if (parsed && !help) {
    if (!positional.empty())
      error = "unknown argument " + positional[0];
    else if (title.empty())
      error = "--title is required";
    else if (have_body == have_file)
      error = "give one of --body and --body-file";
    parsed = error.empty();
  }
  int status = kExitOk;
  if (!Usage(parsed, help, error, "add-entry", kAddEntryHelp, out, err, status)) return status;
  if (have_file) {
    if (body_file == "-") {
      // Standard input is taken to its end byte for byte, with no trimming, so a final newline
      // becomes part of the entry.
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
  // Tested after the file or standard input was read, so it covers all the sources of the body
  // alike.
  if (body.empty()) {
    err << "dravik-server: the entry's body is empty\n";
    return kExitFailed;
  }
  if (!CheckUtf8(title, "title", err) || !CheckUtf8(body, "body", err)) return kExitFailed;
  // The first flag is true only in this command; ListStore and Verify pass false, in line with
  // their help, which says that nothing is created.
  auto store = OpenStore(db, StoreOptions{true, false}, err);
  if (!store) return kExitFailed;
  // The notice goes to `err`, which leaves `out` with just the line that names the new entry.
  if (store->created())
    err << "dravik-server: created an empty database " << store->where() << "\n";
  int64_t id = 0;
  if (!store->AddEntry(title, body, error, &id)) {
    err << "dravik-server: entry not added: " << error << "\n";
    return kExitFailed;
  }
  out << "entry " << id << " added\n";
  return kExitOk;
}

// Parses the one option of the listing commands and opens their database, which must exist.
std::unique_ptr<Store> ListStore(const std::vector<std::string>& args, const char* help_text,
                                 const char* name, std::ostream& out, std::ostream& err,
                                 int& status) {
  std::string db = kDefaultDb, error;
  bool help = false;
  const option longs[] = {
      {"db", required_argument, nullptr, kOptDb}, {"help", no_argument, nullptr, 'h'}, {}};
  std::vector<std::string> positional;
  bool parsed = GetOptions(
      args, longs,
      [&](int code, const char* value) {
        // The table has only --db and --help, so whatever is not --db is the help option. An
        // option added to the table needs a branch of its own here, or it would count as help.
        if (code == kOptDb)
          db = value;
        else
          help = true;
        return true;
      },
      positional, error);
  if (parsed && !help && !positional.empty()) {
    error = "unknown argument " + positional[0];
    parsed = false;
  }
  // A null store does not by itself mean failure: after --help it comes back with kExitOk in
  // `status`. Callers must return `status` and not a fixed failure code.
  if (!Usage(parsed, help, error, name, help_text, out, err, status)) return nullptr;
  auto store = OpenStore(db, StoreOptions{false, false}, err);
  status = store ? kExitOk : kExitFailed;
  return store;
}

int ListEntries(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  int status = kExitOk;
  auto store = ListStore(args, kListEntriesHelp, "list-entries", out, err, status);
  if (!store) return status;
  std::string error;
  // Null means the read failed and `error` says why. A database without entries gives an empty
  // list, which prints "0 entries" and succeeds.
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
  int status = kExitOk;
  auto store = ListStore(args, kListCommentsHelp, "list-comments", out, err, status);
  if (!store) return status;
  std::string error;
  auto comments = store->Comments(error);
  if (!comments) {
    err << "dravik-server: " << error << "\n";
    return kExitFailed;
  }
  // The name and comment arrived in a request body, so they pass through ForTerminal before they
  // are printed; written raw, control characters in them could act on the operator's terminal.
  for (const StoredComment& c : *comments)
    out << "#" << c.id << "  " << c.received_at << " UTC  identity " << c.identity << "\n"
        << "name: " << ForTerminal(c.name) << "\n"
        << ForTerminal(c.comment) << "\n\n";
  out << comments->size() << (comments->size() == 1 ? " comment\n" : " comments\n");
  return kExitOk;
}

// The body a stored comment came in: its quote blob, its nonce and the two packed strings
// (UTF-8 back to the UTF-16 it was read from, which gives the same units).
std::optional<Bytes> CommentBody(const StoredComment& c) {
  auto name = Utf8ToUtf16(c.name), text = Utf8ToUtf16(c.comment);
  // A comment can be on record without a nonce of the full length. The request cannot be rebuilt
  // then, and Verify reports that instead of checking a body that was never sent.
  if (!name || !text || c.nonce.size() != kNonceBytes) return std::nullopt;
  Bytes body = c.quote;
  body.insert(body.end(), c.nonce.begin(), c.nonce.end());
  // The order is part of the format: quote, nonce, name, comment. Swapping the two strings would
  // produce different bytes from those the agent sent.
  for (const std::u16string* s : {&*name, &*text}) {
    Bytes units = Utf16ToLeBytes(*s);
    // The length counts bytes, not characters. The name "Bob" is three UTF-16 units, so it is
    // packed as 06 00 00 00 followed by 42 00 6F 00 62 00.
    AppendLe32(body, static_cast<uint32_t>(units.size()));
    body.insert(body.end(), units.begin(), units.end());
  }
  return body;
}

// Each source of input ends in the same two variables, `body` and `endpoint_name`, and everything
// after that is common to all. kExitFailed stands both for a failed check and for input that
// cannot be read.
int Verify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string endpoint_name, quote_file, nonce_text, body_file, db, comment_text, error;
  std::vector<std::string> trust_reader, trust_comment, positional;
  bool help = false;
  const option longs[] = {{"endpoint", required_argument, nullptr, kOptEndpoint},
                          {"quote", required_argument, nullptr, kOptQuote},
                          {"nonce", required_argument, nullptr, kOptNonce},
                          {"db", required_argument, nullptr, kOptDb},
                          {"comment", required_argument, nullptr, kOptComment},
                          {"trust-reader", required_argument, nullptr, kOptTrustReader},
                          {"trust-comment", required_argument, nullptr, kOptTrustComment},
                          {"help", no_argument, nullptr, 'h'},
                          {}};
  bool parsed = GetOptions(
      args, longs,
      [&](int code, const char* value) {
        switch (code) {
          case kOptEndpoint:
            endpoint_name = value;
            break;
          case kOptQuote:
            quote_file = value;
            break;
          case kOptNonce:
            nonce_text = value;
            break;
          case kOptDb:
            db = value;
            break;
          case kOptComment:
            comment_text = value;
            break;
          case kOptTrustReader:
            trust_reader.push_back(value);
            break;
          case kOptTrustComment:
            trust_comment.push_back(value);
            break;
          default:
            help = true;
        }
        return true;
      },
      positional, error);
  long comment_id = 0;
  if (parsed && !help) {
    if (positional.size() > 1)
      error = "more than one body file";
    else if (!positional.empty())
      body_file = positional[0];
    // Each comparison yields 0 or 1, so the sum is the number of sources given. An empty value
    // counts as not given, here and in the tests below.
    int sources = !body_file.empty() + !quote_file.empty() + !comment_text.empty();
    // The empty branch keeps an error set above, so that a second body file is not reported as
    // something else.
    if (!error.empty()) {
    } else if (quote_file.empty() != nonce_text.empty())
      error = "--quote and --nonce go together";
    else if (!db.empty() && comment_text.empty())
      error = "--db goes with --comment";
    else if (!comment_text.empty() && db.empty())
      error = "--comment needs --db";
    else if (sources != 1)
      error = "give either a body file, --quote and --nonce, or --db and --comment";
    else if (!comment_text.empty() && !ParseCount(comment_text, 999999999, comment_id))
      error = "--comment wants a comment number, not " + comment_text;
    else if (!quote_file.empty() && !endpoint_name.empty() && endpoint_name != "subscriber")
      error = "a quote blob with its nonce is a reader's; --endpoint must be subscriber";
    else if (!comment_text.empty() && !endpoint_name.empty() && endpoint_name != "comment")
      error = "a stored comment is checked for the comment endpoint; --endpoint must be comment";
    else if (!endpoint_name.empty() && endpoint_name != "subscriber" && endpoint_name != "comment")
      error = "--endpoint is subscriber or comment";
    parsed = error.empty();
  }
  int status = kExitOk;
  if (!Usage(parsed, help, error, "verify", kVerifyHelp, out, err, status)) return status;

  Bytes body;
  if (!quote_file.empty()) {
    auto blob = ReadFileBytes(quote_file);
    if (!blob) {
      err << "dravik-server: cannot read " << quote_file << "\n";
      return kExitFailed;
    }
    // Hex is tried first, and anything that does not decode to exactly kNonceBytes is then taken
    // as a file name. "abcd" decodes to two bytes, so it is opened as a file; a file named with 40
    // hex digits needs a path such as "./" in front.
    std::optional<Bytes> nonce = ParseHex(nonce_text);
    if (!nonce || nonce->size() != kNonceBytes) nonce = ReadFileBytes(nonce_text);
    if (!nonce || nonce->size() != kNonceBytes) {
      err << "dravik-server: --nonce is neither 40 hex digits nor a file of 20 bytes\n";
      return kExitFailed;
    }
    // The body the reader would have sent with them.
    body = *blob;
    // By the sizes in the help, 436 bytes of quote and 20 of nonce make a reader body of 456. The
    // blob's own size is not tested here, so a blob of another length goes on to VerifyRequest as
    // it is.
    body.insert(body.end(), nonce->begin(), nonce->end());
    endpoint_name = "subscriber";
  } else if (!comment_text.empty()) {
    auto store = OpenStore(db, StoreOptions{false, false}, err);
    if (!store) return kExitFailed;
    auto comments = store->Comments(error);
    if (!comments) {
      err << "dravik-server: " << error << "\n";
      return kExitFailed;
    }
    // The store hands over all the comments and the wanted one is searched for by number, so the
    // cost grows with the table.
    auto it = std::find_if(comments->begin(), comments->end(),
                           [&](const StoredComment& c) { return c.id == comment_id; });
    if (it == comments->end()) {
      err << "dravik-server: no comment " << comment_id << " in " << store->where() << "\n";
      return kExitFailed;
    }
    auto rebuilt = CommentBody(*it);
    if (!rebuilt) {
      err << "dravik-server: comment " << comment_id
          << " was stored without its nonce and cannot be checked again\n";
      return kExitFailed;
    }
    body = std::move(*rebuilt);
    endpoint_name = "comment";
  } else {
    auto bytes = ReadFileBytes(body_file);
    if (!bytes) {
      err << "dravik-server: cannot read " << body_file << "\n";
      return kExitFailed;
    }
    body = std::move(*bytes);
    // An explicit --endpoint wins, then the name of a file kept by --save-refused, and the body's
    // size is the last resort. The name has to come before the size, because a refused body may
    // have the wrong length for its endpoint.
    if (endpoint_name.empty())
      if (auto kept = EndpointOfRefusedFile(body_file))
        endpoint_name = *kept == Endpoint::kSubscriber ? "subscriber" : "comment";
  }
  if (endpoint_name.empty())
    endpoint_name = body.size() == kReaderBodyBytes ? "subscriber" : "comment";
  // Only the two known names can get here: the option checks refused any other, and the branches
  // above set one of the two.
  Endpoint endpoint = endpoint_name == "subscriber" ? Endpoint::kSubscriber : Endpoint::kComment;

  TrustSet trust;
  std::vector<std::string> described;
  // Only the list for the chosen endpoint is loaded; settings for the other agent are not looked
  // at. A bad setting is a mistake on the command line, hence kExitUsage and not kExitFailed.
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

// Writes into `options` as it goes: settings that are not given keep the caller's values, and
// after a false return some may already have changed. Help and version are only recorded for the
// caller to act on, and a stray word is an error even beside --help.
bool ParseServeOptions(const std::vector<std::string>& args, ServeOptions& options,
                       std::string& error) {
  const option longs[] = {{"listen", required_argument, nullptr, kOptListen},
                          {"db", required_argument, nullptr, kOptDb},
                          {"trust-reader", required_argument, nullptr, kOptTrustReader},
                          {"trust-comment", required_argument, nullptr, kOptTrustComment},
                          {"nonce-ttl", required_argument, nullptr, kOptNonceTtl},
                          {"max-nonces", required_argument, nullptr, kOptMaxNonces},
                          {"samples", no_argument, nullptr, kOptSamples},
                          {"save-refused", required_argument, nullptr, kOptSaveRefused},
                          {"version", no_argument, nullptr, kOptVersion},
                          {"help", no_argument, nullptr, 'h'},
                          {}};
  std::vector<std::string> positional;
  bool ok = GetOptions(
      args, longs,
      [&](int code, const char* text) {
        // getopt leaves a null value for the options that take none, such as --samples, and a
        // std::string must not be built from a null pointer.
        std::string value = text ? text : "";
        switch (code) {
          case kOptListen: {
            // The last colon separates the port, so an IPv6 host keeps its own colons:
            // "[::1]:8080" gives the host "[::1]", brackets included, and port 8080.
            auto colon = value.rfind(':');
            std::string digits = colon == std::string::npos ? "" : value.substr(colon + 1);
            // The order matters: std::stoi runs only once the text is known to be one to five
            // digits, so it cannot throw. "localhost:70000" gets that far and fails the last
            // comparison; ":8080" fails because its host is empty. Port 0 is accepted.
            bool good = colon != std::string::npos && colon > 0 && !digits.empty() &&
                        digits.size() <= 5 &&
                        std::all_of(digits.begin(), digits.end(),
                                    [](char c) { return c >= '0' && c <= '9'; }) &&
                        std::stoi(digits) <= 65535;
            if (!good) {
              error = "--listen wants HOST:PORT, not " + value;
              return false;
            }
            options.host = value.substr(0, colon);
            options.port = std::stoi(digits);
            return true;
          }
          case kOptDb:
            options.db = value;
            return true;
          case kOptTrustReader:
            options.trust_reader.push_back(value);
            return true;
          case kOptTrustComment:
            options.trust_comment.push_back(value);
            return true;
          case kOptNonceTtl: {
            long seconds = 0;
            // The count goes through a local variable, so a refused value never reaches `options`.
            // The same holds for --max-nonces.
            if (!ParseCount(value, kMaxNonceTtlSeconds, seconds)) {
              error = "--nonce-ttl wants whole seconds from 1 to " +
                      std::to_string(kMaxNonceTtlSeconds) + ", not " + value;
              return false;
            }
            options.nonce_ttl = std::chrono::seconds(seconds);
            return true;
          }
          case kOptMaxNonces: {
            long count = 0;
            if (!ParseCount(value, kMaxMaxNonces, count)) {
              error = "--max-nonces wants a whole number from 1 to " +
                      std::to_string(kMaxMaxNonces) + ", not " + value;
              return false;
            }
            options.max_nonces = static_cast<size_t>(count);
            return true;
          }
          case kOptSamples:
            options.samples = true;
            return true;
          case kOptSaveRefused:
            if (value.empty()) {
              error = "--save-refused wants a directory";
              return false;
            }
            options.save_refused = value;
            return true;
          case kOptVersion:
            options.version = true;
            return true;
          default:
            options.help = true;
            return true;
        }
      },
      positional, error);
  // Looked at only when the options parsed, so an error from GetOptions or from the lambda is not
  // overwritten.
  if (ok && !positional.empty()) {
    error = "unknown argument " + positional[0];
    ok = false;
  }
  return ok;
}

// The defaults and limits in this text are written out by hand, while ParseServeOptions takes its
// bounds from kMaxNonceTtlSeconds and kMaxMaxNonces. Changing a bound means changing the number
// here as well.
std::string ServeHelp() {
  return "Usage: dravik-server [--listen HOST:PORT] [--db FILE|URI] [--samples]\n"
         "                     [--trust-reader HEX|PROGRAM]... [--trust-comment HEX|PROGRAM]...\n"
         "                     [--nonce-ttl SECONDS] [--max-nonces N] [--save-refused DIR]\n"
         "       dravik-server add-entry|list-entries|list-comments|verify [--help] ...\n"
         "       dravik-server --help | --version\n"
         "Serves the Dravik blog to its agents over HTTP: GET /Subscriber.ashx and\n"
         "GET /Comment.ashx issue a one-time 20-byte nonce; POST to them with a quote over it\n"
         "fetches the entries (UTF-16LE text) or stores a comment. Every refusal is a 4xx\n"
         "(or 503) answer with a short message, and a line on standard error naming the check\n"
         "that failed and the identity the body claims.\n"
         "  --listen HOST:PORT       where to listen (default 127.0.0.1:8080; [::1]:PORT for\n"
         "                           IPv6 loopback; port 0 takes any free port, which the\n"
         "                           ready line names). The port is taken before the\n"
         "                           database is opened.\n"
         "  --db FILE|URI            the database: a SQLite file (default dravik.db; created\n"
         "                           empty when missing) or a PostgreSQL connection URI,\n"
         "                           postgresql://USER@HOST:PORT/DB (the tables are created in\n"
         "                           an empty database; nonces are kept there too, so several\n"
         "                           servers on one database accept each nonce once). Give a\n"
         "                           password through PGPASSWORD or ~/.pgpass, not the URI,\n"
         "                           which others can read in the process list\n"
         "  --samples                put the sample entries into a database this start creates\n"
         "  --trust-reader X         a reader identity to accept: 40 hex digits, or the path of\n"
         "                           an agent program, whose identity is the SHA-1 of its file\n"
         "  --trust-comment X        the same for the comment agent; both repeatable. Without\n"
         "                           them no agent is trusted and every POST is refused\n"
         "  --nonce-ttl SECONDS      how long a nonce stays valid (default 120, at most 3600)\n"
         "  --max-nonces N           nonces outstanding at once (default 100000; with\n"
         "                           PostgreSQL, on the database as counted each second); when\n"
         "                           they are all taken and none has expired, a GET gets a 503\n"
         "  --save-refused DIR       keep each refused POST body as a new file in DIR (created\n"
         "                           when missing), at most 1000 files; verify reads them\n"
         "Limits: a request head of 8 KiB (431 beyond, 414 for the request line), a body of\n"
         "64 KiB, chunked or not (413); 10 s for a whole request to arrive, 5 s for its first\n"
         "byte (408 or a close), 10 s for its answer to leave; 1024 connections at once (503\n"
         "beyond); 16 PostgreSQL connections.\n"
         "Subcommands:\n"
         "  add-entry      add a blog entry\n"
         "  list-entries   print the entries\n"
         "  list-comments  print the stored comments\n"
         "  verify         check a saved request body or a stored comment, printing every check\n"
         "When it is ready the server prints \"dravik-server: listening on HOST:PORT\" on\n"
         "standard output. SIGTERM or SIGINT stops it: it stops accepting, finishes the\n"
         "requests it is reading or serving (for at most 10 s), answers them, and exits 0.\n";
}

std::string VersionText() {
  return dv::VersionLine("dravik-server");
}

// Adds to `set` and `described` without clearing them, and stops at the first setting that
// ParseTrust refuses; those before it stay added.
bool LoadTrust(const std::vector<std::string>& settings, TrustSet& set,
               std::vector<std::string>& described, std::string& error) {
  for (const std::string& setting : settings) {
    auto id = ParseTrust(setting, error);
    if (!id) return false;
    // The same identity can be given twice, say as hex digits and as the program's path. It enters
    // the set once, but `described` still gets a line for each setting.
    if (!set.Contains(id->value)) set.identities.push_back(id->value);
    described.push_back(Hex(id->value) + (id->source.empty() ? "" : " (" + id->source + ")"));
  }
  return true;
}

// These names must match the ones RunSubcommand dispatches; a subcommand added to one list and not
// the other would be unreachable or reported as unknown.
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

// Prints the checks in the order they are listed, then a closing line, and returns the exit status
// that Verify passes on.
int PrintOutcome(const Outcome& outcome, std::ostream& out) {
  bool failed = false;
  for (const Check& c : outcome.checks) {
    // The three texts are all seven characters wide, which keeps the names of the checks in one
    // column.
    const char* verdict = c.verdict == Verdict::kPass   ? "pass   "
                          : c.verdict == Verdict::kFail ? "FAIL   "
                                                        : "not run";
    out << "  " << verdict << "  " << c.name;
    if (!c.reason.empty()) out << ": " << c.reason;
    out << "\n";
    // Only a failed check makes the outcome a refusal; one that was not run is shown but does not
    // count.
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
