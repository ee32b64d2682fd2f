// Feeds arbitrary UTF-16 documents to the XML reader (raw little-endian units, or a compact
// form chosen by the first byte) and reads each one to its end or to its
// first failure, asking every node for all it offers. The document lies in a heap block of
// exactly its size (units and NUL), so the sanitizers see any read past it; every string the
// reader hands out is freed, and the heap must be back to its pages in use afterwards.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/support/fuzz_document.h"
#include "runtime/runtime.h"
#include "tests/support/test_keld.h"
#include "xml/xml_reader.h"

namespace {

void Free(WCHAR* text) {
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
}

void Walk(XmlReader* reader) {
  for (int steps = 0; steps < 100000; ++steps) {
    XmlNodeType type;
    if (XmlReaderGetNodeType(reader, &type) != 0) std::abort();
    WCHAR* name = nullptr;
    WCHAR* value = nullptr;
    XmlReaderGetName(reader, &name);
    Free(name);
    XmlReaderGetValue(reader, &value);
    Free(value);
    uint32_t count = 0;
    if (XmlReaderGetAttributeCount(reader, &count) == 0) {
      for (uint32_t i = 0; i <= count; ++i) {  // one past the end must be refused
        name = value = nullptr;
        NTSTATUS status = XmlReaderGetAttribute(reader, i, &name, &value);
        if (i == count && status == 0) std::abort();
        Free(name);
        Free(value);
      }
    }
    if (type == XmlNodeType_EndOfDocument) {
      if (XmlReaderRead(reader) == 0) std::abort();  // nothing after the end
      return;
    }
    if (XmlReaderRead(reader) != 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint32_t baseline = [] {
    dvtest::TestKeld::Get();
    return HeapPagesInUse(GetProcessHeap());
  }();
  std::vector<WCHAR> units;
  if (size > 0 && (data[0] & 1) != 0) {
    units = dvfuzz::CompactUnits(data + 1, size - 1);
  } else if (size > 0) {
    for (size_t i = 1; i + 1 < size; i += 2)
      units.push_back(static_cast<WCHAR>(data[i] | data[i + 1] << 8));
  }
  const std::unique_ptr<WCHAR[]> document = dvfuzz::ExactDocument(units);

  XmlReader* reader = nullptr;
  if (XmlReaderCreate(document.get(), &reader) == 0) {
    Walk(reader);
    if (XmlReaderDestroy(reader) != 0) std::abort();
  } else if (reader != nullptr) {
    std::abort();  // a failed create returns no reader
  }
  if (HeapPagesInUse(GetProcessHeap()) != baseline) std::abort();
  return 0;
}
