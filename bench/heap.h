// The heap the benchmarks measure: they run on tcmalloc, the allocator korvane
// itself runs on, and count the bytes live on it exactly through its
// allocation hooks, so that a figure shows what a step holds at its peak and
// not what the allocator kept from earlier steps.
#pragma once

#include <cstdint>

namespace kelvra::bench {

// The highest number of heap bytes live at once, above the number live when
// the mark was made. The first mark installs the hooks.
class HeapPeak {
 public:
  HeapPeak();
  int64_t Bytes() const;

 private:
  int64_t start_;
};

// Hands the memory tcmalloc keeps free back to the system, so that RSS shows
// what is live.
void ReleaseFreeHeap();

}  // namespace kelvra::bench
