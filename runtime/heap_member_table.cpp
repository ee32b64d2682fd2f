// The member table in Keld pages: once the record page has no map left for a new one-page
// segment (or its table is full), an open-addressing table of twice the segments and large
// blocks or more takes over, doubling as they come and halving as they go, with a map of
// handed-out blocks for each one-page segment on pages of maps beside it. Back at half the
// record page's maps, its pages go back to the Keld and the record page's table is rebuilt.
// It never changes a result.
#include "runtime/heap_internal.h"

namespace dvheap {

namespace {

DV_HEAP_CODE BigEntry* BigTable(SideIndex* side) {
  return At<BigEntry>(side->big);
}

// Puts `v` in a table of mask + 1 entries that has room.
DV_HEAP_CODE BigEntry* Place(BigEntry* table, uint32_t mask, uint32_t v, uint32_t map) {
  uint32_t i = Home(v & ~(kPage - 1), mask + 1);
  while (table[i].v != 0) i = (i + 1) & mask;
  table[i].v = v;
  table[i].map = map;
  return &table[i];
}

// Moves the table to `entries` entries; false, with nothing changed, without pages.
DV_HEAP_CODE bool Move(SideIndex* side, uint32_t entries) {
  uint32_t pages =
      static_cast<uint32_t>((static_cast<size_t>(entries) * sizeof(BigEntry) + kPage - 1) / kPage);
  uint32_t address = GetPages(pages);
  if (address == 0) return false;
  BigEntry* table = At<BigEntry>(address);
  for (uint32_t i = 0; i < entries; ++i) table[i] = {0, 0};
  if (side->big != 0) {
    BigEntry* old = BigTable(side);
    for (uint32_t i = 0; i <= side->big_mask; ++i) {
      if (old[i].v != 0) Place(table, entries - 1, old[i].v, old[i].map);
    }
    PutPages(old, TablePages(side->big_mask + 1));
  }
  side->big = address;
  side->big_mask = entries - 1;
  return true;
}

// Maps come from pages of kMapBytes-sized cells; the first cell of each page links the pages.
DV_HEAP_CODE uint64_t* NewMap(SideIndex* side) {
  if (side->free_maps == 0) {
    uint32_t page = GetPages(1);
    if (page == 0) return nullptr;
    *At<uint32_t>(page) = side->map_pages;
    side->map_pages = page;
    for (uint32_t cell = kPage - kMapBytes; cell >= kMapBytes; cell -= kMapBytes) {
      *At<uint32_t>(page + cell) = side->free_maps;
      side->free_maps = page + cell;
    }
  }
  uint64_t* map = At<uint64_t>(side->free_maps);
  side->free_maps = *At<uint32_t>(side->free_maps);
  for (uint32_t i = 0; i < kMapWords; ++i) map[i] = 0;
  return map;
}

DV_HEAP_CODE void FreeMap(SideIndex* side, uint32_t map) {
  if (map == 0) return;
  *At<uint32_t>(map) = side->free_maps;
  side->free_maps = map;
}

}  // namespace

DV_HEAP_CODE uint32_t TablePages(uint32_t entries) {
  return static_cast<uint32_t>((static_cast<size_t>(entries) * sizeof(BigEntry) + kPage - 1) /
                               kPage);
}

DV_HEAP_CODE bool EnterBig(HeapRecord* heap) {
  SideIndex* side = Side(heap);
  uint32_t entries = kBigFirst;
  while (entries < side->members * 2) entries *= 2;
  if (!Move(side, entries)) return false;
  // The record page's maps are given up; segments take maps again as they are freed into.
  side->maps_used = 0;
  ForgetSlotMaps(side);
  BigEntry* table = BigTable(side);
  uint32_t mask = side->big_mask;
  for (uint32_t i = 1; i < kSlots; ++i) {
    if (heap->segments[i] != 0) Place(table, mask, heap->segments[i], 0);
  }
  for (uint32_t at = heap->segments[0]; at != 0; at = At<Segment>(at)->next) {
    Place(table, mask, at, 0);
  }
  for (uint32_t at = heap->large; at != 0; at = At<LargeHeader>(at)->next) {
    Place(table, mask, at | 1, 0);
  }
  side->big_used = side->members;
  return true;
}

DV_HEAP_CODE void LeaveBig(HeapRecord* heap) {
  SideIndex* side = Side(heap);
  PutPages(BigTable(side), TablePages(side->big_mask + 1));
  while (side->map_pages != 0) {
    uint32_t page = side->map_pages;
    side->map_pages = *At<uint32_t>(page);
    PutPages(At<void>(page), 1);
  }
  ForgetSlotMaps(side);
  side->big = 0;
  side->big_mask = 0;
  side->big_used = 0;
  side->free_maps = 0;
}

DV_HEAP_CODE bool BigAdd(HeapRecord* heap, uint32_t v, uint32_t pages, uint64_t** map) {
  SideIndex* side = Side(heap);
  *map = nullptr;
  if ((side->big_used + 1) * 4 > (side->big_mask + 1) * 3 &&
      !Move(side, (side->big_mask + 1) * 2)) {
    return false;
  }
  uint64_t* given = pages == 1 && !(v & 1) ? NewMap(side) : nullptr;
  Place(BigTable(side), side->big_mask, v, Addr(given));
  ++side->big_used;
  *map = given;
  return true;
}

DV_HEAP_CODE void BigDrop(SideIndex* side, uint32_t page) {
  BigEntry* table = BigTable(side);
  uint32_t mask = side->big_mask;
  BigEntry* found = BigFind(side, page);
  DV_ASSERT(found != nullptr);
  if (!found) return;
  FreeMap(side, found->map);
  uint32_t i = static_cast<uint32_t>(found - table);
  for (uint32_t j = i;;) {
    j = (j + 1) & mask;
    uint32_t v = table[j].v;
    if (v == 0) break;
    uint32_t home = Home(v & ~(kPage - 1), mask + 1);
    // An entry whose home lies cyclically in (i, j] is still reachable; any other moves.
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    table[i] = table[j];
    i = j;
  }
  table[i] = {0, 0};
  --side->big_used;
  // A quarter of what half the table holds: room to grow again without swinging back.
  if (side->big_mask + 1 > kBigFirst && side->big_used * 8 < side->big_mask + 1) {
    (void)Move(side, (side->big_mask + 1) / 2);
  }
}

DV_HEAP_CODE uint64_t* BigAdopt(SideIndex* side, uint32_t page, const uint64_t* words) {
  BigEntry* entry = BigFind(side, page);
  DV_ASSERT(entry != nullptr && entry->map == 0);
  uint64_t* map = NewMap(side);
  if (!map) return nullptr;
  for (uint32_t i = 0; i < kMapWords; ++i) map[i] = words[i];
  entry->map = Addr(map);
  return map;
}

}  // namespace dvheap
