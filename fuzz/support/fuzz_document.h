// UTF-16 documents from fuzz input for the targets that read markup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/kd.h"

namespace dvfuzz {

// The compact form, so that markup is easy to reach: a byte below 0x80 is one unit, any other
// byte takes the next two as a little-endian unit (dropped when they are missing).
inline std::vector<WCHAR> CompactUnits(const uint8_t* data, size_t size) {
  std::vector<WCHAR> units;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] < 0x80) {
      units.push_back(data[i]);
    } else if (i + 2 < size) {
      units.push_back(static_cast<WCHAR>(data[i + 1] | data[i + 2] << 8));
      i += 2;
    }
  }
  return units;
}

// The units and a NUL in a block of exactly that size, so the sanitizers see any read past
// it; an embedded NUL ends the document early.
inline std::unique_ptr<WCHAR[]> ExactDocument(const std::vector<WCHAR>& units) {
  std::unique_ptr<WCHAR[]> document(new WCHAR[units.size() + 1]);
  if (!units.empty()) std::memcpy(document.get(), units.data(), units.size() * sizeof(WCHAR));
  document[units.size()] = 0;
  return document;
}

}  // namespace dvfuzz
