// The process heap on the fake Keld: on-page layout, a random workload against a model,
// merging and segment release, refused frees, the page cap, and the trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/keld/core.h"
#include "runtime/runtime.h"
#include "tests/runtime/heap_view.h"
#include "tests/support/test_keld.h"

using namespace heapview;

namespace {

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_before_ = scope_.keld().PagesOut();
    NTSTATUS status = -1;
    heap_ = HeapCreate(0, &status);
    ASSERT_NE(heap_, nullptr);
    ASSERT_EQ(status, 0);
  }
  void TearDown() override {
    if (!HasFailure()) {
      EXPECT_EQ(Check(heap_), "");
    }
  }
  void* Alloc(size_t size, uint32_t flags = 0) {
    NTSTATUS status = -1;
    void* p = HeapAlloc(heap_, flags, size, &status);
    EXPECT_EQ(status, p ? 0 : (NTSTATUS)0xC0000017u);
    return p;
  }
  uint32_t Pages() const { return R32(heap_, kPages); }

  dvtest::Scope scope_;
  HANDLE heap_ = nullptr;
  uint32_t pages_before_ = 0;
};

TEST_F(HeapTest, CreateLaysOutTheRecord) {
  EXPECT_EQ(R32(heap_, kMarker), 0x89898989u);
  EXPECT_EQ(R32(heap_, kFlags), 0u);
  EXPECT_EQ(R16(heap_, kHighest), 0);
  EXPECT_EQ(R16(heap_, kLowest), 128);
  EXPECT_EQ(R16(heap_, kFreeSlot), 1);
  EXPECT_EQ(Pages(), 1u);
  EXPECT_EQ(HeapPagesInUse(heap_), 1u);
  EXPECT_EQ(scope_.keld().PagesOut(), pages_before_ + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_) % 4096, 0u);
}

TEST_F(HeapTest, FirstBlockOfANewSegment) {
  uint8_t* p = static_cast<uint8_t*>(Alloc(1));
  ASSERT_NE(p, nullptr);
  uint8_t* seg = P(R32(heap_, kSlots + 4));
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(p, seg + 16);  // 8-byte header, 8-byte entry
  // Segment header: 1 page, header 1 unit, 2 busy units, slot 1.
  EXPECT_EQ(R16(seg, 0), 1);
  EXPECT_EQ(R16(seg, 2), 1);
  EXPECT_EQ(R16(seg, 4), 2);
  EXPECT_EQ(R16(seg, 6), 1);
  Entry e = EntryOf(p);
  EXPECT_EQ(e.size, 2);
  EXPECT_EQ(e.prev, 0);
  EXPECT_EQ(e.flags, 0x21);  // busy, first
  EXPECT_EQ(e.slack, 15);
  EXPECT_EQ(e.slot, 1);
  // The rest of the page, less the 8 bytes the segment keeps spare, is one free block.
  Entry tail = ReadEntry(p + 8);
  EXPECT_EQ(tail.size, (4096 - 16 - 16) / 8);
  EXPECT_EQ(tail.prev, 2);
  EXPECT_EQ(tail.flags, 0x10);
  EXPECT_EQ(tail.size_class, 98);
  EXPECT_EQ(R32(heap_, kLists + 4 * 98), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p + 8)));
  EXPECT_EQ(R16(heap_, kHighest), 98);
  EXPECT_EQ(R16(heap_, kLowest), 98);
  EXPECT_EQ(R16(heap_, kFreeSlot), 2);
  EXPECT_EQ(Pages(), 2u);
}

TEST_F(HeapTest, SmallAndLargeBoundary) {
  uint8_t* small = static_cast<uint8_t*>(Alloc(16368));
  ASSERT_NE(small, nullptr);
  Entry e = EntryOf(small);
  EXPECT_EQ(e.size, 16376 / 8);
  EXPECT_EQ(e.flags & 0x08, 0);
  EXPECT_EQ(R16(small - 16, 0), 5);  // (16368 + 32 + 4095) rounded down: 5 pages

  uint8_t* large = static_cast<uint8_t*>(Alloc(16369));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 4096, 16u);
  EXPECT_EQ(R32(heap_, kLarge), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(large - 16)));
  e = EntryOf(large);
  EXPECT_EQ(e.size, 5 * 4096 / 8);
  EXPECT_EQ(e.prev, 0);
  EXPECT_EQ(e.size_class, 0);
  EXPECT_EQ(e.flags, 0x39);
  EXPECT_EQ(e.slack, (5 * 4096 - 16369) & 0xFF);
  EXPECT_EQ(e.slot, 0);
  EXPECT_EQ(Pages(), 1u + 5 + 5);
  EXPECT_EQ(Check(heap_), "");

  uint32_t out = scope_.keld().PagesOut();
  EXPECT_EQ(HeapFree(heap_, 0, large), 0);
  EXPECT_EQ(scope_.keld().PagesOut(), out - 5);
  EXPECT_EQ(R32(heap_, kLarge), 0u);
  EXPECT_EQ(HeapFree(heap_, 0, small), 0);
  EXPECT_EQ(Pages(), 1u);
  EXPECT_EQ(scope_.keld().PagesOut(), pages_before_ + 1);
}

