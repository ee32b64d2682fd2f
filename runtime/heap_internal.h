// The heap's private layer: its on-page records and constants, and the helpers that the
// allocator (heap.cpp) shares with its lookup aids (heap_page_table.cpp, heap_block_maps.cpp,
// heap_table_resize.cpp). Nothing outside the heap includes it.
#pragma once

#include "runtime/runtime_internal.h"

#if defined(DV_SANITIZE)
#include <sanitizer/asan_interface.h>
#define DV_HEAP_CODE __attribute__((no_sanitize_address))
#define DV_POISON(p, n) \
  __asan_poison_memory_region(static_cast<const void*>(p), static_cast<size_t>(n))
#define DV_UNPOISON(p, n) \
  __asan_unpoison_memory_region(static_cast<const void*>(p), static_cast<size_t>(n))
#else
#define DV_HEAP_CODE
#define DV_POISON(p, n) ((void)0)
#define DV_UNPOISON(p, n) ((void)0)
#endif

namespace dvheap {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMarker = 0x89898989u;
constexpr uint32_t kClasses = 128;
constexpr uint32_t kSlots = 64;
constexpr size_t kLargeBytes = 16384;
// A large block's size field holds total bytes / 8 in 16 bits.
constexpr uint32_t kMaxLargePages = 127;

constexpr uint8_t kBusy = 0x01;
constexpr uint8_t kLarge = 0x08;
constexpr uint8_t kLast = 0x10;
constexpr uint8_t kFirst = 0x20;

struct Entry {
  uint16_t size;       // units, entry included
  uint16_t prev_size;  // units of the physically previous entry, 0 for the first
  uint8_t size_class;  // while free
  uint8_t flags;
  uint8_t slack;  // (block bytes - requested bytes) mod 256 while busy
  uint8_t slot;   // 1..63, 0 on the overflow list
};
static_assert(sizeof(Entry) == 8);

// A free block keeps its list links right after its entry.
struct FreeBlock {
  Entry entry;
  uint32_t prev;
  uint32_t next;
};
static_assert(sizeof(FreeBlock) == 16);

struct Segment {
  uint16_t pages;
  uint16_t header_units;  // 1 in a slot, 2 on the overflow list
  uint16_t busy_units;
  uint16_t slot;
  uint32_t prev;  // overflow list only
  uint32_t next;
};
static_assert(sizeof(Segment) == 16);

struct LargeHeader {
  uint32_t prev;
  uint32_t next;
  Entry entry;
};
static_assert(sizeof(LargeHeader) == 16);

struct HeapRecord {
  uint32_t marker;
  uint32_t flags;
  uint32_t large;             // head of the large-block list
  uint32_t segments[kSlots];  // [0] heads the overflow list
  uint32_t free_lists[kClasses];
  uint16_t highest;  // highest non-empty class, 0 when none
  uint16_t lowest;   // lowest non-empty class, 128 when none
  KD_LOCK lock;
  uint8_t lock_held;
  uint16_t free_slot;  // lowest free slot, 0 when none
  uint32_t pages;      // pages in use, the record's own included
};
static_assert(sizeof(HeapRecord) <= kPage);
static_assert(__builtin_offsetof(HeapRecord, free_lists) == 268);
static_assert(__builtin_offsetof(HeapRecord, highest) == 780);

// Segments hold blocks under 16384 bytes: at most this many pages.
constexpr uint32_t kMaxSegmentPages = (kLargeBytes - 16 + 32 + kPage - 1) / kPage;
static_assert(kMaxSegmentPages == 5);

// The lookup aids in the rest of the record page. A table entry is the page address of a
// segment, or of a large block with bit 0 set; 0 marks an empty entry. Bits 1 to 6 of a
// segment's entry name its map: 0 for none, else 1 + the map's index. Maps fill the shared
// area from its start and the table its end; the table grows into the maps' room as members
// come and gives it back as they go.
constexpr size_t kSideOffset = 832;
constexpr uint32_t kMapWords = kPage / 8 / 64;  // a bit for each unit of one page
constexpr uint32_t kMapBytes = kMapWords * 8;
constexpr uint32_t kMostMaps = 63;
constexpr uint32_t kArea = 2928;
constexpr uint32_t kTableSizes[] = {64, 128, 256, 384, 512, kArea / 4};
constexpr uint32_t kLevels = sizeof(kTableSizes) / sizeof(kTableSizes[0]);
constexpr uint32_t Full(uint32_t size) {
  return size * 3 / 4;  // most entries kept, for short probes
}
constexpr uint32_t MapsBeside(uint32_t size) {
  return (kArea - 4 * size) / kMapBytes < kMostMaps ? (kArea - 4 * size) / kMapBytes : kMostMaps;
}
// A bit for each map the table leaves room for.
constexpr uint64_t MapsMask(uint32_t size) {
  return (static_cast<uint64_t>(1) << MapsBeside(size)) - 1;
}
constexpr uint32_t kRebuildAt = kArea / 4 / 2;
// The member table in Keld pages is given up at or below this many members, where the record
// page again has a map for each one-page segment and room to spare.
constexpr uint32_t kLeaveBigAt = MapsBeside(kTableSizes[0]) / 2;
struct SideIndex {
  uint64_t nonempty[2];  // bit k: free list k has a block
  uint64_t maps_used;    // bit m: map m belongs to a segment
  uint32_t members;      // segments and large blocks
  uint32_t set_aside;    // 1 while no table holds every member (the Keld refused pages)
  uint32_t used;         // entries in the table
  uint32_t level;        // the table has kTableSizes[level] entries
  uint32_t sizes;        // address of the size index, 0 when none
  uint32_t sized_free;   // free blocks on the lists of classes 64 and up
  uint32_t sizes_retry;  // sized_free at which to ask again for the index's pages
  uint32_t big;          // address of the member table in Keld pages, 0 when none
  uint32_t big_mask;     // its entries less one
  uint32_t big_used;     // its entries in use
  uint32_t map_pages;    // first page of maps for the member table, 0 when none
  uint32_t free_maps;    // first free map on those pages, 0 when none
  uint32_t big_retry;    // members at which to ask again for the member table's pages
  // The map of the segment in each slot, 0 when not known (then the tables are asked): a
  // block taken from a list names its slot, so an alloc finds the map without a lookup.
  uint32_t slot_maps[kSlots];
  alignas(8) uint8_t area[kArea];
};
static_assert(kSideOffset >= sizeof(HeapRecord) && kSideOffset % 8 == 0);
static_assert(kSideOffset + sizeof(SideIndex) <= kPage);
static_assert(MapsBeside(kTableSizes[kLevels - 1]) == 0 && kArea % 4 == 0);

// Pages from the Keld (heap.cpp); 0 when none, or when the Keld answered an address the heap's
// 32-bit links cannot hold.
uint32_t GetPages(uint32_t count);
void PutPages(void* pages, uint32_t count);

template <typename T>
DV_HEAP_CODE inline T* At(uint32_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
DV_HEAP_CODE inline uint32_t Addr(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

DV_HEAP_CODE inline Entry* Next(Entry* e) {
  return reinterpret_cast<Entry*>(reinterpret_cast<uint8_t*>(e) + e->size * 8u);
}
DV_HEAP_CODE inline Entry* Prev(Entry* e) {
  return reinterpret_cast<Entry*>(reinterpret_cast<uint8_t*>(e) - e->prev_size * 8u);
}
DV_HEAP_CODE inline Entry* FirstEntry(Segment* s) {
  return reinterpret_cast<Entry*>(reinterpret_cast<uint8_t*>(s) + s->header_units * 8u);
}
DV_HEAP_CODE inline uint8_t* SegmentEnd(Segment* s) {
  return reinterpret_cast<uint8_t*>(s) + s->pages * kPage;
}

// ---- Fill bytes of the checking builds -------------------------------------------------------

// Where assertions are compiled in, the slack of a block just handed out and the body of a
// free block past its links get distinct bytes, so a read past a block's end or after its free
// shows a pattern instead of plausible data. The caller's own bytes are always zeroed.
constexpr uint8_t kFreshByte = 0xA5;
constexpr uint8_t kFreedByte = 0xDD;

// Leaves the bytes unpoisoned; the caller poisons them again where it must.
DV_HEAP_CODE inline void Fill(void* p, size_t n, uint8_t byte) {
#if DV_ASSERTIONS
  DV_UNPOISON(p, n);
  volatile uint8_t* b = (volatile uint8_t*)p;
  for (size_t i = 0; i < n; ++i) b[i] = byte;
#else
  (void)p, (void)n, (void)byte;
#endif
}

// A free block's body past its entry and links.
DV_HEAP_CODE inline void FillFreed(Entry* e) {
  Fill(reinterpret_cast<uint8_t*>(e) + sizeof(FreeBlock), e->size * 8u - sizeof(FreeBlock),
       kFreedByte);
}

// ---- Lookup aids: the shared area of the record page ---------------------------------------

DV_HEAP_CODE inline SideIndex* Side(HeapRecord* heap) {
  return reinterpret_cast<SideIndex*>(reinterpret_cast<uint8_t*>(heap) + kSideOffset);
}

DV_HEAP_CODE inline uint32_t TableSize(const SideIndex* side) {
  return kTableSizes[side->level];
}
DV_HEAP_CODE inline uint32_t* Table(SideIndex* side) {
  return reinterpret_cast<uint32_t*>(side->area + kArea) - TableSize(side);
}

DV_HEAP_CODE inline uint32_t Home(uint32_t page, uint32_t size) {
  return static_cast<uint32_t>(static_cast<uint64_t>((page >> 12) * 0x9E3779B1u) * size >> 32);
}

// Forgets every slot's map, where maps are given up or move.
DV_HEAP_CODE inline void ForgetSlotMaps(SideIndex* side) {
  for (uint32_t i = 0; i < kSlots; ++i) side->slot_maps[i] = 0;
}

// ---- Size-class bits ---------------------------------------------------------------------

DV_HEAP_CODE inline void MarkClass(HeapRecord* heap, uint32_t k, bool nonempty) {
  uint64_t bit = static_cast<uint64_t>(1) << (k & 63);
  if (nonempty) {
    Side(heap)->nonempty[k >> 6] |= bit;
  } else {
    Side(heap)->nonempty[k >> 6] &= ~bit;
  }
}

// The lowest non-empty class at or above k, or kClasses.
DV_HEAP_CODE inline uint32_t NonEmptyFrom(HeapRecord* heap, uint32_t k) {
  const uint64_t* bits = Side(heap)->nonempty;
  if (k < 64) {
    uint64_t low = bits[0] >> k << k;
    if (low != 0) return static_cast<uint32_t>(__builtin_ctzll(low));
    k = 64;
  }
  if (k >= kClasses) return kClasses;
  uint64_t high = bits[1] >> (k - 64) << (k - 64);
  return high != 0 ? 64 + static_cast<uint32_t>(__builtin_ctzll(high)) : kClasses;
}

// The highest non-empty class, or 0 when none.
DV_HEAP_CODE inline uint32_t HighestNonEmpty(HeapRecord* heap) {
  const uint64_t* bits = Side(heap)->nonempty;
  if (bits[1] != 0) return 127 - static_cast<uint32_t>(__builtin_clzll(bits[1]));
  if (bits[0] != 0) return 63 - static_cast<uint32_t>(__builtin_clzll(bits[0]));
  return 0;
}

// ---- Size index (heap_size_index.cpp) -----------------------------------------------------

// Classes from 64 up hold several sizes, so their lists would have to be walked to keep them in
// ascending size and to find the first block that fits. Once they hold more than a few blocks,
// the heap takes pages for an index of them: for each size the first block of that size on its
// list, a bit for each size that has one, and each list's last block. Lists, order and
// results are the same with or without it; it only replaces the walks.
constexpr uint32_t kSizedClass = 64;  // first class of several sizes
constexpr uint32_t kSizedLow = 64;    // units of the smallest block of that class
// A free block spans at most a 5-page segment less its 8-byte header.
constexpr uint32_t kSizedHigh = (kMaxSegmentPages * kPage - 8) / 8;  // largest, in units
constexpr uint32_t kSizedCount = kSizedHigh + 1 - kSizedLow;
constexpr uint32_t kSizedWords = (kSizedCount + 63) / 64;
struct SizeIndex {
  uint32_t head[kSizedCount];             // first block of each size, valid where its bit is set
  uint32_t tail[kClasses - kSizedClass];  // last block of each list
  uint64_t bits[kSizedWords];
};
constexpr uint32_t kSizePages = static_cast<uint32_t>((sizeof(SizeIndex) + kPage - 1) / kPage);
// Built past this many blocks in those classes, given back at or below the lower figure.
constexpr uint32_t kSizedBuild = 32;
constexpr uint32_t kSizedDrop = 8;

DV_HEAP_CODE inline SizeIndex* Sizes(HeapRecord* heap) {
  return At<SizeIndex>(Side(heap)->sizes);
}
// The units of the smallest and largest block of class k, for k of several sizes.
DV_HEAP_CODE inline uint32_t ClassLow(uint32_t k) {
  if (k < 96) return (512 + (k - 64) * 64) / 8;
  if (k < 112) return (2560 + (k - 96) * 512) / 8;
  return (10752 + (k - 112) * 4096) / 8;
}
// The smallest size of at least `units` and at most `high` that has a free block, or 0.
DV_HEAP_CODE inline uint32_t SizeFrom(const SizeIndex* index, uint32_t units, uint32_t high) {
  if (high > kSizedHigh) high = kSizedHigh;
  for (uint32_t i = units - kSizedLow; i <= high - kSizedLow; i = (i | 63) + 1) {
    uint64_t word = index->bits[i / 64] >> (i % 64);
    if (word != 0) {
      uint32_t found = i + static_cast<uint32_t>(__builtin_ctzll(word));
      return found <= high - kSizedLow ? found + kSizedLow : 0;
    }
  }
  return 0;
}
DV_HEAP_CODE inline void MarkSize(SizeIndex* index, uint32_t units, bool present) {
  uint32_t i = units - kSizedLow;
  uint64_t bit = static_cast<uint64_t>(1) << (i % 64);
  if (present) {
    index->bits[i / 64] |= bit;
  } else {
    index->bits[i / 64] &= ~bit;
  }
}
DV_HEAP_CODE inline bool HasSize(const SizeIndex* index, uint32_t units) {
  uint32_t i = units - kSizedLow;
  return (index->bits[i / 64] >> (i % 64)) & 1;
}
// Takes the index's pages and fills it from the lists; without pages the walks go on.
void BuildSizes(HeapRecord* heap);
// Gives the index's pages back.
void DropSizes(HeapRecord* heap);

// ---- Block maps: inline parts -----------------------------------------------------------

DV_HEAP_CODE inline uint64_t* MapAt(SideIndex* side, uint32_t m) {
  return reinterpret_cast<uint64_t*>(side->area + m * kMapBytes);
}

DV_HEAP_CODE inline uint32_t MapRef(uint32_t v) {
  return (v >> 1) & 0x3F;
}

DV_HEAP_CODE inline uint64_t* MapOf(SideIndex* side, uint32_t v) {
  uint32_t ref = MapRef(v);
  return ref == 0 ? nullptr : MapAt(side, ref - 1);
}

DV_HEAP_CODE inline uint32_t UnitOf(const Segment* s, const void* e) {
  return static_cast<uint32_t>(static_cast<const uint8_t*>(e) -
                               reinterpret_cast<const uint8_t*>(s)) /
         8;
}

DV_HEAP_CODE inline void MarkHanded(uint64_t* map, const Segment* s, const Entry* e, bool handed) {
  if (!map) return;
  uint32_t unit = UnitOf(s, e);
  uint64_t bit = static_cast<uint64_t>(1) << (unit % 64);
  if (handed) {
    map[unit / 64] |= bit;
  } else {
    map[unit / 64] &= ~bit;
  }
}

// The block handed out at `e` in a segment with a map, or null.
DV_HEAP_CODE inline Entry* Handed(const uint64_t* map, const Segment* s, const void* e) {
  uintptr_t offset = reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(s);
  if ((offset & 7) != 0 || offset >= kPage) return nullptr;
  uint32_t unit = static_cast<uint32_t>(offset / 8);
  return (map[unit / 64] >> (unit % 64)) & 1 ? const_cast<Entry*>(static_cast<const Entry*>(e))
                                             : nullptr;
}

// ---- The page-to-segment table (heap_page_table.cpp) ---------------------------------------

// The table entry of the member starting at `page`, or 0. Inline: every alloc and free asks.
DV_HEAP_CODE inline uint32_t Lookup(SideIndex* side, uint32_t page) {
  uint32_t size = TableSize(side);
  uint32_t* table = Table(side);
  for (uint32_t i = Home(page, size);; i = i + 1 == size ? 0 : i + 1) {
    uint32_t v = table[i];
    if (v == 0 || (v & ~(kPage - 1)) == page) return v;
  }
}
// Puts entry `v` in the table, which has room; answers where it went.
uint32_t* Insert(SideIndex* side, uint32_t v);
// The table entry of the member starting at `page`, which is in the table.
uint32_t* EntryFor(SideIndex* side, uint32_t page);
// Removes the entry of `page`, moving later entries of its probe run back into the gap.
void Erase(SideIndex* side, uint32_t page);
// A new segment or large block; a new one-page segment gets a map if one is free, which is
// returned (or null).
uint64_t* AddMember(HeapRecord* heap, uint32_t v, uint32_t pages);
// After the member at `page` has left the slots and lists.
void DropMember(HeapRecord* heap, uint32_t page);

// ---- The member table in Keld pages (heap_member_table.cpp) ------------------------------

// An entry: the member's page address (bit 0 set for a large block) and the address of its
// map, 0 for none.
struct BigEntry {
  uint32_t v;
  uint32_t map;
};
constexpr uint32_t kBigFirst = 2048;  // entries of the first table: four pages

uint32_t TablePages(uint32_t entries);
// The entry of the member starting at `page`, or null.
DV_HEAP_CODE inline BigEntry* BigFind(SideIndex* side, uint32_t page) {
  BigEntry* table = At<BigEntry>(side->big);
  for (uint32_t i = Home(page, side->big_mask + 1);; i = (i + 1) & side->big_mask) {
    uint32_t v = table[i].v;
    if (v == 0) return nullptr;
    if ((v & ~(kPage - 1)) == page) return &table[i];
  }
}
// Moves every member into a new table in Keld pages; false without pages.
bool EnterBig(HeapRecord* heap);
// Gives the table's pages and its maps' pages back.
void LeaveBig(HeapRecord* heap);
// A new member, with a map for a one-page segment when one can be had (`map`, else null);
// false when the table cannot grow.
bool BigAdd(HeapRecord* heap, uint32_t v, uint32_t pages, uint64_t** map);
// Removes the member starting at `page`, and its map.
void BigDrop(SideIndex* side, uint32_t page);
// Gives the segment at `page` a map holding `words`; null without pages.
uint64_t* BigAdopt(SideIndex* side, uint32_t page, const uint64_t* words);

// The entry of the member starting at `page` in whichever table holds the members, or 0;
// `map` gets the member's map or null. Not while the tables are set aside.
DV_HEAP_CODE inline uint32_t FindMember(SideIndex* side, uint32_t page, uint64_t** map) {
  if (side->big != 0) {
    BigEntry* entry = BigFind(side, page);
    *map = entry ? At<uint64_t>(entry->map) : nullptr;
    return entry ? entry->v : 0;
  }
  uint32_t v = Lookup(side, page);
  *map = v != 0 && !(v & 1) ? MapOf(side, v) : nullptr;
  return v;
}

// ---- Table size (heap_table_resize.cpp) ----------------------------------------------------

// Moves the table to another size, keeping its entries; maps the larger table covers are
// given up, their segments go on without one.
void Resize(SideIndex* side, uint32_t level);
// Fills the table again from the slots and lists once the members fit comfortably.
void Rebuild(HeapRecord* heap);

// ---- Block maps (heap_block_maps.cpp) ------------------------------------------------------

// A zeroed map for the segment whose table entry is `*entry`, or null when none is free.
uint64_t* GiveMap(SideIndex* side, uint32_t* entry);
// Gives back the map named by table entry `v`, if any.
void TakeMap(SideIndex* side, uint32_t v);
// Whether a one-page segment without a map could take one now.
bool MayAdopt(HeapRecord* heap, Segment* s);
// Fills `words` with the map of a one-page segment by walking its entries; false when they do
// not chain up to the last one.
bool DrawMap(Segment* s, uint64_t* words);
// Gives segment `s` a free map holding `words`.
uint64_t* Adopt(HeapRecord* heap, Segment* s, const uint64_t* words);

}  // namespace dvheap
