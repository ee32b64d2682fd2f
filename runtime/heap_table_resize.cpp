// Resizing the heap's page-to-segment table: moving it between its sizes as members come and
// go, and rebuilding it from the slots and lists after it was set aside.
#include "runtime/heap_internal.h"

namespace dvheap {

DV_HEAP_CODE void Resize(SideIndex* side, uint32_t level) {
  uint32_t kept[kArea / 4];
  uint32_t count = 0;
  uint32_t* table = Table(side);
  for (uint32_t i = 0; i < TableSize(side); ++i) {
    if (table[i] != 0) kept[count++] = table[i];
  }
  side->level = level;
  ForgetSlotMaps(side);
  uint32_t maps = MapsBeside(TableSize(side));
  side->maps_used &= MapsMask(TableSize(side));
  table = Table(side);
  for (uint32_t i = 0; i < TableSize(side); ++i) table[i] = 0;
  side->used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = kept[i];
    if (MapRef(v) > maps) v &= ~(0x3Fu << 1);
    Insert(side, v);
  }
}

DV_HEAP_CODE void Rebuild(HeapRecord* heap) {
  SideIndex* side = Side(heap);
  side->level = 0;
  ForgetSlotMaps(side);
  while (Full(TableSize(side)) <= side->members) ++side->level;
  uint32_t* table = Table(side);
  for (uint32_t i = 0; i < TableSize(side); ++i) table[i] = 0;
  side->used = 0;
  side->set_aside = 0;
  for (uint32_t i = 1; i < kSlots; ++i) {
    if (heap->segments[i] != 0) Insert(side, heap->segments[i]);
  }
  for (uint32_t at = heap->segments[0]; at != 0; at = At<Segment>(at)->next) Insert(side, at);
  for (uint32_t at = heap->large; at != 0; at = At<LargeHeader>(at)->next) Insert(side, at | 1);
}

}  // namespace dvheap
