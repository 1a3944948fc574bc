// Who holds what among one service type's instances, against the platform's
// project list: shared by the passes, their metrics and the operator's status
// report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace korvane::schedule {

// The IDs of a platform list, each distinct one with its position. Built once
// for a list, it serves the passes of every type: each looks up the IDs its
// instances hold and counts by position, instead of building sets of its own.
// Holds views: the list's strings must outlive it.
class platformIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  explicit platformIndex(const std::vector<std::string_view>& ids);

  // The position of `id` among the distinct IDs, npos when it is not listed.
  size_t find(std::string_view id) const {
    auto it = positions_.find(id);
    return it == positions_.end() ? npos : it->second;
  }
  bool contains(std::string_view id) const { return positions_.contains(id); }
  // The position of the list's `i`th ID (repeats share one).
  size_t positionOf(size_t i) const { return listed_[i]; }
  size_t size() const { return distinct_.size(); }
  std::string_view operator[](size_t position) const { return distinct_[position]; }

 private:
  std::vector<std::string_view> distinct_;  // in the order first listed
  std::vector<size_t> listed_;              // per entry of the list: its position
  absl::flat_hash_map<std::string_view, size_t> positions_;
};

struct Holdings {
  std::vector<std::string> unheld;      // platform IDs no instance holds, each once, in platform order
  std::vector<std::string> duplicated;  // IDs held by more than one instance, in the order first held
  std::vector<std::string> stale;       // IDs held but not on the platform, in the order first held
  size_t platformProjects = 0;          // distinct platform IDs
  size_t spread = 0;                    // most minus fewest distinct IDs one instance holds
};

// `held` has one list of IDs per instance; an instance holding an ID twice
// holds it once. The IDs are views: a pass compares its own records without
// copying them.
Holdings compareHoldings(const platformIndex& platform, const std::vector<std::vector<std::string_view>>& held);

}  // namespace korvane::schedule
