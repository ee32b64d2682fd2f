// The page-to-segment table of the process heap: an open-addressing hash table in the record
// page from the page address of each segment and large block to its entry, so HeapFree finds a
// pointer's segment without walking the slots and lists. It never changes a result.
#include "runtime/heap_internal.h"

namespace dvheap {

namespace {
const uint64_t kNone[kMapWords] = {};  // the map of a segment with no block handed out yet
}  // namespace

DV_HEAP_CODE uint32_t* Insert(SideIndex* side, uint32_t v) {
  uint32_t size = TableSize(side);
  uint32_t* table = Table(side);
  uint32_t i = Home(v & ~(kPage - 1), size);
  while (table[i] != 0) i = i + 1 == size ? 0 : i + 1;
  table[i] = v;
  ++side->used;
  return &table[i];
}

DV_HEAP_CODE uint32_t* EntryFor(SideIndex* side, uint32_t page) {
  uint32_t size = TableSize(side);
  uint32_t* table = Table(side);
  uint32_t i = Home(page, size);
  while ((table[i] & ~(kPage - 1)) != page) i = i + 1 == size ? 0 : i + 1;
  return &table[i];
}

DV_HEAP_CODE void Erase(SideIndex* side, uint32_t page) {
  uint32_t size = TableSize(side);
  uint32_t* table = Table(side);
  uint32_t i = Home(page, size);
  while ((table[i] & ~(kPage - 1)) != page) {
    if (table[i] == 0) return;
    i = i + 1 == size ? 0 : i + 1;
  }
  for (uint32_t j = i;;) {
    j = j + 1 == size ? 0 : j + 1;
    uint32_t v = table[j];
    if (v == 0) break;
    uint32_t home = Home(v & ~(kPage - 1), size);
    // An entry whose home lies cyclically in (i, j] is still reachable; any other moves.
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    table[i] = v;
    i = j;
  }
  table[i] = 0;
  --side->used;
}

DV_HEAP_CODE uint64_t* AddMember(HeapRecord* heap, uint32_t v, uint32_t pages) {
  SideIndex* side = Side(heap);
  ++side->members;
  if (side->set_aside) return nullptr;
  uint64_t* map = nullptr;
  if (side->big != 0) {
    if (BigAdd(heap, v, pages, &map)) return map;
    LeaveBig(heap);
    side->set_aside = 1;  // the Keld has no pages for a larger table
    ForgetSlotMaps(side);
    return nullptr;
  }
  if (side->used >= Full(TableSize(side))) {
    if (side->level + 1 == kLevels) {
      // The member is already in its slot or list, so the new table holds it.
      if (EnterBig(heap)) {
        return pages == 1 && !(v & 1) ? BigAdopt(side, v, kNone) : nullptr;
      }
      side->set_aside = 1;
      side->maps_used = 0;  // nothing could find them now
      ForgetSlotMaps(side);
      return nullptr;
    }
    Resize(side, side->level + 1);
  }
  uint32_t* entry = Insert(side, v);
  if (pages != 1 || (v & 1)) return nullptr;
  map = GiveMap(side, entry);
  if (map || side->members < side->big_retry) return map;
  // No room beside the table for another map: without one, every free into this segment would
  // walk its entries, so the members move to the table in Keld pages, which has a map for each.
  if (EnterBig(heap)) return BigAdopt(side, v, kNone);
  side->big_retry = side->members * 2;  // a refusing Keld is asked again only at twice as many
  return nullptr;
}

DV_HEAP_CODE void DropMember(HeapRecord* heap, uint32_t page) {
  SideIndex* side = Side(heap);
  --side->members;
  if (side->big != 0) {
    BigDrop(side, page);
    if (side->members <= kLeaveBigAt) {
      LeaveBig(heap);
      Rebuild(heap);
    }
  } else if (!side->set_aside) {
    TakeMap(side, Lookup(side, page));
    Erase(side, page);
    // Half of what the next smaller table holds: room for maps again, and no swinging back.
    if (side->level > 0 && side->used < Full(kTableSizes[side->level - 1]) / 2) {
      Resize(side, side->level - 1);
    }
  } else if (side->members <= kRebuildAt) {
    Rebuild(heap);
  }
}

}  // namespace dvheap
