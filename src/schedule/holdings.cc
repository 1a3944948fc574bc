#include "schedule/holdings.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace korvane::schedule {

platformIndex::platformIndex(const std::vector<std::string_view>& ids) {
  listed_.reserve(ids.size());
  positions_.reserve(ids.size());
  for (auto id : ids) {
    auto [it, added] = positions_.try_emplace(id, distinct_.size());
    if (added) distinct_.push_back(id);
    listed_.push_back(it->second);
  }
}

namespace {

// How many instances hold one ID; the last one that did, so an instance
// holding it twice counts once.
struct tally {
  static constexpr size_t kNobody = static_cast<size_t>(-1);
  size_t holders = 0;
  size_t lastHolder = kNobody;
};

}  // namespace

Holdings compareHoldings(const platformIndex& platform, const std::vector<std::vector<std::string_view>>& held) {
  std::vector<tally> listed(platform.size());
  // IDs off the platform list are rare (a full pass drops them): a map of their own.
  absl::flat_hash_map<std::string_view, tally> offList;
  std::vector<std::pair<std::string_view, size_t>> heldOrder;  // each ID once, with its position
  size_t most = 0, fewest = SIZE_MAX;
  for (size_t instance = 0; instance < held.size(); ++instance) {
    size_t distinct = 0;
    for (auto id : held[instance]) {
      const size_t pos = platform.find(id);
      tally& t = pos != platformIndex::npos ? listed[pos] : offList[id];
      if (t.lastHolder == instance) continue;
      t.lastHolder = instance;
      ++distinct;
      if (t.holders++ == 0) heldOrder.emplace_back(id, pos);
    }
    most = std::max(most, distinct);
    fewest = std::min(fewest, distinct);
  }
  Holdings out;
  out.spread = held.empty() ? 0 : most - fewest;
  out.platformProjects = platform.size();
  for (size_t pos = 0; pos < platform.size(); ++pos) {
    if (listed[pos].holders == 0) out.unheld.emplace_back(platform[pos]);
  }
  for (auto [id, pos] : heldOrder) {
    const bool onList = pos != platformIndex::npos;
    if ((onList ? listed[pos] : offList.at(id)).holders > 1) out.duplicated.emplace_back(id);
    if (!onList) out.stale.emplace_back(id);
  }
  return out;
}

}  // namespace korvane::schedule
