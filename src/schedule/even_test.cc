#include "schedule/even.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "entity/codec.h"
#include "schedule/project_cache.h"

namespace korvane::schedule {
namespace {

using kelvra::base::Context;
using kelvra::base::Fail;
using kelvra::base::Status;
using kelvra::entity::ProjectSchema;
using std::chrono::seconds;

using Ids = std::vector<std::string>;

ProjectSchema record(const std::string& id) {
  ProjectSchema p;
  p.ID = id;
  p.Name = "name-" + id;
  return p;
}

// A registry of one type held in memory: guarded transactions land whole at a
// new revision or not at all. After every transaction that lands it checks
// what a move must never do: leave a project that was held held by nobody, or
// a project held once held twice.
class modelRegistry : public RegistryWriter {
 public:
  struct entry {
    Ids ids;
    int64_t modRevision = 0;
  };

  Status Commit(const Context&, const std::vector<RegistryWrite>& batch) override {
    ++tried;
    largest = std::max(largest, batch.size());
    if (refuseNext > 0) {
      --refuseNext;
      return Fail("服务的值已被修改");
    }
    for (const auto& w : batch) {
      if (keys.at(w.key).modRevision != w.modRevision) return Fail("服务的值已被修改: key=" + w.key);
    }
    const auto before = holders();
    ++revision;
    for (const auto& w : batch) {
      auto list = kelvra::entity::DecodeProjectIds(w.value);
      EXPECT_TRUE(list.has_value());
      keys[w.key] = entry{*list, revision};
    }
    for (const auto& [id, after] : holders()) {
      auto was = before.find(id);
      const size_t had = was == before.end() ? 0 : was->second;
      EXPECT_FALSE(had == 1 && after > 1) << id << " held twice at revision " << revision;
    }
    for (const auto& [id, had] : before) {
      if (!listed.contains(id)) continue;  // dropped from the list: held by nobody is right
      EXPECT_FALSE(had > 0 && !holders().contains(id)) << id << " held by nobody at revision " << revision;
    }
    return {};
  }

  std::map<std::string, size_t> holders() const {
    std::map<std::string, size_t> count;
    for (const auto& [key, e] : keys) {
      for (const auto& id : std::set<std::string>(e.ids.begin(), e.ids.end())) ++count[id];
    }
    return count;
  }

  // The instances as a pass reads them.
  std::vector<serviceLease> read() const {
    std::vector<serviceLease> ss;
    int64_t lease = 100;
    for (const auto& [key, e] : keys) {
      Projects list;
      for (const auto& id : e.ids) list.push_back(record(id));
      ss.emplace_back(key, ++lease, e.modRevision, std::move(list));
    }
    return ss;
  }

