#include "platform/osk/script.h"

#include <algorithm>
#include <cstdio>

namespace osk {
namespace {

struct Token {
  std::u16string text;
  bool quoted = false;
};

// Far more than any field of the agents holds, and small enough to build at once.
constexpr size_t kMaxRepeated = 1 << 20;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cuts the arguments of a line into bare words and quoted strings. A quoted string knows the
// escapes \\ \" \n \r \t and \uXXXX (one UTF-16 unit), and may be followed by *N to repeat it.
bool Tokenize(std::string_view rest, std::vector<Token>& tokens, std::string& error) {
  size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == ' ' || rest[i] == '\t') {
      ++i;
      continue;
    }
    Token token;
    if (rest[i] != '"') {
      const size_t start = i;
      while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') ++i;
      token.text = FromUtf8(rest.substr(start, i - start));
      tokens.push_back(std::move(token));
      continue;
    }
    token.quoted = true;
    ++i;
    std::string raw;  // UTF-8 between escapes
    auto flush = [&] {
      token.text += FromUtf8(raw);
      raw.clear();
    };
    bool closed = false;
    while (i < rest.size()) {
      const char c = rest[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        raw.push_back(c);
        continue;
      }
      if (i >= rest.size()) break;
      const char e = rest[i++];
      switch (e) {
        case '\\':
        case '"':
          raw.push_back(e);
          break;
        case 'n':
          raw.push_back('\n');
          break;
        case 'r':
          raw.push_back('\r');
          break;
        case 't':
          raw.push_back('\t');
          break;
        case 'u': {
          int unit = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = i < rest.size() ? HexDigit(rest[i]) : -1;
            if (d < 0) {
              error = "\\u needs four hexadecimal digits";
              return false;
            }
            unit = unit * 16 + d;
            ++i;
          }
          flush();
          token.text.push_back(static_cast<char16_t>(unit));
          break;
        }
        default:
          error = std::string("unknown escape \\") + e;
          return false;
      }
    }
    if (!closed) {
      error = "quoted text not closed";
      return false;
    }
    flush();
    if (i < rest.size() && rest[i] == '*') {
      ++i;
      size_t count = 0, digits = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && digits < 7) {
        count = count * 10 + static_cast<size_t>(rest[i++] - '0');
        ++digits;
      }
      if (digits == 0 || (i < rest.size() && rest[i] != ' ' && rest[i] != '\t')) {
        error = "*N after quoted text needs a count below 10000000";
        return false;
      }
      if (token.text.size() * count > kMaxRepeated) {
        error = "*N makes more than " + std::to_string(kMaxRepeated) + " characters";
        return false;
      }
      std::u16string once = std::move(token.text);
      token.text.clear();
      token.text.reserve(once.size() * count);
      for (size_t k = 0; k < count; ++k) token.text += once;
    } else if (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') {
      error = "quoted text must be followed by a space";
      return false;
    }
    tokens.push_back(std::move(token));
  }
  return true;
}

std::u16string Join(const std::vector<Token>& tokens, size_t from) {
  std::u16string out;
  for (size_t k = from; k < tokens.size(); ++k) {
    if (k > from) out.push_back(u' ');
    out += tokens[k].text;
  }
  return out;
}

std::string Quote(std::u16string_view text) {
  std::string s = ToUtf8(text.substr(0, 200));
  if (text.size() > 200) s += "...";
  return "\"" + s + "\"";
}

bool Shows(const Element& e, std::u16string_view text) {
  if (e.HasText() && e.text.find(text) != std::u16string::npos) return true;
  return std::any_of(e.children.begin(), e.children.end(),
                     [&](const auto& child) { return Shows(*child, text); });
}

void RenderElement(const Element& e, std::string& out) {
  switch (e.kind) {
    case Kind::kText:
      out += ToUtf8(e.text) + "\n";
      break;
    case Kind::kButton:
      out += "[" + ToUtf8(e.text) + "]\n";
      break;
    case Kind::kCheckBox:
      out += std::string(e.check == Check::kChecked         ? "[x] "
                         : e.check == Check::kIndeterminate ? "[-] "
                                                            : "[ ] ") +
             ToUtf8(e.text) + "\n";
      break;
    case Kind::kRadioButton:
      out += std::string(e.check == Check::kChecked ? "(*) " : "( ) ") + ToUtf8(e.text) + "\n";
      break;
    case Kind::kTextBox: {
      out += "TextBox" + (e.id.empty() ? std::string() : " " + ToUtf8(e.id)) + ":\n";
      const std::string text = ToUtf8(e.text);
      size_t start = 0;
      while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out += "  | " + text.substr(start, nl - start) + "\n";
        start = nl + 1;
      }
      break;
    }
    default:
      for (const auto& child : e.children) RenderElement(*child, out);
      break;
  }
}

}  // namespace

