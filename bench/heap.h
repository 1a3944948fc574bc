// The heap the benchmarks measure: they run on tcmalloc, the allocator korvane
// itself runs on, and count the bytes live on it exactly through its
// allocation hooks, so that a figure shows what a step holds at its peak and
// not what the allocator kept from earlier steps.
#pragma once

#include <cstdint>

namespace kelvra::bench {

// Heap bytes counted from a mark: the highest number live at once since, and
// the number live now, each above the number live at the mark. The first mark
// installs the hooks; one mark is read at a time.
class HeapMark {
 public:
  HeapMark();
  int64_t Peak() const;
  int64_t Live() const;

 private:
  int64_t start_;
};

// Hands the memory tcmalloc keeps free back to the system, so that RSS shows
// what is live.
void ReleaseFreeHeap();

// The bytes tcmalloc gave the block at `p` (its size class), 0 for null.
int64_t AllocatedBytes(const void* p);

}  // namespace kelvra::bench
