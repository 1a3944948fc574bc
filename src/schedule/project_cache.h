// The last project list read from the platform, shared by the refresh loop
// (which replaces it) and the leave pass on the watch thread (which reads it).
#pragma once

#include <utility>

#include "base/mutex.h"
#include "schedule/balance.h"

namespace korvane::schedule {

class projectCache {
 public:
  // Replaces the list whole.
  void set(Projects data) EXCLUDES(lock_) {
    kelvra::base::MutexLock l(lock_);
    data_ = std::move(data);
  }

  // A copy of the list without records that have an empty ID; empty before the
  // first successful refresh.
  Projects get() const EXCLUDES(lock_) {
    kelvra::base::MutexLock l(lock_);
    Projects out;
    out.reserve(data_.size());
    for (const auto& p : data_) {
      if (!p.ID.empty()) out.push_back(p);
    }
    return out;
  }

 private:
  mutable kelvra::base::Mutex lock_;
  Projects data_ GUARDED_BY(lock_);
};

}  // namespace korvane::schedule
