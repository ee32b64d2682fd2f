// The platform's command-line convention, on glibc's getopt_long.
#include "platform/common/cli.h"

#include <getopt.h>

#include <cstdio>

#include "platform/common/version.h"

namespace dv::cli {
namespace {

// Option values as getopt_long returns them: the program's options from kFirst on, so they
// never clash with the short option 'h'.
constexpr int kFirst = 256;

// The name typed in `argument` ("--max=3" -> "max").
std::string_view TypedName(std::string_view argument) {
  if (argument.rfind("--", 0) == 0) argument.remove_prefix(2);
  return argument.substr(0, argument.find('='));
}

// Why getopt_long refused `argument`: an unknown name, or a prefix of several.
std::string Unknown(std::string_view argument, const std::vector<option>& table) {
  const std::string_view typed = TypedName(argument);
  std::string candidates;
  int matches = 0;
  for (const option& o : table) {
    if (o.name == nullptr || std::string_view(o.name).rfind(typed, 0) != 0) continue;
    candidates += (matches++ == 0 ? "--" : ", --") + std::string(o.name);
  }
  if (!typed.empty() && matches > 1)
    return "ambiguous option '--" + std::string(typed) + "' (" + candidates + ")";
  return "unknown option '" + std::string(argument.substr(0, argument.find('='))) + "'";
}

}  // namespace

std::string HelpText(const Program& program) {
  std::string text(program.usage);
  if (!program.help.empty()) {
    text += "\n";
    text += program.help;
  }
  return text;
}

int UsageError(const Program& program, std::string_view reason) {
  std::string text(program.name);
  text += ": ";
  text += reason;
  text += "\n";
  text += program.usage;
  text += "Run '" + std::string(program.name) + " --help' for the options.\n";
  std::fputs(text.c_str(), stderr);
  return 2;
}

std::optional<int> Parse(int argc, char** argv, const Program& program,
                         std::span<const Option> options, const Apply& apply,
                         std::vector<std::string>* operands) {
  std::vector<option> table;
  for (size_t i = 0; i < options.size(); ++i) {
    table.push_back({options[i].name, options[i].takes_value ? required_argument : no_argument,
                     nullptr, kFirst + static_cast<int>(i)});
  }
  const int help = 'h', version = kFirst + static_cast<int>(options.size());
  table.push_back({"help", no_argument, nullptr, help});
  table.push_back({"version", no_argument, nullptr, version});
  table.push_back({nullptr, 0, nullptr, 0});
  auto name_of = [&](int value) -> std::string {
    if (value == help) return "--help";
    if (value == version) return "--version";
    if (value >= kFirst && value < version) return std::string("--") + options[value - kFirst].name;
    return std::string("-") + static_cast<char>(value);
  };

  // "+": options end at the first operand; ":": a missing value is told apart from an
  // unknown option. optind 0 starts getopt afresh, also when a program parses twice.
  opterr = 0;
  optind = 0;
  bool show_help = false, show_version = false;
  for (;;) {
    const int got = getopt_long(argc, argv, "+:h", table.data(), nullptr);
    if (got == -1) break;
    if (got == ':') return UsageError(program, name_of(optopt) + " needs a value");
    if (got == '?') {
      if (optopt == 0) return UsageError(program, Unknown(argv[optind - 1], table));
      if (optopt >= kFirst || optopt == help)
        return UsageError(program, name_of(optopt) + " takes no value");
      return UsageError(program,
                        "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
    }
    if (got == help) {
      show_help = true;
    } else if (got == version) {
      show_version = true;
    } else {
      const Option& o = options[static_cast<size_t>(got - kFirst)];
      const std::string reason = apply(o.name, o.takes_value && optarg ? optarg : "");
      if (!reason.empty()) return UsageError(program, reason);
    }
  }
  for (int i = optind; i < argc; ++i) {
    if (operands == nullptr)
      return UsageError(program, "unexpected argument '" + std::string(argv[i]) + "'");
    operands->push_back(argv[i]);
  }
  if (show_help) {
    std::fputs(HelpText(program).c_str(), stdout);
    return 0;
  }
  if (show_version) {
    std::printf("%s\n", VersionLine(program.name).c_str());
    return 0;
  }
  return std::nullopt;
}

}  // namespace dv::cli
