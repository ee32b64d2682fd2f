// Maps of handed-out blocks: for a one-page segment, a bit per 8-byte unit set where a block
// the heap handed out begins, so HeapFree tells a real block from any other pointer at once.
#include "runtime/heap_internal.h"

namespace dvheap {

DV_HEAP_CODE uint64_t* GiveMap(SideIndex* side, uint32_t* entry) {
  uint64_t free_maps = ~side->maps_used & MapsMask(TableSize(side));
  if (free_maps == 0) return nullptr;
  uint32_t m = static_cast<uint32_t>(__builtin_ctzll(free_maps));
  side->maps_used |= static_cast<uint64_t>(1) << m;
  uint64_t* map = MapAt(side, m);
  for (uint32_t i = 0; i < kMapWords; ++i) map[i] = 0;
  *entry |= (m + 1) << 1;
  return map;
}

DV_HEAP_CODE void TakeMap(SideIndex* side, uint32_t v) {
  uint32_t ref = MapRef(v);
  if (ref != 0) side->maps_used &= ~(static_cast<uint64_t>(1) << (ref - 1));
}

DV_HEAP_CODE bool MayAdopt(HeapRecord* heap, Segment* s) {
  SideIndex* side = Side(heap);
  if (side->set_aside || s->pages != 1) return false;
  return side->big != 0 || (~side->maps_used & MapsMask(TableSize(side))) != 0;
}

DV_HEAP_CODE bool DrawMap(Segment* s, uint64_t* words) {
  for (uint32_t i = 0; i < kMapWords; ++i) words[i] = 0;
  uint8_t* end = SegmentEnd(s);
  for (Entry* e = FirstEntry(s);; e = Next(e)) {
    if (reinterpret_cast<uint8_t*>(e) + sizeof(Entry) > end || e->size == 0) return false;
    if (e->flags & kBusy)
      words[UnitOf(s, e) / 64] |= static_cast<uint64_t>(1) << (UnitOf(s, e) % 64);
    if (e->flags & kLast) return true;
  }
}

DV_HEAP_CODE uint64_t* Adopt(HeapRecord* heap, Segment* s, const uint64_t* words) {
  SideIndex* side = Side(heap);
  if (side->big != 0) return BigAdopt(side, Addr(s), words);
  uint64_t* map = GiveMap(side, EntryFor(side, Addr(s)));
  for (uint32_t i = 0; i < kMapWords; ++i) map[i] = words[i];
  return map;
}

}  // namespace dvheap
