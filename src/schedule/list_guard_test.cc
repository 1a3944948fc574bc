#include "schedule/list_guard.h"

#include <gtest/gtest.h>


namespace korvane::schedule {
namespace {

Projects listOf(int first, int last) {
  Projects out;
  for (int i = first; i < last; ++i) {
    out.emplace_back();
    out.back().ID = "p" + std::to_string(i);
  }
  return out;
}

// A run of refreshes against a guard with a drop limit of one half and three
// confirmations: what each one applies.
TEST(ListGuardTest, HoldsACollapseUntilItIsConfirmed) {
  struct Step {
    Projects fresh;
    bool apply;
    bool released = false;
  };
  const struct {
    const char* label;
    double maxDrop;
    std::vector<Step> steps;  // the first list is applied before them
  } cases[] = {
      {"a small drop passes", 0.5, {{listOf(0, 6), true}}},
      {"growth passes", 0.5, {{listOf(0, 40), true}}},
      {"an empty list is held, then applied on its third answer",
       0.5,
       {{{}, false}, {{}, false}, {{}, true, true}}},
      {"a tenth is held; a recovery in between starts the count again",
       0.5,
       {{listOf(0, 1), false}, {listOf(0, 10), true}, {listOf(0, 1), false}, {listOf(0, 1), false},
        {listOf(0, 1), true, true}}},
      {"a different collapse starts the count again",
       0.5,
       {{listOf(0, 2), false}, {listOf(0, 3), false}, {listOf(0, 3), false}, {listOf(0, 3), true, true}}},
      {"off: everything passes", 0, {{{}, true}}},
      {"exactly the limit passes", 0.5, {{listOf(0, 5), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    listGuard guard(c.maxDrop, 3);
    std::optional<Projects> applied = listOf(0, 10);
    int step = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("refresh " + std::to_string(++step));
      auto v = guard.judge(applied, s.fresh);
      EXPECT_EQ(v.apply, s.apply);
      EXPECT_EQ(v.released, s.released);
      if (v.apply) applied = s.fresh;
    }
  }
}

TEST(ListGuardTest, CountsWhatAHeldListLost) {
  listGuard guard(0.2, 2);
  auto v = guard.judge(listOf(0, 10), listOf(5, 8));
  EXPECT_FALSE(v.apply);
  EXPECT_EQ(v.applied, 10u);
  EXPECT_EQ(v.fresh, 3u);
  EXPECT_EQ(v.lost, 7u);
  EXPECT_EQ(v.seen, 1);
  // Nothing to compare with before the first list: it is applied.
  EXPECT_TRUE(listGuard(0.2, 2).judge(std::nullopt, {}).apply);
}

}  // namespace
}  // namespace korvane::schedule
