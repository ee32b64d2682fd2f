// The web page's action bodies as the engine reads them (POST /action): arbitrary bytes into
// ParseWebAction. An accepted action is played on an engine that shows the comment form, as
// the web frontend plays it, and the Click that follows must be an event document the agents
// read, holding no surrogate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/osk/engine.h"
#include "platform/osk/text_input.h"
#include "platform/osk/web_action.h"
#include "tests/platform/osk/event_reader.h"
#include "tests/platform/osk/templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  osk::WebAction action;
  std::string error;
  if (!osk::ParseWebAction(body, action, error)) return 0;
  if (action.driver.empty()) abort();
  if (action.op != osk::WebAction::Op::kClose && action.id.empty()) abort();

  osk::Engine engine(nullptr);
  osk::Handle w = 0;
  if (engine.CreateWindow(osktest::kCommentForm, 0, w) != osk::kOk) abort();
  const osk::Handle target = action.window % 2 ? w : action.window;
  switch (action.op) {
    case osk::WebAction::Op::kType: {
      std::u16string text = action.text;
      osk::DropWideCharacters(text);
      engine.TypeText(target, action.id, text);
      break;
    }
    case osk::WebAction::Op::kCheck:
      engine.SetCheck(target, action.id, action.check);
      break;
    case osk::WebAction::Op::kPress:
      engine.Press(target, action.id);
      break;
    case osk::WebAction::Op::kClose:
      engine.Close(target);
      break;
  }
  if (engine.Press(w, u"Post") != osk::kOk) abort();
  std::u16string doc;
  for (int i = 0; i < 2 && engine.GetEvent(w, doc) == osk::kOk; ++i) {
    for (char16_t c : doc)
      if (c >= 0xD800 && c < 0xE000) abort();
    osktest::Event ev;
    if (!osktest::ReadEvent(doc, ev, error)) abort();
    for (const auto& entry : ev.state)
      for (char16_t c : entry.value)
        if (c >= 0xD800 && c < 0xE000) abort();
  }
  return 0;
}
