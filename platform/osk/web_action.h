// The user's actions as the web page sends them: the body of a POST to /action, written as
// form fields (name=value pairs joined by '&', percent-encoded UTF-8, '+' for a space):
//
//   driver=ID  gen=N  seq=N  window=H  op=type|check|press|close  [id=ID]  [text=TEXT]
//   [check=Checked|Unchecked|Indeterminate]
//
// `driver` names the page that holds the windows, `gen` the agent the page saw (oskd serves
// one after another), `seq` orders the page's actions. `type` needs id and text, `check` id
// and check, `press` id; `close` needs neither. Each field at most once; any other field, a
// bad number, bad percent-encoding or UTF-8, or a field an operation does not take refuses the
// whole body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/osk/frontend.h"

namespace osk {

// The largest body the page may send (a TextBox's whole text travels with each edit).
inline constexpr size_t kMaxActionBody = 4u << 20;

struct WebAction {
  enum class Op { kType, kCheck, kPress, kClose };
  std::string driver;
  uint64_t gen = 0;
  uint64_t seq = 0;
  Handle window = 0;
  Op op = Op::kPress;
  std::u16string id;
  std::u16string text;
  Check check = Check::kUnchecked;
};

// Parses an action body; false with the reason in `error`.
bool ParseWebAction(std::string_view body, WebAction& action, std::string& error);

// Decodes one form value (percent-encoded UTF-8, '+' a space); false when malformed.
bool DecodeFormValue(std::string_view text, std::string& out);

}  // namespace osk
