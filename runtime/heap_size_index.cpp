// The size index of the classes of several sizes: built from the lists once they hold more than
// a few blocks, dropped when they hold few again. It never changes a list or a result.
#include "runtime/heap_internal.h"

namespace dvheap {

DV_HEAP_CODE void BuildSizes(HeapRecord* heap) {
  SideIndex* side = Side(heap);
  DV_ASSERT(side->sizes == 0);
  uint32_t address = GetPages(kSizePages);
  if (address == 0) {
    // Asked again only once the lists have doubled, so a refusing Keld is not asked each time.
    side->sizes_retry = side->sized_free * 2;
    return;
  }
  side->sizes = address;
  SizeIndex* index = At<SizeIndex>(address);
  // Heads count only where their bit is set, and every tail is written below.
  for (uint32_t i = 0; i < kSizedWords; ++i) index->bits[i] = 0;
  for (uint32_t k = kSizedClass; k < kClasses; ++k) {
    uint32_t last = 0;
    for (uint32_t at = heap->free_lists[k]; at != 0; at = At<FreeBlock>(at)->next) {
      uint32_t units = At<FreeBlock>(at)->entry.size;
      if (!HasSize(index, units)) {
        MarkSize(index, units, true);
        index->head[units - kSizedLow] = at;
      }
      last = at;
    }
    index->tail[k - kSizedClass] = last;
  }
}

DV_HEAP_CODE void DropSizes(HeapRecord* heap) {
  SideIndex* side = Side(heap);
  PutPages(At<void>(side->sizes), kSizePages);
  side->sizes = 0;
  side->sizes_retry = 0;
}

}  // namespace dvheap