TEST_F(HeapTest, MemoryIsZeroedWhateverTheFlags) {
  for (uint32_t flags : {0u, 8u, HEAP_NO_LOCK}) {
    for (size_t size : {24u, 700u, 20000u}) {
      uint8_t* p = static_cast<uint8_t*>(Alloc(size, flags));
      ASSERT_NE(p, nullptr);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size << " at " << i;
      memset(p, 0x5A, size);
      // A neighbour keeps the segment alive, so the same bytes come back next time.
      void* keep = Alloc(16);
      EXPECT_EQ(HeapFree(heap_, flags, p), 0);
      uint8_t* again = static_cast<uint8_t*>(Alloc(size, flags));
      ASSERT_NE(again, nullptr);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(again[i], 0) << size << " at " << i;
      EXPECT_EQ(HeapFree(heap_, 0, again), 0);
      EXPECT_EQ(HeapFree(heap_, 0, keep), 0);
    }
  }
}

TEST_F(HeapTest, SplitLeavesSmallSurplusInTheBlock) {
  // Free a 5-unit block in the middle, then ask for 3 and 4 units: a surplus of 2 or 1 unit
  // stays in the block; a larger one is split off.
  void* a = Alloc(32);  // 5 units: 32 + 15 -> 40 bytes
  void* hole = Alloc(32);
  void* c = Alloc(32);
  ASSERT_EQ(EntryOf(hole).size, 5);
  ASSERT_EQ(HeapFree(heap_, 0, hole), 0);
  void* three = Alloc(17);  // 32 bytes: 4 units
  ASSERT_EQ(three, hole);
  EXPECT_EQ(EntryOf(three).size, 5);
  EXPECT_EQ(EntryOf(three).slack, 40 - 17);
  ASSERT_EQ(HeapFree(heap_, 0, three), 0);
  void* two = Alloc(9);  // 3 units, surplus 2
  EXPECT_EQ(two, hole);
  EXPECT_EQ(EntryOf(two).size, 5);
  ASSERT_EQ(HeapFree(heap_, 0, two), 0);
  void* one = Alloc(1);  // 2 units, surplus 3: split
  EXPECT_EQ(one, hole);
  EXPECT_EQ(EntryOf(one).size, 2);
  Entry tail = ReadEntry(static_cast<uint8_t*>(one) + 8);
  EXPECT_EQ(tail.size, 3);
  EXPECT_EQ(tail.prev, 2);
  EXPECT_EQ(tail.flags & 0x01, 0);
  EXPECT_EQ(EntryOf(c).prev, 3);
  EXPECT_EQ(Check(heap_), "");
  for (void* p : {a, one, c}) EXPECT_EQ(HeapFree(heap_, 0, p), 0);
  EXPECT_EQ(Pages(), 1u);
}

TEST_F(HeapTest, FreeMergesNeighboursAndReleasesTheSegment) {
  uint8_t* a = static_cast<uint8_t*>(Alloc(100));
  uint8_t* b = static_cast<uint8_t*>(Alloc(100));
  uint8_t* c = static_cast<uint8_t*>(Alloc(100));
  uint8_t* d = static_cast<uint8_t*>(Alloc(100));
  ASSERT_EQ(b, a + 112);
  ASSERT_EQ(c, b + 112);
  uint32_t out = scope_.keld().PagesOut();
  // Free b, then a: they join into one free block at a's entry, first of its segment.
  EXPECT_EQ(HeapFree(heap_, 0, b), 0);
  EXPECT_EQ(HeapFree(heap_, 0, a), 0);
  Entry joined = EntryOf(a);
  EXPECT_EQ(joined.size, 28);
  EXPECT_EQ(joined.flags, 0x20);
  EXPECT_EQ(EntryOf(c).prev, 28);
  EXPECT_EQ(Check(heap_), "");
  // Free d: it joins the free tail of the page, which keeps its last flag.
  EXPECT_EQ(HeapFree(heap_, 0, d), 0);
  Entry tail = EntryOf(d);
  EXPECT_EQ(tail.flags, 0x10);
  EXPECT_EQ(tail.size, (4096 - 16 - 112) / 8 - 2 * 14);
  EXPECT_EQ(Check(heap_), "");
  EXPECT_EQ(scope_.keld().PagesOut(), out);
  // Free c, the last busy block: both sides join and the page goes back with its slot.
  EXPECT_EQ(HeapFree(heap_, 0, c), 0);
  EXPECT_EQ(scope_.keld().PagesOut(), out - 1);
  EXPECT_EQ(Pages(), 1u);
  EXPECT_EQ(R32(heap_, kSlots + 4), 0u);
  EXPECT_EQ(R16(heap_, kFreeSlot), 1);
  EXPECT_EQ(R16(heap_, kHighest), 0);
  EXPECT_EQ(R16(heap_, kLowest), 128);
}