  std::map<std::string, entry> keys;
  std::set<std::string> listed;  // the platform's list
  int64_t revision = 1;
  int refuseNext = 0;  // transactions refused whole before any lands
  int tried = 0;
  size_t largest = 0;  // writes in the largest transaction tried
};

Projects platformOf(const Ids& ids) {
  Projects out;
  for (const auto& id : ids) out.push_back(record(id));
  return out;
}

// Distinct listed projects each instance holds, in key order.
std::vector<size_t> shares(const modelRegistry& r, const std::set<std::string>& listed) {
  std::vector<size_t> out;
  for (const auto& [key, e] : r.keys) {
    std::set<std::string> mine;
    for (const auto& id : e.ids) {
      if (listed.contains(id)) mine.insert(id);
    }
    out.push_back(mine.size());
  }
  return out;
}

size_t spreadOf(const std::vector<size_t>& s) {
  if (s.empty()) return 0;
  auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  return *hi - *lo;
}

// Projects that an instance holds now and another held before.
size_t movesBetween(const std::map<std::string, modelRegistry::entry>& before, const modelRegistry& after) {
  std::map<std::string, std::set<std::string>> heldBy;
  for (const auto& [key, e] : before) {
    for (const auto& id : e.ids) heldBy[id].insert(key);
  }
  size_t moves = 0;
  for (const auto& [key, e] : after.keys) {
    for (const auto& id : std::set<std::string>(e.ids.begin(), e.ids.end())) {
      auto was = heldBy.find(id);
      if (was != heldBy.end() && !was->second.contains(key)) ++moves;
    }
  }
  return moves;
}

// The fewest moves that even the shares, counted from the registry alone: a
// repeat stays with its first holder, and the larger shares go to those who
// hold most.
size_t fewestMoves(const modelRegistry& r, const Ids& platform) {
  std::set<std::string> listed(platform.begin(), platform.end()), taken;
  std::vector<size_t> held;
  for (const auto& [key, e] : r.keys) {
    size_t mine = 0;
    for (const auto& id : e.ids) mine += listed.contains(id) && taken.insert(id).second ? 1 : 0;
    held.push_back(mine);
  }
  std::vector<size_t> sorted = held;
  std::stable_sort(sorted.begin(), sorted.end(), std::greater<>());
  const size_t n = held.size(), share = listed.size() / n, larger = listed.size() % n;
  size_t moves = 0;
  for (size_t rank = 0; rank < n; ++rank) {
    const size_t target = share + (rank < larger ? 1 : 0);
    moves += sorted[rank] > target ? sorted[rank] - target : 0;
  }
  return moves;
}

// A random fleet with a random history: instances holding listed projects,
// some no longer listed, some repeated in one value and, `withDuplicates`,
// some held by two instances.
struct fleet {
  modelRegistry registry;
  Ids platform;
};

fleet randomFleet(std::mt19937& rng, bool withDuplicates) {
  fleet f;
  const int instances = std::uniform_int_distribution(1, 12)(rng);
  const int listed = std::uniform_int_distribution(0, 60)(rng);
  for (int i = 0; i < listed; ++i) f.platform.push_back("p" + std::to_string(i));
  f.registry.listed = {f.platform.begin(), f.platform.end()};
  std::uniform_int_distribution<int> anyProject(0, listed + 10);  // the last ten are off the list
  std::uniform_int_distribution<int> holdMany(0, 3 * std::max(listed, 1) / instances + 4);
  std::map<std::string, int> holder;
  for (int i = 0; i < instances; ++i) {
    Ids ids;
    for (int k = holdMany(rng); k > 0; --k) {
      std::string id = "p" + std::to_string(anyProject(rng));
      if (withDuplicates || holder.try_emplace(id, i).first->second == i) ids.push_back(std::move(id));
    }
    f.registry.keys["/task/drv/i" + std::to_string(10 + i)] = {ids, 1};
  }
  return f;
}

// After one even pass without a budget: every listed project held exactly
// once, nothing else held, shares at most one apart, and exactly the fewest
// moves made (counted from the registry before and after; with projects held
// twice, where the copy kept decides what counts as a move, by the pass).
TEST(EvenPassTest, OnePassEvensWithTheFewestMoves) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const bool withDuplicates = seed % 4 == 0;
    fleet f = randomFleet(rng, withDuplicates);
    const auto before = f.registry.keys;
    const size_t fewest = fewestMoves(f.registry, f.platform);

    auto ss = f.registry.read();
    const fullPass pass =
        serviceLoad().loadBalance({f.registry, seconds(5)}, platformOf(f.platform), ss, balanceRules{true, 0});

    const std::set<std::string> listed(f.platform.begin(), f.platform.end());
    auto holders = f.registry.holders();
    for (const auto& id : listed) ASSERT_EQ(holders[id], 1u) << id;
    for (const auto& [id, n] : holders) ASSERT_TRUE(listed.contains(id)) << id << " is off the list";
    ASSERT_LE(spreadOf(shares(f.registry, listed)), 1u);
    if (!withDuplicates) {
      EXPECT_EQ(movesBetween(before, f.registry), fewest);
    }
    EXPECT_EQ(pass.moved, fewest);
    EXPECT_EQ(pass.lowerBound, fewest);

