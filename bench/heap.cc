/*
 * Counts live heap bytes through tcmalloc's new and delete hooks into two process-wide atomics,
 * the current total and its highest value. Building a HeapMark records the current total as its
 * start and resets the shared peak to it. A newer mark therefore spoils an older one's Peak, but
 * not its Live.
 */
#include "bench/heap.h"

#include <gperftools/malloc_extension.h>
#include <gperftools/malloc_hook.h>

#include <atomic>
#include <mutex>

namespace kelvra::bench {
namespace {

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

// Sizes are what tcmalloc hands out (its size classes), the same on both hooks.
int64_t sizeOf(const void* p) {
  return p ? static_cast<int64_t>(MallocExtension::instance()->GetAllocatedSize(p)) : 0;
}

void onNew(const void* p, size_t) {
  const int64_t size = sizeOf(p);
  const int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
  // least as high as now.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void onDelete(const void* p) { live.fetch_sub(sizeOf(p), std::memory_order_relaxed); }

}  // namespace

HeapMark::HeapMark() {
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    MallocHook::AddNewHook(&onNew);
    MallocHook::AddDeleteHook(&onDelete);
  });
  start_ = live.load();
  peak.store(start_);
}

int64_t HeapMark::Peak() const { return peak.load() - start_; }

int64_t HeapMark::Live() const { return live.load() - start_; }

void ReleaseFreeHeap() { MallocExtension::instance()->ReleaseFreeMemory(); }

int64_t AllocatedBytes(const void* p) { return sizeOf(p); }

}  // namespace kelvra::bench
