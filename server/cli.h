// The command line of dravik-server: the options of the server itself and the operator's
// subcommands (add-entry, list-entries, list-comments, verify). Everything here writes to the
// streams it is given and returns an exit status, so tests can run it in-process.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "server/request.h"
#include "server/trust.h"

namespace dravik {

inline constexpr const char* kDefaultDb = "dravik.db";
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 8080;
// Longest nonce lifetime: with the nonce cap, a longer one would let a flood of GETs hold the
// book full for that long.
inline constexpr long kMaxNonceTtlSeconds = 3600;
inline constexpr long kMaxMaxNonces = 10000000;

// Exit statuses: 0 success, 1 a check or an operation failed, 2 a usage error.
inline constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

struct ServeOptions {
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  std::string db = kDefaultDb;
  std::vector<std::string> trust_reader;  // settings as given: hex or program paths
  std::vector<std::string> trust_comment;
  std::chrono::seconds nonce_ttl{120};
  size_t max_nonces = 100000;
  bool samples = false;      // a database this start creates gets the sample entries
  std::string save_refused;  // directory for refused bodies; empty: none kept
  bool help = false;
  bool version = false;
};

// Parses the server's own options (the arguments after the program name, when the first is no
// subcommand): "--name VALUE" and "--name=VALUE" alike. False with `error` set on a usage error.
bool ParseServeOptions(const std::vector<std::string>& args, ServeOptions& options,
                       std::string& error);

std::string ServeHelp();
// "dravik-server 0.2.0 (build settings ...)"
std::string VersionText();

// Turns trust settings into a trust set; `described` gets one line per identity for the log.
// False with `error` set when a setting is neither hex nor a readable program.
bool LoadTrust(const std::vector<std::string>& settings, TrustSet& set,
               std::vector<std::string>& described, std::string& error);

bool IsSubcommand(const std::string& word);

// Runs a subcommand; `args` are the words after its name.
int RunSubcommand(const std::string& name, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err);

// Prints every check of a verification and returns the exit status it earns: 0 when no check
// failed, 1 otherwise.
int PrintOutcome(const Outcome& outcome, std::ostream& out);

}  // namespace dravik
