// Holds back a platform project list that lost too much of the last one at
// once: one faulty answer of the platform (an empty list, a tenth of it) would
// otherwise take every lost project from its instance at the next pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schedule/balance.h"

namespace korvane::schedule {

class listGuard {
 public:
  // `maxDrop`: the fraction of the applied list a new list may lose (0: the
  // guard is off); `confirmations`: how many refreshes in a row must return a
  // held list unchanged before it is applied.
  listGuard(double maxDrop, int64_t confirmations) : maxDrop_(maxDrop), confirmations_(confirmations) {}

  struct verdict {
    bool apply = true;
    bool released = false;  // applied after being held for the confirmations
    size_t applied = 0;     // distinct projects of the list applied before
    size_t fresh = 0;       // distinct projects of the new list
    size_t lost = 0;        // projects of the applied list the new one lacks
    int64_t seen = 0;       // consecutive refreshes that returned the held list
  };

  // Judges the list `fresh` against `applied`, the list applied last (none
  // before the first). Judged once per refresh, by the refresh thread alone.
  verdict judge(const std::optional<Projects>& applied, const Projects& fresh);
  int64_t confirmations() const { return confirmations_; }
  // Off, every list is applied as it comes and nothing needs judging.
  bool on() const { return maxDrop_ > 0; }

 private:
  const double maxDrop_;
  const int64_t confirmations_;
  std::optional<std::vector<std::string>> held_;  // the IDs of the list held back, in order
  int64_t seen_ = 0;
};

}  // namespace korvane::schedule
