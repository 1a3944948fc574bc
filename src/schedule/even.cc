#include "schedule/even.h"

#include <algorithm>
#include <numeric>
#include <queue>

namespace korvane::schedule {

namespace {

// Instances by load: the least loaded first, ties by key order.
struct lighter {
  bool operator()(const std::pair<size_t, size_t>& a, const std::pair<size_t, size_t>& b) const {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  }
};
// The most loaded first, ties by key order.
struct heavier {
  bool operator()(const std::pair<size_t, size_t>& a, const std::pair<size_t, size_t>& b) const {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  }
};
// (held, instance) pairs, ordered by `Order`.
template <typename Order>
using loadQueue = std::priority_queue<std::pair<size_t, size_t>, std::vector<std::pair<size_t, size_t>>, Order>;

// Instances whose writes must land together, joined by the moves between them.
class units {
 public:
  explicit units(size_t n) : parent_(n), size_(n, 1) { std::iota(parent_.begin(), parent_.end(), 0); }
  size_t find(size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  size_t sizeOf(size_t i) { return size_[find(i)]; }
  bool together(size_t a, size_t b) { return find(a) == find(b); }
  void join(size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }

 private:
  std::vector<size_t> parent_, size_;
};

// Drops from every value what is off the list or held before it (by an
// earlier instance, or earlier in the same value); returns which distinct
// listed projects are held.
std::vector<bool> holdEachOnce(std::vector<serviceLease>& ss, const platformIndex& listed) {
  std::vector<bool> held(listed.size(), false);
  for (auto& s : ss) {
    std::erase_if(s.value(), [&](const auto& p) {
      const size_t pos = listed.find(p.ID);
      if (pos == platformIndex::npos || held[pos]) return true;
      held[pos] = true;
      return false;
    });
  }
  return held;
}

}  // namespace

evenPlan planEven(std::vector<serviceLease>& ss, const Projects& ids, const platformIndex& listed) {
  evenPlan plan;
  const size_t n = ss.size();
  plan.unit.resize(n);
  std::iota(plan.unit.begin(), plan.unit.end(), 0);
  if (n == 0) return plan;
  std::vector<bool> held = holdEachOnce(ss, listed);

  std::vector<size_t> byLoad(n);
  std::iota(byLoad.begin(), byLoad.end(), 0);
  std::stable_sort(byLoad.begin(), byLoad.end(),
                   [&](size_t a, size_t b) { return ss[a].value().size() > ss[b].value().size(); });
  const size_t share = listed.size() / n, larger = listed.size() % n;
  plan.target.resize(n);
  for (size_t rank = 0; rank < n; ++rank) plan.target[byLoad[rank]] = share + (rank < larger ? 1 : 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t has = ss[i].value().size();
    if (has > plan.target[i]) plan.lowerBound += has - plan.target[i];
  }

  // Below their targets lie exactly as many places as unheld projects plus
  // the lower bound, so every unheld project finds one.
  loadQueue<lighter> receivers;
  for (size_t i = 0; i < n; ++i) {
    if (ss[i].value().size() < plan.target[i]) receivers.emplace(ss[i].value().size(), i);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const size_t pos = listed.positionOf(i);
    if (held[pos] || receivers.empty()) continue;
    held[pos] = true;
    const size_t to = receivers.top().second;
    receivers.pop();
    ss[to].value().push_back(ids[i]);
    if (ss[to].value().size() < plan.target[to]) receivers.emplace(ss[to].value().size(), to);
  }
  return plan;
}

void makeMoves(std::vector<serviceLease>& ss, evenPlan& plan, size_t maxMoves, size_t maxUnit) {
  const size_t n = ss.size();
  loadQueue<heavier> givers;
  loadQueue<lighter> receivers;
  for (size_t i = 0; i < n; ++i) {
    const size_t has = ss[i].value().size();
    if (has > plan.target[i]) givers.emplace(has, i);
    if (has < plan.target[i]) receivers.emplace(has, i);
  }
  units joined(n);
  const size_t budget = maxMoves == 0 ? plan.lowerBound : std::min(maxMoves, plan.lowerBound);
  while (plan.moves.size() < budget && !givers.empty() && !receivers.empty()) {
    const size_t from = givers.top().second, to = receivers.top().second;
    if (!joined.together(from, to) && joined.sizeOf(from) + joined.sizeOf(to) > maxUnit) {
      // The larger unit is full for this pass: its instance waits for the
      // next one, the others go on.
      if (joined.sizeOf(from) >= joined.sizeOf(to)) {
        givers.pop();
      } else {
        receivers.pop();
      }
      continue;
    }
    givers.pop();
    receivers.pop();
    Projects& give = ss[from].value();
    ss[to].value().push_back(std::move(give.back()));
    give.pop_back();
    joined.join(from, to);
    plan.moves.emplace_back(from, to);
    if (give.size() > plan.target[from]) givers.emplace(give.size(), from);
    if (ss[to].value().size() < plan.target[to]) receivers.emplace(ss[to].value().size(), to);
  }
  for (size_t i = 0; i < n; ++i) plan.unit[i] = joined.find(i);
}

void undoMoves(std::vector<serviceLease>& ss, evenPlan& plan) {
  for (auto it = plan.moves.rbegin(); it != plan.moves.rend(); ++it) {
    Projects& back = ss[it->second].value();
    ss[it->first].value().push_back(std::move(back.back()));
    back.pop_back();
  }
  plan.moves.clear();
  std::iota(plan.unit.begin(), plan.unit.end(), 0);
}

}  // namespace korvane::schedule
