// The script frontend: plays a script of user actions against the engine's windows and writes a
// plain-text rendering of each window. Tests and headless runs drive the agents with it; the
// language is described in SCRIPT.md beside this file.
//
// The script runs only while the agent waits for an event (Frontend::WaitForInput), so every
// expectation sees the windows as the agent left them. Actions that do not end the wait (type,
// check) take effect at once; press and close queue an event and hand control back to the
// agent. When the script has no more actions, or an expectation failed, the wait ends without
// an event and the agent's call fails, which ends its event loop. Lines still unread when the
// agent ends are checked against the windows left (none): expect-closed passes, everything
// else fails.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/osk/frontend.h"

namespace osk {

// One line of a script, parsed.
struct ScriptLine {
  enum class Op {
    kType,          // type ID TEXT
    kCheck,         // check ID Checked|Unchecked|Indeterminate
    kPress,         // press ID
    kClose,         // close
    kExpect,        // expect TEXT
    kExpectAbsent,  // expect-absent TEXT
    kExpectValue,   // expect-value ID TEXT
    kExpectWindow,  // expect-window [TEXT]
    kExpectClosed,  // expect-closed
    kShow,          // show
    kEnd,           // end
  };
  int number = 0;  // line number in the script, from 1
  Op op = Op::kEnd;
  std::u16string id, text;
  bool has_text = false;
  Check check = Check::kUnchecked;
  std::string source;  // the line as written, for messages
};

// Parses a script; false with "line N: reason" in `error`.
bool ParseScript(std::string_view script, std::vector<ScriptLine>& lines, std::string& error);

// Plain-text rendering of a window: one line per Text, Button, CheckBox and RadioButton; for a
// TextBox "TextBox ID:" and then each line of its text behind "  | ".
std::string RenderWindow(const Window& window);

class ScriptFrontend final : public Frontend {
 public:
  // `out` receives the renderings and the script's report, one call per finished block.
  using Sink = std::function<void(std::string_view)>;
  ScriptFrontend(std::vector<ScriptLine> lines, Sink out);

  void WindowCreated(EngineView& engine, Handle window) override;
  void WindowDestroyed(EngineView& engine, Handle window) override;
  void AgentEnded(EngineView& engine) override;
  bool WaitForInput(EngineView& engine, Handle window) override;

  // True once an expectation or an action failed.
  bool failed() const { return failed_; }
  // True once every line ran and none failed.
  bool passed() const { return !failed_ && next_ == lines_.size(); }

 private:
  void Render(EngineView& engine, Handle window, std::string_view why);
  void Fail(EngineView& engine, const ScriptLine& line, Handle window, const std::string& why);
  // Runs one line; returns false when it failed. `ends_wait` is set for press and close.
  bool Run(EngineView& engine, Handle window, const ScriptLine& line, bool& ends_wait);

  std::vector<ScriptLine> lines_;
  Sink out_;
  size_t next_ = 0;
  bool failed_ = false;
  bool stopped_ = false;  // no more input: failure, "end", or the last line ran
  bool ended_ = false;    // AgentEnded was reported
  std::set<Handle> rendered_;
  Handle last_action_window_ = 0;
  std::vector<Handle> windows_at_last_action_;
  std::vector<Handle> open_;  // windows open now, oldest first
};

}  // namespace osk