TEST_F(HeapTest, SlotsThenOverflowList) {
  // Blocks of 4000 bytes each take a page of their own (the 72 bytes left cannot serve the next).
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 70; ++i) {
    blocks.push_back(static_cast<uint8_t*>(Alloc(4000)));
    ASSERT_NE(blocks.back(), nullptr);
  }
  EXPECT_EQ(R16(heap_, kFreeSlot), 0);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(EntryOf(blocks[i]).slot, i + 1);
  for (int i = 63; i < 70; ++i) {
    EXPECT_EQ(EntryOf(blocks[i]).slot, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % 4096,
              24u);  // 16-byte header on the overflow list
  }
  EXPECT_EQ(R32(heap_, kSlots),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(blocks[69] - 24)));
  EXPECT_EQ(Pages(), 71u);
  EXPECT_EQ(Check(heap_), "");
  // Freeing slots 40 then 10 makes 10 the lowest free slot; the next segment takes it.
  EXPECT_EQ(HeapFree(heap_, 0, blocks[39]), 0);
  EXPECT_EQ(R16(heap_, kFreeSlot), 40);
  EXPECT_EQ(HeapFree(heap_, 0, blocks[9]), 0);
  EXPECT_EQ(R16(heap_, kFreeSlot), 10);
  blocks[9] = static_cast<uint8_t*>(Alloc(4000));
  EXPECT_EQ(EntryOf(blocks[9]).slot, 10);
  EXPECT_EQ(R16(heap_, kFreeSlot), 40);  // the next empty slot above
  blocks[39] = static_cast<uint8_t*>(Alloc(4000));
  EXPECT_EQ(EntryOf(blocks[39]).slot, 40);
  EXPECT_EQ(R16(heap_, kFreeSlot), 0);
  // Overflow segments leave from the middle, the head and the tail of the list.
  for (int i : {66, 69, 63}) EXPECT_EQ(HeapFree(heap_, 0, blocks[i]), 0);
  EXPECT_EQ(Check(heap_), "");
  for (int i = 0; i < 70; ++i) {
    if (i != 66 && i != 69 && i != 63) {
      EXPECT_EQ(HeapFree(heap_, 0, blocks[i]), 0);
    }
  }
  EXPECT_EQ(Pages(), 1u);
  EXPECT_EQ(scope_.keld().PagesOut(), pages_before_ + 1);
}

TEST_F(HeapTest, RandomWorkloadAgainstAModel) {
  unsigned seed = 20261230;
  if (const char* s = std::getenv("DV_HEAP_SEED"))
    seed = static_cast<unsigned>(std::strtoul(s, nullptr, 0));
  SCOPED_TRACE("DV_HEAP_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  struct Block {
    size_t size;
    uint8_t fill;
  };
  std::map<uint8_t*, Block> live;
  auto verify = [&](uint8_t* p, const Block& b) {
    for (size_t i = 0; i < b.size; ++i) {
      if (p[i] != b.fill) return false;
    }
    return true;
  };
  for (int step = 0; step < 6000; ++step) {
    bool allocate = live.empty() || random() % 100 < 55;
    if (allocate) {
      uint32_t pick = random() % 100;
      size_t size = pick < 70   ? 1 + random() % 600
                    : pick < 95 ? 600 + random() % 9000
                                : 10000 + random() % 30000;
      uint8_t* p = static_cast<uint8_t*>(Alloc(size));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      // No overlap with a live block.
      auto next = live.lower_bound(p);
      if (next != live.end()) {
        ASSERT_LE(p + size, next->first);
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second.size, p);
      }
      uint8_t fill = static_cast<uint8_t>(1 + random() % 255);
      memset(p, fill, size);
      live[p] = {size, fill};
    } else {
      auto it = live.begin();
      std::advance(it, random() % live.size());
      ASSERT_TRUE(verify(it->first, it->second)) << "block of " << it->second.size << " changed";
      ASSERT_EQ(HeapFree(heap_, 0, it->first), 0);
      live.erase(it);
    }
    if (step % 500 == 0) {
      ASSERT_EQ(Check(heap_), "") << "step " << step;
    }
  }
  for (auto& [p, b] : live) {
    ASSERT_TRUE(verify(p, b));
    ASSERT_EQ(HeapFree(heap_, 0, p), 0);
  }
  EXPECT_EQ(Pages(), 1u);
  EXPECT_EQ(scope_.keld().PagesOut(), pages_before_ + 1);
}

// Blocks come and go against the set of live ones: every live block frees, and a pointer that
// is not one is refused with the heap's record unchanged, whether just freed, once the start
// of a block that was freed or merged away, interior, in released pages (which fault if read)
// or at a random address among the heap's pages. Blocks are filled with 0xFF so that stale or
// forged entries look busy.
class HeapChurn : public HeapTest {
 protected:
  // A refused free leaves the heap's record as it was, lookup aids included.
  bool Refused(uint8_t* p) {
    if (live_.count(p)) return true;
    std::vector<uint8_t> before(4096), after(4096);
    for (size_t i = 0; i < 4096; ++i) before[i] = R8(heap_, i);
    bool refused = HeapFree(heap_, 0, p) == static_cast<NTSTATUS>(0xC000000Du);
    for (size_t i = 0; i < 4096; ++i) after[i] = R8(heap_, i);
    return refused && before == after;
  }
  void Add(size_t size) {
    uint8_t* p = static_cast<uint8_t*>(Alloc(size));
    ASSERT_NE(p, nullptr);
    memset(p, 0xFF, size);
    live_[p] = size;
    low_ = std::min(low_, reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(4095));
    high_ = std::max(
        high_, (reinterpret_cast<uintptr_t>(p) + size + 4095) & ~static_cast<uintptr_t>(4095));
  }
  void FreeOne() {
    auto it = live_.begin();
    std::advance(it, random_() % live_.size());
    uint8_t* p = it->first;
    ASSERT_EQ(HeapFree(heap_, 0, p), 0);
    live_.erase(it);
    once_.push_back(p);
    ASSERT_TRUE(Refused(p)) << "second free accepted";
  }
  void Probe() {
    if (live_.empty()) return;
    // Free blocks now; merged or taken later, their old entries stay behind.
    for (int k = 0; k < 128; ++k) {
      for (uint32_t at = R32(heap_, kLists + 4 * k); at != 0; at = R32(P(at), 12)) {
        if (random_() % 8 == 0) once_.push_back(P(at) + 8);
      }
    }
    for (int i = 0; i < 16 && !once_.empty(); ++i) {
      ASSERT_TRUE(Refused(once_[random_() % once_.size()])) << "stale pointer accepted";
    }
    for (int i = 0; i < 8; ++i) {
      auto it = live_.begin();
      std::advance(it, random_() % live_.size());
      ASSERT_TRUE(Refused(it->first + (it->second >= 16369 ? 16 : 8))) << "interior accepted";
      ASSERT_TRUE(Refused(it->first + 1 + random_() % 7)) << "misaligned accepted";
    }
    for (int i = 0; i < 32; ++i) {
      uint8_t* p = reinterpret_cast<uint8_t*>((low_ + random_() % (high_ - low_)) &
                                              ~static_cast<uintptr_t>(7));
      ASSERT_TRUE(Refused(p)) << "stray pointer accepted";
    }
  }
  void Finish() {
    while (!live_.empty() && !HasFatalFailure()) FreeOne();
    ASSERT_FALSE(HasFatalFailure());
    for (uint8_t* p : once_) ASSERT_TRUE(Refused(p));
    EXPECT_EQ(Pages(), 1u);
    EXPECT_EQ(scope_.keld().PagesOut(), pages_before_ + 1);
  }

