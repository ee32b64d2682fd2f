// The process heap: a size-class allocator over pages of the Keld.
//
// Every block starts with an 8-byte entry and is counted in 8-byte units. Blocks under 16384
// bytes are carved from segments of one or more pages: up to 63 segments sit in the slots of
// the heap record, the rest on an overflow list. Free blocks are kept on 128 size-class lists
// in ascending size and merged with free physical neighbours; a segment whose last busy block
// is freed goes back to the Keld. The remainder of a split, or a block grown by a merge, that
// belongs where the block it came from was on its list simply takes that block's place.
// Larger blocks get pages of their own on the large-block list.
//
// Pages of the Keld have 32-bit addresses, so every link in a record, entry or free block is a
// 32-bit word: the layouts below are the heap's on-page format.
//
// HeapFree trusts nothing about the pointer it is given: it first finds the segment or large
// block that holds it, then knows from the segment's map, or by walking the segment's entries,
// whether the pointer is the start of a block the heap handed out. So a foreign, stale,
// interior or misaligned pointer is refused without reading or changing anything outside the
// heap's own pages.
//
// The record page has room past its fixed fields for aids that only speed up lookups and
// never change a result or where a block goes: a bit per size class telling which
// lists are non-empty (heap_internal.h); a hash table from a page address to the segment or
// large block that starts there (heap_page_table.cpp, resized in heap_table_resize.cpp); and
// maps of one-page segments, a bit per unit set where a handed-out block begins
// (heap_block_maps.cpp). Maps fill the room from one end and the table from the other: the table
// grows as segments come, giving up maps, and shrinks as they go. A new one-page segment takes a
// free map; a segment without one takes one that has come free the next time HeapFree walks it.
// Once a new one-page segment finds no free map there (about 40 members), the members move to
// a table in Keld pages that grows with them, with a map for every one-page segment
// (heap_member_table.cpp), and back to the record page at about 20. The map of the segment in
// each slot is also kept by slot, so an alloc finds it without a lookup, and HeapFree finds a
// pointer's segment or large block with one lookup of its page. Lists of the classes of
// several sizes get an index of their sizes in Keld pages once they are long
// (heap_size_index.cpp). Only if the Keld refuses the pages for these aids does the heap fall
// back on walking: the slots and overflow list for a pointer's segment, a class list for its
// place.
//
// Under the sanitizer build, free blocks, entries and slack are poisoned; the heap's own
// routines are built without instrumentation so they can read their records.
#include "runtime/heap_internal.h"

using namespace dvheap;

namespace dvheap {

DV_HEAP_CODE uint32_t GetPages(uint32_t count) {
  uintptr_t address = KdCall(KD_SVC_ALLOC_PAGES, count, 1);
  if (address == 0) return 0;
  if (address > 0xFFFFFFFFu || (address & (kPage - 1)) != 0) {
    KdCall(KD_SVC_FREE_PAGES, address);
    return 0;
  }
  return static_cast<uint32_t>(address);
}

DV_HEAP_CODE void PutPages(void* pages, uint32_t count) {
  DV_UNPOISON(pages, static_cast<size_t>(count) * kPage);
  KdCall(KD_SVC_FREE_PAGES, reinterpret_cast<uintptr_t>(pages));
}

}  // namespace dvheap

