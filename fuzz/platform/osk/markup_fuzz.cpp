// Arbitrary markup into the engine: refused cleanly, or a window whose event documents the
// agents can read back. The first byte picks the reading of the rest: UTF-8 text (even) or
// raw UTF-16LE units (odd).
#include <cstddef>
#include <cstdint>

#include "fuzz/platform/osk/fuzz_frontend.h"
#include "platform/osk/layout.h"
#include "platform/osk/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::u16string markup;
  if (data[0] & 1) {
    for (size_t i = 1; i + 1 < size; i += 2)
      markup.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  } else {
    markup = osk::FromUtf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  // The typed text is the markup itself: it holds every awkward unit the input has.
  oskfuzz::FuzzFrontend frontend(markup.substr(0, markup.find(u'\0')));
  osk::Engine engine(&frontend);
  osk::Handle w = 0;
  if (engine.CreateWindow(markup, 0, w) != osk::kOk) {
    if (w != 0 || engine.LastError().empty()) abort();
    return 0;
  }
  const osk::Window* window = engine.Find(w);
  (void)osk::RenderWindow(*window);
  // The terminal's layout keeps every element inside the window's area.
  for (const int width : {1, 80}) {
    osk::term::Layout layout;
    const osk::term::Size size = layout.Measure(*window->root, width);
    if (size.w < 0 || size.h < 0) abort();
    layout.Arrange(*window->root, {0, 0, size.h, size.w});
    for (const auto& [element, box] : layout.boxes) {
      if (box.w < 0 || box.h < 0 || box.y < 0 || box.x < 0) abort();
      if (box.y + box.h > size.h || box.x + box.w > size.w) abort();
    }
  }
  std::u16string doc;
  for (int i = 0; i < 3 && engine.GetEvent(w, doc) == osk::kOk; ++i) {
  }
  return 0;
}
