// Reads the heap's on-page records from their byte offsets, independently of the heap's own
// declarations, and checks every invariant the allocator keeps. The reads are exempt from the
// sanitizer: entries and free blocks are poisoned in that build.
#pragma once

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace heapview {

#if defined(DV_SANITIZE)
// noinline keeps the exempt body from being merged into an instrumented caller, where the poisoned
// read would be reported.
#define HEAPVIEW_RAW __attribute__((no_sanitize_address, noinline))
#else
#define HEAPVIEW_RAW
#endif

// The wider reads are assembled from this one byte by byte, low byte first, so no offset has to be
// aligned.
HEAPVIEW_RAW inline uint8_t R8(const void* p, size_t offset) {
  return *(static_cast<const volatile uint8_t*>(p) + offset);
}
HEAPVIEW_RAW inline uint16_t R16(const void* p, size_t offset) {
  return static_cast<uint16_t>(R8(p, offset) | R8(p, offset + 1) << 8);
}
HEAPVIEW_RAW inline uint32_t R32(const void* p, size_t offset) {
  return static_cast<uint32_t>(R16(p, offset)) | static_cast<uint32_t>(R16(p, offset + 2)) << 16;
}
HEAPVIEW_RAW inline void W8(void* p, size_t offset, uint8_t v) {
  *(static_cast<volatile uint8_t*>(p) + offset) = v;
}
HEAPVIEW_RAW inline void W16(void* p, size_t offset, uint16_t v) {
  W8(p, offset, static_cast<uint8_t>(v));
  W8(p, offset + 1, static_cast<uint8_t>(v >> 8));
}

// Links inside the heap are 32-bit absolute addresses, so in a 64-bit build the heap has to lie
// below 4 GiB for this widening to give back the real pointer.
inline uint8_t* P(uint32_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// Offsets in the heap record.
constexpr size_t kMarker = 0, kFlags = 4, kLarge = 8, kSlots = 12, kLists = 268, kHighest = 780,
                 kLowest = 782, kFreeSlot = 802, kPages = 804;

// Both sizes count 8-byte units and include the 8-byte entry itself; prev is the size of the
// neighbour just below, 0 for the first entry.
struct Entry {
  uint16_t size, prev;
  uint8_t size_class, flags, slack, slot;
};
inline Entry ReadEntry(const void* e) {
  return {R16(e, 0), R16(e, 2), R8(e, 4), R8(e, 5), R8(e, 6), R8(e, 7)};
}
inline Entry EntryOf(const void* user) {
  return ReadEntry(static_cast<const uint8_t*>(user) - 8);
}

// Takes bytes, entry included. The ranges join without a gap: 2559 gives 64 + 2047 / 64 = 95 and
// 2560 gives 96. The largest 16-bit unit count, 65535 * 8 bytes, gives 125, still inside the 128
// lists.
inline uint32_t ClassOf(uint32_t n) {
  if (n < 512) return n / 8;
  if (n < 2560) return 64 + (n - 512) / 64;
  if (n < 10752) return 96 + (n - 2560) / 512;
  return 112 + (n - 10752) / 4096;
}

inline std::vector<uint8_t*> Segments(const void* heap) {
  std::vector<uint8_t*> all;
  for (int i = 1; i < 64; ++i) {
    if (uint32_t s = R32(heap, kSlots + 4 * i)) all.push_back(P(s));
  }
  // Slot 0 differs from the others: it heads a chain of segments linked through offset 12.
  for (uint32_t s = R32(heap, kSlots); s != 0; s = R32(P(s), 12)) all.push_back(P(s));
  return all;
}

// Empty when every invariant holds; otherwise what is wrong.
inline std::string Check(const void* heap) {
  std::ostringstream bad;
  std::set<const uint8_t*> free_blocks;
  // Starts at one because the heap's total includes a page that belongs to no segment and no large
  // block.
  uint32_t pages = 1;
  for (int i = 1; i < 64; ++i) {
    uint32_t s = R32(heap, kSlots + 4 * i);
    // A header of 1 unit is 8 bytes, enough for the four 16-bit fields. Chained segments need 2
    // units, since their links sit at offsets 8 and 12.
    if (s && (R16(P(s), 6) != i || R16(P(s), 2) != 1)) bad << "slot " << i << " header; ";
  }
  uint32_t back = 0;
  for (uint32_t s = R32(heap, kSlots); s != 0; back = s, s = R32(P(s), 12)) {
    if (R32(P(s), 8) != back) bad << "overflow prev link; ";
    if (R16(P(s), 6) != 0 || R16(P(s), 2) != 2) bad << "overflow header; ";
  }
  for (uint8_t* s : Segments(heap)) {
    uint16_t seg_pages = R16(s, 0), header = R16(s, 2), busy = R16(s, 4), slot = R16(s, 6);
    pages += seg_pages;
    uint8_t* end = s + seg_pages * 4096u;
    uint8_t* e = s + header * 8u;
    uint32_t busy_sum = 0, prev = 0;
    bool prev_free = false;
    // Walks the entries by size until one carries the last flag 0x10; only the first may carry
    // 0x20.
    for (bool first = true;; first = false) {
      Entry x = ReadEntry(e);
      if (x.prev != prev) bad << "prev size at " << static_cast<const void*>(e) << "; ";
      if (x.slot != slot) bad << "slot index at " << static_cast<const void*>(e) << "; ";
      if (((x.flags & 0x20) != 0) != first)
        bad << "first flag at " << static_cast<const void*>(e) << "; ";
      // The walk cannot continue past a bad size: zero would stay on the same entry for ever, and
      // a large one would leave the segment. Two units is the minimum because a free block holds
      // its entry plus two 4-byte list links.
      if (x.size < 2 || e + x.size * 8u > end) {
        bad << "size " << x.size << " at " << static_cast<const void*>(e) << "; ";
        break;
      }
      bool is_free = !(x.flags & 0x01);
      if (is_free) {
        // Two free blocks in a row mean that a free did not join its neighbour.
        if (prev_free) bad << "unmerged neighbours at " << static_cast<const void*>(e) << "; ";
        if (x.size_class != ClassOf(x.size * 8u))
          bad << "class at " << static_cast<const void*>(e) << "; ";
        if (x.slack != 0) bad << "slack of free block; ";
        free_blocks.insert(e);
      } else {
        busy_sum += x.size;
      }
      prev_free = is_free;
      prev = x.size;
      if (x.flags & 0x10) break;
      e += x.size * 8u;
    }
    // The header's count covers whole busy blocks, entries included, but not the segment header.
    if (busy_sum != busy) bad << "busy units " << busy << " != " << busy_sum << "; ";
    if (busy == 0) bad << "segment with no busy block kept; ";
  }
  size_t listed = 0;
  int highest = -1, lowest = -1;
  for (int k = 0; k < 128; ++k) {
    uint32_t back_link = 0;
    uint16_t last_size = 0;
    // Free blocks are doubly linked by entry address, previous at offset 8 and next at 12; the
    // head's previous link is 0.
    for (uint32_t at = R32(heap, kLists + 4 * k); at != 0; back_link = at, at = R32(P(at), 12)) {
      Entry x = ReadEntry(P(at));
      if (!free_blocks.count(P(at))) bad << "listed block not free in a segment; ";
      if (x.size_class != k) bad << "block on list " << k << " of class " << +x.size_class << "; ";
      // Equal sizes may follow each other in any order.
      if (x.size < last_size) bad << "list " << k << " not ascending; ";
      if (R32(P(at), 8) != back_link) bad << "list " << k << " prev link; ";
      last_size = x.size;
      // A sound heap cannot list more blocks than the segment walk found, so this bound ends a
      // looping list. It returns at once, leaving the class bounds and page total unchecked.
      if (++listed > free_blocks.size()) return bad.str() + "list cycle; ";
    }
    if (R32(heap, kLists + 4 * k) != 0) {
      if (lowest < 0) lowest = k;
      highest = k;
    }
  }
  if (listed != free_blocks.size()) bad << "free blocks not on lists; ";
  if (highest < 0) {
    // With no free block the bounds are inverted, lowest 128 above highest 0, so a scan between
    // them covers no class.
    if (R16(heap, kHighest) != 0 || R16(heap, kLowest) != 128) bad << "empty class bounds; ";
  } else if (R16(heap, kHighest) != highest || R16(heap, kLowest) != lowest) {
    bad << "class bounds " << R16(heap, kLowest) << ".." << R16(heap, kHighest) << " miss "
        << lowest << ".." << highest << "; ";
  }
  for (uint32_t at = R32(heap, kLarge); at != 0; at = R32(P(at), 4)) {
    Entry x = ReadEntry(P(at) + 8);
    // A large block is a single entry, so it is in use (0x01), first (0x20) and last (0x10) at
    // once, with 0x08 set as well.
    if (x.flags != 0x39) bad << "large flags; ";
    // 512 units of 8 bytes make one 4096-byte page, so a size of 1024 adds 2.
    pages += x.size / 512u;
  }
  if (R32(heap, kPages) != pages) bad << "pages in use " << R32(heap, kPages) << " != " << pages;
  return bad.str();
}

}  // namespace heapview
