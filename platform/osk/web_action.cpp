// The reader of the web page's action bodies. It trusts nothing in them: every field is
// checked for its form before the action reaches the engine.
#include "platform/osk/web_action.h"

#include "platform/common/utf.h"

namespace osk {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of at most 19 digits, so it cannot overflow.
bool Number(std::string_view text, uint64_t limit, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > limit) return false;
  out = n;
  return true;
}

// Strict UTF-8: a value that is not well formed is refused, never patched.
bool DecodeUtf8(const std::string& text, std::u16string& out) {
  size_t replaced = 0;
  out = dv::Utf8ToUtf16(text, &replaced);
  return replaced == 0;
}

}  // namespace

bool DecodeFormValue(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool ParseWebAction(std::string_view body, WebAction& action, std::string& error) {
  action = WebAction{};
  if (body.size() > kMaxActionBody) {
    error = "action body too large";
    return false;
  }
  enum Field { kDriver, kGen, kSeq, kWindow, kOp, kId, kText, kCheck, kFields };
  static constexpr std::string_view kNames[kFields] = {"driver", "gen", "seq",  "window",
                                                       "op",     "id",  "text", "check"};
  std::string values[kFields];
  bool seen[kFields] = {};
  size_t at = 0;
  while (at <= body.size() && !body.empty()) {
    size_t end = body.find('&', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      error = "a field without '='";
      return false;
    }
    const std::string_view name = pair.substr(0, eq);
    int field = -1;
    for (int f = 0; f < kFields; ++f)
      if (kNames[f] == name) field = f;
    if (field < 0) {
      error = "unknown field \"" + std::string(name.substr(0, 32)) + "\"";
      return false;
    }
    if (seen[field]) {
      error = "field \"" + std::string(name) + "\" given twice";
      return false;
    }
    seen[field] = true;
    if (!DecodeFormValue(pair.substr(eq + 1), values[field])) {
      error = "bad percent-encoding in \"" + std::string(name) + "\"";
      return false;
    }
    at = end + 1;
  }
  for (int f : {kDriver, kGen, kSeq, kWindow, kOp}) {
    if (!seen[f]) {
      error = "field \"" + std::string(kNames[f]) + "\" missing";
      return false;
    }
  }
  action.driver = values[kDriver];
  if (action.driver.empty() || action.driver.size() > 64) {
    error = "bad driver";
    return false;
  }
  uint64_t window = 0;
  if (!Number(values[kGen], UINT64_MAX, action.gen) ||
      !Number(values[kSeq], UINT64_MAX, action.seq) ||
      !Number(values[kWindow], 0xFFFFFFFF, window)) {
    error = "bad number";
    return false;
  }
  action.window = static_cast<Handle>(window);
  const std::string& op = values[kOp];
  bool wants_id = true, wants_text = false, wants_check = false;
  if (op == "type") {
    action.op = WebAction::Op::kType, wants_text = true;
  } else if (op == "check") {
    action.op = WebAction::Op::kCheck, wants_check = true;
  } else if (op == "press") {
    action.op = WebAction::Op::kPress;
  } else if (op == "close") {
    action.op = WebAction::Op::kClose, wants_id = false;
  } else {
    error = "unknown op";
    return false;
  }
  if (seen[kId] != wants_id || seen[kText] != wants_text || seen[kCheck] != wants_check) {
    error = "fields do not match op \"" + op + "\"";
    return false;
  }
  if (wants_id && (!DecodeUtf8(values[kId], action.id) || action.id.empty())) {
    error = "bad id";
    return false;
  }
  if (wants_text && !DecodeUtf8(values[kText], action.text)) {
    error = "text is not UTF-8";
    return false;
  }
  if (wants_check) {
    const std::string& c = values[kCheck];
    if (c == "Checked") {
      action.check = Check::kChecked;
    } else if (c == "Unchecked") {
      action.check = Check::kUnchecked;
    } else if (c == "Indeterminate") {
      action.check = Check::kIndeterminate;
    } else {
      error = "bad check state";
      return false;
    }
  }
  return true;
}

}  // namespace osk
