/*
 * Decides whether a freshly read project list may replace the applied one: a loss over the limit
 * is held until enough consecutive calls bring the same IDs in the same order.
 */
#include "schedule/list_guard.h"

#include <absl/container/flat_hash_set.h>

namespace korvane::schedule {

namespace {

absl::flat_hash_set<std::string_view> distinctIds(const Projects& list) {
  absl::flat_hash_set<std::string_view> ids;
  for (const auto& p : list) ids.insert(p.ID);
  return ids;
}

std::vector<std::string> idsInOrder(const Projects& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& p : list) ids.push_back(p.ID);
  return ids;
}

}  // namespace

listGuard::verdict listGuard::judge(const std::optional<Projects>& applied, const Projects& fresh) {
  verdict v;
  if (!on() || !applied) return v;
  const auto before = distinctIds(*applied);
  const auto now = distinctIds(fresh);
  v.applied = before.size();
  v.fresh = now.size();
  for (auto id : before) v.lost += now.contains(id) ? 0 : 1;
  // Nothing can be lost from an empty list. With 10 applied and a limit of 0.5, losing 5 passes
  // and losing 6 is held.
  if (before.empty() || static_cast<double>(v.lost) <= maxDrop_ * static_cast<double>(before.size())) {
    held_.reset();
    seen_ = 0;
    return v;
  }
  auto ids = idsInOrder(fresh);
  // A reordered list counts as a different one and restarts at 1.
  seen_ = held_ == ids ? seen_ + 1 : 1;
  held_ = std::move(ids);
  v.seen = seen_;
  if (seen_ < confirmations_) {
    v.apply = false;
    return v;
  }
  v.released = true;
  held_.reset();
  seen_ = 0;
  return v;
}

}  // namespace korvane::schedule