namespace {

// The routines of every alloc and free, built into their callers.
#define DV_HEAP_HOT DV_HEAP_CODE inline __attribute__((always_inline))

DV_HEAP_HOT uint32_t SizeClass(uint32_t n) {
  if (n < 512) return n / 8;
  if (n < 2560) return 64 + (n - 512) / 64;
  if (n < 10752) return 96 + (n - 2560) / 512;
  uint32_t k = 112 + (n - 10752) / 4096;
  return k < kClasses ? k : kClasses - 1;
}

// ---- Size-class lists --------------------------------------------------------------------

// Whether `block` is a free block of class `k` whose neighbours on the list point back at it.
// Used by the assertions only.
[[maybe_unused]] DV_HEAP_CODE bool LinkedFree(HeapRecord* heap, const FreeBlock* block,
                                              uint32_t k) {
  uint32_t self = Addr(block);
  return !(block->entry.flags & kBusy) && block->entry.size_class == k && k < kClasses &&
         (block->prev == 0 ? heap->free_lists[k] == self
                           : At<FreeBlock>(block->prev)->next == self) &&
         (block->next == 0 || At<FreeBlock>(block->next)->prev == self);
}

DV_HEAP_HOT void PutFree(HeapRecord* heap, Entry* e) {
  FreeBlock* block = reinterpret_cast<FreeBlock*>(e);
  uint32_t k = SizeClass(e->size * 8u);
  DV_ASSERT(e->size >= 2);
  e->flags &= static_cast<uint8_t>(~kBusy);
  e->slack = 0;
  e->size_class = static_cast<uint8_t>(k);
  bool was_empty = heap->free_lists[k] == 0;
  DV_ASSERT(was_empty == !(Side(heap)->nonempty[k >> 6] & (static_cast<uint64_t>(1) << (k & 63))));
  SideIndex* side = Side(heap);
  uint32_t prev = 0;
  uint32_t at = heap->free_lists[k];
  if (k >= kSizedClass && side->sizes != 0) {
    // Before the first block of this size or the next larger one, else at the tail.
    SizeIndex* index = Sizes(heap);
    uint32_t next_size = SizeFrom(index, e->size, ClassLow(k + 1) - 1);
    if (next_size != 0) {
      at = index->head[next_size - kSizedLow];
      prev = At<FreeBlock>(at)->prev;
    } else {
      at = 0;
      prev = index->tail[k - kSizedClass];
      index->tail[k - kSizedClass] = Addr(block);
    }
    MarkSize(index, e->size, true);
    index->head[e->size - kSizedLow] = Addr(block);
  } else {
    // Below class 64 a class holds one size, so the new block goes first.
    while (at != 0 && k >= kSizedClass && At<FreeBlock>(at)->entry.size < e->size) {
      DV_ASSERT(LinkedFree(heap, At<FreeBlock>(at), k));
      prev = at;
      at = At<FreeBlock>(at)->next;
    }
  }
  DV_ASSERT(at == 0 || LinkedFree(heap, At<FreeBlock>(at), k));
  DV_ASSERT(at == 0 || At<FreeBlock>(at)->prev == prev);
  FillFreed(e);
  block->prev = prev;
  block->next = at;
  if (at != 0) At<FreeBlock>(at)->prev = Addr(block);
  if (prev != 0) {
    At<FreeBlock>(prev)->next = Addr(block);
  } else {
    heap->free_lists[k] = Addr(block);
  }
  if (was_empty) {
    MarkClass(heap, k, true);
    if (k > heap->highest) heap->highest = static_cast<uint16_t>(k);
    if (k < heap->lowest) heap->lowest = static_cast<uint16_t>(k);
  }
  DV_POISON(e, e->size * 8u);
  if (k >= kSizedClass && ++side->sized_free > kSizedBuild && side->sizes == 0 &&
      side->sized_free >= side->sizes_retry) {
    BuildSizes(heap);
  }
}

// Takes free block `e` off its list; `units` is its size while on the list (its entry may
// already have been given the size of a merge).
DV_HEAP_HOT void Unlink(HeapRecord* heap, Entry* e, uint32_t units) {
  FreeBlock* block = reinterpret_cast<FreeBlock*>(e);
  uint32_t k = e->size_class;
  DV_ASSERT(LinkedFree(heap, block, SizeClass(units * 8u)));
  SideIndex* side = Side(heap);
  if (k >= kSizedClass) {
    --side->sized_free;
    if (side->sizes != 0) {
      SizeIndex* index = Sizes(heap);
      uint32_t self = Addr(block);
      if (index->head[units - kSizedLow] == self) {
        // The next block on the list takes over its size, or the size has no block left.
        if (block->next != 0 && At<FreeBlock>(block->next)->entry.size == units) {
          index->head[units - kSizedLow] = block->next;
        } else {
          MarkSize(index, units, false);
        }
      }
      if (index->tail[k - kSizedClass] == self) index->tail[k - kSizedClass] = block->prev;
      if (side->sized_free <= kSizedDrop) DropSizes(heap);
    } else if (side->sized_free <= kSizedDrop) {
      side->sizes_retry = 0;
    }
  }
  e->flags |= kBusy;
  if (block->prev != 0) {
    At<FreeBlock>(block->prev)->next = block->next;
  } else {
    heap->free_lists[k] = block->next;
  }
  if (block->next != 0) At<FreeBlock>(block->next)->prev = block->prev;
  if (heap->free_lists[k] != 0) return;
  MarkClass(heap, k, false);
  if (k == heap->highest && k == heap->lowest) {
    heap->highest = 0;
    heap->lowest = kClasses;
    return;
  }
  // The bounds move past empty lists, which the class bits show at once.
  if (k == heap->highest) {
    heap->highest = static_cast<uint16_t>(HighestNonEmpty(heap));
  } else if (k == heap->lowest) {
    heap->lowest = static_cast<uint16_t>(NonEmptyFrom(heap, k));
  }
}

// Takes free block `old` (of `old_units` while on its list) off its list and puts free block
// `e` on one, leaving the lists, bounds and index exactly as Unlink and then PutFree would.
// `e` is the remainder of a split of `old` or a merge that took `old` in. Where `e` falls in
// `old`'s class between `old`'s neighbours, it takes `old`'s place: neither the class bits nor
// a walk or index search for its place are needed.
DV_HEAP_HOT void Replace(HeapRecord* heap, Entry* old, uint32_t old_units, Entry* e) {
  uint32_t k = old->size_class;
  FreeBlock* from = reinterpret_cast<FreeBlock*>(old);
  uint32_t prev = from->prev;
  uint32_t next = from->next;
  uint32_t units = e->size;
  SideIndex* side = Side(heap);
  // A list of several sizes ascends, and a block goes ahead of those of its size; an index
  // that Unlink would give up makes the two steps differ too.
  if (k < kSizedClass || SizeClass(units * 8u) != k ||
      (prev != 0 && At<FreeBlock>(prev)->entry.size >= units) ||
      (next != 0 && At<FreeBlock>(next)->entry.size < units) ||
      (side->sizes != 0 && side->sized_free - 1 <= kSizedDrop)) {
    Unlink(heap, old, old_units);
    PutFree(heap, e);
    return;
  }
  DV_ASSERT(LinkedFree(heap, from, SizeClass(old_units * 8u)));
  if (side->sizes != 0) {
    SizeIndex* index = Sizes(heap);
    if (index->head[old_units - kSizedLow] == Addr(old)) {
      if (next != 0 && At<FreeBlock>(next)->entry.size == old_units) {
        index->head[old_units - kSizedLow] = next;
      } else {
        MarkSize(index, old_units, false);
      }
    }
    MarkSize(index, units, true);
    index->head[units - kSizedLow] = Addr(e);
    if (next == 0) index->tail[k - kSizedClass] = Addr(e);
  } else if (side->sized_free - 1 <= kSizedDrop) {
    side->sizes_retry = 0;  // as Unlink leaves it
  }
  old->flags |= kBusy;
  e->flags &= static_cast<uint8_t>(~kBusy);
  e->slack = 0;
  e->size_class = static_cast<uint8_t>(k);
  FillFreed(e);
  FreeBlock* block = reinterpret_cast<FreeBlock*>(e);
  block->prev = prev;
  block->next = next;
  if (next != 0) At<FreeBlock>(next)->prev = Addr(e);
  if (prev != 0) {
    At<FreeBlock>(prev)->next = Addr(e);
  } else {
    heap->free_lists[k] = Addr(e);
  }
  DV_POISON(e, units * 8u);
}

// ---- Segments ----------------------------------------------------------------------------

DV_HEAP_HOT bool Contains(Segment* s, const void* p) {
  return static_cast<const uint8_t*>(p) >= reinterpret_cast<uint8_t*>(s) &&
         static_cast<const uint8_t*>(p) < SegmentEnd(s);
}

// The segment whose pages hold entry `e`, or null; `map` gets the segment's map or null, and
// `large` the large block when `e` is the entry of one (its header's last 8 bytes).
DV_HEAP_HOT Segment* SegmentHolding(HeapRecord* heap, const void* e, uint64_t** map,
                                    LargeHeader** large) {
  *map = nullptr;
  *large = nullptr;
  uintptr_t address = reinterpret_cast<uintptr_t>(e);
  if (address > 0xFFFFFFFFu) return nullptr;
  bool header = (address & (kPage - 1)) == sizeof(LargeHeader) - sizeof(Entry);
  SideIndex* side = Side(heap);
  if (!side->set_aside) {
    // Members never overlap, so only the nearest one starting at or below e can hold it, and
    // a segment starts at most kMaxSegmentPages - 1 pages below.
    uint32_t page = static_cast<uint32_t>(address) & ~(kPage - 1);
    for (uint32_t i = 0; i < kMaxSegmentPages && page != 0; ++i, page -= kPage) {
      uint32_t v = FindMember(side, page, map);
      if (v == 0) continue;
      Segment* s = At<Segment>(v & ~(kPage - 1));
      if ((v & 1) || !Contains(s, e)) {
        if ((v & 1) && i == 0 && header) *large = At<LargeHeader>(page);
        *map = nullptr;
        return nullptr;  // a large block, or a segment ending below e
      }
      return s;
    }
    return nullptr;
  }
  if (header) {
    for (uint32_t at = heap->large; at != 0; at = At<LargeHeader>(at)->next) {
      if (at == static_cast<uint32_t>(address) - (sizeof(LargeHeader) - sizeof(Entry))) {
        *large = At<LargeHeader>(at);
        return nullptr;
      }
    }
  }
  // Segments never overlap, so among the slots only the one with the highest start at or
  // below e can hold it; only that one's header is read.
  uint32_t best = 0;
  for (uint32_t i = 1; i < kSlots; ++i) {
    uint32_t s = heap->segments[i];
    if (s > best && static_cast<uintptr_t>(s) <= address) best = s;
  }
  if (best != 0 && Contains(At<Segment>(best), e)) return At<Segment>(best);
  for (uint32_t at = heap->segments[0]; at != 0; at = At<Segment>(at)->next) {
    if (Contains(At<Segment>(at), e)) return At<Segment>(at);
  }
  return nullptr;
}

// The segment of a block of this heap, by its slot index or by the overflow list; `map` gets
// the segment's map or null.
DV_HEAP_HOT Segment* SegmentOf(HeapRecord* heap, Entry* e, uint64_t** map) {
  SideIndex* side = Side(heap);
  *map = nullptr;
  if (e->slot >= 1 && e->slot < kSlots) {
    Segment* s = At<Segment>(heap->segments[e->slot]);
    if (s && !side->set_aside) {
      uint32_t known = side->slot_maps[e->slot];
      if (known != 0) {
        *map = At<uint64_t>(known);
      } else if (side->big != 0 || side->maps_used != 0) {
        (void)FindMember(side, Addr(s), map);
        side->slot_maps[e->slot] = Addr(*map);
      }
    }
    return s;
  }
  if (!side->set_aside) {
    LargeHeader* none;
    return SegmentHolding(heap, e, map, &none);
  }
  for (uint32_t at = heap->segments[0]; at != 0; at = At<Segment>(at)->next) {
    if (Contains(At<Segment>(at), e)) return At<Segment>(at);
  }
  return nullptr;
}

// The trace-mode consistency check of a segment's chain of entries.
DV_HEAP_CODE bool SegmentValid(Segment* s) {
  Entry* e = FirstEntry(s);
  uint8_t* end = SegmentEnd(s);
  if (!(e->flags & kFirst) || e->slot != s->slot || e->prev_size != 0) return false;
  for (;;) {
    if (e->size < 2 || reinterpret_cast<uint8_t*>(e) + e->size * 8u > end) return false;
    if (e->flags & kLast) return true;
    Entry* next = Next(e);
    if (reinterpret_cast<uint8_t*>(next) + sizeof(Entry) > end) return false;
    if (next->prev_size != e->size || next->slot != s->slot || (next->flags & kFirst)) {
      return false;
    }
    e = next;
  }
}

DV_HEAP_CODE void LogSegmentInvalid() {
  DebugPrint(u"\nSegment invalid");
}

// The busy entry that begins exactly at `e` in segment `s`, found by walking from the first
// entry; null if `e` is not an entry boundary of the segment.
DV_HEAP_CODE Entry* FindEntry(Segment* s, const void* e) {
  uint8_t* end = SegmentEnd(s);
  Entry* at = FirstEntry(s);
  while (reinterpret_cast<uint8_t*>(at) + sizeof(Entry) <= end) {
    if (at == e) return at;
    if (reinterpret_cast<const uint8_t*>(at) > static_cast<const uint8_t*>(e) ||
        (at->flags & kLast) || at->size == 0)
      break;
    at = Next(at);
  }
  return nullptr;
}

DV_HEAP_CODE void TakeSlotOrOverflow(HeapRecord* heap, Segment* s) {
  if (heap->free_slot != 0) {
    uint32_t slot = heap->free_slot;
    heap->segments[slot] = Addr(s);
    Side(heap)->slot_maps[slot] = 0;
    s->slot = static_cast<uint16_t>(slot);
    s->header_units = 1;
    uint32_t next = slot + 1;
    while (next < kSlots && heap->segments[next] != 0) ++next;
    heap->free_slot = static_cast<uint16_t>(next < kSlots ? next : 0);
    return;
  }
  s->slot = 0;
  s->header_units = 2;
  s->prev = 0;
  s->next = heap->segments[0];
  if (s->next != 0) At<Segment>(s->next)->prev = Addr(s);
  heap->segments[0] = Addr(s);
}

DV_HEAP_CODE void ReleaseSegment(HeapRecord* heap, Segment* s) {
  if (s->slot != 0) {
    heap->segments[s->slot] = 0;
    Side(heap)->slot_maps[s->slot] = 0;
    if (heap->free_slot == 0 || s->slot < heap->free_slot) heap->free_slot = s->slot;
  } else {
    if (s->prev != 0) {
      At<Segment>(s->prev)->next = s->next;
    } else {
      heap->segments[0] = s->next;
    }
    if (s->next != 0) At<Segment>(s->next)->prev = s->prev;
  }
  uint8_t* end = SegmentEnd(s);
  for (Entry* e = FirstEntry(s);
       reinterpret_cast<uint8_t*>(e) + sizeof(Entry) <= end && e->size != 0; e = Next(e)) {
    if (!(e->flags & kBusy)) Unlink(heap, e, e->size);
    if (e->flags & kLast) break;
  }
  DropMember(heap, Addr(s));
  heap->pages -= s->pages;
  PutPages(s, s->pages);
}

// Hands out a busy block: the entry and the slack poisoned, the caller's bytes zeroed.
DV_HEAP_HOT void* Hand(Entry* e, uint8_t* end, size_t size) {
  uint8_t* p = reinterpret_cast<uint8_t*>(e + 1);
  DV_ASSERT(e->flags & kBusy);
  Fill(p + size, static_cast<size_t>(end - p) - size, kFreshByte);
  DV_POISON(e, end - reinterpret_cast<uint8_t*>(e));
  DV_UNPOISON(p, size);
  if (size >= 8 && size <= 32) {
    // The short blocks of names and numbers: overlapping 8-byte stores from both ends cover
    // exactly the caller's bytes, without a call.
    const uint64_t zero = 0;
    __builtin_memcpy(p, &zero, 8);
    __builtin_memcpy(p + size - 8, &zero, 8);
    if (size > 16) {
      __builtin_memcpy(p + 8, &zero, 8);
      __builtin_memcpy(p + size - 16, &zero, 8);
    }
  } else {
    for (size_t i = 0; i < size; ++i) p[i] = 0;
  }
  return p;
}

// A block of `units` from the free lists, or null.
DV_HEAP_HOT Entry* TakeFree(HeapRecord* heap, uint32_t units, size_t size) {
  uint32_t k = SizeClass(units * 8u);
  if (k > heap->highest) return nullptr;
  Entry* found = nullptr;
  uint32_t start = k > heap->lowest ? k : heap->lowest;
  if (start > k || k < kSizedClass || Side(heap)->sizes != 0) {
    // The first block of every class above k fits, and so does that of a class of one size;
    // in k itself the index names the smallest size that fits.
    if (start == k && k >= kSizedClass) {
      uint32_t fits = SizeFrom(Sizes(heap), units, ClassLow(k + 1) - 1);
      if (fits != 0) found = At<Entry>(Sizes(heap)->head[fits - kSizedLow]);
      start = k + 1;
    }
    uint32_t c = found ? k : NonEmptyFrom(heap, start);
    if (!found && c <= heap->highest) found = At<Entry>(heap->free_lists[c]);
  } else {
    // Classes in ascending order as the bounds give them, skipping empty lists.
    for (uint32_t c = NonEmptyFrom(heap, start); c <= heap->highest && !found;
         c = NonEmptyFrom(heap, c + 1)) {
      for (uint32_t at = heap->free_lists[c]; at != 0; at = At<FreeBlock>(at)->next) {
        if (At<FreeBlock>(at)->entry.size >= units) {
          found = &At<FreeBlock>(at)->entry;
          break;
        }
      }
    }
  }
  if (!found) return nullptr;
  uint64_t* map;
  Segment* s = SegmentOf(heap, found, &map);
  if (!s) return nullptr;
  bool trace = (heap->flags & HEAP_TRACE) != 0;
  if (trace && !SegmentValid(s)) {
    LogSegmentInvalid();
    return nullptr;
  }
  MarkHanded(map, s, found, true);
  uint32_t whole = found->size;
  if (whole - units > 2) {
    Entry* tail = reinterpret_cast<Entry*>(reinterpret_cast<uint8_t*>(found) + units * 8u);
    tail->size = static_cast<uint16_t>(whole - units);
    tail->prev_size = static_cast<uint16_t>(units);
    tail->slot = found->slot;
    tail->flags = static_cast<uint8_t>(found->flags & kLast);
    found->flags &= static_cast<uint8_t>(~kLast);
    found->size = static_cast<uint16_t>(units);
    if (!(tail->flags & kLast)) Next(tail)->prev_size = tail->size;
    Replace(heap, found, whole, tail);
  } else {
    Unlink(heap, found, whole);
  }
  found->slack = static_cast<uint8_t>((found->size * 8u - size) & 0xFF);
  s->busy_units = static_cast<uint16_t>(s->busy_units + found->size);
  if (trace && !SegmentValid(s)) {
    LogSegmentInvalid();
    return nullptr;
  }
  return found;
}

DV_HEAP_CODE Entry* NewSegment(HeapRecord* heap, uint32_t block_bytes, size_t size) {
  uint32_t bytes = static_cast<uint32_t>((size + 32 + kPage - 1) & ~static_cast<size_t>(kPage - 1));
  uint32_t count = bytes / kPage;
  uint32_t address = GetPages(count);
  if (address == 0) return nullptr;
  DV_POISON(At<uint8_t>(address), bytes);
  heap->pages += count;
  Segment* s = At<Segment>(address);
  s->pages = static_cast<uint16_t>(count);
  TakeSlotOrOverflow(heap, s);
  uint64_t* map = AddMember(heap, address, count);
  if (s->slot != 0) Side(heap)->slot_maps[s->slot] = Addr(map);
  Entry* first = FirstEntry(s);
  first->prev_size = 0;
  first->size_class = 0;
  first->slot = static_cast<uint8_t>(s->slot);
  first->flags = kBusy | kFirst | kLast;
  uint32_t rest = bytes - block_bytes - 16;
  if (rest <= 8) {
    first->size = static_cast<uint16_t>((block_bytes + rest) / 8);
  } else {
    first->size = static_cast<uint16_t>(block_bytes / 8);
    first->flags &= static_cast<uint8_t>(~kLast);
    Entry* tail = Next(first);
    tail->size = static_cast<uint16_t>(rest / 8);
    tail->prev_size = first->size;
    tail->slot = first->slot;
    tail->flags = kLast;
    PutFree(heap, tail);
  }
  first->slack = static_cast<uint8_t>((first->size * 8u - size) & 0xFF);
  s->busy_units = first->size;
  MarkHanded(map, s, first, true);
  return first;
}

DV_HEAP_CODE void* AllocLarge(HeapRecord* heap, size_t size, NTSTATUS* status) {
  if (size > static_cast<size_t>(kMaxLargePages) * kPage - 16) {
    // Not representable in the entry's 16-bit size field.
    *status = STATUS_NO_MEMORY;
    return nullptr;
  }
  size_t count = (size + 16 + kPage - 1) / kPage;
  uint32_t address = GetPages(static_cast<uint32_t>(count));
  if (address == 0) {
    *status = STATUS_NO_MEMORY;
    return nullptr;
  }
  heap->pages += static_cast<uint32_t>(count);
  LargeHeader* h = At<LargeHeader>(address);
  uint32_t total = static_cast<uint32_t>(count) * kPage;
  h->prev = 0;
  h->next = heap->large;
  if (h->next != 0) At<LargeHeader>(h->next)->prev = address;
  heap->large = address;
  AddMember(heap, address | 1, static_cast<uint32_t>(count));
  h->entry.size = static_cast<uint16_t>(total / 8);
  h->entry.prev_size = 0;
  h->entry.size_class = 0;
  h->entry.flags = kBusy | kLarge | kFirst | kLast;
  h->entry.slack = static_cast<uint8_t>((total - size) & 0xFF);
  h->entry.slot = 0;
  *status = STATUS_SUCCESS;
  DV_POISON(h, 8);  // the list links
  return Hand(&h->entry, reinterpret_cast<uint8_t*>(h) + total, size);
}

DV_HEAP_CODE void FreeLarge(HeapRecord* heap, LargeHeader* h) {
  if (h->prev != 0) {
    At<LargeHeader>(h->prev)->next = h->next;
  } else {
    heap->large = h->next;
  }
  if (h->next != 0) At<LargeHeader>(h->next)->prev = h->prev;
  DropMember(heap, Addr(h));
  uint32_t count = h->entry.size / 512u;
  DV_ASSERT((h->entry.flags & (kBusy | kLarge)) == (kBusy | kLarge));
  Fill(h + 1, static_cast<size_t>(count) * kPage - sizeof(LargeHeader), kFreedByte);
  heap->pages -= count;
  PutPages(h, count);
}

// Frees a small busy block of segment `s`: merging, then the segment's release or the list.
DV_HEAP_HOT NTSTATUS FreeSmall(HeapRecord* heap, Segment* s, uint64_t* map, Entry* e, bool check) {
  if (check && !SegmentValid(s)) {
    LogSegmentInvalid();
    return STATUS_INVALID_PARAMETER;
  }
  DV_ASSERT((e->flags & kBusy) && s->busy_units >= e->size);
  MarkHanded(map, s, e, false);
  s->busy_units = static_cast<uint16_t>(s->busy_units - e->size);
  // The last free neighbour merged stays on its list until the joined block goes on one, so
  // that Replace can give the joined block its place.
  Entry* taken = nullptr;
  uint32_t taken_units = 0;
  if (!(e->flags & kFirst)) {
    Entry* before = Prev(e);
    if (!(before->flags & kBusy)) {
      taken = before;
      taken_units = before->size;
      before->size = static_cast<uint16_t>(before->size + e->size);
      before->flags = static_cast<uint8_t>((before->flags & ~kLast) | (e->flags & kLast));
      e = before;
    }
  }
  if (!(e->flags & kLast)) {
    Entry* after = Next(e);
    if (!(after->flags & kBusy)) {
      if (taken) Unlink(heap, taken, taken_units);
      taken = after;
      taken_units = after->size;
      e->size = static_cast<uint16_t>(e->size + after->size);
      e->flags = static_cast<uint8_t>((e->flags & ~kLast) | (after->flags & kLast));
    }
  }
  if (taken && (s->busy_units == 0 || (heap->flags & HEAP_TRACE))) {
    Unlink(heap, taken, taken_units);
    taken = nullptr;
  }
  e->slack = 0;
  if (!(e->flags & kLast)) {
    Entry* after = Next(e);
    if ((heap->flags & HEAP_TRACE) &&
        (reinterpret_cast<uint8_t*>(after) + sizeof(Entry) > SegmentEnd(s) ||
         after->slot != s->slot)) {
      DebugPrint(u"\nCoaelesce error");
      return STATUS_INVALID_PARAMETER;
    }
    after->prev_size = e->size;
  }
  if (s->busy_units == 0) {
    // The joined block is off every list and still marked busy; the release unlinks the rest.
    ReleaseSegment(heap, s);
    return STATUS_SUCCESS;
  }
  if (taken) {
    Replace(heap, taken, taken_units, e);
  } else {
    PutFree(heap, e);
  }
  if (check && !SegmentValid(s)) {
    LogSegmentInvalid();
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

DV_HEAP_CODE void Lock(HeapRecord* heap, uint32_t flags) {
  if (flags & HEAP_NO_LOCK) return;
  LockAcquire(&heap->lock);
  heap->lock_held = 1;
}

DV_HEAP_CODE void Unlock(HeapRecord* heap, uint32_t flags) {
  if (flags & HEAP_NO_LOCK) return;
  heap->lock_held = 0;
  LockRelease(&heap->lock);
}

}  // namespace

DV_HEAP_CODE HANDLE HeapCreate(uint32_t flags, NTSTATUS* status) {
  NTSTATUS result = STATUS_SUCCESS;
  HeapRecord* heap = At<HeapRecord>(GetPages(1));
  if (!heap) {
    result = STATUS_NO_MEMORY;
  } else {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(heap);
    for (uint32_t i = 0; i < kPage; ++i) bytes[i] = 0;
    (void)LockInit(&heap->lock);
    Lock(heap, flags);
    heap->marker = kMarker;
    heap->flags = flags;
    heap->highest = 0;
    heap->lowest = kClasses;
    heap->free_slot = 1;
    heap->pages = 1;
    Unlock(heap, flags);
  }
  if (status) *status = result;
  if (flags & HEAP_TRACE) {
    DebugPrint(u"\nThe HeapCreate Status is 0x%x, HeapHandle is 0x%x", result, Addr(heap));
  }
  return heap;
}

DV_HEAP_CODE void* HeapAlloc(HANDLE handle, uint32_t flags, size_t size, NTSTATUS* status) {
  HeapRecord* heap = static_cast<HeapRecord*>(handle);
  NTSTATUS result = STATUS_INVALID_PARAMETER;
  void* memory = nullptr;
  bool trace = (flags & HEAP_TRACE) != 0;
  if (heap && size != 0) {
    if (trace) DebugPrint(u"\nThe HeapAlloc size:%d", static_cast<uint32_t>(size));
    Lock(heap, flags);
    heap->flags |= flags;
    if (size >= kLargeBytes - 15) {
      memory = AllocLarge(heap, size, &result);
    } else {
      uint32_t bytes = static_cast<uint32_t>((size + 15) & ~static_cast<size_t>(7));
      Entry* e = TakeFree(heap, bytes / 8, size);
      if (!e) e = NewSegment(heap, bytes, size);
      if (e) {
        memory = Hand(e, reinterpret_cast<uint8_t*>(e) + e->size * 8u, size);
        result = STATUS_SUCCESS;
      } else {
        result = STATUS_NO_MEMORY;
      }
    }
  }
  if (heap && trace) {
    DebugPrint(u",status:0x%x, SizeUsed:%d, mem:0x%x", result, heap->pages, Addr(memory));
  }
  if (heap && size != 0) Unlock(heap, flags);
  if (status) *status = result;
  return memory;
}

DV_HEAP_CODE NTSTATUS HeapFree(HANDLE handle, uint32_t flags, void* pointer) {
  HeapRecord* heap = static_cast<HeapRecord*>(handle);
  if (!heap) return STATUS_INVALID_PARAMETER;
  if (!pointer) return STATUS_SUCCESS;
  Lock(heap, flags);
  NTSTATUS result;
  bool log = true;
  Entry* e = static_cast<Entry*>(pointer) - 1;
  uint64_t* map = nullptr;
  LargeHeader* h = nullptr;
  Segment* s = SegmentHolding(heap, e, &map, &h);
  if (h) {
    heap->flags |= flags;
    FreeLarge(heap, h);
    result = STATUS_SUCCESS;
  } else if (s) {
    Entry* found;
    uint64_t drawn[kMapWords];
    if (map) {
      found = Handed(map, s, e);
    } else if (MayAdopt(heap, s) && DrawMap(s, drawn)) {
      // The segment takes a map, but only for a free that goes ahead.
      found = Handed(drawn, s, e);
      if (found && (found->flags & kBusy)) map = Adopt(heap, s, drawn);
    } else {
      found = FindEntry(s, e);
    }
    if (!found || !(found->flags & kBusy)) {
      // Not a block this heap handed out, or one already freed: refuse, change nothing.
      result = STATUS_INVALID_PARAMETER;
      log = false;
    } else {
      heap->flags |= flags;
      result = FreeSmall(heap, s, map, found, (flags & HEAP_TRACE) != 0);
    }
  } else {
    result = STATUS_INVALID_PARAMETER;
    log = false;
  }
  if (log && (flags & HEAP_TRACE)) {
    DebugPrint(u"\nThe HeapFree() Status:0x%x, sizeUsed:%d, mem:0x%x", result, heap->pages,
               Addr(pointer));
  }
  Unlock(heap, flags);
  return result;
}

DV_HEAP_CODE uint32_t HeapPagesInUse(HANDLE handle) {
  return handle ? static_cast<HeapRecord*>(handle)->pages : 0;
}

HANDLE GetProcessHeap(void) {
  KD_RUNTIME_BLOCK* block = KdRuntimeBlock();
  HANDLE heap = __atomic_load_n(&block->heap, __ATOMIC_ACQUIRE);
  if (heap) return heap;
  LockAcquire(&block->lock);
  heap = block->heap;
  if (!heap) {
    heap = HeapCreate(0, nullptr);
    __atomic_store_n(&block->heap, heap, __ATOMIC_RELEASE);
  }
  LockRelease(&block->lock);
  return heap;
}

void* MemAlloc(size_t size) {
  return HeapAlloc(GetProcessHeap(), 0, size, nullptr);
}

void MemFree(void* pointer) {
  HeapFree(GetProcessHeap(), 0, pointer);
}
