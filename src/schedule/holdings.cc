#include "schedule/holdings.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace korvane::schedule {

Holdings compareHoldings(const std::vector<std::string_view>& platform,
                         const std::vector<std::vector<std::string_view>>& held) {
  absl::flat_hash_map<std::string_view, size_t> holders;  // ID -> instances holding it
  std::vector<std::string_view> heldOrder;
  for (const auto& ids : held) {
    absl::flat_hash_set<std::string_view> mine;
    for (const auto& id : ids) {
      if (!mine.insert(id).second) continue;
      if (holders[id]++ == 0) heldOrder.push_back(id);
    }
  }
  Holdings out;
  absl::flat_hash_set<std::string_view> onPlatform;
  for (const auto& id : platform) {
    if (onPlatform.insert(id).second && !holders.contains(id)) out.unheld.emplace_back(id);
  }
  out.platformProjects = onPlatform.size();
  for (auto id : heldOrder) {
    if (holders[id] > 1) out.duplicated.emplace_back(id);
    if (!onPlatform.contains(id)) out.stale.emplace_back(id);
  }
  return out;
}

}  // namespace korvane::schedule
