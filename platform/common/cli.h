// The command-line convention every program of the platform follows, on top of getopt_long:
// long options as `--name VALUE` or `--name=VALUE` (a unique prefix of a name also counts, as
// GNU programs allow), `--help`/`-h` prints the help on standard output and exits 0,
// `--version` prints the version line and exits 0. An unknown option, a missing value, a value
// given to an option that takes none, or a value the program refuses is a usage error: one line
// "PROGRAM: REASON", then the usage, on standard error, and exit status 2.
//
// Options come first: the first argument that is not an option (or "--") ends them, and it and
// everything after it are operands.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dv::cli {

struct Option {
  const char* name;  // without the leading "--"
  bool takes_value;
};

struct Program {
  std::string_view name;   // as it starts every message: "dvhost"
  std::string_view usage;  // the synopsis, "Usage: dvhost --listen unix:PATH ...\n", may be
                           // several lines
  std::string_view help;   // what --help prints after the synopsis and a blank line
};

// Takes one option as it is met: `name` is the option's name from the table (also when a prefix
// was typed), `value` its value (empty for an option without one). Returns the empty string to
// accept it, or the reason for refusing it ("--max-sessions: 'x' is not a whole number").
using Apply = std::function<std::string(std::string_view name, std::string_view value)>;

// Parses argv[1..argc). Returns nullopt when the program should go on, or the status main
// should return: 0 after --help or --version (already printed), 2 after a usage error (already
// reported). Operands go to `operands` when it is given; without it any operand is a usage
// error. Not reentrant (getopt's state is global).
std::optional<int> Parse(int argc, char** argv, const Program& program,
                         std::span<const Option> options, const Apply& apply,
                         std::vector<std::string>* operands = nullptr);

// Reports a usage error the program found after Parse ("--listen unix:PATH is required") the
// same way: the line and the usage on standard error. Returns 2.
int UsageError(const Program& program, std::string_view reason);

// The text --help prints: the synopsis, a blank line, the help.
std::string HelpText(const Program& program);

}  // namespace dv::cli