bool ParseScript(std::string_view script, std::vector<ScriptLine>& lines, std::string& error) {
  using Op = ScriptLine::Op;
  static constexpr std::pair<const char*, Op> kOps[] = {
      {"type", Op::kType},
      {"check", Op::kCheck},
      {"press", Op::kPress},
      {"close", Op::kClose},
      {"expect", Op::kExpect},
      {"expect-absent", Op::kExpectAbsent},
      {"expect-value", Op::kExpectValue},
      {"expect-window", Op::kExpectWindow},
      {"expect-closed", Op::kExpectClosed},
      {"show", Op::kShow},
      {"end", Op::kEnd},
  };
  lines.clear();
  int number = 0;
  size_t start = 0;
  while (start <= script.size()) {
    size_t nl = script.find('\n', start);
    if (nl == std::string_view::npos) nl = script.size();
    std::string_view line = script.substr(start, nl - start);
    start = nl + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    const size_t space = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view word = line.substr(0, space);
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    ScriptLine parsed;
    parsed.number = number;
    parsed.source = std::string(line);
    const auto* op = std::find_if(std::begin(kOps), std::end(kOps),
                                  [&](const auto& entry) { return word == entry.first; });
    if (op == std::end(kOps)) return fail("unknown command \"" + std::string(word) + "\"");
    parsed.op = op->second;
    std::vector<Token> args;
    std::string why;
    if (!Tokenize(line.substr(space), args, why)) return fail(why);
    switch (parsed.op) {
      case Op::kType:
      case Op::kExpectValue:
        if (args.empty()) return fail(std::string(word) + " needs an ID");
        parsed.id = args[0].text;
        parsed.text = Join(args, 1);
        parsed.has_text = true;
        break;
      case Op::kCheck:
        if (args.size() != 2) return fail("check needs an ID and a state");
        parsed.id = args[0].text;
        if (args[1].text == u"Checked") {
          parsed.check = Check::kChecked;
        } else if (args[1].text == u"Unchecked") {
          parsed.check = Check::kUnchecked;
        } else if (args[1].text == u"Indeterminate") {
          parsed.check = Check::kIndeterminate;
        } else {
          return fail("the state is Checked, Unchecked or Indeterminate");
        }
        break;
      case Op::kPress:
        if (args.empty()) return fail("press needs the ID of a button");
        parsed.id = Join(args, 0);
        break;
      case Op::kExpect:
      case Op::kExpectAbsent:
        parsed.text = Join(args, 0);
        if (parsed.text.empty()) return fail(std::string(word) + " needs a text");
        parsed.has_text = true;
        break;
      case Op::kExpectWindow:
        parsed.text = Join(args, 0);
        parsed.has_text = !parsed.text.empty();
        break;
      default:
        if (!args.empty()) return fail(std::string(word) + " takes no arguments");
        break;
    }
    lines.push_back(std::move(parsed));
  }
  return true;
}

std::string RenderWindow(const Window& window) {
  std::string out;
  if (window.root) RenderElement(*window.root, out);
  return out;
}

ScriptFrontend::ScriptFrontend(std::vector<ScriptLine> lines, Sink out)
    : lines_(std::move(lines)), out_(std::move(out)) {}

void ScriptFrontend::WindowCreated(EngineView& engine, Handle window) {
  open_.push_back(window);
}

void ScriptFrontend::WindowDestroyed(EngineView& engine, Handle window) {
  if (!rendered_.count(window)) Render(engine, window, "closed before any input");
  open_.erase(std::remove(open_.begin(), open_.end(), window), open_.end());
  rendered_.erase(window);
}

void ScriptFrontend::Render(EngineView& engine, Handle window, std::string_view why) {
  const Window* w = engine.Find(window);
  if (!w) return;
  rendered_.insert(window);
  std::string block = "--- window " + std::to_string(window);
  if (w->parent) block += " over window " + std::to_string(w->parent);
  block += " (" + std::string(why) + ") ---\n";
  block += RenderWindow(*w);
  block += "--- end of window " + std::to_string(window) + " ---\n";
  out_(block);
}

void ScriptFrontend::Fail(EngineView& engine, const ScriptLine& line, Handle window,
                          const std::string& why) {
  failed_ = true;
  stopped_ = true;
  std::string block =
      "script: line " + std::to_string(line.number) + ": FAILED: " + line.source + ": " + why;
  const Window* w = window ? engine.Find(window) : nullptr;
  if (w) {
    block += "; window " + std::to_string(window) + " showed:\n" + RenderWindow(*w) +
             "--- end of window " + std::to_string(window) + " ---\n";
  } else {
    block += "; no window is open\n";
  }
  out_(block);
}

