// Evening one service type's shares with the fewest moves, for full passes in
// "even" mode. Pure: it changes the working assignments of a pass and says
// which instances must be written together; balance.cc writes them.
//
// With P distinct listed projects over n instances every instance's target is
// ⌊P/n⌋ or ⌈P/n⌉, the larger targets going to the instances that hold most
// (ties by key order). Unheld projects fill the instances below their target,
// least loaded first; then each instance above its target hands its tail, one
// project at a time, from the most loaded giver to the least loaded receiver.
// Nothing else moves, so the moves made equal the lower bound
// Σ max(0, held − target), unless a budget or the size of a transaction leaves
// some for the next pass; and since givers and receivers always stand on either side of
// the targets, no move widens the spread (most − fewest).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "schedule/balance.h"
#include "schedule/holdings.h"

namespace korvane::schedule {

struct evenPlan {
  std::vector<size_t> target;  // per instance of the pass
  size_t lowerBound = 0;       // the fewest moves that even the shares
  // Each move made, in order: the giver's and the receiver's index in the
  // pass's instances; the moved project is the one the giver last held.
  std::vector<std::pair<size_t, size_t>> moves;
  // Per instance: the unit its write belongs to. The writes of a unit land in
  // one transaction, so a moved project leaves its giver and reaches its
  // receiver at the same revision: never held twice or by nobody.
  std::vector<size_t> unit;
};

// Makes every listed project held by exactly one instance of `ss` (a repeat
// stays with its first holder in key order, projects off the list go), sets
// the targets and places the unheld projects. `ids` is the platform's list,
// `listed` its index.
evenPlan planEven(std::vector<serviceLease>& ss, const Projects& ids, const platformIndex& listed);

// Makes at most `maxMoves` moves (0: no limit) that join at most `maxUnit`
// instances into one unit: an instance whose unit is full waits for the next
// pass, the others go on.
void makeMoves(std::vector<serviceLease>& ss, evenPlan& plan, size_t maxMoves, size_t maxUnit);

// Takes the moves of `plan` back, last first, and forgets them.
void undoMoves(std::vector<serviceLease>& ss, evenPlan& plan);

}  // namespace korvane::schedule
