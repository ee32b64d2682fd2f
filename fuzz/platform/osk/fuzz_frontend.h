// A frontend for the fuzz targets: at each wait it types a text of the input into every TextBox
// and presses the first button, and checks that the event document it caused reads back, with
// the agents' rules, to the text typed.
#pragma once

#include <cstdlib>

#include "platform/osk/engine.h"
#include "tests/platform/osk/event_reader.h"

namespace oskfuzz {

inline void Collect(const osk::Element& e, std::vector<const osk::Element*>& boxes,
                    const osk::Element*& button) {
  if (e.kind == osk::Kind::kTextBox && !e.id.empty()) boxes.push_back(&e);
  if (e.kind == osk::Kind::kButton && !e.id.empty() && !button) button = &e;
  for (const auto& c : e.children) Collect(*c, boxes, button);
}

// Checks that the document of a Click on `id` in `w` reads back to the window's values.
inline void CheckEvent(const osk::Window& w, std::u16string_view id) {
  const std::u16string doc = osk::EventDocument(*w.root, id);
  osktest::Event ev;
  std::string error;
  if (!osktest::ReadEvent(doc, ev, error)) abort();
  if (ev.type != u"Click" || ev.id != id) abort();
  for (const auto& entry : ev.state) {
    const osk::Element* e = w.Find(entry.id);
    if (entry.id.empty()) continue;
    if (!e) abort();
    // NUL cannot travel in a NUL-terminated document; everything else must.
    if (e->kind == osk::Kind::kTextBox && entry.value != e->text) abort();
  }
}

class FuzzFrontend : public osk::Frontend {
 public:
  explicit FuzzFrontend(std::u16string text) : text_(std::move(text)) {}
  bool WaitForInput(osk::EngineView& engine, osk::Handle window) override {
    if (++waits_ > 4) return false;
    const osk::Handle input = engine.InputWindow();
    const osk::Window* w = engine.Find(input);
    if (!w || !w->root) return false;
    std::vector<const osk::Element*> boxes;
    const osk::Element* button = nullptr;
    Collect(*w->root, boxes, button);
    for (const osk::Element* box : boxes) {
      const std::u16string id = box->id;
      if (engine.TypeText(input, id, text_) != osk::kOk) abort();
    }
    if (button) {
      const std::u16string id = button->id;
      CheckEvent(*w, id);
      return engine.Press(input, id) == osk::kOk;
    }
    return engine.Close(input) == osk::kOk;
  }

 private:
  std::u16string text_;
  int waits_ = 0;
};

}  // namespace oskfuzz