  std::mt19937 random_{424242};
  std::map<uint8_t*, size_t> live_;
  std::vector<uint8_t*> once_;
  uintptr_t low_ = UINTPTR_MAX, high_ = 0;
};

// A few one-page segments packed with small blocks.
TEST_F(HeapChurn, SmallBlocksInFewSegments) {
  for (int step = 0; step < 20000 && !HasFatalFailure(); ++step) {
    if (live_.size() < 300 && (live_.empty() || random_() % 2)) {
      Add(1 + random_() % 200);
    } else {
      FreeOne();
    }
    if (step % 50 == 0) Probe();
  }
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Check(heap_), "");
  Finish();
}

// Many segments and large blocks, rising well past what the heap can index in its record page
// and falling back below it, three times over.
TEST_F(HeapChurn, ManySegmentsComingAndGoing) {
  auto segments = [&] { return Segments(heap_).size(); };
  size_t peak = 0, trough = SIZE_MAX;
  for (int cycle = 0; cycle < 3; ++cycle) {
    while (segments() < 900 && !HasFatalFailure()) {
      uint32_t pick = random_() % 100;
      Add(pick < 5    ? 16369 + random_() % 30000
          : pick < 20 ? 4000 + random_() % 12369
                      : 9 + random_() % 4000);
      if (random_() % 4 == 0) FreeOne();
      if (live_.size() % 97 == 0) Probe();
    }
    ASSERT_FALSE(HasFatalFailure());
    peak = std::max(peak, segments());
    ASSERT_EQ(Check(heap_), "");
    while (segments() > 100 && !HasFatalFailure()) {
      FreeOne();
      if (live_.size() % 97 == 0) Probe();
    }
    ASSERT_FALSE(HasFatalFailure());
    trough = std::min(trough, segments());
    ASSERT_EQ(Check(heap_), "");
    Probe();
  }
  EXPECT_GE(peak, 900u);
  EXPECT_LE(trough, 100u);
  Finish();
}

// Snapshot of the heap's record and of all its segment pages, to show that a refused free
// changed nothing.
std::vector<uint8_t> Snapshot(HANDLE heap) {
  std::vector<uint8_t> bytes;
  auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) bytes.push_back(R8(p, i));
  };
  add(static_cast<const uint8_t*>(heap), 4096);
  for (uint8_t* s : Segments(heap)) add(s, R16(s, 0) * 4096u);
  return bytes;
}