    // An even registry stays as it is.
    auto again = f.registry.read();
    const int tried = f.registry.tried;
    EXPECT_TRUE(serviceLoad().loadBalance({f.registry, seconds(5)}, platformOf(f.platform), again, {true, 0}).quiet);
    EXPECT_EQ(f.registry.tried, tried);
  }
}

// With a budget each pass moves at most that many projects, the spread never
// widens once the first pass cleaned the registry, and the type evens out in
// as many passes as the budget needs.
TEST(EvenPassTest, ABudgetSpreadsTheMovesOverPasses) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    fleet f = randomFleet(rng, seed % 4 == 0);
    const size_t budget = std::uniform_int_distribution<size_t>(1, 4)(rng);
    const std::set<std::string> listed(f.platform.begin(), f.platform.end());
    const size_t fewest = fewestMoves(f.registry, f.platform);
    size_t passes = 0, spread = SIZE_MAX;
    for (; passes <= fewest / budget + 1; ++passes) {
      const auto before = f.registry.keys;
      auto ss = f.registry.read();
      serviceLoad().loadBalance({f.registry, seconds(5)}, platformOf(f.platform), ss, {true, budget});
      ASSERT_LE(movesBetween(before, f.registry), budget);
      const size_t now = spreadOf(shares(f.registry, listed));
      if (passes > 0) {
        ASSERT_LE(now, spread) << "pass " << passes;
      }
      spread = now;
      if (spread <= 1) break;
    }
    EXPECT_LE(spread, 1u) << "after " << passes << " passes";
  }
}

// A refused transaction is tried again unit by unit: the units whose keys
// did not change land, and no giver lands without its receiver (the model
// checks every revision).
TEST(EvenPassTest, ARefusedTransactionLandsUnitByUnit) {
  modelRegistry r;
  r.keys["/task/drv/a"] = {{"p0", "p1", "p2", "p3", "p4"}, 1};
  r.keys["/task/drv/b"] = {{}, 1};
  r.keys["/task/drv/c"] = {{"p5", "p6", "p7", "p8", "p9"}, 1};
  r.keys["/task/drv/d"] = {{}, 1};
  const Ids platform{"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"};
  auto ss = r.read();
  r.keys["/task/drv/d"].modRevision = 7;  // d rewrote its value since the read
  const fullPass pass = serviceLoad().loadBalance({r, seconds(5)}, platformOf(platform), ss, {true, 0});
  EXPECT_EQ(pass.lowerBound, 4u);
  EXPECT_EQ(pass.moved, 2u) << "the unit with d waits for the next pass";
  EXPECT_EQ(r.tried, 3) << "the whole transaction, then each of its two units";
  auto after = r.read();
  EXPECT_EQ(serviceLoad().loadBalance({r, seconds(5)}, platformOf(platform), after, {true, 0}).moved, 2u);
  EXPECT_EQ(shares(r, {platform.begin(), platform.end()}), (std::vector<size_t>{3, 2, 3, 2}));
}

// Units never hold more writes than a transaction: the moves that would join
// more instances wait for the next pass.
TEST(EvenPassTest, UnitsStayWithinATransaction) {
  modelRegistry r;
  // One instance holds everything: it gives to all eight others.
  Ids platform;
  for (int i = 0; i < 12; ++i) platform.push_back("p" + std::to_string(i));
  r.keys["/task/drv/a"] = {platform, 1};
  for (char c = 'b'; c <= 'i'; ++c) r.keys[std::string("/task/drv/") + c] = {{}, 1};
  auto ss = r.read();
  Writes w{r, seconds(5)};
  w.maxPuts = 3;
  serviceLoad().loadBalance(w, platformOf(platform), ss, {true, 0});
  for (int pass = 0; pass < 10 && spreadOf(shares(r, {platform.begin(), platform.end()})) > 1; ++pass) {
    auto again = r.read();
    serviceLoad().loadBalance(w, platformOf(platform), again, {true, 0});
  }
  EXPECT_LE(spreadOf(shares(r, {platform.begin(), platform.end()})), 1u);
  EXPECT_LE(r.largest, 3u);
}

