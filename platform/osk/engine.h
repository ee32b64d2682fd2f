// The OSK engine: windows built from markup, their properties and event queues, served as
// requests in the marshalling format.
//
// Markup: one root element; elements FlowPanel, DockPanel, Element, BoxedElement (containers,
// whitespace between children is ignored), Text, TextBox, Button, CheckBox, RadioButton
// (content: text only); attributes Padding, Margin ("a", "h,v" or "l,t,r,b"), Background,
// Foreground (a colour name or #RRGGBB), FontFamily, FontSize ("10", "10pt", "10px"), Dock
// (Top, Bottom, Left, Right, Fill), Width, Height (non-negative integers), ID, and Checked on
// a CheckBox or RadioButton. Anything else (XML that is not well formed, another element or
// attribute, a bad value, text inside a container, an element inside a text element, two
// elements with one ID, an ID that an event document cannot carry) is refused with
// kStatusBadMarkup and no window.
//
// Properties: no name or an empty name is an element's text; "Checked" is the check state of a
// CheckBox or RadioButton ("Checked", "Unchecked", "Indeterminate").
//
// Events: a pressed button queues <Event><Action Type="Click" ID="..."/><State>...</State>
// </Event>, listing every TextBox, CheckBox and RadioButton of the window in document order.
// A window that is closed without a button queues a Click for the ID "Close". The window
// flag (0x1019) is recorded and shown to the frontend; it changes nothing else. The length
// that 0x1013 returns is the document's length in characters, without the NUL.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/osk/event_document.h"
#include "platform/osk/frontend.h"
#include "platform/osk/markup.h"

namespace osk {

class Engine final : public EngineView {
 public:
  // `frontend` may be null: then no input ever comes. It must outlive the engine.
  explicit Engine(Frontend* frontend);
  // Destroys the windows still open and tells the frontend that the agent ended.
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Answers one request message (no frame length) with one reply message. A request that
  // cannot be read still gets a reply: the records its operation answers with, null markers
  // in place of out-values, and kStatusBadRequest.
  std::vector<uint8_t> Serve(std::span<const uint8_t> request);

  // The six operations, as Serve runs them.
  uint32_t CreateWindow(std::u16string_view markup, Handle parent, Handle& window);
  uint32_t DestroyWindow(Handle window);
  // Waits through the frontend until an event is queued; `document` empty with a failure
  // status when none will come.
  uint32_t GetEvent(Handle window, std::u16string& document);
  uint32_t SetProperty(Handle window, std::u16string_view id, const std::u16string* name,
                       std::u16string_view value);
  uint32_t GetProperty(Handle window, std::u16string_view id, const std::u16string* name,
                       std::u16string& value);
  uint32_t SetWindowFlag(Handle window, uint32_t flag);

  // EngineView
  std::vector<Handle> Windows() const override;
  const Window* Find(Handle window) const override;
  Handle InputWindow() const override;
  uint32_t TypeText(Handle window, std::u16string_view id, std::u16string_view text) override;
  uint32_t SetCheck(Handle window, std::u16string_view id, Check check) override;
  uint32_t Press(Handle window, std::u16string_view id) override;
  uint32_t Close(Handle window) override;

  // The last markup refusal or request fault, for diagnostics.
  const std::string& LastError() const { return last_error_; }

 private:
  struct Slot {
    Window window;
    std::deque<std::u16string> events;
  };
  Slot* FindSlot(Handle window);
  uint32_t Actionable(Handle window, std::u16string_view id, Slot*& slot, Element*& element);
  void QueueClick(Slot& slot, std::u16string_view id);
  void DestroyTree(Handle window);

  Frontend* frontend_;
  std::map<Handle, Slot> windows_;
  std::vector<Handle> order_;  // creation order
  Handle next_handle_ = 1;
  std::string last_error_;
};

}  // namespace osk