TEST_F(HeapTest, BadFreesAreRefusedAndChangeNothing) {
  uint8_t* a = static_cast<uint8_t*>(Alloc(40));
  uint8_t* b = static_cast<uint8_t*>(Alloc(40));
  uint8_t* c = static_cast<uint8_t*>(Alloc(40));
  uint8_t* large = static_cast<uint8_t*>(Alloc(30000));
  ASSERT_EQ(HeapFree(heap_, 0, b), 0);  // b is now freed, a and c busy
  // A segment whose pages went back to the Keld.
  uint8_t* gone = static_cast<uint8_t*>(Alloc(16000));
  ASSERT_EQ(HeapFree(heap_, 0, gone), 0);
  uint8_t* gone_large = static_cast<uint8_t*>(Alloc(20000));
  ASSERT_EQ(HeapFree(heap_, 0, gone_large), 0);

  uint64_t on_stack[4] = {};
  std::vector<uint8_t> elsewhere(64);
  struct Case {
    const char* name;
    void* pointer;
  } cases[] = {
      {"freed block", b},
      {"inside a busy block", a + 8},
      {"misaligned", a + 1},
      {"misaligned by 4", c + 4},
      {"segment header", P(R32(heap_, kSlots + 4)) + 8},
      {"free tail of a segment", c + 48},
      {"past the segment's last entry", P(R32(heap_, kSlots + 4)) + 4096 - 8},
      {"inside a large block", large + 16},
      {"large block header", large - 8},
      {"released segment", gone},
      {"released large block", gone_large},
      {"the heap record", static_cast<uint8_t*>(heap_) + 64},
      {"stack", &on_stack[2]},
      {"another allocator", elsewhere.data() + 16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> before = Snapshot(heap_);
    EXPECT_EQ(HeapFree(heap_, 0, k.pointer), (NTSTATUS)0xC000000Du);
    EXPECT_TRUE(before == Snapshot(heap_));
  }
  EXPECT_EQ(HeapFree(nullptr, 0, a), (NTSTATUS)0xC000000Du);
  EXPECT_EQ(HeapFree(heap_, 0, nullptr), 0);

  EXPECT_EQ(HeapFree(heap_, 0, large), 0);
  EXPECT_EQ(HeapFree(heap_, 0, large), (NTSTATUS)0xC000000Du);
  EXPECT_EQ(HeapFree(heap_, 0, a), 0);
  EXPECT_EQ(HeapFree(heap_, 0, a), (NTSTATUS)0xC000000Du);
  EXPECT_EQ(HeapFree(heap_, 0, c), 0);
  EXPECT_EQ(Pages(), 1u);
}

TEST_F(HeapTest, BadAllocationArguments) {
  NTSTATUS status = 0;
  EXPECT_EQ(HeapAlloc(nullptr, 0, 16, &status), nullptr);
  EXPECT_EQ(status, (NTSTATUS)0xC000000Du);
  status = 0;
  EXPECT_EQ(HeapAlloc(heap_, 0, 0, &status), nullptr);
  EXPECT_EQ(status, (NTSTATUS)0xC000000Du);
  // Sizes the large-block entry cannot describe are refused as out of memory.
  status = 0;
  EXPECT_EQ(HeapAlloc(heap_, 0, 600 * 1024, &status), nullptr);
  EXPECT_EQ(status, (NTSTATUS)0xC0000017u);
  EXPECT_EQ(HeapAlloc(heap_, 0, SIZE_MAX, &status), nullptr);
  EXPECT_EQ(status, (NTSTATUS)0xC0000017u);
  EXPECT_EQ(Pages(), 1u);
  EXPECT_EQ(scope_.keld().PagesOut(), pages_before_ + 1);
}

TEST_F(HeapTest, PageCapGivesNullWithNoMemory) {
  dvtest::TestKeld& keld = scope_.keld();
  keld.SetPageCap(keld.PagesOut() + 2);
  void* a = Alloc(3000);  // one page
  ASSERT_NE(a, nullptr);
  void* big = Alloc(20000);  // large block of 5 pages: refused
  EXPECT_EQ(big, nullptr);
  void* seg = Alloc(6000);  // segment of 2 pages: refused
  EXPECT_EQ(seg, nullptr);
  void* fits = Alloc(500);  // served from the first segment's free tail
  EXPECT_NE(fits, nullptr);
  void* page = Alloc(3000);  // the last page
  EXPECT_NE(page, nullptr);
  EXPECT_EQ(Alloc(4000), nullptr);
  EXPECT_EQ(Check(heap_), "");
  for (void* p : {a, fits, page}) EXPECT_EQ(HeapFree(heap_, 0, p), 0);
  keld.SetPageCap(0);
  void* again = Alloc(20000);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(HeapFree(heap_, 0, again), 0);
}

TEST(HeapCreate, NoPageGivesNullWithNoMemory) {
  dvtest::Scope scope;
  scope.keld().FailService(KD_SVC_ALLOC_PAGES, 0);
  NTSTATUS status = 0;
  EXPECT_EQ(HeapCreate(0, &status), nullptr);
  EXPECT_EQ(status, (NTSTATUS)0xC0000017u);
}

std::string Hex(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

TEST(HeapTrace, LogLines) {
  dvtest::Scope scope;
  dvtest::TestKeld& keld = scope.keld();
  HANDLE heap = HeapCreate(HEAP_TRACE, nullptr);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(keld.DebugText(), "\nThe HeapCreate Status is 0x0, HeapHandle is " + Hex(heap));
  keld.ClearDebug();

  void* p = HeapAlloc(heap, HEAP_TRACE, 10, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(keld.DebugText(), "\nThe HeapAlloc size:10,status:0x0, SizeUsed:2, mem:" + Hex(p));
  keld.ClearDebug();
  // A zero size logs only the closing line; a call without the flag logs nothing.
  EXPECT_EQ(HeapAlloc(heap, HEAP_TRACE, 0, nullptr), nullptr);
  EXPECT_EQ(keld.DebugText(), ",status:0xc000000d, SizeUsed:2, mem:0x0");
  keld.ClearDebug();
  void* q = HeapAlloc(heap, 0, 10, nullptr);
  EXPECT_EQ(keld.DebugText(), "");

  EXPECT_EQ(HeapFree(heap, HEAP_TRACE, q), 0);
  EXPECT_EQ(keld.DebugText(), "\nThe HeapFree() Status:0x0, sizeUsed:2, mem:" + Hex(q));
  keld.ClearDebug();
  EXPECT_EQ(HeapFree(heap, HEAP_TRACE, p), 0);
  EXPECT_EQ(keld.DebugText(), "\nThe HeapFree() Status:0x0, sizeUsed:1, mem:" + Hex(p));
  EXPECT_EQ(R32(heap, kFlags), HEAP_TRACE);
}

TEST(HeapTrace, CorruptSegmentIsReported) {
  dvtest::Scope scope;
  dvtest::TestKeld& keld = scope.keld();
  HANDLE heap = HeapCreate(0, nullptr);
  uint8_t* a = static_cast<uint8_t*>(HeapAlloc(heap, 0, 40, nullptr));
  uint8_t* b = static_cast<uint8_t*>(HeapAlloc(heap, 0, 40, nullptr));
  ASSERT_NE(b, nullptr);
  // Break the chain: b's entry no longer names a's size as its predecessor's.
  W16(b - 8, 2, 3);
  keld.ClearDebug();
  // Without the trace flag nothing is checked.
  void* c = HeapAlloc(heap, 0, 40, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(keld.DebugText(), "");
  // With it, the segment check refuses the free and the allocation from that segment.
  EXPECT_EQ(HeapFree(heap, HEAP_TRACE, c), (NTSTATUS)0xC000000Du);
  EXPECT_NE(keld.DebugText().find("\nSegment invalid"), std::string::npos);
  keld.ClearDebug();
  NTSTATUS status = 0;
  void* d = HeapAlloc(heap, 0, 40, &status);  // heap flags now carry the trace bit
  EXPECT_EQ(keld.DebugText().substr(0, 16), "\nSegment invalid");
  // The allocation is served from a fresh segment instead.
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(EntryOf(d).slot, 2);
  (void)a;
}

TEST(ProcessHeap, CreatedOnceOnFirstUse) {
  dvtest::Scope scope;
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);
  EXPECT_EQ(KdRuntimeBlock()->heap, heap);
  void* keep = MemAlloc(100);
  void* p = MemAlloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(EntryOf(p).flags & 0x01, 1);
  MemFree(p);
  EXPECT_EQ(EntryOf(p).flags & 0x01, 0);
  MemFree(keep);
  MemFree(nullptr);
}

// Placement in a size class that holds several sizes (class 64: blocks of 512 to 575 bytes).
// Its list is kept in ascending size, a freed block going ahead of free blocks of its own size,
// and an allocation takes the first block on the list that is large enough.
TEST_F(HeapTest, FreedBlockGoesAheadOfFreeBlocksOfItsSize) {
  void* a = Alloc(520);  // 528-byte blocks
  void* keep1 = Alloc(16);
  void* b = Alloc(520);
  void* keep2 = Alloc(16);
  ASSERT_EQ(HeapFree(heap_, 0, a), 0);
  ASSERT_EQ(HeapFree(heap_, 0, b), 0);
  EXPECT_EQ(Alloc(520), b);  // the later free comes first
  EXPECT_EQ(Alloc(520), a);
  for (void* p : {a, b, keep1, keep2}) HeapFree(heap_, 0, p);
}

TEST_F(HeapTest, FirstFitInAClassOfSeveralSizes) {
  void* small = Alloc(520);  // 528-byte block
  void* keep1 = Alloc(16);
  void* middle = Alloc(536);  // 544
  void* keep2 = Alloc(16);
  void* large = Alloc(552);  // 560
  void* keep3 = Alloc(16);
  // Freed smallest first, so a list kept in the order of frees would start with the largest.
  for (void* p : {small, middle, large}) ASSERT_EQ(HeapFree(heap_, 0, p), 0);
  EXPECT_EQ(Alloc(528), middle);  // a 536-byte block: 528 is too small, 544 the first to fit
  EXPECT_EQ(Alloc(520), small);
  EXPECT_EQ(Alloc(552), large);
  for (void* p : {small, middle, large, keep1, keep2, keep3}) HeapFree(heap_, 0, p);
}

// A fixed long history replayed against the heap: a seeded mix of allocations from 1 byte to
// large blocks, frees, resizes (a new block, the bytes copied, the old one freed) and refused
// frees (again after a free, interior, misaligned, foreign), rising to several thousand live
// blocks in well over a thousand segments and falling back, twice. Every address handed out
// and every status goes into a checksum pinned from the allocator as first written, so any
// change of placement shows. An address counts as the run of Keld pages that holds it,
// numbered in the order the runs first held a block, and its offset there: pages the heap
// takes for anything else do not move the figure.
TEST_F(HeapTest, FixedHistoryKeepsItsAddresses) {
  struct Run {
    uintptr_t end;
    uint64_t serial;  // 0 until a block is handed out in it
  };
  std::map<uintptr_t, Run> runs;
  uint64_t next_serial = 1;
  scope_.keld().OnService(KD_SVC_ALLOC_PAGES, [&runs](uintptr_t* args) {
    uintptr_t at = keld::AllocPages(static_cast<uint32_t>(args[0]));
    if (at != 0) runs[at] = {at + args[0] * 4096, 0};
    return at;
  });
  scope_.keld().OnService(KD_SVC_FREE_PAGES, [&runs](uintptr_t* args) {
    runs.erase(args[0]);
    return keld::FreePages(args[0]) ? static_cast<uintptr_t>(0)
                                    : static_cast<uintptr_t>(0xC000000Du);
  });
  uint64_t sum = 0xcbf29ce484222325u;
  auto mix = [&sum](uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) sum = (sum ^ (v & 0xFF)) * 0x100000001b3u;
  };
  auto canonical = [&](void* p) -> uint64_t {
    if (!p) return 0;
    auto run = runs.upper_bound(reinterpret_cast<uintptr_t>(p));
    if (run == runs.begin()) return ~static_cast<uint64_t>(0);
    --run;
    if (reinterpret_cast<uintptr_t>(p) >= run->second.end) return ~static_cast<uint64_t>(0);
    if (run->second.serial == 0) run->second.serial = next_serial++;
    return run->second.serial << 32 | (reinterpret_cast<uintptr_t>(p) - run->first);
  };

  std::mt19937 random(0x5EEDu);
  std::vector<std::pair<uint8_t*, size_t>> live;
  std::vector<uint8_t*> freed;  // recently freed, for frees that must be refused
  static uint8_t foreign[64];
  size_t most_segments = 0;
  auto size_of = [&random]() -> size_t {
    uint32_t pick = random() % 100;
    return pick < 60   ? 16 + random() % 1985
           : pick < 75 ? 1 + random() % 64
           : pick < 85 ? 16 + random() % 241
           : pick < 97 ? 2000 + random() % 14369
                       : 16369 + random() % 50000;
  };
  auto alloc = [&](size_t size) {
    NTSTATUS status = -1;
    uint8_t* p = static_cast<uint8_t*>(HeapAlloc(heap_, 0, size, &status));
    mix(1), mix(size), mix(canonical(p)), mix(static_cast<uint32_t>(status)),
        mix(HeapPagesInUse(heap_));
    return p;
  };
  auto release = [&](uint8_t* p) {
    NTSTATUS status = HeapFree(heap_, 0, p);
    mix(2), mix(canonical(p)), mix(static_cast<uint32_t>(status)), mix(HeapPagesInUse(heap_));
    return status;
  };
  const size_t targets[] = {6000, 400, 4500, 0};
  int step = 0;
  for (size_t target : targets) {
    bool rising = live.size() < target;
    while (rising ? live.size() < target : live.size() > target) {
      uint32_t pick = random() % 100;
      bool grow = rising ? pick < 70 : pick < 30;
      if (grow || live.empty()) {
        size_t size = size_of();
        uint8_t* p = alloc(size);
        ASSERT_NE(p, nullptr);
        live.push_back({p, size});
      } else if (pick % 10 == 0) {
        // Resize: a new block, the old bytes carried over, the old block freed.
        size_t i = random() % live.size();
        size_t size = size_of();
        uint8_t* p = alloc(size);
        ASSERT_NE(p, nullptr);
        memcpy(p, live[i].first, std::min(size, live[i].second));
        ASSERT_EQ(release(live[i].first), 0);
        freed.push_back(live[i].first);
        live[i] = {p, size};
      } else if (pick % 10 == 1) {
        // A free that must be refused.
        size_t i = random() % live.size();
        uint8_t* p = live[i].first;
        uint8_t* bad = random() % 2 ? p + 8 : p + 1 + random() % 7;
        if (random() % 4 == 0) bad = foreign + 8 * (random() % 8);
        if (!freed.empty() && random() % 2) {
          uint8_t* old = freed[random() % freed.size()];
          bool handed_again = false;
          for (auto& [q, n] : live) handed_again = handed_again || q == old;
          if (!handed_again) bad = old;
        }
        // Only the status counts: where a stale pointer now lies depends on the Keld.
        NTSTATUS status = HeapFree(heap_, 0, bad);
        mix(3), mix(static_cast<uint32_t>(status)), mix(HeapPagesInUse(heap_));
        ASSERT_EQ(status, (NTSTATUS)0xC000000Du);
      } else {
        size_t i = random() % live.size();
        ASSERT_EQ(release(live[i].first), 0);
        freed.push_back(live[i].first);
        live[i] = live.back();
        live.pop_back();
      }
      if (freed.size() > 64) freed.erase(freed.begin());
      if (++step % 4096 == 0) {
        most_segments = std::max(most_segments, Segments(heap_).size());
        ASSERT_EQ(Check(heap_), "") << "step " << step;
      }
    }
  }
  EXPECT_EQ(release(nullptr), 0);
  EXPECT_GT(step, 40000);
  EXPECT_GT(most_segments, 800u);
  EXPECT_EQ(Pages(), 1u);
  EXPECT_EQ(sum, 0x27e1d4f85d1090d0u) << std::hex << "checksum 0x" << sum;
}

// Pages for the lookup aids are asked of the Keld like any other; refused, the heap goes on
// without them (the size index, the member table, or its doubling) and gives the same blocks.
// Segments here take one page each, so refusing runs of one length refuses only that aid.
TEST(HeapAids, RefusedPagesChangeNoResult) {
  const uint32_t kRefusedRuns[] = {0, 3, 4, 8};  // none; size index; member table; its doubling
  std::vector<std::vector<uintptr_t>> offsets;
  for (uint32_t refused : kRefusedRuns) {
    SCOPED_TRACE("refused run of " + std::to_string(refused) + " pages");
    dvtest::Scope scope;
    uint32_t before = scope.keld().PagesOut();
    scope.keld().OnService(KD_SVC_ALLOC_PAGES, [refused](uintptr_t* args) {
      return args[0] == refused ? static_cast<uintptr_t>(0)
                                : keld::AllocPages(static_cast<uint32_t>(args[0]));
    });
    HANDLE heap = HeapCreate(0, nullptr);
    ASSERT_NE(heap, nullptr);
    std::mt19937 random(77);
    std::vector<uint8_t*> live;
    offsets.emplace_back();
    for (int step = 0; step < 9000; ++step) {
      if (live.empty() || random() % 8 != 0) {
        uint8_t* p = static_cast<uint8_t*>(HeapAlloc(heap, 0, 600 + random() % 3400, nullptr));
        ASSERT_NE(p, nullptr);
        live.push_back(p);
        offsets.back().push_back(reinterpret_cast<uintptr_t>(p) % 4096);
      } else {
        size_t i = random() % live.size();
        ASSERT_EQ(HeapFree(heap, 0, live[i]), 0);
        ASSERT_EQ(HeapFree(heap, 0, live[i]), (NTSTATUS)0xC000000Du);
        live[i] = live.back();
        live.pop_back();
      }
    }
    EXPECT_GT(Segments(heap).size(), 2000u);
    EXPECT_EQ(Check(heap), "");
    for (uint8_t* p : live) ASSERT_EQ(HeapFree(heap, 0, p), 0);
    EXPECT_EQ(HeapPagesInUse(heap), 1u);
    EXPECT_EQ(scope.keld().PagesOut(), before + 1);
  }
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], offsets[0]) << i;
}