// A full unit holds back only its own instances: with units of three, a type
// whose givers each need two receivers still makes most of its moves in one
// pass.
TEST(EvenPassTest, AFullUnitHoldsBackOnlyItsOwnInstances) {
  modelRegistry r;
  Ids platform;
  for (int i = 0; i < 50; ++i) {
    Ids ids;
    for (int k = 0; k < (i < 20 ? 13 : 8); ++k) ids.push_back("p" + std::to_string(platform.size() + ids.size()));
    platform.insert(platform.end(), ids.begin(), ids.end());
    r.keys[fmt::format("/task/drv/i{:02}", i)] = {ids, 1};
  }
  r.listed = {platform.begin(), platform.end()};
  auto ss = r.read();
  Writes w{r, seconds(5)};
  w.maxPuts = 3;
  const fullPass pass = serviceLoad().loadBalance(w, platformOf(platform), ss, {true, 0});
  EXPECT_EQ(pass.lowerBound, 60u);
  EXPECT_GE(pass.moved, 50u);
  EXPECT_LE(r.largest, 3u);
}

// A move whose two values together exceed what etcd takes in one request is
// left out whole, never split over two transactions (which would leave its
// project held twice or by nobody in between).
TEST(EvenPassTest, AMoveTooLargeForOneTransactionIsLeftOutWhole) {
  const size_t limit = txnByteLimit(0);
  Projects big;
  for (int i = 0; i < 4; ++i) {
    big.push_back(record("p" + std::to_string(i)));
    big.back().Name = std::string(limit * 3 / 10, 'x');
  }
  big[3].Name.resize(limit / 4);
  modelRegistry r;
  std::vector<serviceLease> ss;
  ss.emplace_back("/task/drv/a", 1, 1, Projects(big.begin(), big.begin() + 3));  // 0.9 of the limit
  ss.emplace_back("/task/drv/b", 2, 1, Projects{big[3]});                       // 0.25 of it
  for (const auto& s : ss) r.keys[s.key()] = {s.oldIds(), 1};
  r.listed = {"p0", "p1", "p2", "p3"};
  const fullPass pass = serviceLoad().loadBalance({r, seconds(5)}, big, ss, {true, 0});
  EXPECT_EQ(pass.lowerBound, 1u);
  EXPECT_EQ(pass.moved, 0u);
  EXPECT_EQ(r.tried, 0) << "the move's two writes (1.15 of the limit) go nowhere";
}

// In even mode a join also places what nobody holds: the first instance of a
// new type takes the whole list at once.
TEST(EvenJoinTest, AJoinPlacesTheUnheldProjects) {
  struct Case {
    const char* label;
    std::map<std::string, Ids> before;
    Ids platform;
    Ids joinerGets;
  } cases[] = {
      {"first of a new type", {{"/task/drv/new", {}}}, {"p0", "p1", "p2"}, {"p0", "p1", "p2"}},
      {"unheld first, then tails", {{"/task/drv/a", {"p0", "p1", "p2", "p3"}}, {"/task/drv/new", {}}},
       {"p0", "p1", "p2", "p3", "p4", "p5"}, {"p4", "p5", "p3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    modelRegistry r;
    for (const auto& [key, ids] : c.before) r.keys[key] = {ids, 1};
    projectCache cache;
    cache.set(platformOf(c.platform));
    auto ss = r.read();
    serviceLoad().join({r, seconds(5)}, joiner{"/task/drv/new", 1, 1}, ss, [] { return std::vector<serviceLease>{}; },
                       {}, &cache);
    EXPECT_EQ(r.keys["/task/drv/new"].ids, c.joinerGets);
  }
}

}  // namespace
}  // namespace korvane::schedule
