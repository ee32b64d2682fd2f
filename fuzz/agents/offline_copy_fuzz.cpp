// Arbitrary files into the reader's offline copy loader. The first input byte picks the
// destination's capacity and the mode: an even byte takes the rest as the whole file; an odd
// one saves a genuine copy first and applies the rest as edits (offset byte, offset byte, xor
// byte), so the paths behind a successful unseal are reached too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/common/agents.h"
#include "tests/agents/fakes.h"
#include "tests/support/test_keld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  dvtest::Scope scope;
  fakes::Reset();
  uint32_t capacity = 1u + data[0] * 33u;
  std::string& file = fakes::Fakes().files[u"dvreader.dat"];
  if ((data[0] & 1) == 0) {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    static const WCHAR kText[] = u"Yesterday's entries, sealed to this agent.";
    SaveOfflineCopy(kText, sizeof(kText) - 2);
    for (size_t i = 1; i + 3 <= size && !file.empty(); i += 3) {
      size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % (file.size() + 1);
      if (at == file.size()) {
        file.resize(file.size() - 1);  // an edit past the end truncates
      } else {
        file[at] = static_cast<char>(file[at] ^ data[i + 2]);
      }
    }
  }
  WCHAR* text = static_cast<WCHAR*>(MemAlloc(capacity * sizeof(WCHAR)));
  if (text == nullptr) return 0;
  if (LoadOfflineCopy(text, capacity) == 0 && WideLength(text) >= capacity) __builtin_trap();
  MemFree(text);
  if (fakes::Fakes().open_files != 0) __builtin_trap();
  return 0;
}