#if DV_ASSERTIONS
// Checking builds: the slack of a new block and the body of a freed one carry distinct fill
// bytes, while the caller's bytes are zero.
TEST_F(HeapTest, CheckingBuildFillsSlackAndFreedBodies) {
  uint8_t* a = static_cast<uint8_t*>(Alloc(20));  // a 32-byte block: entry, 20 bytes, 4 of slack
  void* keep = Alloc(20);                         // keeps a from merging when it is freed
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(R8(a, i), 0) << i;
  for (int i = 20; i < 24; ++i) EXPECT_EQ(R8(a, i), 0xA5) << i;
  ASSERT_EQ(HeapFree(heap_, 0, a), 0);
  // The first 8 bytes hold the free-list links; the rest of the body is filled.
  for (int i = 8; i < 24; ++i) EXPECT_EQ(R8(a, i), 0xDD) << i;
  // Handed out again, the caller's bytes are zero once more.
  uint8_t* again = static_cast<uint8_t*>(Alloc(20));
  ASSERT_EQ(again, a);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(R8(a, i), 0) << i;
  HeapFree(heap_, 0, again);
  HeapFree(heap_, 0, keep);
}

// A free list whose links were broken stops the agent at the next unlink, with the message.
TEST_F(HeapTest, BrokenFreeListLinkTakesTheAssertionTrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t* a = static_cast<uint8_t*>(Alloc(20));
  void* keep_a = Alloc(20);
  uint8_t* b = static_cast<uint8_t*>(Alloc(20));
  void* keep_b = Alloc(20);
  ASSERT_EQ(HeapFree(heap_, 0, a), 0);
  ASSERT_EQ(HeapFree(heap_, 0, b), 0);  // the class list is now b, a
  const uint8_t saved = R8(a, 0);
  W8(a, 0, static_cast<uint8_t>(saved ^ 0x08));  // a's link back to b
  EXPECT_DEATH(
      {
        scope_.keld().SetEchoDebug(true);
        HeapAlloc(heap_, 0, 20, nullptr);
      },
      "Assertion Failed[^L]*heap\\.cpp\\([0-9]+\\)[^L]*LinkedFree");
  W8(a, 0, saved);
  HeapFree(heap_, 0, keep_a);
  HeapFree(heap_, 0, keep_b);
}
#endif

