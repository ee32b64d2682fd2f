// What the OSK engine shows to a frontend, and what a frontend may do to it.
//
// The engine (engine.h) owns the windows: each one is a tree of elements built from the markup
// that an agent sent. A frontend draws those trees and turns what the user does into actions
// on the engine (type into a TextBox, set a check state, press a button, close a window); the
// engine then queues the event documents that the agent fetches.
//
// Everything runs on one thread. The engine calls the frontend's notifications after each
// change, and calls WaitForInput when the agent asks for an event that is not queued yet: the
// frontend then reads the user's input (a script, or the keyboard) until an event for that
// window is queued, or says that no input will come. Actions called from inside WaitForInput
// take effect at once.
//
// Modality: a window created with a parent is modal over it. A window that has children takes
// no input; the one that does is the newest window without children (InputWindow).
//
// Frontends in the tree: the script frontend (script.h) and the terminal frontend
// (terminal.cpp, reached through MakeTerminalFrontend).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/utf.h"

namespace osk {

using Handle = uint32_t;  // a window handle; 0 is no window

// Statuses of the engine's calls and of frontend actions (negative is failure).
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kStatusNotImplemented = 0xC0000002;    // unknown function identifier
inline constexpr uint32_t kStatusNoSuchWindow = 0xC0000008;      // handle not open
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;  // missing or empty argument
inline constexpr uint32_t kStatusBadRequest = 0xC0003000;  // request not in the marshalling format
inline constexpr uint32_t kStatusBadMarkup = 0xC0003001;   // markup refused (see engine.h)
inline constexpr uint32_t kStatusNoSuchElement = 0xC0003002;   // no element with that ID
inline constexpr uint32_t kStatusNoSuchProperty = 0xC0003003;  // property not held by element
inline constexpr uint32_t kStatusInputEnded = 0xC0003004;  // the frontend will send no more input
inline constexpr uint32_t kStatusWindowBlocked = 0xC0003005;  // a modal child window is open
inline constexpr uint32_t kStatusBadValue = 0xC0003006;       // value not valid for the property

inline bool Failed(uint32_t status) {
  return (status & 0x80000000u) != 0;
}

enum class Kind {
  kFlowPanel,     // children side by side, wrapping
  kDockPanel,     // children docked to its edges in order, the last Fill takes the rest
  kText,          // static text
  kTextBox,       // editable text
  kButton,        // text label; pressing it queues a Click
  kElement,       // plain container
  kBoxedElement,  // container with a frame
  kCheckBox,      // text label and a check state
  kRadioButton,   // text label and a check state
};

enum class Dock { kNone, kTop, kBottom, kLeft, kRight, kFill };

enum class Check { kUnchecked, kChecked, kIndeterminate };

// Left, top, right, bottom, as the markup's "a", "h,v" or "l,t,r,b" give them.
struct Thickness {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Thickness&) const = default;
};

// A colour from a name or "#RRGGBB"; unset means inherited from the enclosing element.
struct Colour {
  bool set = false;
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

struct Element {
  Kind kind = Kind::kElement;
  std::u16string id;    // the ID attribute; empty when none
  std::u16string text;  // Text, TextBox, Button, CheckBox, RadioButton: content (live value)
  Check check = Check::kUnchecked;  // CheckBox, RadioButton
  Thickness margin, padding;
  Dock dock = Dock::kNone;
  std::optional<int> width, height;  // as written (markup units, about one pixel)
  Colour background, foreground;
  std::string font_family;  // empty: inherited
  std::string font_size;    // as written, e.g. "10pt"; empty: inherited
  Element* parent = nullptr;
  std::vector<std::unique_ptr<Element>> children;

  bool IsContainer() const {
    return kind == Kind::kFlowPanel || kind == Kind::kDockPanel || kind == Kind::kElement ||
           kind == Kind::kBoxedElement;
  }
  bool HasText() const { return !IsContainer(); }
};

struct Window {
  Handle handle = 0;
  Handle parent = 0;             // 0: a top-level window
  std::vector<Handle> children;  // modal windows over this one, oldest first
  bool flag = false;             // the window flag of the agent (set FALSE before its event loop)
  std::unique_ptr<Element> root;
  size_t queued_events = 0;

  // Depth-first, document order; null when no element has that ID.
  const Element* Find(std::u16string_view id) const;
};

// The engine as a frontend sees it.
class EngineView {
 public:
  virtual ~EngineView() = default;

  // Open windows in the order they were created.
  virtual std::vector<Handle> Windows() const = 0;
  virtual const Window* Find(Handle window) const = 0;
  // The window that takes input (the newest one without modal children), 0 when none.
  virtual Handle InputWindow() const = 0;

  // User actions. Each returns kOk or a failure status, and changes nothing on failure:
  // kStatusNoSuchWindow, kStatusWindowBlocked (the window has a modal child),
  // kStatusNoSuchElement, kStatusNoSuchProperty (wrong kind of element).
  // Replace a TextBox's text.
  virtual uint32_t TypeText(Handle window, std::u16string_view id, std::u16string_view text) = 0;
  // Set the state of a CheckBox or RadioButton (a RadioButton unchecks the others of its panel).
  virtual uint32_t SetCheck(Handle window, std::u16string_view id, Check check) = 0;
  // Press a Button: queues a Click event for its ID.
  virtual uint32_t Press(Handle window, std::u16string_view id) = 0;
  // The user closes the window without a button: queues a Click event for the ID "Close".
  virtual uint32_t Close(Handle window) = 0;
};

class Frontend {
 public:
  virtual ~Frontend() = default;

  // Notifications, after the change. WindowDestroyed is called while the window can still be
  // found, just before it goes (children first).
  virtual void WindowCreated(EngineView& engine, Handle window) {}
  virtual void WindowDestroyed(EngineView& engine, Handle window) {}
  virtual void ElementChanged(EngineView& engine, Handle window, const Element& element) {}
  virtual void FlagChanged(EngineView& engine, Handle window) {}
  // The agent has gone (its channel closed); its windows are destroyed first.
  virtual void AgentEnded(EngineView& engine) {}

  // The agent waits for an event of `window` and none is queued. Return true once an action
  // has queued one (the engine asks again if it was for another window), false when no more
  // input will come: the engine then fails the agent's call with kStatusInputEnded.
  virtual bool WaitForInput(EngineView& engine, Handle window) = 0;
};

// The terminal frontend (terminal.cpp). Null with a message in `error` when the terminal
// cannot be used (standard input or output not a terminal, TERM unknown).
std::unique_ptr<Frontend> MakeTerminalFrontend(std::string& error);

// UTF-16 to UTF-8 and back for frontends, by the platform's one converter: a lone surrogate
// and each ill-formed part of a UTF-8 sequence become U+FFFD.
inline std::string ToUtf8(std::u16string_view text) {
  return dv::Utf16ToUtf8(text);
}
inline std::u16string FromUtf8(std::string_view text) {
  return dv::Utf8ToUtf16(text);
}

}  // namespace osk
