/*
 * Groups the registry entries of a snapshot by service type and derives two reports from them.
 * BuildStatus decodes the values, compares what a type's instances hold with the platform's IDs,
 * then works out the leader and the guard's verdict, which needs the finished type list. BuildPlan
 * feeds the same entries to the scheduler's real full pass, whose writes land in a recorder, and
 * takes each instance's change from what was recorded.
 */
#include "ops/report.h"

#include <algorithm>
#include <unordered_set>

#include "entity/codec.h"
#include "schedule/holdings.h"
#include "schedule/schedule.h"

namespace korvane::ops {

namespace base = kelvra::base;

namespace {

// Keeps order and repeats but drops records with an empty ID, so those count neither as held nor
// as unheld in a report.
IdList idsOf(const schedule::Projects& list) {
  IdList ids;
  ids.reserve(list.size());
  for (const auto& p : list) {
    if (!p.ID.empty()) ids.push_back(p.ID);
  }
  return ids;
}

// The IDs of `from` that are not in `other`, each once, in their order.
IdList minus(const IdList& from, const IdList& other) {
  const std::unordered_set<std::string> skip(other.begin(), other.end());
  std::unordered_set<std::string> seen;
  IdList out;
  for (const auto& id : from) {
    // insert().second is true just the first time an ID is seen: `a b a c` minus `b` gives `a c`.
    if (!skip.contains(id) && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Fills what a type's instances hold against the platform's IDs.
void compare(TypeStatus& t, const IdList& platform) {
  // Views into the strings of `t.instances` and `platform`, so neither may change until
  // compareHoldings returns; the lists it returns own their strings.
  std::vector<std::vector<std::string_view>> held;
  held.reserve(t.instances.size());
  for (const auto& in : t.instances) held.emplace_back(in.projects.begin(), in.projects.end());
  schedule::Holdings h = schedule::compareHoldings(schedule::platformIndex({platform.begin(), platform.end()}), held);
  t.unheld = std::move(h.unheld);
  t.duplicated = std::move(h.duplicated);
  t.stale = std::move(h.stale);
  t.platformProjects = h.platformProjects;
  t.spread = h.spread;
}

// Records the writes of a pass instead of making them.
class recordingWriter : public schedule::RegistryWriter {
 public:
  // Success tells the pass that the transaction landed. On an error it would commit the units of a
  // larger transaction again one by one, and their writes would be recorded twice.
  base::Status Commit(const base::Context&, const std::vector<schedule::RegistryWrite>& batch) override {
    writes.insert(writes.end(), batch.begin(), batch.end());
    return {};
  }
  std::vector<schedule::RegistryWrite> writes;
};

}  // namespace

// True when there are no types; malformed keys, the leader and a held list do not enter into it.
bool StatusReport::whole() const {
  return std::all_of(types.begin(), types.end(), [](const TypeStatus& t) { return t.whole(); });
}

std::optional<LeaderStatus> leaderOf(const std::vector<kelvra::etcd::KeyValue>& campaigns) {
  // Creation order decides, not list order. The creation revision stays the same when a campaign's
  // value is proclaimed again, while the modification revision moves.
  auto first = std::min_element(campaigns.begin(), campaigns.end(),
                                [](const auto& a, const auto& b) { return a.CreateRevision < b.CreateRevision; });
  // Returning here also keeps `campaigns.size() - 1` below from wrapping around.
  if (first == campaigns.end()) return std::nullopt;
  // The value is "<proclaimed revision> <id>", and " <since>" once its term began.
  const std::string& value = first->Value;
  const size_t space = value.find(' ');
  // `7 h:1 T` gives id `h:1` and since `T`; `0 h:1` leaves since empty; `h:9` has no space and is
  // all id, because substr(0, npos) takes the whole string.
  const std::string rest = space == std::string::npos ? value : value.substr(space + 1);
  const size_t idEnd = rest.find(' ');
  const std::string ledSince = idEnd == std::string::npos ? "" : rest.substr(idEnd + 1);
  return LeaderStatus{rest.substr(0, idEnd), first->Key, first->CreateRevision, ledSince, campaigns.size() - 1};
}

// What the instances of `types` hold against the platform's list, when that
// list lost more of it than `maxDrop`.
std::optional<HeldList> heldListOf(const std::vector<TypeStatus>& types, const IdList& platform, double maxDrop) {
  if (maxDrop <= 0) return std::nullopt;
  // Distinct over all the types given, so a project held by several types counts once.
  std::unordered_set<std::string> held;
  for (const auto& t : types) {
    for (const auto& in : t.instances) held.insert(in.projects.begin(), in.projects.end());
  }
  const std::unordered_set<std::string> listed(platform.begin(), platform.end());
  HeldList out{held.size(), 0, listed.size(), maxDrop};
  for (const auto& id : held) out.lost += listed.contains(id) ? 0 : 1;
  // The limit itself still passes: with 4 held and 3 lost, 0.8 allows 3.2 and gives nothing, while
  // 0.5 allows 2 and gives a HeldList.
  if (held.empty() || static_cast<double>(out.lost) <= maxDrop * static_cast<double>(held.size())) return std::nullopt;
  return out;
}

StatusReport BuildStatus(const Snapshot& snapshot, const std::optional<std::string>& onlyType,
                         double maxProjectDrop) {
  StatusReport report;
  std::map<std::string, TypeStatus> byType;
  // Without this entry a type with no instance would be missing from the report instead of showing
  // every platform project as unheld.
  if (onlyType) byType[*onlyType].type = *onlyType;
  for (const auto& kv : snapshot.registry) {
    auto key = schedule::splitKey(kv.Key);
    if (!key) {
      if (!onlyType) report.malformedKeys.push_back(kv.Key);
      continue;
    }
    if (onlyType && key->type != *onlyType) continue;
    TypeStatus& t = byType[std::string(key->type)];
    t.type = key->type;
    auto list = kelvra::entity::DecodeProjects(kv.Value);
    if (!list) {
      // The instance is left out of the comparison, so what it may hold shows as unheld unless
      // another instance holds it.
      t.unreadable.push_back(kv.Key);
      continue;
    }
    InstanceStatus in{kv.Key, kv.Lease, std::nullopt, idsOf(*list)};
    // A lease that was not looked up leaves ttl absent; one that is gone brings its -1 along.
    if (auto it = snapshot.ttl.find(kv.Lease); kv.Lease != 0 && it != snapshot.ttl.end()) in.ttl = it->second;
    t.instances.push_back(std::move(in));
  }
  const IdList platform = idsOf(snapshot.platform);
  for (auto& [name, t] : byType) {
    compare(t, platform);
    // compare must run before the move; from here on the data lives in `report.types`, which
    // heldListOf reads.
    report.types.push_back(std::move(t));
  }
  report.leader = leaderOf(snapshot.election);
  report.heldList = heldListOf(report.types, platform, maxProjectDrop);
  return report;
}

PlanReport BuildPlan(const Snapshot& snapshot, const schedule::balanceRules& rules) {
  schedule::Projects ids = snapshot.platform;
  // The pass divides the list's length by the instances to get the share, so empty IDs would
  // inflate it.
  std::erase_if(ids, [](const auto& p) { return p.ID.empty(); });

  // Instances grouped by type in key order, as the full pass reads them;
  // unreadable values and malformed keys are left out as the pass leaves them.
  std::map<std::string, std::vector<schedule::serviceLease>> byType;
  for (const auto& kv : snapshot.registry) {
    auto key = schedule::splitKey(kv.Key);
    if (!key) continue;
    auto list = kelvra::entity::DecodeProjects(kv.Value);
    if (!list) continue;
    byType[std::string(key->type)].emplace_back(kv.Key, kv.Lease, kv.ModRevision, std::move(*list));
  }

  PlanReport report;
  for (auto& [type, ss] : byType) {
    std::map<std::string, IdList> before;
    // A recorded write carries just its key, so the IDs as read are looked up by key afterwards.
    for (const auto& s : ss) before[s.key()] = s.oldIds();
    recordingWriter recorder;
    schedule::serviceLoad load;
    const auto pass = load.loadBalance(schedule::Writes{recorder, std::chrono::seconds(1)}, ids, ss, rules);
    // Tests what was recorded, not `pass`: a type whose changed values could not be encoded has
    // nothing to show either.
    if (recorder.writes.empty()) continue;

    TypePlan plan{type, {}, std::nullopt};
    // Keep mode counts no moves, and an absent pair tells that apart from zero moves.
    if (rules.even) plan.moves = std::pair{pass.moved, pass.lowerBound};
    for (auto& w : recorder.writes) {
      InstancePlan p{w.key, w.lease, before[w.key], {}, {}, {}, std::move(w.value)};
      // The value was encoded by the pass itself, so it decodes.
      if (auto after = kelvra::entity::DecodeProjects(p.value)) p.after = idsOf(*after);
      // Compared as sets: a write from `p11` to `p3 p4` adds p3 and p4 and removes p11, while a
      // mere change of order gives two empty lists.
      p.added = minus(p.after, p.before);
      p.removed = minus(p.before, p.after);
      plan.writes.push_back(std::move(p));
    }
    report.types.push_back(std::move(plan));
  }
  return report;
}

}  // namespace korvane::ops