bool ScriptFrontend::Run(EngineView& engine, Handle window, const ScriptLine& line,
                         bool& ends_wait) {
  using Op = ScriptLine::Op;
  ends_wait = false;
  const Window* w = window ? engine.Find(window) : nullptr;
  auto action_failed = [&](uint32_t status) {
    std::string why;
    switch (status) {
      case kStatusNoSuchElement:
        why = "no element with ID " + Quote(line.id);
        break;
      case kStatusNoSuchProperty:
        why = "element " + Quote(line.id) + " is not " +
              (line.op == Op::kType    ? "a TextBox"
               : line.op == Op::kPress ? "a Button"
                                       : "a CheckBox or RadioButton");
        break;
      case kStatusWindowBlocked:
        why = "the window has a modal window over it";
        break;
      default:
        why = "status " + std::to_string(status);
        break;
    }
    Fail(engine, line, window, why);
    return false;
  };
  const bool acts = line.op == Op::kType || line.op == Op::kCheck || line.op == Op::kPress ||
                    line.op == Op::kClose || line.op == Op::kExpect ||
                    line.op == Op::kExpectAbsent || line.op == Op::kExpectValue;
  if (acts && !w) {
    Fail(engine, line, 0, ended_ ? "the agent has ended" : "no window takes input");
    return false;
  }
  switch (line.op) {
    case Op::kType:
      if (uint32_t s = engine.TypeText(window, line.id, line.text)) return action_failed(s);
      return true;
    case Op::kCheck:
      if (uint32_t s = engine.SetCheck(window, line.id, line.check)) return action_failed(s);
      return true;
    case Op::kPress:
    case Op::kClose: {
      const uint32_t s =
          line.op == Op::kPress ? engine.Press(window, line.id) : engine.Close(window);
      if (s) return action_failed(s);
      last_action_window_ = window;
      windows_at_last_action_ = open_;
      ends_wait = true;
      return true;
    }
    case Op::kExpect:
      if (!Shows(*w->root, line.text)) {
        Fail(engine, line, window, "the text is not shown");
        return false;
      }
      return true;
    case Op::kExpectAbsent:
      if (Shows(*w->root, line.text)) {
        Fail(engine, line, window, "the text is shown");
        return false;
      }
      return true;
    case Op::kExpectValue: {
      const Element* e = w->Find(line.id);
      if (!e || !e->HasText()) {
        Fail(engine, line, window, "no element with ID " + Quote(line.id) + " and a text");
        return false;
      }
      if (e->text != line.text) {
        Fail(engine, line, window, "it holds " + Quote(e->text));
        return false;
      }
      return true;
    }
    case Op::kExpectWindow: {
      const bool fresh =
          window && std::find(windows_at_last_action_.begin(), windows_at_last_action_.end(),
                              window) == windows_at_last_action_.end();
      if (!fresh) {
        Fail(engine, line, window, "no new window appeared");
        return false;
      }
      if (line.has_text && !Shows(*w->root, line.text)) {
        Fail(engine, line, window, "the new window does not show the text");
        return false;
      }
      return true;
    }
    case Op::kExpectClosed:
      if (!last_action_window_) {
        Fail(engine, line, window, "no window was acted on yet");
        return false;
      }
      if (std::find(open_.begin(), open_.end(), last_action_window_) != open_.end()) {
        Fail(engine, line, last_action_window_, "the window is still open");
        return false;
      }
      return true;
    case Op::kShow:
      if (w) {
        Render(engine, window, "shown");
      } else {
        out_("script: line " + std::to_string(line.number) + ": show: no window is open\n");
      }
      return true;
    case Op::kEnd:
      stopped_ = true;
      out_("script: line " + std::to_string(line.number) + ": end: no more input\n");
      return true;
  }
  return true;
}

bool ScriptFrontend::WaitForInput(EngineView& engine, Handle window) {
  // Actions go to the window that takes input: the agent waits on it, or on one below it.
  const Handle input = engine.InputWindow() ? engine.InputWindow() : window;
  if (!rendered_.count(input)) Render(engine, input, "appeared");
  if (stopped_) return false;
  while (next_ < lines_.size()) {
    const ScriptLine& line = lines_[next_];
    bool ends_wait = false;
    if (!Run(engine, input, line, ends_wait)) return false;
    ++next_;
    if (ends_wait) return true;
    if (stopped_) return false;
  }
  stopped_ = true;
  out_("script: end of script; no more input for window " + std::to_string(input) + "\n");
  return false;
}

void ScriptFrontend::AgentEnded(EngineView& engine) {
  if (ended_) return;
  ended_ = true;
  // What is left is checked against the windows that remain (none once the agent is gone).
  while (!failed_ && next_ < lines_.size()) {
    const ScriptLine& line = lines_[next_];
    if (line.op == ScriptLine::Op::kEnd) {
      ++next_;
      continue;
    }
    bool ends_wait = false;
    if (!Run(engine, 0, line, ends_wait)) break;
    ++next_;
  }
  if (failed_) {
    out_("script: FAILED\n");
  } else if (!lines_.empty()) {  // without a script there is nothing to report
    out_("script: passed (" + std::to_string(lines_.size()) + " lines)\n");
  }
}

}  // namespace osk
