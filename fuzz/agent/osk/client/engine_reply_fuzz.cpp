// Arbitrary engine replies into the six engine calls. The first byte chooses the call, whether
// the reply's total-size field is set to its length (so the record checks are reached), and
// whether the optional out-pointers are passed; the rest is the reply, which the scripted
// engine sends back in one frame. No reply may crash a call, write past the caller's storage
// or leave a block behind.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/osk/client/osk_c.h"
#include "runtime/runtime.h"
#include "tests/agent/osk/client/scripted_engine.h"
#include "tests/support/test_keld.h"

namespace {

uitest::Bytes g_reply;

void Free(WCHAR* text) {
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uitest::ScriptedEngine* engine = [] {
    auto* made = new uitest::ScriptedEngine(dvtest::TestKeld::Get());
    made->SetResponder([](const uitest::Bytes&) { return g_reply; });
    if (UiConnect() != 0) std::abort();
    return made;
  }();
  static uint32_t baseline = HeapPagesInUse(GetProcessHeap());
  if (size == 0) return 0;
  uint8_t choice = data[0];
  g_reply.assign(data + 1, data + size);
  if ((choice & 0x08) != 0 && g_reply.size() >= 8) {
    uint32_t total = static_cast<uint32_t>(g_reply.size());
    for (int i = 0; i < 4; ++i) g_reply[4 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  }
  bool pass = (choice & 0x10) == 0;

  // Each out-argument sits between guards that must stay untouched.
  struct Guarded {
    uint32_t before = 0xA5A5A5A5;
    uint32_t value = 0;
    uint32_t after = 0x5A5A5A5A;
  } handle, length;
  WCHAR* text = nullptr;
  switch ((choice & 0x07) % 6) {
    case 0:
      KdUiCreateWindow(pass ? &handle.value : nullptr, u"<Text/>", 0);
      break;
    case 1:
      KdUiDestroyWindow(1);
      break;
    case 2:
      KdUiGetEvent(1, &text, pass ? &length.value : nullptr);
      break;
    case 3:
      KdUiSetProperty(1, u"Entries", nullptr, u"text");
      break;
    case 4:
      KdUiGetProperty(1, u"Box", pass ? u"Checked" : nullptr, &text);
      break;
    case 5:
      KdUiSetWindowFlag(1, 0);
      break;
  }
  if (text != nullptr) {
    WideLength(text);  // the string handed out is terminated inside its block
    Free(text);
  }
  if (handle.before != 0xA5A5A5A5 || handle.after != 0x5A5A5A5A || length.before != 0xA5A5A5A5 ||
      length.after != 0x5A5A5A5A) {
    std::abort();
  }
  // One request went out and the whole reply was read.
  if (engine->Unread() != 0) std::abort();
  engine->requests.clear();
  engine->written.clear();
  dvtest::TestKeld::Get().ClearDebug();
  if (HeapPagesInUse(GetProcessHeap()) != baseline) std::abort();
  return 0;
}
