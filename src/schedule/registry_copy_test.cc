// The join and leave passes read from the registry copy only the instances
// they write. Whatever the fleet, they must write exactly what the same pass
// over the whole type writes.
#include "schedule/registry_copy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "entity/codec.h"
#include "schedule/project_cache.h"
#include "schedule/testing/recording_writer.h"

namespace korvane::schedule {
namespace {

namespace etcd = kelvra::etcd;
using kelvra::base::Result;
using std::chrono::seconds;

// One type's registry in memory, read as etcd would give it.
struct fleet {
  std::map<std::string, etcd::KeyValue> keys;
  int64_t revision = 1;

  void put(const std::string& key, const std::string& value) {
    ++revision;
    auto& kv = keys[key];
    if (kv.Key.empty()) kv = etcd::KeyValue{key, "", revision, 0, 0, 1000 + revision};
    kv.Value = value;
    kv.ModRevision = revision;
  }

  Result<etcd::GetResponse> read(const etcd::GetOptions& options) const {
    etcd::GetResponse out;
    out.Header.Revision = revision;
    for (auto it = keys.lower_bound(options.From); it != keys.end(); ++it) out.Kvs.push_back(it->second);
    return out;
  }

  // The type as a pass over the whole of it reads it.
  std::vector<serviceLease> whole() const {
    std::vector<serviceLease> ss;
    for (const auto& [key, kv] : keys) {
      if (auto list = kelvra::entity::DecodeProjects(kv.Value)) ss.emplace_back(key, kv.Lease, kv.ModRevision, *list);
    }
    return ss;
  }
};

std::string valueOf(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) out += fmt::format(R"({}{{"id":"{}","name":"n-{}"}})", out.size() > 1 ? "," : "", id, id);
  return out + "]";
}

// A seeded fleet: shares far apart, some projects held twice or by nobody,
// some held off the list, a repeat within one value, now and then a value
// that does not read or records without an ID.
fleet randomFleet(std::mt19937& rng, const std::vector<std::string>& listed) {
  fleet f;
  const int instances = std::uniform_int_distribution<int>(1, 12)(rng);
  std::vector<std::string> pool = listed;
  for (int i = 0; i < 3; ++i) pool.push_back(fmt::format("off{}", i));
  for (int i = 0; i < instances; ++i) {
    const std::string key = fmt::format("/task/drv/i{:02}", std::uniform_int_distribution<int>(0, 40)(rng));
    if (std::uniform_int_distribution<int>(0, 15)(rng) == 0) {
      f.put(key, "not json");
      continue;
    }
    std::vector<std::string> ids;
    const int held = std::uniform_int_distribution<int>(0, 9)(rng);
    for (int j = 0; j < held && !pool.empty(); ++j) {
      const size_t at = std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng);
      ids.push_back(pool[at]);
      // Mostly held once: a drawn project leaves the pool.
      if (std::uniform_int_distribution<int>(0, 5)(rng) != 0) pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (std::uniform_int_distribution<int>(0, 20)(rng) == 0) ids.push_back("");
    f.put(key, valueOf(ids));
  }
  return f;
}

// Lists without repeats mostly, and now and then with one.
std::vector<std::string> randomList(std::mt19937& rng) {
  std::vector<std::string> ids;
  const int n = std::uniform_int_distribution<int>(0, 30)(rng);
  for (int i = 0; i < n; ++i) ids.push_back(fmt::format("p{}", i));
  if (n > 0 && std::uniform_int_distribution<int>(0, 10)(rng) == 0) ids.push_back("p0");
  return ids;
}

Projects recordsOf(const std::vector<std::string>& ids) {
  return kelvra::entity::DecodeProjects(valueOf(ids)).value();
}

registryCopy copyOf(const fleet& f) {
  return registryCopy([&f](const etcd::GetOptions& o) { return f.read(o); }, 1000);
}

std::vector<serviceLease> leases(std::vector<etcd::KeyValue> kvs) {
  std::vector<serviceLease> ss;
  for (auto& kv : kvs) ss.emplace_back(kv.Key, kv.Lease, kv.ModRevision, kelvra::entity::DecodeProjects(kv.Value).value());
  return ss;
}

TEST(CopyPassTest, AJoinFromTheCopyWritesWhatOneOverTheWholeTypeWrites) {
  const auto never = []() -> Result<joinInput> { return kelvra::base::Fail("not read again"); };
  for (int seed = 0; seed < 600; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    const std::vector<std::string> listedIds = randomList(rng);
    fleet f = randomFleet(rng, listedIds);
    const bool even = seed % 2 == 1;
    projectCache cache;
    cache.set(recordsOf(listedIds));
    registryCopy copy = copyOf(f);
    copy.watchOpens(f.revision, true);
    ASSERT_TRUE(copy.load());

    // Mostly reckoned by earlier passes, so the event moves the reckoning on.
    if (seed % 3 != 0) copy.summary("drv", cache.get().get());
    // Joins one after another: each finds the copy as the writes of those
    // before it left it (the instances it takes from are found anew).
    for (int n = 0; n < 3; ++n) {
      const std::string joinerKey = fmt::format("/task/drv/j{:02}", std::uniform_int_distribution<int>(0, 40)(rng));
      if (f.keys.contains(joinerKey)) continue;
      f.put(joinerKey, "[]");
      copy.apply(etcd::Event{etcd::EventType::Put, f.keys.at(joinerKey)});
      const joiner j{joinerKey, f.keys.at(joinerKey).Lease, f.revision};

      auto read = copy.forJoin("drv", joinerKey, even ? cache.get().get() : nullptr);
      ASSERT_TRUE(read && read->registered);
      joinInput fromCopy{leases(read->kvs), read->instances, read->held, read->unheld};
      RecordingWriter copied, whole;
      serviceLoad().join({copied, seconds(5)}, j, fromCopy, never, {1, {}});
      std::vector<serviceLease> all = f.whole();
      serviceLoad().join({whole, seconds(5)}, j, all, [] { return std::vector<serviceLease>{}; }, {1, {}},
                         even ? &cache : nullptr);
      EXPECT_EQ(copied.writes, whole.writes) << "join " << n;
      EXPECT_LE(read->kvs.size(), whole.writes.size() + 1) << "read only what it writes";
      for (const auto& w : whole.writes) {
        f.put(w.key, w.value);
        copy.apply(etcd::Event{etcd::EventType::Put, f.keys.at(w.key)});
      }
    }
  }
}

TEST(CopyPassTest, ALeaveFromTheCopyWritesWhatOneOverTheWholeTypeWrites) {
  int fast = 0;
  for (int seed = 0; seed < 600; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    const std::vector<std::string> listedIds = randomList(rng);
    fleet f = randomFleet(rng, listedIds);
    // Half the fleets start settled, as most leaves find their type: every
    // listed project held once.
    if (seed % 2 == 0 && !f.keys.empty()) {
      std::vector<std::vector<std::string>> shares(f.keys.size());
      for (size_t i = 0; i < listedIds.size(); ++i) shares[i % shares.size()].push_back(listedIds[i]);
      size_t i = 0;
      for (auto& [key, kv] : f.keys) f.put(key, valueOf(shares[i++]));
    }
    projectCache cache;
    cache.set(recordsOf(listedIds));
    registryCopy copy = copyOf(f);
    copy.watchOpens(f.revision, true);
    ASSERT_TRUE(copy.load());
    if (f.keys.empty()) continue;
    if (seed % 3 != 0) copy.summary("drv", cache.get().get());

    auto gone = f.keys.begin();
    std::advance(gone, std::uniform_int_distribution<size_t>(0, f.keys.size() - 1)(rng));
    const std::string key = gone->first;
    f.keys.erase(gone);
    ++f.revision;
    etcd::KeyValue deleted{key, "", 0, f.revision, 0, 0};
    std::optional<copiedInstance> departed = copy.apply(etcd::Event{etcd::EventType::Delete, deleted});
    ASSERT_TRUE(departed);
    if (seed % 7 == 0) departed.reset();  // the copy was read after the deletion

    auto read = copy.forLeave("drv", departed, *cache.get());
    ASSERT_TRUE(read);
    fast += read->orphans.has_value();
    serviceLoad::leaveInput fromCopy{leases(read->kvs), read->instances, read->orphans};
    RecordingWriter copied, whole;
    serviceLoad().leave({copied, seconds(5)}, key, cache.get().get(), fromCopy);
    std::vector<serviceLease> all = f.whole();
    serviceLoad().loadBalanceSub({whole, seconds(5)}, key, cache, all);
    EXPECT_EQ(copied.writes, whole.writes);
    if (read->orphans) {
      EXPECT_LE(read->kvs.size(), whole.writes.size() + 1) << "read only what it writes";
    }
  }
  EXPECT_GT(fast, 150) << "most leaves know their orphans from the copy";
}

// A copy is read only once a watch has opened, and only at or after where it
// opened; a watch that does not go on from the copy's events leaves it behind.
TEST(CopyRevisionTest, TheCopyFollowsWhereItsWatchOpens) {
  fleet f;
  f.put("/task/drv/a", "[]");  // revision 2
  f.put("/task/drv/b", "[]");  // revision 3
  registryCopy copy = copyOf(f);
  EXPECT_FALSE(copy.load()) << "no watch has opened yet";

  struct open {
    int64_t after;
    bool fresh;
    bool kept;
  };
  for (const open& o : {open{3, false, true}, open{2, false, true}, open{3, true, false}, open{4, false, false}}) {
    SCOPED_TRACE(fmt::format("after {}, fresh {}", o.after, o.fresh));
    copy.watchOpens(1, true);
    ASSERT_TRUE(copy.load());
    ASSERT_EQ(copy.revision(), 3);
    copy.watchOpens(o.after, o.fresh);
    EXPECT_EQ(copy.revision().has_value(), o.kept);
    copy.drop();
  }
  copy.watchOpens(4, false);
  EXPECT_FALSE(copy.load()) << "a read from before the watch opened misses what came between";
}

// Writes planned and not sent are what the passes after them see; checks
// compare etcd's records with the records the plans were made on, a newer
// record of a key voids its plan, and unplanning gives back the records read.
TEST(CopyPlanTest, APlanIsSeenUntilSentAndNeverTakenForEtcdsRecord) {
  fleet f;
  f.put("/task/drv/a", valueOf({"p1", "p2"}));  // revision 2
  f.put("/task/drv/b", valueOf({"p3"}));        // revision 3
  f.put("/task/drv/c", valueOf({"p4"}));        // revision 4
  registryCopy copy = copyOf(f);
  copy.watchOpens(1, true);
  ASSERT_TRUE(copy.load());
  auto writeOf = [&](const std::string& key, const std::vector<std::string>& ids) {
    const auto& kv = f.keys.at(key);
    return RegistryWrite{key, valueOf(ids), kv.Lease, kv.ModRevision};
  };
  auto valueIn = [&](const std::string& key) { return copy.find(key).value_or(copiedInstance{}).value; };
  const etcd::KeyValue bRead = f.keys.at("/task/drv/b");

  copy.plan({writeOf("/task/drv/a", {"p1"}), writeOf("/task/drv/b", {"p2", "p3"})});
  EXPECT_EQ(valueIn("/task/drv/b"), valueOf({"p2", "p3"})) << "the next pass sees the plan";
  EXPECT_EQ(copy.find("/task/drv/b")->modRevision, bRead.ModRevision) << "at the revision its write is guarded by";

  // Another writer's refusal read b as it stands: no fault, the plan stays.
  etcd::GetResponse bNow;
  bNow.Kvs = {bRead};
  EXPECT_TRUE(copy.refused({writeOf("/task/drv/b", {"p9"})}, {&bNow}, f.revision).empty());
  EXPECT_EQ(valueIn("/task/drv/b"), valueOf({"p2", "p3"}));
  // Nor is a plan a difference for a resync.
  auto differ = copy.resync();
  ASSERT_TRUE(differ);
  EXPECT_TRUE(differ->empty());

  // Another writer's write of a lands: a's plan is void, the landed record stays.
  const RegistryWrite other = writeOf("/task/drv/a", {"p2"});
  f.put("/task/drv/a", other.value);
  copy.landed({other}, f.revision);
  copy.unplan();
  EXPECT_EQ(valueIn("/task/drv/a"), other.value);
  EXPECT_EQ(copy.find("/task/drv/a")->modRevision, f.revision);
  EXPECT_EQ(valueIn("/task/drv/b"), bRead.Value) << "unplanned: the record read";
  EXPECT_EQ(valueIn("/task/drv/c"), valueOf({"p4"}));
  differ = copy.resync();
  ASSERT_TRUE(differ);
  EXPECT_TRUE(differ->empty()) << fmt::format("{}", fmt::join(*differ, ","));
}

// A full pass that read only keys takes the values of a type from the copy
// only when the copy holds that type's records exactly as read: any key added,
// gone, rewritten or on another lease sends it to etcd for the values.
TEST(CopyValuesTest, AKeysOnlyReadTakesItsValuesFromTheCopyOnlyWhenEveryRecordMatches) {
  fleet f;
  f.put("/task/drv/a", valueOf({"p1", "p2"}));
  f.put("/task/drv/b", valueOf({"p3"}));
  f.put("/task/drv/c", valueOf({"p4"}));
  f.put("/task/gw/x", valueOf({"p1"}));
  registryCopy copy = copyOf(f);
  auto keysOnly = [&](std::string_view type) {
    std::vector<etcd::KeyValue> kvs;
    for (auto kv : f.keys) {
      if (!kv.first.starts_with(fmt::format("/task/{}/", type))) continue;
      kv.second.Value.clear();
      kvs.push_back(kv.second);
    }
    return kvs;
  };
  auto values = [](const std::vector<etcd::KeyValue>& kvs) {
    std::vector<std::string> out;
    for (const auto& kv : kvs) out.push_back(kv.Value);
    return out;
  };
  auto read = keysOnly("drv");
  EXPECT_FALSE(copy.valuesOf("drv", read)) << "the copy is not read yet";
  copy.watchOpens(1, true);
  ASSERT_TRUE(copy.load());

  ASSERT_TRUE(copy.valuesOf("drv", read));
  EXPECT_EQ(values(read), (std::vector<std::string>{valueOf({"p1", "p2"}), valueOf({"p3"}), valueOf({"p4"})}));

  struct mismatch {
    const char* what;
    std::function<void(std::vector<etcd::KeyValue>&)> change;
  };
  const std::vector<mismatch> mismatches = {
      {"a key the copy does not hold", [](auto& kvs) { kvs.push_back({"/task/drv/d", "", 9, 9, 1, 9}); }},
      {"a key gone", [](auto& kvs) { kvs.pop_back(); }},
      {"a key rewritten", [](auto& kvs) { kvs[1].ModRevision += 10; }},
      {"a key put again", [](auto& kvs) { kvs[1].CreateRevision += 10; }},
      {"a key on another lease", [](auto& kvs) { kvs[2].Lease += 1; }},
  };
  for (const auto& m : mismatches) {
    auto changed = keysOnly("drv");
    m.change(changed);
    const auto before = values(changed);
    EXPECT_FALSE(copy.valuesOf("drv", changed)) << m.what;
    EXPECT_EQ(values(changed), before) << m.what << ": the read is left as it was";
  }

  // A write planned and not sent yet is not etcd's record: the value read is.
  const auto& b = f.keys.at("/task/drv/b");
  copy.plan({RegistryWrite{b.Key, valueOf({"p3", "p9"}), b.Lease, b.ModRevision}});
  read = keysOnly("drv");
  ASSERT_TRUE(copy.valuesOf("drv", read));
  EXPECT_EQ(read[1].Value, valueOf({"p3"}));
}

}  // namespace
}  // namespace korvane::schedule
