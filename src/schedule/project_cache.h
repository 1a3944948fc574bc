// The last project list read from the platform, shared by the refresh loop
// (which replaces it) and the join and leave passes on the watch thread (which
// read it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "schedule/balance.h"

namespace korvane::schedule {

// One list as the platform returned it, with its index: built once when the
// list is set and shared, never changed, by every pass that reads it, so a
// pass on a large list neither copies nor indexes it again.
struct platformList {
  platformList(Projects read, uint64_t version) : ids(std::move(read)), listed(indexOf(ids)), version(version) {}
  platformList(const platformList&) = delete;
  platformList& operator=(const platformList&) = delete;

  const Projects ids;
  const platformIndex listed;  // views into `ids`
  // Changes whenever the IDs do, in order or content; lists with the same IDs
  // share it, whatever their other fields.
  const uint64_t version;

  bool sameIds(const Projects& other) const {
    return std::equal(ids.begin(), ids.end(), other.begin(), other.end(),
                      [](const auto& a, const auto& b) { return a.ID == b.ID; });
  }
};

class projectCache {
 public:
  // Replaces the list whole, dropping records with an empty ID: those are not
  // projects. Only the refresh thread sets it.
  void set(Projects data) EXCLUDES(lock_) {
    std::erase_if(data, [](const auto& p) { return p.ID.empty(); });
    auto last = get();
    const uint64_t version = !last ? 1 : last->sameIds(data) ? last->version : last->version + 1;
    auto list = std::make_shared<const platformList>(std::move(data), version);
    kelvra::base::MutexLock l(lock_);
    data_ = std::move(list);
  }

  // The list; null before the first successful refresh (an empty list is one
  // the platform returned).
  std::shared_ptr<const platformList> get() const EXCLUDES(lock_) {
    kelvra::base::MutexLock l(lock_);
    return data_;
  }

 private:
  mutable kelvra::base::Mutex lock_;
  std::shared_ptr<const platformList> data_ GUARDED_BY(lock_);
};

}  // namespace korvane::schedule
