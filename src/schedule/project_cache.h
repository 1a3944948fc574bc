// The last project list read from the platform, shared by the refresh loop
// (which replaces it) and the leave pass on the watch thread (which reads it).
#pragma once

#include <optional>
#include <utility>

#include "base/mutex.h"
#include "schedule/balance.h"

namespace korvane::schedule {

class projectCache {
 public:
  // Replaces the list whole, dropping records with an empty ID: those are not
  // projects.
  void set(Projects data) EXCLUDES(lock_) {
    std::erase_if(data, [](const auto& p) { return p.ID.empty(); });
    kelvra::base::MutexLock l(lock_);
    data_ = std::move(data);
  }

  // A copy of the list; none before the first successful refresh (an empty
  // list is one the platform returned).
  std::optional<Projects> get() const EXCLUDES(lock_) {
    kelvra::base::MutexLock l(lock_);
    return data_;
  }

 private:
  mutable kelvra::base::Mutex lock_;
  std::optional<Projects> data_ GUARDED_BY(lock_);
};

}  // namespace korvane::schedule