#if defined(DV_SANITIZE)
TEST(HeapSanitizer, OverflowAndUseAfterFreeAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dvtest::Scope scope;
  HANDLE heap = HeapCreate(0, nullptr);
  volatile uint8_t* p = (volatile uint8_t*)HeapAlloc(heap, 0, 20, nullptr);
  ASSERT_NE(p, nullptr);
  p[19] = 1;  // the last requested byte is the caller's
  EXPECT_DEATH(p[20] = 1, "use-after-poison");
  EXPECT_DEATH((void)p[-1], "use-after-poison");
  void* keep = HeapAlloc(heap, 0, 20, nullptr);
  ASSERT_EQ(HeapFree(heap, 0, (void*)p), 0);
  EXPECT_DEATH((void)p[0], "use-after-poison");
  HeapFree(heap, 0, keep);
}
#endif

}  // namespace

namespace {

TEST(HeapLock, ThreadsSharingAHeapKeepItConsistent) {
  dvtest::Scope scope;
  HANDLE heap = HeapCreate(0, nullptr);
  ASSERT_NE(heap, nullptr);
  std::atomic<int> failures{0};
  auto work = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::pair<uint8_t*, size_t>> mine;
    for (int i = 0; i < 4000; ++i) {
      if (mine.size() < 50 && (mine.empty() || random() % 2)) {
        size_t size = 1 + random() % 3000;
        uint8_t* p = static_cast<uint8_t*>(HeapAlloc(heap, 0, size, nullptr));
        if (!p) {
          ++failures;
          continue;
        }
        memset(p, static_cast<int>(seed & 0xFF), size);
        mine.push_back({p, size});
      } else {
        size_t at = random() % mine.size();
        auto [p, size] = mine[at];
        for (size_t k = 0; k < size; ++k) {
          if (p[k] != static_cast<uint8_t>(seed & 0xFF)) {
            ++failures;
            break;
          }
        }
        if (HeapFree(heap, 0, p) != 0) ++failures;
        mine[at] = mine.back();
        mine.pop_back();
      }
    }
    for (auto [p, size] : mine) {
      if (HeapFree(heap, 0, p) != 0) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(work, 100 + t);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Check(heap), "");
  EXPECT_EQ(R32(heap, kPages), 1u);
}

}  // namespace

namespace {

// Exclusion under contention, mixing the uncontended fast path with sleeping waiters; the lock's
// words are back to free with no caller counted afterwards.
TEST(RuntimeLock, ExcludesAndEndsFree) {
  dvtest::Scope scope;
  KD_LOCK lock;
  ASSERT_EQ(LockInit(&lock), 0);
  uint64_t counter = 0;
  std::atomic<bool> go{false};
  auto work = [&] {
    while (!go.load()) {
    }
    for (int i = 0; i < 300000; ++i) {
      LockAcquire(&lock);
      uint64_t seen = counter;
      if (i % 1000 == 0) std::this_thread::yield();
      counter = seen + 1;
      LockRelease(&lock);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 1200000u);
  EXPECT_EQ(lock.locked, 0u);
  EXPECT_EQ(lock.waiters, 0u);
}

}  // namespace
