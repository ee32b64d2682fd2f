// Arbitrary script text into the script frontend's parser, and an accepted script played
// against the reader's window.
#include <cstddef>
#include <cstdint>

#include "platform/osk/engine.h"
#include "platform/osk/script.h"
#include "tests/platform/osk/templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // a repeat count times a long line is not worth the time
  std::vector<osk::ScriptLine> lines;
  std::string error;
  if (!osk::ParseScript(std::string_view(reinterpret_cast<const char*>(data), size), lines,
                        error)) {
    if (error.rfind("line ", 0) != 0) abort();
    return 0;
  }
  size_t written = 0;
  osk::ScriptFrontend frontend(std::move(lines),
                               [&](std::string_view text) { written += text.size(); });
  {
    osk::Engine engine(&frontend);
    osk::Handle form = 0, box = 0;
    engine.CreateWindow(osktest::kCommentForm, 0, form);
    std::u16string doc;
    for (int i = 0; i < 8 && engine.GetEvent(form, doc) == osk::kOk; ++i) {
      if (doc.find(u"\"Post\"") == std::u16string::npos) continue;
      engine.CreateWindow(osktest::MessageBox(u"Dravik", u"Enter your name.", {u"Ok"}), form, box);
      engine.GetEvent(box, doc);
      engine.DestroyWindow(box);
    }
  }
  if (written == 0) abort();
  return 0;
}
